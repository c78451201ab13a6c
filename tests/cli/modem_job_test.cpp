// One modem's job on a scripted port and a fake clock: detection, the run,
// the ends without a run, interruption, and what is recorded of each.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include <poll.h>

#include "cli/modem_job.h"
#include "cli/result_line.h"
#include "records/record_store.h"
#include "tests/records/failing_calls.h"
#include "tests/support/run_log.h"
#include "tests/support/fakes.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

class RecordingJobEvents : public JobEvents {
public:
    void JobLog(const ModemJob&, const std::string& shown) override { log += shown; }
    void JobMessage(const ModemJob&, const std::string& message) override { messages.push_back(message); }
    void JobFinished(const ModemJob&) override { ++finished; }

    std::string log;
    std::vector<std::string> messages;
    int finished = 0;
};

// A modem at one rate: answers only when the port is set to it, echoes every
// command and answers OK; the commit brings a restart report, the over-air
// update its end report, unless `holdRestart`.
class JobTest : public ::testing::Test {
public:
    JobTest() { std::filesystem::create_directory(stateDir); }

    void ModemAt(int rate, bool holdRestart = false)
    {
        port.onWrite = [this, rate, holdRestart](const std::string& command) {
            if (port.lastBaudRate != rate)
                return;  // at another speed nothing sensible comes back
            std::string reply = command + "\r\n";
            if (command == "ATI3\r")
                reply += "SIM 1.0\r\n\r\n";
            if (command == "AT+CSQ\r")
                reply += "+CSQ: 20,99\r\n\r\n";
            if (command == "AT+WSPC=1,418263\r" && errorOnUnlock)
                reply += "ERROR\r\n";
            else
                reply += "OK\r\n";
            if (command == "AT+WCMT=1\r" && !holdRestart)
                reply += "\r\n+WIND: 3\r\n";
            if (command == "AT+CDV*95955\r")
                reply += "\r\n+WROM: 1\r\n";
            port.input += reply;
        };
    }

    ModemJob& MakeJob(JobOrder order)
    {
        job = std::make_unique<ModemJob>(std::move(order), port, clock, stateDir, events);
        return *job;
    }

    JobOrder Order() const
    {
        return JobOrder{.port = {"/dev/ttyFAKE", "COM3"}, .mdn = "5551234567", .min = "5559876543"};
    }

    // The loop, on the fake clock: every wish honoured, time moved on when
    // nothing is due. Stops when `until` holds or the job has finished.
    void Drive(const std::function<bool()>& until = [] { return false; })
    {
        for (int i = 0; i < 10000 && !job->Finished() && !until(); ++i) {
            const NextTick next = job->Step();
            if (job->Finished() || until())
                return;
            if (next.now || (next.onInput && !port.input.empty()))
                continue;
            // The record is written on the recorder's thread: wait for its
            // answer as a loop does, on the job's descriptor.
            if (next.onInput && !port.IsOpen() && job->Descriptor() >= 0) {
                pollfd ready{job->Descriptor(), POLLIN, 0};
                ::poll(&ready, 1, 10000);
                continue;
            }
            clock.now += next.afterMs.value_or(1000);
        }
    }

    std::vector<RunRecord> Records() const { return RecordStore(stateDir).ReadHistory(100); }

    TempDir dir{"vz_job"};
    std::string stateDir = dir.File("state");
    ScriptedPort port;
    FakeClock clock;
    RecordingJobEvents events;
    bool errorOnUnlock = false;
    std::unique_ptr<ModemJob> job;
};

TEST_F(JobTest, FindsTheRateRunsAndRecords)
{
    ModemAt(19200);
    JobOrder order = Order();
    order.rate = 115200;
    MakeJob(order);
    Drive();

    ASSERT_TRUE(job->Finished());
    EXPECT_EQ(events.finished, 1);
    EXPECT_EQ(job->ExitStatus(), 0);
    const RunRecord& record = job->Record();
    EXPECT_EQ(record.result, RunOutcome::Success);
    EXPECT_EQ(record.port, "COM3");
    EXPECT_EQ(record.device, "/dev/ttyFAKE");
    EXPECT_EQ(record.detectedRate, 19200);
    EXPECT_EQ(record.desiredRate, 115200);
    EXPECT_EQ(record.mdn, "5551234567");
    EXPECT_EQ(record.min, "5559876543");
    EXPECT_EQ(record.version, "SIM 1.0");
    EXPECT_EQ(record.signalDbm, -73);
    EXPECT_EQ(record.ota, OtaOutcome::Done);
    EXPECT_FALSE(record.failedStep.has_value());
    EXPECT_FALSE(port.IsOpen());

    // The probe tried the faster rates first; the run went out at the one
    // found and stored the datalogger's.
    EXPECT_EQ(port.commands.front(), "AT+CSQ\r");
    EXPECT_EQ(port.commands.back(), "ATS0=1+CICB=0;+IFC=0,0;+IPR=115200;&W\r");

    // What was shown is what the run's log file holds, and the record is
    // in runs.jsonl.
    ASSERT_TRUE(record.logFile.has_value());
    EXPECT_EQ(WithoutLineTimes(ReadWholeFile(stateDir + "/" + *record.logFile)), events.log);
    EXPECT_NE(events.log.find("Completed Successfully"), std::string::npos);
    EXPECT_EQ(Records(), std::vector<RunRecord>{record});
    EXPECT_TRUE(events.messages.empty());
}

TEST_F(JobTest, GivenBaudSkipsDetection)
{
    ModemAt(9600);
    JobOrder order = Order();
    order.baud = 9600;
    MakeJob(order);
    Drive();
    EXPECT_EQ(job->Record().result, RunOutcome::Success);
    EXPECT_EQ(port.commands.front(), "ATI3\r");
    EXPECT_EQ(job->Record().detectedRate, 9600);
    EXPECT_EQ(job->Record().desiredRate, 9600);
}

TEST_F(JobTest, StepThatFailsIsNamed)
{
    ModemAt(9600);
    errorOnUnlock = true;
    MakeJob(Order());
    Drive();
    EXPECT_EQ(job->Record().result, RunOutcome::Error);
    EXPECT_EQ(job->Record().failedStep, "Unlock Module");
    EXPECT_EQ(job->ExitStatus(), 1);
    // The window leaves its port open for the idle poll; a finished job
    // does not.
    EXPECT_FALSE(port.IsOpen());
}

// Ends without a run: each is recorded, without a log, and said on the side.
struct EndCase {
    const char* name;
    std::function<void(JobTest&)> arrange;
    RunOutcome outcome;
    int status;
    std::string message;  // part of the message; empty: none
    std::string detail;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class JobEnds : public JobTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(JobEnds, IsRecordedWithoutALog)
{
    const EndCase& c = GetParam();
    c.arrange(*this);
    if (!job)
        MakeJob(Order());
    Drive();
    ASSERT_TRUE(job->Finished());
    EXPECT_EQ(events.finished, 1);
    EXPECT_EQ(job->Record().result, c.outcome);
    EXPECT_EQ(job->ExitStatus(), c.status);
    EXPECT_EQ(job->Detail(), c.detail);
    EXPECT_FALSE(job->Record().logFile.has_value());
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(Records(), std::vector<RunRecord>{job->Record()});
    if (c.message.empty()) {
        EXPECT_TRUE(events.messages.empty());
    } else {
        ASSERT_EQ(events.messages.size(), 1u);
        EXPECT_NE(events.messages[0].find(c.message), std::string::npos) << events.messages[0];
    }
    EXPECT_EQ(events.log, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cli, JobEnds,
    ::testing::Values(
        EndCase{"NoModem", [](JobTest&) {}, RunOutcome::NoModem, 4,
                "COM3 (/dev/ttyFAKE): no modem answered at any rate (300, ", "no modem answered at any rate"},
        EndCase{"Busy",
                [](JobTest& t) {
                    t.port.openable = false;
                    t.port.lastError = EBUSY;
                },
                RunOutcome::OpenFailed, 3, "COM3 (/dev/ttyFAKE) could not be opened: busy",
                "busy (another program holds the port)"},
        EndCase{"BusyAtTheGivenBaud",
                [](JobTest& t) {
                    t.port.openable = false;
                    t.port.lastError = EACCES;
                    JobOrder order = t.Order();
                    order.baud = 9600;
                    t.MakeJob(order);
                },
                RunOutcome::OpenFailed, 3, "could not be opened: permission denied",
                "permission denied (join the dialout group: sudo usermod -aG dialout $USER, then log in again)"},
        EndCase{"InterruptedWhileDetecting",
                [](JobTest& t) {
                    t.MakeJob(t.Order());
                    t.Drive([&t] { return t.port.opens >= 3; });
                    ASSERT_TRUE(t.port.IsOpen());
                    t.job->Interrupt();
                },
                RunOutcome::Interrupted, 130, "", ""},
        EndCase{"InterruptedBeforeItBegan", [](JobTest& t) { t.MakeJob(t.Order()); t.job->Interrupt(); },
                RunOutcome::Interrupted, 130, "", ""}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST_F(JobTest, InterruptInARunEndsItAsStopDoes)
{
    ModemAt(9600, /*holdRestart=*/true);
    MakeJob(Order());
    Drive([this] { return job->Status().what == "Wait For Reboot"; });
    ASSERT_FALSE(job->Finished());
    // The restart wait shows the time left of its 30 s, in whole seconds
    // begun: 2,600 ms left read "3 s", never 0 while it goes.
    EXPECT_EQ(job->Status().port, "COM3");
    EXPECT_EQ(job->Status().leftS, 30u);
    for (const auto& [waitedMs, leftS] : {std::pair<uint32_t, uint32_t>{27400, 3}, {29500, 1}, {29999, 1}}) {
        const uint32_t at = clock.now;
        clock.now += waitedMs;
        EXPECT_EQ(job->Status().leftS, leftS) << waitedMs << " ms into the wait";
        clock.now = at;
    }

    job->Interrupt();
    ASSERT_TRUE(job->Finished());
    EXPECT_EQ(events.finished, 1);
    EXPECT_FALSE(port.IsOpen());
    const RunRecord& record = job->Record();
    EXPECT_EQ(record.result, RunOutcome::Interrupted);
    EXPECT_EQ(record.failedStep, "Wait For Reboot");
    EXPECT_EQ(job->ExitStatus(), 130);
    const std::string banner = "\n********** Vavavediza Stopped **********\n";
    ASSERT_GE(events.log.size(), banner.size());
    EXPECT_EQ(events.log.substr(events.log.size() - banner.size()), banner);
    ASSERT_TRUE(record.logFile.has_value());
    EXPECT_EQ(WithoutLineTimes(ReadWholeFile(stateDir + "/" + *record.logFile)), events.log);
}

TEST_F(JobTest, RecordThatCannotBeWrittenLeavesTheResult)
{
    std::ofstream(dir.File("blocker")) << "a file where the state folder should be\n";
    stateDir = dir.File("blocker") + "/state";
    ModemAt(9600);
    MakeJob(Order());
    Drive();
    EXPECT_EQ(job->Record().result, RunOutcome::Success);
    EXPECT_EQ(job->ExitStatus(), 0);
    ASSERT_FALSE(events.messages.empty());
    EXPECT_NE(events.messages[0].find("not written"), std::string::npos) << events.messages[0];
}

}  // namespace

namespace {

// How a job whose record is held by a stalled disk is let go.
struct StallCase {
    const char* name;
    void (*letGo)(JobTest& t, StallFsync& stalled);
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StalledDisk : public JobTest, public ::testing::WithParamInterface<StallCase> {};

// The run's end is posted: the loop goes on stepping while the disk stalls
// (the port closed, the job not finished, nothing said yet), and the job
// finishes once its record is on the disk, whether the loop goes on or a
// stop signal ends the program meanwhile.
TEST_P(StalledDisk, HoldsNoStepAndTheJobFinishesOnceTheRecordIsWritten)
{
    ModemAt(9600);
    MakeJob(Order());
    // Long enough that a write made in a step would be caught below.
    StallFsync stalled("/runs.jsonl", std::chrono::seconds(30));
    Drive([this] { return job->Status().what == ToString(RunOutcome::Success); });
    stalled.WaitHeld();
    for (int i = 0; i < 3; ++i) {
        const NextTick next = job->Step();
        EXPECT_TRUE(next.onInput);
    }
    EXPECT_FALSE(job->Finished());
    EXPECT_EQ(events.finished, 0);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(job->Record().result, RunOutcome::Success);

    GetParam().letGo(*this, stalled);
    ASSERT_TRUE(job->Finished());
    EXPECT_EQ(events.finished, 1);
    EXPECT_TRUE(events.messages.empty());
    EXPECT_EQ(job->ExitStatus(), 0);
    ASSERT_TRUE(job->Record().logFile);
    EXPECT_EQ(Records(), std::vector<RunRecord>{job->Record()});
}

INSTANTIATE_TEST_SUITE_P(
    Cli, StalledDisk,
    ::testing::Values(StallCase{"TheLoopGoesOn",
                                [](JobTest& t, StallFsync& stalled) {
                                    stalled.Release();
                                    t.Drive();
                                }},
                      // The program's end waits for the write.
                      StallCase{"AStopSignal",
                                [](JobTest& t, StallFsync& stalled) {
                                    std::thread release([&stalled] { stalled.Release(); });
                                    t.job->Interrupt();
                                    release.join();
                                }}),
    [](const testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

}  // namespace
