#include <gtest/gtest.h>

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

}  // namespace
