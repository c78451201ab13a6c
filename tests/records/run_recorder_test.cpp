/*
 * Tests RunRecorder, which keeps a timestamped log of a run from Begin until the run ends, then
 * writes that log under runs/ and appends one RunRecord line to runs.jsonl. A run ends with End
 * (written at once), Close (a PendingRecord written later by WriteRecord on any thread) or Post
 * (written on the recorder's own thread, with the answer handed back at Deliver or Flush).
 * EndWithoutRun and PostWithoutRun record a result with no log. A stepping clock makes timestamps
 * predictable, and FailCall and StallFsync make fsync fail or stall for paths with a given ending.
 */
#include "records/run_recorder.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/records/failing_calls.h"
#include "tests/records/record_fixtures.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

// A finished run's report: the first step done, the second timed out. Inputs hold mdn then min,
// which is why the tests expect min "5557654321". portBaudRate becomes the record's detected rate.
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
    report.steps = {{"Begin Check Version", 2000, 120, StepEnd::Done},
                    {"Unlock Module", 2120, 3000, StepEnd::TimedOut}};
    return report;
}

const Station kStation{"bench-3", "tech"};

// The recorder's clock: the sample time, then 250 ms later at each reading.
std::function<RecordTime()> SteppingClock()
{
    // mutable lets the lambda advance its own copy. The first reading is the sample time itself,
    // then .373, .623 and so on.
    return [next = SampleTime()]() mutable {
        const RecordTime now = next;
        next += std::chrono::milliseconds(250);
        return now;
    };
}

RunPlace SamplePlace()
{
    // PortId takes the device path first, then the port name, matching record.device and
    // record.port in the tests.
    RunPlace place{.port = PortId{"/dev/ttyUSB0", "COM3"}};
    place.port.byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    place.port.byPath = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0";
    place.port.adapterSerial = "A50285BI";
    place.worklist = "/home/tech/van.txt";
    place.entry = 12;
    return place;
}

// result is the report's outcome and outcome the one the record must show; in every case below
// they are the same.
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
    // Begin takes the first clock reading as the start time, and each Log call takes the next.
    // That gives .373 and .623 in the expected log, with every line of one call stamped alike and
    // a blank line holding only its timestamp.
    RunRecorder recorder(dir.path, kStation, SteppingClock());
    recorder.Begin(RunInputs{"5551234567", "5557654321", 9600, {}}, SamplePlace());
    EXPECT_TRUE(recorder.Active());
    recorder.Log("\n********** Vavavediza Initializing **********\n");
    recorder.Log("\n---------- Begin Check Version ----------\n");
    // A non-empty start value checks that End clears problem on success rather than leaving it
    // unchanged.
    std::string problem = "stale";
    const RunRecord record = recorder.End(Report(c.result, c.failedStep), problem);
    EXPECT_EQ(problem, "");
    EXPECT_FALSE(recorder.Active());

    EXPECT_EQ(record.result, c.outcome);
    // An empty failedStep in the report must become null in the record, not an empty string.
    EXPECT_EQ(record.failedStep, *c.failedStep ? std::optional<std::string>(c.failedStep) : std::nullopt);
    EXPECT_EQ(record.port, "COM3");
    EXPECT_EQ(record.device, "/dev/ttyUSB0");
    EXPECT_EQ(record.byId, SamplePlace().port.byId);
    EXPECT_EQ(record.byPath, SamplePlace().port.byPath);
    EXPECT_EQ(record.adapterSerial, "A50285BI");
    EXPECT_EQ(record.worklist, "/home/tech/van.txt");
    EXPECT_EQ(record.entry, 12);
    EXPECT_EQ(record.station, "bench-3");
    EXPECT_EQ(record.user, "tech");
    EXPECT_EQ(record.startedAt, SampleTime());
    EXPECT_EQ(record.steps, Report(c.result, c.failedStep).steps);
    EXPECT_EQ(record.detectedRate, 115200);
    EXPECT_EQ(record.desiredRate, 9600);
    EXPECT_EQ(record.min, "5557654321");
    EXPECT_EQ(record.version, "VZ-SIM Modem 2.1.7");
    EXPECT_EQ(record.signalDbm, -73);
    EXPECT_EQ(record.ota, OtaOutcome::Done);
    EXPECT_EQ(record.durationMs, 4321);
    EXPECT_EQ(record.programVersion, kProgramVersion);
    ASSERT_TRUE(record.logFile.has_value());
    // The log path is relative to the recorder's folder, starts with runs/ and ends with "-" plus
    // the mdn and ".log".
    EXPECT_EQ(record.logFile->rfind("runs/", 0), 0u);
    EXPECT_NE(record.logFile->find("-5551234567.log"), std::string::npos);
    EXPECT_EQ(ReadWholeFile(dir.File(*record.logFile)),
              "2026-12-13T03:32:09.373Z\n"
              "2026-12-13T03:32:09.373Z ********** Vavavediza Initializing **********\n"
              "2026-12-13T03:32:09.623Z\n"
              "2026-12-13T03:32:09.623Z ---------- Begin Check Version ----------\n");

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

// A run closed and written later, on another thread, while the recorder
// already keeps the next run: each record has its own log, in the order the
// runs ended.
TEST(RunRecorder, AClosedRunIsWrittenLaterElsewhereWhileTheNextRuns)
{
    TempDir dir;
    RunRecorder recorder(dir.path, kStation, SteppingClock());
    recorder.Begin(RunInputs{"5551234567", "5557654321", 9600, {}}, SamplePlace());
    recorder.Log("first\n");
    // Close ends the run in memory only; nothing reaches the disk until WriteRecord.
    PendingRecord first = recorder.Close(Report(RunOutcome::Success, ""));
    EXPECT_FALSE(recorder.Active());
    EXPECT_TRUE(recorder.Store().ReadHistory(10).empty());  // nothing written yet

    recorder.Begin(RunInputs{"5550000000", "5550000000", 9600, {}}, SamplePlace());
    recorder.Log("second\n");
    std::string problem = "stale";
    RunRecord written;
    // The thread is joined before written and problem are read, so its writes to them are seen
    // here.
    std::thread([&] { written = WriteRecord(first, problem); }).join();
    EXPECT_EQ(problem, "");
    EXPECT_TRUE(recorder.Active());
    const RunRecord second = recorder.End(Report(RunOutcome::Error, "Unlock Module"), problem);
    EXPECT_EQ(problem, "");

    // The first run was written before the second ended, so it comes first in the file.
    const auto history = recorder.Store().ReadHistory(10);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0], written);
    EXPECT_EQ(history[1], second);
    ASSERT_TRUE(written.logFile && second.logFile);
    EXPECT_NE(ReadWholeFile(dir.File(*written.logFile)).find(" first\n"), std::string::npos);
    // The second run's text went only into its own log, even though it was logged before the first
    // log was written.
    EXPECT_EQ(ReadWholeFile(dir.File(*written.logFile)).find("second"), std::string::npos);
    EXPECT_NE(ReadWholeFile(dir.File(*second.logFile)).find(" second\n"), std::string::npos);
}

TEST(RunRecorder, VersionLineIsKeptAsTheLogShowsIt)
{
    RunReport report = Report(RunOutcome::Success, "");
    // Length 5 keeps the leading zero byte, which a plain string literal would end at.
    report.version = std::string("\0VZ \xE9", 5);
    // RecordOfReport builds the record in memory from a report, a port and a start time, without
    // touching the disk.
    const RunRecord record = RecordOfReport(report, {"COM1", "/tmp/modem"}, RecordNow());
    EXPECT_EQ(record.version, "\xE2\x90\x80VZ \xC3\xA9");  // the zero byte as the log shows it, valid UTF-8
}

// This machine's names, found by the recorder itself.
TEST(RunRecorder, StationIsThisHostAndUser)
{
    const Station station = ThisStation();
    char host[256] = {};
    // Leaving one byte out of the buffer keeps the name zero-terminated even if it is cut.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(station.host, host);
    const passwd* account = ::getpwuid(::geteuid());
    // With no account entry for the user id, the user is the id as a decimal number.
    EXPECT_EQ(station.user, account != nullptr ? account->pw_name : std::to_string(::geteuid()));
}

// A port that would not open leaves a record as a run does, with its place
// and its station.
TEST(RunRecorder, AResultWithoutARunIsRecordedWithItsPlace)
{
    TempDir dir;
    RunRecorder recorder(dir.path, kStation, SteppingClock());
    // No Begin is called, so the start time is passed in, and the record has no log file.
    const RunReport report{.result = RunOutcome::OpenFailed, .inputs = {"5551234567", "5551234567", 0, {}}};
    std::string problem;
    const RunRecord record = recorder.EndWithoutRun(report, SamplePlace(), SampleTime(), problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(record.result, RunOutcome::OpenFailed);
    EXPECT_EQ(record.startedAt, SampleTime());
    EXPECT_FALSE(record.logFile);
    EXPECT_EQ(record.port, "COM3");
    EXPECT_EQ(record.adapterSerial, "A50285BI");
    EXPECT_EQ(record.entry, 12);
    EXPECT_EQ(record.station, "bench-3");
    EXPECT_EQ(record.user, "tech");
    const auto history = recorder.Store().ReadHistory(10);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0], record);
}

// The line that goes into the log after the run when its log or its record
// could not be synced.
TEST(RunRecorder, AFailedSyncIsReported)
{
    struct Case {
        const char* pathEnd;
        const char* problem;
        bool logKept;
    };
    // A failed fsync of the log drops the log and its name from the record. A failed fsync of
    // runs.jsonl still leaves the log and the record naming it. In both cases problem starts with
    // the prefix and names the path with the system's error text.
    const Case cases[] = {
        {".log", "Run log not written: ", false},
        {"/runs.jsonl", "Run record not written: ", true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        RunRecorder recorder(dir.path, kStation, SteppingClock());
        recorder.Begin(RunInputs{"5551234567", "5551234567", 9600, {}}, SamplePlace());
        recorder.Log("text\n");
        std::string problem;
        RunRecord record;
        {
            // Scoped so that only End's calls see the failure.
            FailCall failing(FailingCall::Fsync, c.pathEnd, EIO);
            record = recorder.End(Report(RunOutcome::Success, ""), problem);
        }
        EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
        EXPECT_NE(problem.find(std::string(c.pathEnd) + ": Input/output error"), std::string::npos) << problem;
        EXPECT_EQ(record.logFile.has_value(), c.logKept) << c.pathEnd;
        // No log that looks complete is left unless a record names it.
        std::error_code ignored;
        // The runs folder must exist and be empty exactly when the log was dropped.
        EXPECT_EQ(std::filesystem::is_empty(dir.File("runs"), ignored), !c.logKept) << c.pathEnd;
    }
}

TEST(RunRecorder, UnwritableFolderGivesOneLineAndTheRecordStillComesBack)
{
    TempDir dir;
    // Creates a regular file, so that a folder below it cannot be made and calls fail with "Not a
    // directory".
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
    // Problem is a single line, so a face can show it as one.
    EXPECT_EQ(problem.find('\n'), std::string::npos);
}

TEST(RunRecorder, AnUnfinishedLogLeavesNoFileBehind)
{
    TempDir dir;
    {
        // The recorder is destroyed without End, so the partial log must not remain in runs.
        RunRecorder recorder(dir.path);
        recorder.Begin(RunInputs{"5551234567", "5551234567", 9600, {}}, {"COM1", "/tmp/modem"});
        recorder.Log("half a run");
    }
    std::error_code ignored;
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("runs"), ignored));
}

}  // namespace

namespace {

// A posted run's end, as the face hears of it.
struct Answer {
    // One answer handed to the callback: the record as written and the problem text, empty on
    // success.
    RunRecord record;
    std::string problem;
};

}  // namespace

// The faces post a run's end: the caller goes on while the disk stalls, the
// records reach runs.jsonl in the order posted, each with its own log, and
// each answer comes back (with the record as written) only at Deliver.
TEST(RunRecorder, PostedRunsAreWrittenOnItsThreadInOrderWhileTheCallerGoesOn)
{
    TempDir dir;
    RunRecorder recorder(dir.path, kStation, SteppingClock());
    std::vector<Answer> answers;
    const auto take = [&answers](const RunRecord& record, const std::string& problem) {
        answers.push_back({record, problem});
    };
    std::vector<RunRecord> told;
    {
        // Long enough that a write made on the caller's thread would be
        // caught still waiting below.
        StallFsync stalled("/runs.jsonl", std::chrono::seconds(30));
        for (const char* mdn : {"5551111111", "5552222222", "5553333333"}) {
            recorder.Begin(RunInputs{mdn, mdn, 9600, {}}, SamplePlace());
            recorder.Log(std::string(mdn) + "\n");
            RunReport report = Report(RunOutcome::Success, "");
            // Each run gets its own mdn, so its log name and contents can be told apart.
            report.inputs.mdn = report.inputs.min = mdn;
            // Post returns at once with the record as the run leaves it; the write happens later
            // on the recorder's thread.
            told.push_back(recorder.Post(report, take));
            EXPECT_FALSE(recorder.Active());
        }
        // Waits until the writer thread is blocked in the stalled fsync, so Writing must be true
        // and Deliver finds no finished answer to hand over.
        stalled.WaitHeld();
        EXPECT_TRUE(recorder.Writing());
        EXPECT_EQ(recorder.Deliver(), 0u);
        EXPECT_TRUE(answers.empty());
        // The record as the run leaves it names its log already.
        ASSERT_TRUE(told[0].logFile);
        EXPECT_EQ(told[0].mdn, "5551111111");
    }
    // stalled has been released; Flush waits for all three writes and hands their answers to take
    // in posting order.
    recorder.Flush();
    EXPECT_FALSE(recorder.Writing());
    ASSERT_EQ(answers.size(), 3u);
    const auto history = recorder.Store().ReadHistory(10);  // in the order of the file
    ASSERT_EQ(history.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(answers[i].problem, "");
        EXPECT_EQ(answers[i].record, told[i]);
        EXPECT_EQ(history[i], told[i]);
        ASSERT_TRUE(told[i].logFile);
        EXPECT_NE(ReadWholeFile(dir.File(*told[i].logFile)).find(told[i].mdn), std::string::npos);
    }
}

// A write that fails comes back in its answer, for the face to show; a job
// without a run is posted the same way.
TEST(RunRecorder, APostedWriteThatFailsAnswersWithItsLine)
{
    struct Case {
        const char* name;
        const char* pathEnd;
        bool withRun;
        const char* problem;
        bool logNamed;
    };
    // For a posted run the results match End's; a posted record with no run names no log, and
    // fails only on runs.jsonl.
    const Case cases[] = {
        {"record of a run", "/runs.jsonl", true, "Run record not written: ", true},
        {"log of a run", ".log", true, "Run log not written: ", false},
        {"record without a run", "/runs.jsonl", false, "Run record not written: ", false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        RunRecorder recorder(dir.path, kStation, SteppingClock());
        std::vector<Answer> answers;
        const auto take = [&answers](const RunRecord& record, const std::string& problem) {
            answers.push_back({record, problem});
        };
        {
            FailCall failing(FailingCall::Fsync, c.pathEnd, EIO);
            if (c.withRun) {
                recorder.Begin(RunInputs{"5551234567", "5551234567", 9600, {}}, SamplePlace());
                recorder.Log("text\n");
                recorder.Post(Report(RunOutcome::Success, ""), take);
            } else {
                recorder.PostWithoutRun(Report(RunOutcome::NoModem, ""), SamplePlace(), SampleTime(), take);
            }
            // Flush runs inside the failing scope, so the write on the recorder's thread sees the
            // fsync failure.
            recorder.Flush();
        }
        ASSERT_EQ(answers.size(), 1u) << c.name;
        EXPECT_EQ(answers[0].problem.rfind(c.problem, 0), 0u) << c.name << ": " << answers[0].problem;
        EXPECT_NE(answers[0].problem.find(std::string(c.pathEnd) + ": Input/output error"), std::string::npos)
            << c.name << ": " << answers[0].problem;
        EXPECT_EQ(answers[0].record.logFile.has_value(), c.logNamed) << c.name;
    }
}
