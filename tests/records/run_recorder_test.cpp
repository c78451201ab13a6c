#include "records/run_recorder.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/records/record_fixtures.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>
#include <filesystem>

namespace {

RunReport Report(RunOutcome result, const std::string& failedStep)
{
    RunReport report;
    report.result = result;
    report.failedStep = failedStep;
    report.inputs = RunInputs{"5551234567", "5557654321", 9600, {}};
    report.portBaudRate = 115200;
    report.version = "VZ-SIM Modem 2.1.7";
    report.signalDbm = -73;
    report.ota = OtaOutcome::Done;
    report.durationMs = 4321;
    return report;
}

struct EndCase {
    const char* name;
    RunOutcome result;
    const char* failedStep;
    RunOutcome outcome;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class RecordOfARun : public ::testing::TestWithParam<EndCase> {};

// Each way a run ends leaves one line in runs.jsonl and its log beside it,
// exactly as the log showed it.
TEST_P(RecordOfARun, LeavesItsRecordAndItsLog)
{
    const EndCase& c = GetParam();
    TempDir dir;
    RunRecorder recorder(dir.path);
    recorder.Begin(RunInputs{"5551234567", "5557654321", 9600, {}}, {"COM3", "/dev/ttyUSB0"});
    EXPECT_TRUE(recorder.Active());
    recorder.Log("\n********** Vavavediza Initializing **********\n");
    recorder.Log("\n---------- Begin Check Version ----------\n");
    std::string problem = "stale";
    const RunRecord record = recorder.End(Report(c.result, c.failedStep), problem);
    EXPECT_EQ(problem, "");
    EXPECT_FALSE(recorder.Active());

    EXPECT_EQ(record.result, c.outcome);
    EXPECT_EQ(record.failedStep, *c.failedStep ? std::optional<std::string>(c.failedStep) : std::nullopt);
    EXPECT_EQ(record.port, "COM3");
    EXPECT_EQ(record.device, "/dev/ttyUSB0");
    EXPECT_EQ(record.detectedRate, 115200);
    EXPECT_EQ(record.desiredRate, 9600);
    EXPECT_EQ(record.min, "5557654321");
    EXPECT_EQ(record.version, "VZ-SIM Modem 2.1.7");
    EXPECT_EQ(record.signalDbm, -73);
    EXPECT_EQ(record.ota, OtaOutcome::Done);
    EXPECT_EQ(record.durationMs, 4321);
    EXPECT_EQ(record.programVersion, kProgramVersion);
    ASSERT_TRUE(record.logFile.has_value());
    EXPECT_EQ(record.logFile->rfind("runs/", 0), 0u);
    EXPECT_NE(record.logFile->find("-5551234567.log"), std::string::npos);
    EXPECT_EQ(ReadWholeFile(dir.File(*record.logFile)),
              "\n********** Vavavediza Initializing **********\n\n---------- Begin Check Version ----------\n");

    const auto history = recorder.Store().ReadHistory(10);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0], record);
}

INSTANTIATE_TEST_SUITE_P(Ends, RecordOfARun,
                         ::testing::Values(EndCase{"Success", RunOutcome::Success, "", RunOutcome::Success},
                                           EndCase{"StoppedWithError", RunOutcome::Error, "Unlock Module",
                                                   RunOutcome::Error},
                                           EndCase{"StoppedByTheUser", RunOutcome::Interrupted, "Wait For Reboot",
                                                   RunOutcome::Interrupted},
                                           EndCase{"PortLost", RunOutcome::Error, "Over-Air-Updates",
                                                   RunOutcome::Error}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunRecorder, VersionLineIsKeptAsTheLogShowsIt)
{
    RunReport report = Report(RunOutcome::Success, "");
    report.version = std::string("\0VZ \xE9", 5);
    const RunRecord record = RecordOfReport(report, {"COM1", "/tmp/modem"}, RecordNow());
    EXPECT_EQ(record.version, "\xE2\x90\x80VZ \xC3\xA9");  // the zero byte as the log shows it, valid UTF-8
}

TEST(RunRecorder, UnwritableFolderGivesOneLineAndTheRecordStillComesBack)
{
    TempDir dir;
    ASSERT_EQ(::close(::open(dir.File("file").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    RunRecorder recorder(dir.File("file") + "/state");  // under a regular file
    recorder.Begin(RunInputs{"5551234567", "5551234567", 9600, {}}, {"COM1", "/tmp/modem"});
    recorder.Log("text");
    std::string problem;
    const RunRecord record = recorder.End(Report(RunOutcome::Success, ""), problem);
    EXPECT_EQ(record.result, RunOutcome::Success);
    EXPECT_FALSE(record.logFile.has_value());
    EXPECT_NE(problem.find("Run record not written"), std::string::npos) << problem;
    EXPECT_NE(problem.find("Not a directory"), std::string::npos) << problem;
    EXPECT_EQ(problem.find('\n'), std::string::npos);
}

TEST(RunRecorder, AnUnfinishedLogLeavesNoFileBehind)
{
    TempDir dir;
    {
        RunRecorder recorder(dir.path);
        recorder.Begin(RunInputs{"5551234567", "5551234567", 9600, {}}, {"COM1", "/tmp/modem"});
        recorder.Log("half a run");
    }
    std::error_code ignored;
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("runs"), ignored));
}

}  // namespace
