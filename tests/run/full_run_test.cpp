#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <set>

#include "link/rates.h"

#include "tests/run/run_harness.h"

namespace {

using namespace std::chrono_literals;

struct RunCase {
    const char* name;
    int rssi;
    bool overAir;
};

class FullRunOnSimulator : public ::testing::TestWithParam<RunCase> {};

TEST_P(FullRunOnSimulator, ProvisionsTheModemAndMovesToTheNewRate)
{
    ModemSimulator::Options options;
    options.baudRate = 9600;
    options.rssi = GetParam().rssi;
    RunHarness run(options);
    ASSERT_TRUE(run.started) << run.sim.LastError();
    ASSERT_TRUE(run.PollOnce());

    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(run.RunToIdle());

    const std::string log = run.events.Joined();
    EXPECT_EQ(run.events.log.back(), kCompletedBanner) << log;
    EXPECT_EQ(log.find("Over-Air-Updates ----------") != std::string::npos, GetParam().overAir) << log;
    EXPECT_EQ(log.find("Bypassing Over-Air-Updates") != std::string::npos, !GetParam().overAir) << log;

    const ModemState modem = run.sim.State();
    EXPECT_EQ(modem.committedMdn, "5551234567");
    EXPECT_EQ(modem.committedMin, "310005551234567");
    EXPECT_EQ(modem.storedRate, 115200);
    EXPECT_EQ(modem.currentRate, 115200);
    EXPECT_EQ(modem.otaCompleted, GetParam().overAir ? 1 : 0);

    // The report says what the run did, as the records take it.
    ASSERT_EQ(run.events.runs.size(), 1u);
    const RunReport& report = run.events.runs.back();
    EXPECT_EQ(report.result, RunOutcome::Success);
    EXPECT_EQ(report.inputs, run.Inputs());
    EXPECT_EQ(report.portBaudRate, 9600);
    EXPECT_EQ(report.version, "VZ-SIM Modem 2.1.7");
    EXPECT_EQ(report.signalDbm, -113 + 2 * GetParam().rssi);
    EXPECT_EQ(report.ota, GetParam().overAir ? OtaOutcome::Done : OtaOutcome::Bypassed);
    EXPECT_EQ(report.steps.size(), GetParam().overAir ? 9u : 8u);
    // The rate just stored in the modem is the port's from now on.
    EXPECT_EQ(run.machine.PortRate(), 115200);
    EXPECT_EQ(run.events.adoptedRates, std::vector<int>{115200});

    // The next tick re-opens the port at the new rate, and the idle poll
    // talks to the modem there.
    EXPECT_FALSE(run.port.IsOpen());
    ASSERT_TRUE(run.PollOnce());
    EXPECT_EQ(run.port.CurrentBaudRate(), 115200);
    EXPECT_EQ(run.events.Dbm(), -113 + 2 * GetParam().rssi);
}

INSTANTIATE_TEST_SUITE_P(Signal, FullRunOnSimulator,
                         ::testing::Values(RunCase{"Good", 20, true}, RunCase{"WeakBypassesOverAir", 5, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Resident memory now, in kB.
long ResidentKb()
{
    long pages = 0;
    long resident = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm != nullptr) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(statm);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// A technician's day: the first modem is provisioned and leaves the port at
// the datalogger's rate; the next one, still at its factory rate, takes its
// place on the same line, and is found and provisioned without a restart.
TEST(NextModemOnSimulator, IsFoundAtItsFactoryRateAndProvisioned)
{
    ModemSimulator::Options options;
    options.baudRate = 115200;
    RunHarness run(options);
    ASSERT_TRUE(run.started) << run.sim.LastError();
    ASSERT_TRUE(run.PollOnce());
    ASSERT_TRUE(run.Start(9600));
    ASSERT_TRUE(run.RunToIdle());
    ASSERT_EQ(run.events.log.back(), kCompletedBanner);
    ASSERT_EQ(run.machine.PortRate(), 9600);

    run.sim.Stop();
    ModemSimulator next(RunHarness::WithFastModem(options));
    ASSERT_TRUE(next.Start(run.dir.File("modem"))) << next.LastError();
    run.modem = &next;
    const size_t logged = run.events.log.size();
    ASSERT_TRUE(run.RunUntil([&] { return run.machine.PortRate() == 115200; }, 60s));
    EXPECT_EQ(run.events.adoptedRates.back(), 115200);
    EXPECT_EQ(run.events.log.size(), logged);  // found quietly

    ASSERT_TRUE(run.PollUntilShown(-73));
    ASSERT_TRUE(run.Start(9600));
    ASSERT_TRUE(run.RunToIdle());
    EXPECT_EQ(run.events.log.back(), kCompletedBanner);
    EXPECT_EQ(run.events.runs.back().portBaudRate, 115200);
    EXPECT_EQ(next.State().committedMdn, "5551234567");
    EXPECT_EQ(next.State().storedRate, 9600);
    run.modem = &run.sim;
}

TEST(NextModemOnSimulator, NoModemOnTheLineCostsNoMemoryAndNoLog)
{
    ModemSimulator::Options options;
    options.faults.silent = true;  // a line with nothing answering on it
    RunHarness run(options);
    ASSERT_TRUE(run.started) << run.sim.LastError();
    // The search has begun once the machine opens the port at a rate of
    // its own; before, the polls go out on the port the harness opened.
    ASSERT_TRUE(run.RunUntil([&] { return !run.line.openedRates.empty(); }, 30s));
    // One round of the rates, settling first; each cycle sends one poll.
    const long warmUp = run.line.polls + 9;
    ASSERT_TRUE(run.RunUntil([&] { return run.line.polls >= warmUp; }, 60s));
    const long before = ResidentKb();
    const long cycles = run.line.polls;
    const size_t opensBefore = run.line.openedRates.size();
    ASSERT_TRUE(run.RunUntil([&] { return run.line.polls >= cycles + 36; }, 120s));
    const long after = ResidentKb();
    std::printf("no modem: %ld search cycles, resident %ld kB -> %ld kB\n", run.line.polls - cycles, before,
                after);
    EXPECT_TRUE(run.events.log.empty());
    EXPECT_LE(after - before, 256) << "memory grows while nothing answers";
    // Still searching, round and round: every rate was tried again.
    const std::set<int> tried(run.line.openedRates.begin() + static_cast<long>(opensBefore),
                              run.line.openedRates.end());
    EXPECT_EQ(tried, std::set<int>(ProbeRates.begin(), ProbeRates.end()));
    // The meter was emptied once, at the first poll nothing answered.
    ASSERT_EQ(run.events.signals.size(), 1u);
    EXPECT_EQ(run.events.Dbm(), std::nullopt);
    EXPECT_EQ(run.events.Meter(), 0);

    // Nothing the search heard is left for a run: the version check that
    // goes unanswered logs no bytes before its time-out text.
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(run.RunToIdle());
    const std::vector<std::string> expected = {kInitializingBanner, "\n---------- Begin Check Version ----------\n",
                                               "\nCheck Version (ATI3) Timed Out", kStoppedWithErrorBanner};
    EXPECT_EQ(run.events.log, expected);
}

}  // namespace
