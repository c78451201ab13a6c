// When another modem has taken the place of the one a run just provisioned:
// the machine's events after the run, and the one (if any) that tells it.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "provisioning/next_modem_watch.h"

namespace {

const RunInputs kInputs{"5551234567", "5551234567", 9600, {"/dev/ttyUSB0", "COM3"}};
const RunReport kSuccess{.result = RunOutcome::Success, .inputs = kInputs};
const RunReport kError{.result = RunOutcome::Error, .failedStep = "Unlock Module", .inputs = kInputs};
const RunReport kStopped{.result = RunOutcome::Interrupted, .failedStep = "Unlock Module", .inputs = kInputs};

// The events as the tests name them.
const ProvisioningEvent kSucceeded = RunEnded{kSuccess};
const ProvisioningEvent kFailed = RunEnded{kError};
const ProvisioningEvent kStoppedByUser = RunEnded{kStopped};
const ProvisioningEvent kStarted = RunStarted{kInputs, 0};
const ProvisioningEvent kReading = SignalRead{-73, 20};
const ProvisioningEvent kNoReading = SignalRead{std::nullopt, 0};
const ProvisioningEvent kFoundAtAnotherRate = RateAdopted{115200};
const ProvisioningEvent kLog = LogText{"OK\r\n"};

struct WatchCase {
    const char* name;
    std::vector<ProvisioningEvent> events;
    std::vector<std::size_t> answers;  // the events that tell of the next modem
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

class NextModem : public ::testing::TestWithParam<WatchCase> {};

TEST_P(NextModem, ToldOnceByTheEventThatShowsIt)
{
    NextModemWatch watch;
    std::vector<std::size_t> answers;
    for (std::size_t i = 0; i < GetParam().events.size(); ++i) {
        if (watch.NextModemAnswers(GetParam().events[i]))
            answers.push_back(i);
    }
    EXPECT_EQ(answers, GetParam().answers);
}

INSTANTIATE_TEST_SUITE_P(
    Events, NextModem,
    ::testing::Values(
        WatchCase{"GoneThenAReading", {kSucceeded, kReading, kNoReading, kLog, kNoReading, kReading}, {5}},
        // Found by the search at another rate before any reading: the numbers
        // go then, not only at its first reading.
        WatchCase{"GoneThenFoundAtAnotherRate", {kSucceeded, kNoReading, kNoReading, kFoundAtAnotherRate, kReading},
                  {3}},
        WatchCase{"SaidOnceForOneModem", {kSucceeded, kNoReading, kReading, kNoReading, kReading}, {2}},
        WatchCase{"TheSameModemAnsweringOn", {kSucceeded, kReading, kReading, kLog}, {}},
        WatchCase{"ARateFoundWhileTheModemAnswered", {kSucceeded, kFoundAtAnotherRate, kReading}, {}},
        WatchCase{"NothingBeforeARun", {kNoReading, kReading, kNoReading, kFoundAtAnotherRate}, {}},
        WatchCase{"AfterAFailure", {kFailed, kNoReading, kReading, kNoReading, kFoundAtAnotherRate}, {}},
        WatchCase{"AfterAStop", {kStoppedByUser, kNoReading, kFoundAtAnotherRate}, {}},
        WatchCase{"ANewRunInBetween", {kSucceeded, kNoReading, kStarted, kReading, kFoundAtAnotherRate}, {}},
        WatchCase{"EachSuccessItsOwn",
                  {kSucceeded, kNoReading, kFoundAtAnotherRate, kStarted, kSucceeded, kNoReading, kReading}, {2, 6}}),
    [](const testing::TestParamInfo<WatchCase>& info) { return std::string(info.param.name); });

}  // namespace
