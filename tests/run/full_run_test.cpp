#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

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

    run.machine.OnStartStop();
    ASSERT_TRUE(run.RunToIdle());

    const std::string log = run.log.Joined();
    EXPECT_EQ(run.log.entries.back(), kCompletedBanner) << log;
    EXPECT_EQ(log.find("Over-Air-Updates ----------") != std::string::npos, GetParam().overAir) << log;
    EXPECT_EQ(log.find("Bypassing Over-Air-Updates") != std::string::npos, !GetParam().overAir) << log;

    const ModemState modem = run.sim.State();
    EXPECT_EQ(modem.committedMdn, "5551234567");
    EXPECT_EQ(modem.committedMin, "310005551234567");
    EXPECT_EQ(modem.storedRate, 115200);
    EXPECT_EQ(modem.currentRate, 115200);
    EXPECT_EQ(modem.otaCompleted, GetParam().overAir ? 1 : 0);
    EXPECT_EQ(run.fields.detectedBaudText, "115200");

    // The next tick re-opens the port at the new rate, and the idle poll
    // talks to the modem there.
    EXPECT_FALSE(run.port.IsOpen());
    ASSERT_TRUE(run.PollOnce());
    EXPECT_EQ(run.port.CurrentBaudRate(), 115200);
    EXPECT_EQ(run.fields.signalText, "-" + std::to_string(113 - 2 * GetParam().rssi));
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
    run.fields.desiredBaudText = "9600";
    ASSERT_TRUE(run.PollOnce());
    run.machine.OnStartStop();
    ASSERT_TRUE(run.RunToIdle());
    ASSERT_EQ(run.log.entries.back(), kCompletedBanner);
    ASSERT_EQ(run.fields.portBaudRate, 9600);

    run.sim.Stop();
    ModemSimulator next(RunHarness::WithFastModem(options));
    ASSERT_TRUE(next.Start(run.dir.File("modem"))) << next.LastError();
    run.modem = &next;
    const size_t logged = run.log.entries.size();
    ASSERT_TRUE(run.RunUntil([&] { return run.fields.portBaudRate == 115200; }, 60s));
    EXPECT_EQ(run.fields.detectedBaudText, "115200");
    EXPECT_EQ(run.log.entries.size(), logged);  // found quietly

    ASSERT_TRUE(run.PollUntilShown("-73"));
    run.machine.OnStartStop();
    ASSERT_TRUE(run.RunToIdle());
    EXPECT_EQ(run.log.entries.back(), kCompletedBanner);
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
    ASSERT_TRUE(run.RunUntil([&] { return run.machine.IsSearching(); }, 30s));
    // Two rounds of the rates, settling first.
    const int warmUp = run.view.pollTimerRestarts + 9;
    ASSERT_TRUE(run.RunUntil([&] { return run.view.pollTimerRestarts >= warmUp; }, 60s));
    const long before = ResidentKb();
    const int cycles = run.view.pollTimerRestarts;
    ASSERT_TRUE(run.RunUntil([&] { return run.view.pollTimerRestarts >= cycles + 36; }, 120s));
    const long after = ResidentKb();
    std::printf("no modem: %d search cycles, resident %ld kB -> %ld kB\n", run.view.pollTimerRestarts - cycles,
                before, after);
    EXPECT_TRUE(run.log.entries.empty());
    EXPECT_TRUE(run.machine.ReplyBuffer.empty());
    EXPECT_TRUE(run.machine.IsSearching());
    EXPECT_LE(after - before, 256) << "memory grows while nothing answers";
    EXPECT_EQ(run.fields.signalText, "");
}

}  // namespace
