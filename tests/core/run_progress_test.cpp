// What a person is shown of a run, from the machine's events: the status
// line and bar as it goes, and the result that stays.

#include <gtest/gtest.h>

#include "provisioning/run_progress.h"

namespace {

// Device path first, display name second. The PortLost ending shows them as "COM3 (/dev/ttyUSB0)".
const PortId kPort{"/dev/ttyUSB0", "COM3"};

// Drives a RunProgress by hand with the events a provisioning run would send. Each event is
// stamped with `now`, which the tests move forward themselves.
class Progress : public ::testing::Test {
protected:
    void Start()
    {
        // The MDN, the second number, the desired rate and the port. The success text quotes the
        // first number.
        inputs = RunInputs{"5551234567", "5551234567", 115200, kPort};
        progress.OnEvent(RunStarted{inputs, now}, now);
    }
    void Step(const char* name, int index, bool update = false)
    {
        // Every step says the run has 9 steps in all, so each whole step is worth 1000 / 9, about
        // 111 permille.
        progress.OnEvent(StepBegun{name, index, 9, update}, now);
    }
    // The wait's label is left empty; the status line never shows it.
    void Wait(uint32_t limitMs) { progress.OnEvent(WaitBegun{"", limitMs}, now); }

    RunProgress progress;
    RunInputs inputs;
    uint32_t now = 5000;
};

// One status-line row: the step reached, how long it has waited, and the text and permille
// expected.
struct StatusCase {
    const char* name;
    bool afterAWait;  // the step before it waited for its answer
    const char* step;
    int index;
    uint32_t limitMs;   // 0: no wait begun yet
    uint32_t elapsedMs;
    const char* text;
    int permille;
    bool update = false;  // the machine's row says it is the over-air update
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusLine : public Progress, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusLine, SaysTheStepAndTheTimeInItsWait)
{
    const StatusCase& c = GetParam();
    Start();
    // The previous step's 3-second wait plus 400 ms pass first, so a leftover wait must not leak
    // into this step's line.
    if (c.afterAWait) {
        Step("Begin Check Version", c.index - 1);
        Wait(3000);
        now += 400;
    }
    Step(c.step, c.index, c.update);
    if (c.limitMs > 0)
        Wait(c.limitMs);
    now += c.elapsedMs;
    EXPECT_TRUE(progress.Running());
    EXPECT_EQ(progress.StatusText(now), c.text);
    EXPECT_EQ(progress.Permille(now), c.permille);
}

// In RebootWait, step 6 is 12.4 s into a 30 s wait. Permille is 1000 * (5 + 12.4 / 30) / 9 = 601,
// and the text truncates to 12 s. WaitOverItsLimit caps both the time and the fraction at the
// limit, so it shows 3 s and 111. With no wait the step counts only its whole predecessors: step 2
// gives 111. Index 0 shows no step count and 0 permille. The update flag swaps the step text for
// the warning.
INSTANTIATE_TEST_SUITE_P(
    Steps, StatusLine,
    ::testing::Values(
        StatusCase{"RebootWait", false, "Wait For Reboot", 6, 30000, 12400,
                   "Step 6 of 9 \u00b7 Wait For Reboot \u00b7 12 s (up to 30 s)", static_cast<int>(1000.0 * (5 + 12.4 / 30) / 9)},
        StatusCase{"OverAirUpdate", false, "Over-Air-Updates", 8, 90000, 34000,
                   "Over-air update \u2014 do not unplug the modem \u00b7 34 s (up to 90 s)",
                   static_cast<int>(1000.0 * (7 + 34.0 / 90) / 9), true},
        StatusCase{"CommandGoingOut", false, "Unlock Module", 2, 0, 700, "Step 2 of 9 \u00b7 Unlock Module", 111},
        // The last step's wait is over: no time shows before this one's own.
        StatusCase{"CommandGoingOutAfterTheLastWait", true, "Unlock Module", 2, 0, 700,
                   "Step 2 of 9 \u00b7 Unlock Module", 111},
        // The time in a wait counts the whole seconds gone: 2,600 ms is "2 s".
        StatusCase{"WaitAfterTheLastWait", true, "Unlock Module", 2, 3000, 2600,
                   "Step 2 of 9 \u00b7 Unlock Module \u00b7 2 s (up to 3 s)", static_cast<int>(1000.0 * (1 + 2.6 / 3) / 9)},
        StatusCase{"WaitOverItsLimit", false, "Check Version", 1, 3000, 9000,
                   "Step 1 of 9 \u00b7 Check Version \u00b7 3 s (up to 3 s)", 111},
        StatusCase{"SerialNumberBeforeTheSteps", false, "Read Serial Number", 0, 3000, 1000,
                   "Read Serial Number \u00b7 1 s (up to 3 s)", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// With no run the line is empty and there is no result. After RunStarted and before any step the
// line reads "Starting" at 0 permille.
TEST_F(Progress, StartingBeforeTheFirstStepAndNothingWhenIdle)
{
    EXPECT_EQ(progress.StatusText(now), "");
    EXPECT_FALSE(progress.LastResult());
    Start();
    EXPECT_EQ(progress.StatusText(now), "Starting");
    EXPECT_EQ(progress.Permille(now), 0);
}

// The note stays while the port is away, and the wait's time still counts from when the wait
// began: 5000 to 7000 ms is 2 s. PortBack removes the note but not the time.
TEST_F(Progress, PortAwayInTheRestartIsSaidUntilItIsBack)
{
    Start();
    Step("Wait For Reboot", 6);
    Wait(30000);
    progress.OnEvent(PortLost{}, now);
    now += 2000;
    EXPECT_EQ(progress.StatusText(now),
              "Step 6 of 9 \u00b7 Wait For Reboot \u00b7 the port went away, waiting for it \u00b7 2 s (up to 30 s)");
    progress.OnEvent(PortBack{}, now);
    EXPECT_EQ(progress.StatusText(now), "Step 6 of 9 \u00b7 Wait For Reboot \u00b7 2 s (up to 30 s)");
}

// How every kind of end reads, until the next run begins.
struct EndCase {
    const char* name;
    RunOutcome outcome;
    StepEnd lastStepEnd;
    std::optional<std::string> errorLine;
    RunProgress::Ending ending;
    const char* word;
    const char* text;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndBanner : public Progress, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndBanner, NamesWhatHappened)
{
    const EndCase& c = GetParam();
    Start();
    Step("Unlock Module", 2);
    Wait(3000);
    // A successful report names no failed step. Every other row blames Unlock Module.
    RunReport report{.result = c.outcome, .failedStep = c.outcome == RunOutcome::Success ? "" : "Unlock Module",
                     .errorLine = c.errorLine, .inputs = inputs, .durationMs = 41300};
    report.steps = {StepTiming{.step = "Unlock Module", .startMs = 2100, .durationMs = 3000, .end = c.lastStepEnd, .limitMs = 3000}};
    // The run ends 3000 ms after the wait began, one full limit later.
    progress.OnEvent(RunEnded{report}, now + 3000);
    EXPECT_FALSE(progress.Running());
    // Once the run has ended the status line is empty, and only LastResult carries the outcome.
    EXPECT_EQ(progress.StatusText(now), "");
    ASSERT_TRUE(progress.LastResult());
    EXPECT_EQ(progress.LastResult()->ending, c.ending);
    EXPECT_EQ(progress.LastResult()->word, c.word);
    EXPECT_EQ(progress.LastResult()->text, c.text);
    // A failure at step 2 leaves the bar at 2 of 9 steps, 1000 * 2 / 9 = 222. A success fills it.
    EXPECT_EQ(progress.Permille(now), c.outcome == RunOutcome::Success ? 1000 : 222);

    // It stays until the next run begins.
    Start();
    EXPECT_FALSE(progress.LastResult());
}

// The timeout text quotes the step's limitMs, 3000 ms as "3 s". The port-lost text quotes the
// display name and then the device. The modem's line follows a colon only when there is one. Three
// kinds of failure share the word "Failed".
INSTANTIATE_TEST_SUITE_P(
    Ends, EndBanner,
    ::testing::Values(
        EndCase{"Success", RunOutcome::Success, StepEnd::Done, std::nullopt, RunProgress::Ending::Success,
                "Success", "MDN 5551234567 programmed in 41 s"},
        EndCase{"ModemRefused", RunOutcome::Error, StepEnd::Failed, "+CME ERROR: 10", RunProgress::Ending::Failed,
                "Failed", "Stopped at Unlock Module: +CME ERROR: 10"},
        EndCase{"ErrorWithoutALine", RunOutcome::Error, StepEnd::Failed, std::nullopt, RunProgress::Ending::Failed,
                "Failed", "Stopped at Unlock Module"},
        EndCase{"TimedOut", RunOutcome::Error, StepEnd::TimedOut, std::nullopt, RunProgress::Ending::TimedOut,
                "Failed", "Stopped at Unlock Module: no answer within 3 s"},
        EndCase{"PortLost", RunOutcome::Error, StepEnd::PortLost, std::nullopt, RunProgress::Ending::PortLost,
                "Failed", "Stopped at Unlock Module: COM3 (/dev/ttyUSB0) disappeared"},
        EndCase{"StoppedByTheUser", RunOutcome::Interrupted, StepEnd::Stopped, std::nullopt,
                RunProgress::Ending::Stopped, "Stopped", "Stopped by the user at Unlock Module"}),
    [](const auto& info) { return std::string(info.param.name); });

// A success's time is rounded to the nearest second: 2,600 ms is "3 s",
// 2,499 ms "2 s".
TEST_F(Progress, SuccessTimeRoundedToTheNearestSecond)
{
    // Half a second rounds up, so 2500 ms gives "3 s", and 400 ms gives "0 s".
    const std::pair<uint32_t, const char*> cases[] = {
        {2600, "MDN 5551234567 programmed in 3 s"}, {2499, "MDN 5551234567 programmed in 2 s"},
        {2500, "MDN 5551234567 programmed in 3 s"}, {400, "MDN 5551234567 programmed in 0 s"},
        {41300, "MDN 5551234567 programmed in 41 s"},
    };
    Start();
    for (const auto& [durationMs, text] : cases) {
        // Only the fields the success text reads are set. ResultOf is called directly, without an
        // event.
        const RunReport report{.result = RunOutcome::Success, .inputs = inputs, .durationMs = durationMs};
        EXPECT_EQ(RunProgress::ResultOf(report).text, text) << durationMs << " ms";
    }
}

}  // namespace
