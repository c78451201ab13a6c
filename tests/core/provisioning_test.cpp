#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "provisioning/provisioning.h"
#include "tests/support/fakes.h"

// What a tick asks for, in failure messages.
void PrintTo(const NextTick& next, std::ostream* os)
{
    *os << (next.now ? "now" : next.onInput ? "on input or after " : next.onOutput ? "on output or after " : "after ");
    if (!next.now) {
        *os << (next.afterMs ? std::to_string(*next.afterMs) + " ms" : "the loop's timer");
    }
}

namespace {

using Log = std::vector<std::string>;
using Commands = std::vector<std::string>;

const std::string kStopLine = kStoppedWithErrorBanner;
const PortId kPort{"/dev/ttyFAKE", "COM3"};
constexpr uint32_t kPauseMs = 2000;  // before the version check

// The steps of a run with the fixture's inputs: what each writes and how
// long its answer is awaited.
struct StepRow {
    const char* name;
    const char* command;  // none: the restart wait writes nothing
    uint32_t limitMs;
};

const StepRow kRun[] = {
    {"Begin Check Version", "ATI3\r", 3000},
    {"Unlock Module", "AT+WSPC=1,418263\r", 3000},
    {"Enter MDN", "AT+WMDN=5551234567\r", 3000},
    {"Enter MIN", "AT+WIMI=310005557654321\r", 3000},
    {"Commit Changes", "AT+WCMT=1\r", 3000},
    {"Wait For Reboot", nullptr, 30000},
    {"Check Signal Strength", "AT+CSQ\r", 3000},
    {"Over-Air-Updates", "AT+CDV*95955\r", 90000},
    {"Set Datalogger Settings", "ATS0=1+CICB=0;+IFC=0,0;+IPR=115200;&W\r", 90000},
};

const StepRow& Row(const std::string& name)
{
    for (const StepRow& row : kRun) {
        if (row.name == name) {
            return row;
        }
    }
    throw std::invalid_argument("no step " + name);
}

std::string Heading(const std::string& name) { return "\n---------- " + name + " ----------\n"; }

// A test name from a step's name: "Enter MDN" gives "EnterMDN".
std::string Identifier(const std::string& text)
{
    std::string id;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            id += c;
        }
    }
    return id;
}

RunInputs Inputs() { return {.mdn = "5551234567", .min = "5557654321", .desiredRate = 115200, .port = kPort}; }

// A scripted port whose output queue, once full, can also refuse what
// follows or find the device gone.
class Port : public ScriptedPort {
public:
    enum class WhenFull { Wait, Refuse, Gone };
    WhenFull whenFull = WhenFull::Wait;
    // The device goes away as soon as a write has taken bytes.
    bool goneAfterWrite = false;

    int Write(const char* data, int length) override
    {
        if (open && roomLeft == 0 && whenFull != WhenFull::Wait) {
            if (whenFull == WhenFull::Gone) {
                open = false;
            }
            return -1;
        }
        const int taken = ScriptedPort::Write(data, length);
        if (taken > 0 && goneAfterWrite) {
            open = false;
        }
        return taken;
    }
};

class Machine : public ::testing::Test {
protected:
    Machine() : machine(port, clock, events)
    {
        machine.Attach(kPort, 9600);
        events.onEvent = [this](const ProvisioningEvent& event) { Seen(event); };
        port.onWrite = [this](const std::string& command) {
            if (answering) {
                Answer(command);
            }
        };
    }

    NextTick Tick(const std::string& arriving = "")
    {
        port.input += arriving;
        return machine.ProvisioningTick();
    }

    // Forgets what the machine told and wrote so far.
    void Forget()
    {
        auto keep = std::move(events.onEvent);
        events = RecordingEvents{};
        events.onEvent = std::move(keep);
        stepCounts.clear();
        waitSteps.clear();
        port.commands.clear();
    }

    // Moves the fake clock as a front end's loop honours the machine's
    // wish: not at all when a tick is wanted now or the input it waits for
    // is there; else on to its deadline, or to the modem's next bytes when
    // they come first and input is awaited (a second when it waits for a
    // timer of the loop's own).
    void Honour(const NextTick& next)
    {
        if (next.now || (next.onInput && !port.input.empty())) {
            return;
        }
        uint32_t to = clock.now + next.afterMs.value_or(1000);
        if (next.onInput && !line.empty() && Reached(to, line.front().first)) {
            to = line.front().first;
        }
        clock.now = to;
        while (!line.empty() && Reached(clock.now, line.front().first)) {
            port.input += line.front().second;
            line.pop_front();
        }
    }

    // The modem's bytes reach the port `afterMs` from now.
    void Arrive(const std::string& bytes, uint32_t afterMs)
    {
        if (afterMs == 0) {
            port.input += bytes;
            return;
        }
        const uint32_t at = clock.now + afterMs;
        auto it = line.begin();
        while (it != line.end() && Reached(at, it->first)) {
            ++it;
        }
        line.insert(it, {at, bytes});
    }

    // A modem that does what it is told: the echo and OK after answerMs
    // (with the version line, or the reading of `rssi`); the over-air
    // update's end report updateMs after its command, and the restart
    // report restartMs after the restart wait began.
    void Answer(const std::string& command)
    {
        std::string reply = command + "\r\n";
        if (command == "ATI3\r") {
            reply += "V1.2\r\n\r\n";
        }
        if (command == "AT+CSQ\r") {
            reply += "+CSQ: " + std::to_string(rssi) + ",99\r\n\r\n";
        }
        Arrive(reply + "OK\r\n", answerMs);
        if (command == "AT+CDV*95955\r") {
            Arrive("\r\n+WROM: 1\r\n", updateMs);
        }
    }

    void Seen(const ProvisioningEvent& event)
    {
        if (const auto* step = std::get_if<StepBegun>(&event)) {
            stepCounts.push_back(step->count);
            if (step->step == target) {
                // The step of interest: its command goes unanswered.
                answering = false;
                begun = true;
                if (onBegun) {
                    onBegun();
                }
            }
        } else if (const auto* wait = std::get_if<WaitBegun>(&event)) {
            waitSteps.emplace_back(wait->step);
            if (answering && wait->step == "Wait For Reboot") {
                Arrive("\r\n+WIND: 3\r\n", restartMs);
            }
        }
        if (watch) {
            watch(event);
        }
    }

    // Drives a run as a front end's loop does, the modem answering every
    // command, up to the step `name`, and stops after the tick in which it
    // began: its command is normally out and its wait begun, and only what
    // that tick told and wrote is kept. `then` runs as the step begins,
    // before its command goes out.
    void DriveTo(const std::string& name, std::function<void()> then = nullptr)
    {
        target = name;
        onBegun = std::move(then);
        begun = false;
        answering = true;
        for (int i = 0; i < 200 && !begun; ++i) {
            Forget();
            const NextTick next = machine.ProvisioningTick();
            if (begun) {
                break;
            }
            ASSERT_TRUE(machine.IsRunning()) << "ended before " << name << ":\n" << events.Joined();
            Honour(next);
        }
        EXPECT_TRUE(begun) << name << " never began";
        target.clear();
        onBegun = nullptr;
    }

    // Starts a run with the fixture's inputs and drives it to the step.
    void BeginStep(const std::string& name, std::function<void()> then = nullptr)
    {
        ASSERT_TRUE(machine.Start(Inputs()));
        DriveTo(name, std::move(then));
    }

    // As BeginStep, with everything forgotten: the step's answer is awaited
    // from now on.
    void EnterWait(const std::string& name)
    {
        BeginStep(name);
        Forget();
    }

    // Drives a started run to its end, the modem answering.
    void DriveToEnd()
    {
        answering = true;
        for (int i = 0; i < 200 && machine.IsRunning(); ++i) {
            const NextTick next = machine.ProvisioningTick();
            if (machine.IsRunning()) {
                Honour(next);
            }
        }
        EXPECT_FALSE(machine.IsRunning());
    }

    // Moves the clock to when the idle poll is due.
    void PollDue()
    {
        const NextTick next = machine.Wanted();
        ASSERT_TRUE(!next.now && !next.onInput && !next.onOutput && next.afterMs) << "not idle";
        clock.now += *next.afterMs;
    }

    // An idle poll whose answer reads rssi `value`.
    void IdleReading(int value)
    {
        PollDue();
        Tick();
        ASSERT_EQ(port.commands.back(), "AT+CSQ\r");
        Tick("AT+CSQ\r\r\n+CSQ: " + std::to_string(value) + ",99\r\n\r\nOK\r\n");
    }

    static bool Reached(uint32_t now, uint32_t tick) { return static_cast<int32_t>(now - tick) >= 0; }

    Port port;
    FakeClock clock;
    RecordingEvents events;
    ProvisioningMachine machine;

    // The scripted modem.
    bool answering = false;
    int rssi = 20;
    uint32_t answerMs = 0;
    uint32_t restartMs = 0;
    uint32_t updateMs = 0;
    std::deque<std::pair<uint32_t, std::string>> line;  // bytes on their way, by when they arrive

    // What the recording keeps no copy of.
    std::vector<int> stepCounts;          // every StepBegun's count
    std::vector<std::string> waitSteps;   // every WaitBegun's step
    std::function<void(const ProvisioningEvent&)> watch;  // sees every event

private:
    std::string target;
    std::function<void()> onBegun;
    bool begun = false;
};

// ---- The token rule, collection across ticks, and the time-out ------------

enum class Ends { Pending, Success, Error };

struct TokenCase {
    const char* name;
    std::vector<std::string> ticks;  // bytes arriving before each tick
    Ends ends;
    Log logged;
    std::string left = "";             // what stays in the reply for the next wait
    const char* errorLine = nullptr;   // the refusing line of an error
};

// Names a case in failure messages (and keeps padding bytes out of them).
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class TokenRule : public Machine, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(TokenRule, VersionCheckWait)
{
    const TokenCase& c = GetParam();
    EnterWait("Begin Check Version");
    const uint32_t begun = clock.now;
    for (const auto& bytes : c.ticks) {
        Tick(bytes);
    }
    EXPECT_EQ(events.log, c.logged);

    // What is left shows when the wait that holds it next times out.
    Log next;
    switch (c.ends) {
    case Ends::Pending:
        EXPECT_TRUE(machine.IsRunning());
        EXPECT_EQ(machine.Wanted(), NextTick::OnInputOrAfter(3000));
        Forget();
        clock.now = begun + 3000;
        Tick();
        break;
    case Ends::Success:
        EXPECT_EQ(machine.Wanted(), NextTick::Now());
        Forget();
        Tick();
        EXPECT_EQ(port.commands, Commands{"AT+WSPC=1,418263\r"});
        next.push_back(Heading("Unlock Module"));
        clock.now += 3000;
        Tick();
        break;
    case Ends::Error:
        EXPECT_FALSE(machine.IsRunning());
        ASSERT_EQ(events.runs.size(), 1u);
        EXPECT_EQ(events.runs[0].result, RunOutcome::Error);
        EXPECT_EQ(events.runs[0].failedStep, "Begin Check Version");
        ASSERT_NE(c.errorLine, nullptr);
        EXPECT_EQ(events.runs[0].errorLine, std::optional<std::string>(c.errorLine));
        return;
    }
    if (!c.left.empty()) {
        next.push_back(c.left);
    }
    next.push_back(c.ends == Ends::Pending ? "\nCheck Version (ATI3) Timed Out"
                                           : "\nUnlock Module (AT+WSPC=1,418263) Timed Out");
    next.push_back(kStopLine);
    EXPECT_EQ(events.log, next);
}

const std::string kZeroThenOk = std::string("ATI3\r\0\r\nOK\r\n", 12);

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenRule,
    ::testing::Values(
        TokenCase{"OkAfterEcho", {"ATI3\r\r\nV1.2\r\n\r\nOK\r\n"}, Ends::Success, {"ATI3\r\r\nV1.2\r\n\r\nOK\r\n"}},
        TokenCase{"SplitOverTicksLoggedOnce", {"ATI3\r", "\r\nV1.2\r\n", "\r\nOK\r\n"}, Ends::Success,
                  {"ATI3\r\r\nV1.2\r\n\r\nOK\r\n"}},
        TokenCase{"OkAtOffsetZeroNeverCounts", {"OK\r\n", "\r\nOK\r\n"}, Ends::Pending, {}, "OK\r\n\r\nOK\r\n"},
        TokenCase{"OffsetZeroOkStillEndsOnError", {"OK\r\n", "\r\nERROR\r\n"}, Ends::Error,
                  {"OK\r\n\r\nERROR\r\n", kStopLine}, "", "ERROR"},
        TokenCase{"ErrorAtOffsetZeroNeverCounts", {"ERROR\r\n", "\r\nOK\r\n"}, Ends::Success,
                  {"ERROR\r\n\r\nOK\r\n"}},
        TokenCase{"OkWithLineFeedOnlyIsNoToken", {"ATI3\r\nOK\n"}, Ends::Pending, {}, "ATI3\r\nOK\n"},
        TokenCase{"ErrorBeforeALateOkDecides", {"x\r\nERROR\r\n\r\nOK\r\n"}, Ends::Error,
                  {"x\r\nERROR\r\n\r\nOK\r\n", kStopLine}, "", "ERROR"},
        TokenCase{"OkBeforeALateErrorDecides", {"ATI3\r\r\nOK\r\n\r\nERROR\r\n"}, Ends::Success,
                  {"ATI3\r\r\nOK\r\n"}, "\r\nERROR\r\n"},
        TokenCase{"ExtendedErrorEndsTheWait", {"ATI3\r\r\n+CME ERROR: 10\r\n"}, Ends::Error,
                  {"ATI3\r\r\n+CME ERROR: 10\r\n", kStopLine}, "", "+CME ERROR: 10"},
        TokenCase{"MessageServiceErrorEndsTheWait", {"ATI3\r\r\n+CMS ERROR: 500\r\n"}, Ends::Error,
                  {"ATI3\r\r\n+CMS ERROR: 500\r\n", kStopLine}, "", "+CMS ERROR: 500"},
        TokenCase{"ExtendedErrorCountsOnceItsLineIsWhole", {"ATI3\r\r\n+CME ERROR: 1", "0\r\n"}, Ends::Error,
                  {"ATI3\r\r\n+CME ERROR: 10\r\n", kStopLine}, "", "+CME ERROR: 10"},
        TokenCase{"ExtendedErrorAtOffsetZeroNeverCounts", {"+CME ERROR: 3\r\n"}, Ends::Pending, {},
                  "+CME ERROR: 3\r\n"},
        TokenCase{"ZeroByteDoesNotHideToken", {kZeroThenOk}, Ends::Success, {kZeroThenOk}},
        TokenCase{"LineFeedStillToComeStaysForLater", {"ATI3\r\r\nOK\r"}, Ends::Success, {"ATI3\r\r\nOK\r"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Machine, TimeOutIsTakenBeforeWaitingInputIsRead)
{
    EnterWait("Begin Check Version");
    clock.now += 3000;
    Tick("ATI3\r\r\nOK\r\n");
    EXPECT_EQ(events.log, (Log{"\nCheck Version (ATI3) Timed Out", kStopLine}));
    EXPECT_FALSE(machine.IsRunning());
    ASSERT_EQ(events.runs.size(), 1u);
    ASSERT_FALSE(events.runs[0].steps.empty());
    EXPECT_EQ(events.runs[0].steps.back().end, StepEnd::TimedOut);
    EXPECT_EQ(port.input, "ATI3\r\r\nOK\r\n");  // never read
}

struct WrapCase {
    uint32_t writtenAt;
    uint32_t waited;
    bool timedOut;
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.writtenAt << "+" << c.waited; }

class CounterWrap : public Machine, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(CounterWrap, ElapsedIsUnsigned)
{
    const WrapCase& c = GetParam();
    clock.now = c.writtenAt - kPauseMs;  // the modem answers at once: the unlock goes out after the pause
    EnterWait("Unlock Module");
    ASSERT_EQ(clock.now, c.writtenAt);
    clock.now = c.writtenAt + c.waited;  // wraps like the real counter
    Tick();
    EXPECT_EQ(!machine.IsRunning(), c.timedOut);
    if (!c.timedOut) {
        EXPECT_EQ(machine.Wanted(), NextTick::OnInputOrAfter(3000 - c.waited));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CounterWrap,
                         ::testing::Values(WrapCase{0xFFFFFFFFu - 99, 1, false},  // just after the wrap
                                           WrapCase{0xFFFFFFFFu - 99, 2999, false},
                                           WrapCase{0xFFFFFFFFu - 99, 3000, true},
                                           WrapCase{0xFFFFFFFFu - 999, 2999, false},
                                           WrapCase{0xFFFFFFFFu - 999, 3000, true}));

// ---- Every wait of a run: success, error and time-out ---------------------

struct AwaitCase {
    const char* step;
    const char* reply;  // a success answer for this wait
    const char* next;   // the step that follows; none after the last
    const char* timeoutText;
};

const AwaitCase kAwaitCases[] = {
    {"Begin Check Version", "ATI3\r\r\nV1\r\n\r\nOK\r\n", "Unlock Module", "\nCheck Version (ATI3) Timed Out"},
    {"Unlock Module", "AT+WSPC=1,418263\r\r\nOK\r\n", "Enter MDN", "\nUnlock Module (AT+WSPC=1,418263) Timed Out"},
    {"Enter MDN", "AT+WMDN=5551234567\r\r\nOK\r\n", "Enter MIN", "Enter MDN (AT+WMDN=5551234567) Timed Out"},
    {"Enter MIN", "AT+WIMI=310005557654321\r\r\nOK\r\n", "Commit Changes",
     "Enter MIN (AT+WIMI=310005557654321) Timed Out"},
    {"Commit Changes", "AT+WCMT=1\r\r\nOK\r\n", "Wait For Reboot", "\nCommit Changes (AT+WCMT=1) Timed Out"},
    {"Wait For Reboot", "\r\n+WIND: 3\r\n", "Check Signal Strength", "\nModem Reboot Timed Out"},
    {"Check Signal Strength", "AT+CSQ\r\r\n+CSQ: 20,99\r\n\r\nOK\r\n", "Over-Air-Updates",
     "Check Signal Strength (AT+CSQ) Timed Out"},
    {"Over-Air-Updates", "AT+CDV*95955\r\r\nOK\r\n\r\n+WROM: 1\r\n", "Set Datalogger Settings",
     "Over-Air-Updates (AT+CDV*95955) Timed Out"},
    {"Set Datalogger Settings", "ATS0=1+CICB=0;+IFC=0,0;+IPR=115200;&W\r\r\nOK\r\n", nullptr,
     "Set Datalogger Settings (ATS0=1+CICB=0;+IFC=0,0;+IPR=115200;&W) Timed Out"},
};

void PrintTo(const AwaitCase& c, std::ostream* os) { *os << c.step; }

enum class Outcome { Success, Error, TimeOut };

class AwaitOutcome : public Machine, public ::testing::WithParamInterface<std::tuple<AwaitCase, Outcome>> {};

TEST_P(AwaitOutcome, LogsWhatTheRunSays)
{
    const auto& [c, outcome] = GetParam();
    EnterWait(c.step);
    const uint32_t limit = Row(c.step).limitMs;
    const bool live = std::string(c.step) == "Over-Air-Updates";  // logs its input as it arrives
    const bool last = c.next == nullptr;
    const std::string errorReply = "AT\r\r\nERROR\r\n";

    switch (outcome) {
    case Outcome::Success: {
        clock.now += limit - 1;
        Tick(c.reply);
        Log expected{c.reply};
        if (last) {
            expected.push_back(kCompletedBanner);
        }
        EXPECT_EQ(events.log, expected);
        if (last) {
            ASSERT_EQ(events.runs.size(), 1u);
            EXPECT_EQ(events.runs[0].result, RunOutcome::Success);
            break;
        }
        EXPECT_TRUE(events.runs.empty());
        EXPECT_EQ(machine.Wanted(), NextTick::Now());
        // The next step begins, and nothing of this answer is left for it.
        Forget();
        Tick();
        EXPECT_EQ(events.steps, Log{c.next});
        EXPECT_EQ(machine.Wanted(), NextTick::OnInputOrAfter(Row(c.next).limitMs));
        break;
    }
    case Outcome::Error: {
        Tick(errorReply);
        EXPECT_EQ(events.log, (live ? Log{errorReply, errorReply, kStopLine} : Log{errorReply, kStopLine}));
        ASSERT_EQ(events.runs.size(), 1u);
        EXPECT_EQ(events.runs[0].errorLine, std::optional<std::string>("ERROR"));
        ASSERT_FALSE(events.runs[0].steps.empty());
        EXPECT_EQ(events.runs[0].steps.back().end, StepEnd::Failed);
        break;
    }
    case Outcome::TimeOut: {
        clock.now += limit;
        Tick(c.reply);  // too late: judged before reading
        EXPECT_EQ(events.log, (last ? Log{kStopLine, c.timeoutText} : Log{c.timeoutText, kStopLine}));
        ASSERT_EQ(events.runs.size(), 1u);
        ASSERT_FALSE(events.runs[0].steps.empty());
        EXPECT_EQ(events.runs[0].steps.back().end, StepEnd::TimedOut);
        EXPECT_EQ(port.input, c.reply);
        break;
    }
    }
    if (outcome != Outcome::Success) {
        ASSERT_EQ(events.runs.size(), 1u);
        EXPECT_EQ(events.runs[0].result, RunOutcome::Error);
        EXPECT_EQ(events.runs[0].failedStep, c.step);
    }
    EXPECT_EQ(machine.IsRunning(), outcome == Outcome::Success && !last);
}

std::string AwaitCaseName(const ::testing::TestParamInfo<std::tuple<AwaitCase, Outcome>>& info)
{
    static const char* const names[] = {"Success", "Error", "TimeOut"};
    return Identifier(std::get<0>(info.param).step) + names[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Steps, AwaitOutcome,
                         ::testing::Combine(::testing::ValuesIn(kAwaitCases),
                                            ::testing::Values(Outcome::Success, Outcome::Error, Outcome::TimeOut)),
                         AwaitCaseName);

// ---- Sending --------------------------------------------------------------

TEST_F(Machine, VersionCheckPauseIsScheduledNotSlept)
{
    ASSERT_TRUE(machine.Start(Inputs()));
    EXPECT_EQ(machine.Wanted(), NextTick::Now());
    port.input = "stale bytes";
    const uint32_t start = clock.now;
    EXPECT_EQ(machine.ProvisioningTick(), NextTick::After(2000));
    EXPECT_EQ(clock.now, start);  // the tick returned at once
    EXPECT_TRUE(port.commands.empty());
    EXPECT_EQ(events.log, (Log{kInitializingBanner}));

    clock.now += 1999;
    EXPECT_EQ(machine.ProvisioningTick(), NextTick::After(1));
    EXPECT_TRUE(port.commands.empty());
    EXPECT_TRUE(events.steps.empty());

    port.input += " and more";
    clock.now += 1;
    EXPECT_EQ(machine.ProvisioningTick(), NextTick::OnInputOrAfter(3000));
    EXPECT_EQ(port.commands, Commands{"ATI3\r"});
    EXPECT_TRUE(port.input.empty());  // discarded after the pause, not before
    EXPECT_EQ(events.log.back(), Heading("Begin Check Version"));
    EXPECT_EQ(events.steps, Log{"Begin Check Version"});
    EXPECT_EQ(events.waitLimits, std::vector<uint32_t>{3000});
}

// What the face does about a run's start (its log, sliding its window out)
// takes none of the modem's time: the pause counts from Start.
TEST_F(Machine, PauseCountsFromStartNotFromTheFirstTick)
{
    ASSERT_TRUE(machine.Start(Inputs()));
    clock.now += 15;  // the face busy with the run's start
    EXPECT_EQ(machine.ProvisioningTick(), NextTick::After(1985));
    clock.now += 1985;
    machine.ProvisioningTick();
    EXPECT_EQ(port.commands, Commands{"ATI3\r"});
}

// The start tells the tick the run began at, the one the pause counts from,
// however long the face then takes over it: a face stamping the start with
// it sees the first command no sooner than the pause after it.
TEST_F(Machine, StartTellsTheTickThePauseCountsFrom)
{
    clock.now = 0xFFFFF000u;  // the clock wraps during the pause
    const uint32_t startedAt = clock.now;
    std::optional<uint32_t> told;
    watch = [&](const ProvisioningEvent& event) {
        if (const auto* started = std::get_if<RunStarted>(&event)) {
            told = started->tick;
            clock.now += 25;  // the face opening the run's record on a busy disk
        }
    };
    ASSERT_TRUE(machine.Start(Inputs()));
    ASSERT_EQ(told, startedAt);
    EXPECT_EQ(machine.ProvisioningTick(), NextTick::After(kPauseMs - 25));
    clock.now = startedAt + kPauseMs - 1;
    machine.ProvisioningTick();
    EXPECT_TRUE(port.commands.empty());
    clock.now = startedAt + kPauseMs;
    machine.ProvisioningTick();
    EXPECT_EQ(port.commands, Commands{"ATI3\r"});
}

TEST_F(Machine, EachTickSaysWhenTheNextIsWorthRunning)
{
    // Idle: the next poll is due a period after the port was attached.
    EXPECT_EQ(machine.ProvisioningTick(), NextTick::After(1000));
    clock.now += 400;
    EXPECT_EQ(machine.ProvisioningTick(), NextTick::After(600));

    EnterWait("Enter MDN");
    clock.now += 1000;
    EXPECT_EQ(machine.ProvisioningTick(), NextTick::OnInputOrAfter(2000));
    // A finished wait leaves a command to send, which goes at once.
    port.input = "AT+WMDN=5551234567\r\r\nOK\r\n";
    EXPECT_EQ(machine.ProvisioningTick(), NextTick::Now());
    EXPECT_EQ(machine.ProvisioningTick(), NextTick::OnInputOrAfter(3000));
    EXPECT_EQ(port.commands.back(), "AT+WIMI=310005557654321\r");
}

TEST_F(Machine, NothingHappensBeforeAPortIsAttached)
{
    Port other;
    RecordingEvents told;
    ProvisioningMachine unattached(other, clock, told);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(unattached.ProvisioningTick(), NextTick::AtTimer());
        EXPECT_EQ(unattached.Wanted(), NextTick::AtTimer());
        clock.now += 5000;
    }
    EXPECT_EQ(other.opens, 0);
    EXPECT_TRUE(other.commands.empty());
    EXPECT_TRUE(told.kinds.empty());
}

TEST_F(Machine, InputsAreTakenWhenStartIsPressed)
{
    RunInputs typed{.mdn = "4441112222", .min = "4449998888", .desiredRate = 9600, .port = kPort};
    const RunInputs taken = typed;
    ASSERT_TRUE(machine.Start(typed));
    // What the face holds changes while the run goes on: the modem still
    // gets what Start took, and a second Start changes nothing.
    typed = RunInputs{.mdn = "", .min = "123", .desiredRate = 300, .port = {"/dev/ttyOTHER", "COM9"}};
    const size_t told = events.kinds.size();
    EXPECT_FALSE(machine.Start(typed));
    EXPECT_EQ(events.kinds.size(), told);

    DriveTo("Set Datalogger Settings");
    EXPECT_EQ(port.commands, Commands{"ATS0=1+CICB=0;+IFC=0,0;+IPR=9600;&W\r"});
    clock.now += 90000;
    Tick();
    EXPECT_EQ(events.log.back(), "Set Datalogger Settings (ATS0=1+CICB=0;+IFC=0,0;+IPR=9600;&W) Timed Out");
    ASSERT_EQ(events.runs.size(), 1u);
    EXPECT_EQ(events.runs[0].inputs, taken);
    EXPECT_EQ(port.lastDevice, "/dev/ttyFAKE");
}

TEST_F(Machine, MdnAndMinGoOutAsStartTookThem)
{
    RunInputs typed{.mdn = "4441112222", .min = "4449998888", .desiredRate = 9600, .port = kPort};
    ASSERT_TRUE(machine.Start(typed));
    typed.mdn = "1";
    typed.min = "2";
    DriveTo("Enter MDN");
    EXPECT_EQ(port.commands, Commands{"AT+WMDN=4441112222\r"});
    Tick("AT+WMDN=4441112222\r\r\nOK\r\n");
    Forget();
    Tick();
    EXPECT_EQ(port.commands, Commands{"AT+WIMI=310004449998888\r"});
}

// The restart report can come in one read with the commit's OK: it is then
// in the reply already, and no later input would announce it, so the
// machine wants its ticks at once.
TEST_F(Machine, RestartReportRightBehindTheCommitsOkStillCounts)
{
    EnterWait("Commit Changes");
    Tick("AT+WCMT=1\r\r\nOK\r\n\r\n+WIND: 3\r\n");
    EXPECT_EQ(events.log, (Log{"AT+WCMT=1\r\r\nOK\r\n"}));
    EXPECT_EQ(machine.Wanted(), NextTick::Now());
    EXPECT_EQ(machine.ProvisioningTick(), NextTick::Now());
    EXPECT_EQ(events.steps, Log{"Wait For Reboot"});
    EXPECT_EQ(events.waitLimits, std::vector<uint32_t>{30000});
    EXPECT_TRUE(port.input.empty());
    EXPECT_EQ(events.log.back(), Heading("Wait For Reboot"));
    EXPECT_EQ(machine.ProvisioningTick(), NextTick::Now());
    EXPECT_EQ(events.log.back(), "\r\n+WIND: 3\r\n");
    Tick();
    EXPECT_EQ(events.steps.back(), "Check Signal Strength");
    EXPECT_EQ(port.commands, Commands{"AT+CSQ\r"});
}

TEST_F(Machine, OkAloneDoesNotEndTheRebootWait)
{
    EnterWait("Wait For Reboot");
    clock.now += 29999;
    Tick("\r\nOK\r\n");
    EXPECT_TRUE(machine.IsRunning());
    EXPECT_EQ(machine.Wanted(), NextTick::OnInputOrAfter(1));
    clock.now += 1;
    Tick();
    // What the modem did send comes before the time-out text.
    EXPECT_EQ(events.log, (Log{"\r\nOK\r\n", "\nModem Reboot Timed Out", kStopLine}));
}

TEST_F(Machine, RebootReportAtFirstByteDoesNotCountButALaterOneDoes)
{
    EnterWait("Wait For Reboot");
    Tick("+WIND: 3\r\n");
    EXPECT_EQ(machine.Wanted(), NextTick::OnInputOrAfter(30000));
    EXPECT_TRUE(events.log.empty());
    Tick("\r\n+WROM: 1\r\n");
    EXPECT_EQ(events.log, (Log{"+WIND: 3\r\n\r\n+WROM: 1\r\n"}));
    Tick();
    EXPECT_EQ(events.steps, Log{"Check Signal Strength"});
}

TEST_F(Machine, ErrorBeforeTheRebootReportEndsTheWait)
{
    EnterWait("Wait For Reboot");
    Tick("\r\nERROR\r\n\r\n+WIND: 3\r\n");
    EXPECT_FALSE(machine.IsRunning());
    EXPECT_EQ(events.log, (Log{"\r\nERROR\r\n\r\n+WIND: 3\r\n", kStopLine}));
}

// ---- Commands the port takes slowly, in part, or not at all ---------------

struct Room {
    uint32_t atMs;  // after the step began
    int bytes;      // the port takes this many more then
};

struct StallCase {
    const char* name;
    std::vector<Room> room;  // the first at 0, as the command goes out
    Commands taken;          // what reached the modem, write by write
    // When the run ends with the command written only in part; none: the
    // command goes out whole.
    std::optional<uint32_t> stalledAtMs;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

// "... the command was written only in part (5 of 17 bytes); the modem may hold part of it"
std::string InPart(const std::string& port, int written, int length)
{
    return "\n" + port + ": the command was written only in part (" + std::to_string(written) + " of " +
           std::to_string(length) + " bytes); the modem may hold part of it";
}

class SlowOutput : public Machine, public ::testing::WithParamInterface<StallCase> {};

TEST_P(SlowOutput, CommandGoesOutAsThePortTakesIt)
{
    const StallCase& c = GetParam();
    const std::string command = Row("Unlock Module").command;
    BeginStep("Unlock Module", [&] { port.roomLeft = c.room[0].bytes; });
    const uint32_t begun = clock.now;
    // The stall limit counts from the command's start, then from each byte
    // taken.
    uint32_t lastByte = begun;
    for (size_t i = 1; i < c.room.size(); ++i) {
        // Nothing more goes out until the port has room; the machine asks
        // for a tick when it has, or when the stall limit is over.
        EXPECT_EQ(machine.Wanted(), NextTick::OnOutputOrAfter(1000 - (clock.now - lastByte))) << "room " << i;
        EXPECT_TRUE(events.waitLimits.empty());
        clock.now = begun + c.room[i].atMs;
        port.roomLeft = c.room[i].bytes;
        Tick();
        if (c.room[i].bytes > 0) {
            lastByte = clock.now;
        }
    }
    EXPECT_EQ(port.commands, c.taken);
    int written = 0;
    std::string whole;
    for (const auto& piece : port.commands) {
        whole += piece;
        written += static_cast<int>(piece.size());
    }

    if (c.stalledAtMs) {
        EXPECT_TRUE(events.waitLimits.empty());
        clock.now = begun + *c.stalledAtMs - 1;
        Tick();
        EXPECT_TRUE(machine.IsRunning());
        clock.now += 1;
        Tick();
        EXPECT_EQ(events.log, (Log{Heading("Unlock Module"), InPart("COM3 (/dev/ttyFAKE)", written, 17), kStopLine}));
        EXPECT_EQ(port.commands, c.taken);
        ASSERT_EQ(events.runs.size(), 1u);
        EXPECT_EQ(events.runs[0].result, RunOutcome::Error);
        EXPECT_EQ(events.runs[0].failedStep, "Unlock Module");
        EXPECT_EQ(events.runs[0].steps.back().end, StepEnd::Failed);
        EXPECT_EQ(events.portsLost, 0);
        return;
    }

    // Whole and in order; its wait begins with the last byte and its limit
    // counts from there.
    EXPECT_EQ(whole, command);
    EXPECT_EQ(events.waitLimits, std::vector<uint32_t>{3000});
    EXPECT_EQ(events.kinds.back(), "wait");
    clock.now = lastByte + 2999;
    Tick();
    EXPECT_TRUE(machine.IsRunning());
    EXPECT_EQ(machine.Wanted(), NextTick::OnInputOrAfter(1));
    clock.now += 1;
    Tick();
    EXPECT_EQ(events.log,
              (Log{Heading("Unlock Module"), "\nUnlock Module (AT+WSPC=1,418263) Timed Out", kStopLine}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SlowOutput,
    ::testing::Values(StallCase{"PartThenNothing", {{0, 5}}, {"AT+WS"}, 1000},
                      StallCase{"NothingAtAll", {{0, 0}}, {}, 1000},
                      StallCase{"PiecesThenStall", {{0, 5}, {900, 5}}, {"AT+WS", "PC=1,"}, 1900},
                      StallCase{"PiecesOverTime", {{0, 5}, {600, 5}, {1500, 7}}, {"AT+WS", "PC=1,", "418263\r"}},
                      StallCase{"ByteByByte", {{0, 1}, {999, 1}, {1998, 15}}, {"A", "T", "+WSPC=1,418263\r"}},
                      StallCase{"WholeJustBeforeTheLimit", {{0, 0}, {999, 17}}, {"AT+WSPC=1,418263\r"}}),
    [](const auto& info) { return std::string(info.param.name); });


struct RefusalCase {
    const char* name;
    const char* step;
    int room;               // bytes the port takes before it refuses
    Port::WhenFull then;
    bool goneAfterWrite;    // the device goes as the write that took bytes returns
    std::string logged;     // the line before the stop line
    StepEnd end;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusedOutput : public Machine, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedOutput, EndsTheRunSayingWhatWentOut)
{
    const RefusalCase& c = GetParam();
    BeginStep(c.step, [&] {
        port.roomLeft = c.room;
        port.whenFull = c.then;
        port.goneAfterWrite = c.goneAfterWrite;
    });
    // The rest is tried when the port has room again.
    for (int i = 0; i < 3 && machine.IsRunning(); ++i) {
        clock.now += 10;
        Tick();
    }
    EXPECT_FALSE(machine.IsRunning());
    EXPECT_EQ(events.log, (Log{Heading(c.step), c.logged, kStopLine}));
    const std::string command = Row(c.step).command;
    EXPECT_EQ(port.commands, c.room > 0 ? Commands{command.substr(0, c.room)} : Commands{});
    EXPECT_TRUE(events.waitLimits.empty());
    ASSERT_EQ(events.runs.size(), 1u);
    EXPECT_EQ(events.runs[0].result, RunOutcome::Error);
    EXPECT_EQ(events.runs[0].failedStep, c.step);
    EXPECT_EQ(events.runs[0].steps.back().end, c.end);
    EXPECT_EQ(events.portsLost, c.end == StepEnd::PortLost ? 1 : 0);

    // The machine is idle and opens the port again once it is back.
    port.whenFull = Port::WhenFull::Wait;
    port.goneAfterWrite = false;
    port.roomLeft = -1;
    Tick();
    EXPECT_TRUE(port.open);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedOutput,
    ::testing::Values(
        RefusalCase{"Refused", "Unlock Module", 0, Port::WhenFull::Refuse, false,
                    InPart("COM3 (/dev/ttyFAKE)", 0, 17), StepEnd::Failed},
        RefusalCase{"RefusedAfterPart", "Unlock Module", 5, Port::WhenFull::Refuse, false,
                    InPart("COM3 (/dev/ttyFAKE)", 5, 17), StepEnd::Failed},
        RefusalCase{"GoneAtOnce", "Enter MDN", 0, Port::WhenFull::Gone, false, "\nCOM3 (/dev/ttyFAKE) disappeared",
                    StepEnd::PortLost},
        RefusalCase{"GoneAfterPart", "Enter MDN", 4, Port::WhenFull::Gone, false,
                    "\nCOM3 (/dev/ttyFAKE) disappeared with the command written only in part (4 of 19 bytes); the "
                    "modem may hold part of it",
                    StepEnd::PortLost},
        // The adapter pulled out half-way through a write: the port took
        // part of the command and is closed when the write returns.
        RefusalCase{"GoneDuringTheWrite", "Enter MDN", 4, Port::WhenFull::Wait, true,
                    "\nCOM3 (/dev/ttyFAKE) disappeared with the command written only in part (4 of 19 bytes); the "
                    "modem may hold part of it",
                    StepEnd::PortLost}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A port that goes away ------------------------------------------------

struct LostCase {
    const char* step;
    bool opensAgain;  // the device would open again at once
};

void PrintTo(const LostCase& c, std::ostream* os) { *os << c.step << (c.opensAgain ? ", opens again" : ""); }

class PortLostInAStep : public Machine, public ::testing::WithParamInterface<LostCase> {};

TEST_P(PortLostInAStep, EndsTheRunAtTheNextTickAndNamesThePort)
{
    const LostCase& c = GetParam();
    EnterWait(c.step);
    port.Close();  // the device took it away
    port.openable = c.opensAgain;
    EXPECT_EQ(machine.Wanted(), NextTick::Now());
    Tick();
    EXPECT_FALSE(machine.IsRunning());
    EXPECT_EQ(events.log, (Log{"\nCOM3 (/dev/ttyFAKE) disappeared", kStopLine}));
    EXPECT_EQ(events.kinds.front(), "port-lost");
    EXPECT_EQ(events.portsLost, 1);
    EXPECT_EQ(events.portsBack, 0);
    EXPECT_TRUE(port.commands.empty());
    ASSERT_EQ(events.runs.size(), 1u);
    EXPECT_EQ(events.runs[0].result, RunOutcome::Error);
    EXPECT_EQ(events.runs[0].failedStep, c.step);
    EXPECT_EQ(events.runs[0].steps.back().step, c.step);
    EXPECT_EQ(events.runs[0].steps.back().end, StepEnd::PortLost);

    // The machine is idle and opens the port again once it is back.
    port.openable = true;
    Tick();
    EXPECT_TRUE(port.open);
}

std::vector<LostCase> EveryStepButTheRestartWait()
{
    std::vector<LostCase> cases;
    for (const StepRow& row : kRun) {
        if (std::string(row.name) != "Wait For Reboot") {
            cases.push_back({row.name, false});
            cases.push_back({row.name, true});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Steps, PortLostInAStep, ::testing::ValuesIn(EveryStepButTheRestartWait()),
                         [](const auto& info) {
                             return Identifier(info.param.step) + (info.param.opensAgain ? "OpensAgain" : "");
                         });

struct UnopenedCase {
    const char* name;
    bool afterPauseBegan;  // lost during the pause rather than before Start's first tick
    int error;
    const char* why;
};

void PrintTo(const UnopenedCase& c, std::ostream* os) { *os << c.name; }

class PortNotThereForTheVersionCheck : public Machine, public ::testing::WithParamInterface<UnopenedCase> {};

TEST_P(PortNotThereForTheVersionCheck, EndsTheRunSayingWhy)
{
    const UnopenedCase& c = GetParam();
    ASSERT_TRUE(machine.Start(Inputs()));
    if (c.afterPauseBegan) {
        ASSERT_EQ(Tick(), NextTick::After(kPauseMs));
        ASSERT_TRUE(port.open);
        port.Close();
        EXPECT_EQ(machine.Wanted(), NextTick::Now());
    }
    Forget();
    port.openable = false;
    port.lastError = c.error;
    Tick();
    EXPECT_FALSE(machine.IsRunning());
    EXPECT_EQ(events.log, (Log{std::string("\nCOM3 (/dev/ttyFAKE) could not be opened: ") + c.why, kStopLine}));
    EXPECT_TRUE(port.commands.empty());
    ASSERT_EQ(events.runs.size(), 1u);
    EXPECT_EQ(events.runs[0].result, RunOutcome::Error);
    EXPECT_EQ(events.runs[0].failedStep, "Begin Check Version");
    EXPECT_TRUE(events.runs[0].steps.empty());
    port.openable = true;
    Tick();
    EXPECT_TRUE(port.open);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortNotThereForTheVersionCheck,
    ::testing::Values(UnopenedCase{"WillNotOpenAfterStart", false, ENOENT, "no such device"},
                      UnopenedCase{"BusyAfterStart", false, EBUSY, "busy (another program holds the port)"},
                      UnopenedCase{"GoneDuringThePause", true, ENODEV, "no such device"}),
    [](const auto& info) { return std::string(info.param.name); });

// A modem on USB goes away while it restarts: the restart wait looks for its
// port every 250 ms until the wait's limit.
struct RestartLossCase {
    const char* name;
    std::optional<uint32_t> backAtMs;  // after the wait began; none: never
    bool reports;                      // the modem reports its restart once back
    Log logged;                        // from the loss on
    std::optional<StepEnd> end;        // none: the run goes on
};

void PrintTo(const RestartLossCase& c, std::ostream* os) { *os << c.name; }

class PortLostInTheRestartWait : public Machine, public ::testing::WithParamInterface<RestartLossCase> {};

TEST_P(PortLostInTheRestartWait, IsWaitedForUntilTheLimit)
{
    const RestartLossCase& c = GetParam();
    EnterWait("Wait For Reboot");
    const uint32_t begun = clock.now;
    clock.now += 1000;
    port.Close();
    port.openable = false;
    EXPECT_EQ(machine.Wanted(), NextTick::After(250));

    for (int i = 0; i < 400 && machine.IsRunning() && events.steps.empty(); ++i) {
        if (c.backAtMs && !port.openable && clock.now - begun >= *c.backAtMs) {
            port.openable = true;
            if (c.reports) {
                port.input += "\r\n+WIND: 3\r\n";
            }
        }
        const int opens = port.opens;
        const NextTick next = Tick();
        if (machine.IsRunning() && !port.open) {
            // Looked for once a tick, every 250 ms (less at the limit).
            EXPECT_EQ(port.opens, opens + 1);
            EXPECT_EQ(next, NextTick::After(std::min<uint32_t>(250, begun + 30000 - clock.now)));
        }
        if (!machine.IsRunning() || !events.steps.empty()) {
            break;
        }
        Honour(next);
    }

    EXPECT_EQ(events.log, c.logged);
    EXPECT_EQ(events.portsLost, 1);
    EXPECT_EQ(events.portsBack, c.backAtMs ? 1 : 0);
    std::vector<std::string> ports;
    for (const auto& kind : events.kinds) {
        if (kind == "port-lost" || kind == "port-back") {
            ports.push_back(kind);
        }
    }
    EXPECT_EQ(ports.front(), "port-lost");
    if (!c.end) {
        EXPECT_TRUE(machine.IsRunning());
        EXPECT_EQ(events.steps, Log{"Check Signal Strength"});
        EXPECT_EQ(port.commands, Commands{"AT+CSQ\r"});
        return;
    }
    // The loss does not move the wait's limit.
    EXPECT_EQ(clock.now, begun + 30000);
    EXPECT_FALSE(machine.IsRunning());
    ASSERT_EQ(events.runs.size(), 1u);
    EXPECT_EQ(events.runs[0].result, RunOutcome::Error);
    EXPECT_EQ(events.runs[0].failedStep, "Wait For Reboot");
    EXPECT_EQ(events.runs[0].steps.back().end, *c.end);
}

const std::string kCameBack = "\nCOM3 (/dev/ttyFAKE) went away and came back\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, PortLostInTheRestartWait,
    ::testing::Values(
        RestartLossCase{"BackAndReports", 5000, true, {kCameBack, "\r\n+WIND: 3\r\n", Heading("Check Signal Strength")},
                        std::nullopt},
        RestartLossCase{"BackWithoutReport", 5000, false, {kCameBack, "\nModem Reboot Timed Out", kStopLine},
                        StepEnd::TimedOut},
        RestartLossCase{"NotBackByTheLimit", std::nullopt, false, {"\nCOM3 (/dev/ttyFAKE) disappeared", kStopLine},
                        StepEnd::PortLost}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Start, Stop and the ends of a run ------------------------------------

// A run talks on the port Start names, at the rate attached, and names the
// port in its messages as the face does.
struct NamingCase {
    const char* name;
    PortId port;
    const char* named;
};

void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.name; }

class RunsPort : public Machine, public ::testing::WithParamInterface<NamingCase> {};

TEST_P(RunsPort, IsTheOneStartNames)
{
    const NamingCase& c = GetParam();
    RunInputs inputs = Inputs();
    inputs.port = c.port;
    ASSERT_TRUE(machine.Start(inputs));
    Tick();
    EXPECT_EQ(port.lastDevice, c.port.device);
    EXPECT_EQ(port.lastBaudRate, 9600);
    EXPECT_EQ(machine.Port(), c.port);
    port.Close();
    port.openable = false;
    port.lastError = EACCES;
    Forget();
    Tick();
    ASSERT_FALSE(events.log.empty());
    EXPECT_EQ(events.log[0], std::string("\n") + c.named +
                                 " could not be opened: permission denied (join the dialout group: sudo usermod -aG "
                                 "dialout $USER, then log in again)");
}

INSTANTIATE_TEST_SUITE_P(Ports, RunsPort,
                         ::testing::Values(NamingCase{"NameAndDevice", {"/dev/ttyUSB7", "COM7"}, "COM7 (/dev/ttyUSB7)"},
                                           NamingCase{"DeviceOnly", {"/dev/ttyUSB7", ""}, "/dev/ttyUSB7"},
                                           NamingCase{"NamedByItsPath", {"/dev/ttyUSB7", "/dev/ttyUSB7"},
                                                      "/dev/ttyUSB7"}),
                         [](const auto& info) { return std::string(info.param.name); });


TEST_F(Machine, StartThenStopLogsBothBannersAndReopensAtTheSameRate)
{
    Tick();
    ASSERT_TRUE(port.open);  // idle, at the attached rate
    ASSERT_TRUE(machine.Start(Inputs()));
    EXPECT_TRUE(machine.IsRunning());
    EXPECT_FALSE(port.open);
    ASSERT_EQ(events.started.size(), 1u);
    EXPECT_EQ(events.started[0], Inputs());

    EXPECT_TRUE(machine.Stop());
    EXPECT_EQ(events.log, (Log{kInitializingBanner, kStoppedBanner}));
    EXPECT_EQ(events.kinds, (Log{"run-started", "log", "log", "run-ended"}));
    EXPECT_FALSE(machine.IsRunning());
    EXPECT_FALSE(port.open);
    ASSERT_EQ(events.runs.size(), 1u);
    EXPECT_EQ(events.runs[0].result, RunOutcome::Interrupted);
    EXPECT_EQ(events.runs[0].failedStep, "Begin Check Version");
    EXPECT_EQ(events.runs[0].portBaudRate, 9600);

    Tick();
    EXPECT_TRUE(port.open);
    EXPECT_EQ(port.lastDevice, "/dev/ttyFAKE");
    EXPECT_EQ(port.lastBaudRate, 9600);
}

TEST_F(Machine, StopReportsTheRunInterruptedAtItsStep)
{
    EXPECT_FALSE(machine.Stop());  // idle: nothing to stop, nothing told
    EXPECT_TRUE(events.kinds.empty());

    clock.now = 50000;
    EnterWait("Unlock Module");
    clock.now += 700;
    EXPECT_TRUE(machine.Stop());
    EXPECT_FALSE(machine.Stop());
    ASSERT_EQ(events.runs.size(), 1u);
    const RunReport& report = events.runs[0];
    EXPECT_EQ(report.result, RunOutcome::Interrupted);
    EXPECT_EQ(report.failedStep, "Unlock Module");
    EXPECT_EQ(report.durationMs, kPauseMs + 700);
    EXPECT_EQ(report.steps,
              (std::vector<StepTiming>{
                  {.step = "Begin Check Version", .startMs = kPauseMs, .durationMs = 0, .limitMs = 3000},
                  {.step = "Unlock Module", .startMs = kPauseMs, .durationMs = 700, .end = StepEnd::Stopped, .limitMs = 3000}}));
    EXPECT_EQ(events.log, Log{kStoppedBanner});
}

TEST_F(Machine, StartDuringAnIdlePollKeepsWhatItCollected)
{
    PollDue();
    Tick();
    ASSERT_EQ(port.commands, Commands{"AT+CSQ\r"});
    Tick("AT+CSQ\r");
    ASSERT_TRUE(machine.Start(Inputs()));
    Tick();  // re-opens, starts the pause
    clock.now += kPauseMs;
    Tick();  // writes ATI3
    Tick("ATI3\r\r\nOK\r\n");
    EXPECT_EQ(events.log.back(), "AT+CSQ\rATI3\r\r\nOK\r\n");
}

TEST_F(Machine, StopDuringRebootWaitClosesThePortAndRestartsThePollPeriod)
{
    EnterWait("Wait For Reboot");
    clock.now += 12345;
    ASSERT_TRUE(machine.Stop());
    EXPECT_FALSE(port.open);
    EXPECT_EQ(machine.Wanted(), NextTick::After(1000));
    clock.now += 999;
    Tick();
    EXPECT_TRUE(port.commands.empty());
    clock.now += 1;
    Tick();
    EXPECT_EQ(port.commands, Commands{"AT+CSQ\r"});
}

// ---- The idle signal poll -------------------------------------------------

struct PollCase {
    const char* name;
    const char* reply;
    int meter;                // -1: no reading told
    std::optional<int> dbm;
};

void PrintTo(const PollCase& c, std::ostream* os) { *os << c.name; }

class IdlePoll : public Machine, public ::testing::WithParamInterface<PollCase> {};

TEST_P(IdlePoll, ShowsTheReading)
{
    const PollCase& c = GetParam();
    PollDue();
    Tick();
    ASSERT_EQ(port.commands, Commands{"AT+CSQ\r"});
    Tick(c.reply);
    if (c.meter < 0) {
        EXPECT_TRUE(events.signals.empty());
    } else {
        ASSERT_EQ(events.signals.size(), 1u);
        EXPECT_EQ(events.signals[0].meterPosition, c.meter);
        EXPECT_EQ(events.signals[0].dbm, c.dbm);
    }
    EXPECT_TRUE(events.log.empty());
    // Idle again: the next poll a period later.
    EXPECT_EQ(machine.Wanted(), NextTick::After(1000));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, IdlePoll,
    ::testing::Values(PollCase{"Full", "AT+CSQ\r\r\n+CSQ: 31,99\r\n\r\nOK\r\n", 31, -51},
                      PollCase{"Twenty", "\r\n+CSQ: 20,99\r\n\r\nOK\r\n", 20, -73},
                      PollCase{"One", "\r\n+CSQ: 1,99\r\n\r\nOK\r\n", 1, -111},
                      PollCase{"Twelve", "\r\n+CSQ: 12,0\r\n\r\nOK\r\n", 12, -89},
                      PollCase{"NotDetectable", "\r\n+CSQ: 99,99\r\n\r\nOK\r\n", 0, -113},
                      PollCase{"Zero", "\r\n+CSQ: 0,99\r\n\r\nOK\r\n", 0, -113},
                      PollCase{"ThirtyTwo", "\r\n+CSQ: 32,99\r\n\r\nOK\r\n", 0, -113},
                      PollCase{"Negative", "\r\n+CSQ: -5,99\r\n\r\nOK\r\n", 0, -113},
                      PollCase{"NoDigits", "\r\n+CSQ: xx,99\r\n\r\nOK\r\n", 0, -113},
                      PollCase{"OkAtOffsetZeroCounts", "OK\r\n+CSQ: 20,99\r\n", 20, -73},
                      PollCase{"NoCommaBeforeTheEnd", "\r\nOK\r\n+CSQ: 20", 0, -113},
                      PollCase{"NoCsqLeavesDisplay", "\r\nOK\r\n", -1, std::nullopt},
                      PollCase{"CsqAtOffsetZeroLeavesDisplay", "+CSQ: 20,99\r\nOK\r\n", -1, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Machine, IdlePollSendsOnlyWhenDueAndDiscardsFirst)
{
    port.input = "+WIND: 7\r\n";
    EXPECT_EQ(Tick(), NextTick::After(1000));
    EXPECT_TRUE(port.commands.empty());
    clock.now += 999;
    EXPECT_EQ(Tick(), NextTick::After(1));
    EXPECT_TRUE(port.commands.empty());
    clock.now += 1;
    EXPECT_EQ(Tick(), NextTick::OnInputOrAfter(3000));
    EXPECT_EQ(port.commands, Commands{"AT+CSQ\r"});
    EXPECT_TRUE(port.input.empty());
    EXPECT_TRUE(events.kinds.empty());
}

TEST_F(Machine, UnansweredIdlePollShowsNoSignal)
{
    IdleReading(20);
    ASSERT_EQ(events.signals.size(), 1u);
    PollDue();
    Tick();
    Tick("\r\nERROR\r\n");
    // No error token in the idle poll: it waits.
    EXPECT_EQ(machine.Wanted(), NextTick::OnInputOrAfter(3000));
    EXPECT_EQ(events.signals.size(), 1u);
    clock.now += 3000;
    Tick();
    // The bottom of the scale and no reading: a stale one must not look
    // like a live modem.
    ASSERT_EQ(events.signals.size(), 2u);
    EXPECT_EQ(events.signals[1].meterPosition, 0);
    EXPECT_EQ(events.signals[1].dbm, std::nullopt);
    EXPECT_EQ(machine.Wanted(), NextTick::After(1000));
    EXPECT_TRUE(events.log.empty());
}

TEST_F(Machine, PortGoneWhileIdleShowsNoSignalOnce)
{
    IdleReading(20);
    port.Close();
    port.openable = false;
    for (int poll = 0; poll < 3; ++poll) {
        PollDue();
        Tick();
        Tick();
    }
    ASSERT_EQ(events.signals.size(), 2u);  // told once, not on every poll
    EXPECT_EQ(events.signals[1].meterPosition, 0);
    EXPECT_EQ(events.signals[1].dbm, std::nullopt);
    EXPECT_EQ(machine.Wanted(), NextTick::After(1000));
    EXPECT_TRUE(events.log.empty());
}

TEST_F(Machine, IdlePollWaitsForAPortThatWillNotOpen)
{
    port.openable = false;
    for (int poll = 0; poll < 3; ++poll) {
        PollDue();
        // Tried once a period, not over and over.
        EXPECT_EQ(Tick(), NextTick::After(1000));
    }
    EXPECT_TRUE(port.commands.empty());
    EXPECT_TRUE(events.log.empty());
    port.openable = true;
    PollDue();
    EXPECT_EQ(Tick(), NextTick::OnInputOrAfter(3000));
    EXPECT_EQ(port.commands, Commands{"AT+CSQ\r"});
}

// A poll that cannot go out is a poll unanswered: no reading is shown, and
// the next one comes a period later.
struct UnsentPollCase {
    const char* name;
    Port::WhenFull then;
    uint32_t failsAfterMs;  // when the machine knows the poll did not go out
};

void PrintTo(const UnsentPollCase& c, std::ostream* os) { *os << c.name; }

class UnsentIdlePoll : public Machine, public ::testing::WithParamInterface<UnsentPollCase> {};

TEST_P(UnsentIdlePoll, ShowsNoSignalAndTriesAgainAPeriodLater)
{
    const UnsentPollCase& c = GetParam();
    IdleReading(20);
    Forget();
    port.roomLeft = 0;
    port.whenFull = c.then;
    PollDue();
    Tick();
    clock.now += c.failsAfterMs;
    const NextTick next = Tick();
    EXPECT_TRUE(port.commands.empty());
    EXPECT_FALSE(next.now);
    EXPECT_EQ(machine.Wanted(), NextTick::After(1000));
    ASSERT_EQ(events.signals.size(), 1u);
    EXPECT_EQ(events.signals[0].meterPosition, 0);
    EXPECT_EQ(events.signals[0].dbm, std::nullopt);
    EXPECT_TRUE(events.log.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, UnsentIdlePoll,
                         ::testing::Values(UnsentPollCase{"Stalled", Port::WhenFull::Wait, 1000},
                                           UnsentPollCase{"Refused", Port::WhenFull::Refuse, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The next modem, at another rate --------------------------------------

class NextModem : public Machine {
protected:
    void SetUp() override
    {
        port.onWrite = [this](const std::string& command) {
            if (command != "AT+CSQ\r") {
                return;
            }
            asked.push_back(port.lastBaudRate);
            if (modemRate && port.lastBaudRate == *modemRate) {
                port.input += "AT+CSQ\r\r\n+CSQ: 18,99\r\n\r\nOK\r\n";
            }
        };
    }

    // One cycle of the idle poll as a front end runs it: from when the poll
    // is due, ticks as the machine asks, until it waits for the next.
    void PollCycle()
    {
        PollDue();
        for (int i = 0; i < 20; ++i) {
            const NextTick next = machine.ProvisioningTick();
            if (!next.now && !next.onInput && !next.onOutput && next.afterMs) {
                return;
            }
            Honour(next);
        }
        ADD_FAILURE() << "the poll cycle did not end";
    }

    std::optional<int> modemRate;  // the rate a modem answers at; none: no modem
    std::vector<int> asked;        // the rate of every "AT+CSQ\r" written
};

TEST_F(NextModem, AfterThreeUnansweredPollsEachCycleTriesOneRate)
{
    modemRate = 57600;
    for (int i = 0; i < ProvisioningMachine::kPollsBeforeSearch; ++i) {
        PollCycle();
    }
    EXPECT_EQ(asked, (std::vector<int>{9600, 9600, 9600}));  // polls at the port's own rate

    ::testing::internal::CaptureStderr();
    PollCycle();  // 115200
    PollCycle();  // 57600: the modem answers
    const std::string noted = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(asked, (std::vector<int>{9600, 9600, 9600, 115200, 57600}));  // one rate per cycle
    EXPECT_EQ(events.adoptedRates, std::vector<int>{57600});
    EXPECT_EQ(machine.PortRate(), 57600);
    EXPECT_NE(noted.find("Modem found at 57600"), std::string::npos) << noted;
    EXPECT_TRUE(events.log.empty());  // nothing in the log window

    // The next tick opens the port at the modem's rate; the poll reads it.
    PollCycle();
    EXPECT_EQ(asked.back(), 57600);
    EXPECT_EQ(port.lastBaudRate, 57600);
    ASSERT_FALSE(events.signals.empty());
    EXPECT_EQ(events.signals.back().dbm, -77);
    EXPECT_EQ(events.signals.back().meterPosition, 18);
}

TEST_F(NextModem, WithoutAModemItTriesEveryRateRoundAndRound)
{
    for (int i = 0; i < ProvisioningMachine::kPollsBeforeSearch; ++i) {
        PollCycle();
    }
    asked.clear();
    for (int i = 0; i < 27; ++i) {
        PollCycle();
    }
    const std::vector<int> round = {115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200, 300};
    std::vector<int> rounds;
    for (int i = 0; i < 3; ++i) {
        rounds.insert(rounds.end(), round.begin(), round.end());
    }
    EXPECT_EQ(asked, rounds);
    EXPECT_TRUE(events.log.empty());
    EXPECT_TRUE(events.adoptedRates.empty());
    EXPECT_EQ(machine.PortRate(), 9600);
    // "No signal" once, after the first unanswered poll.
    ASSERT_EQ(events.signals.size(), 1u);
    EXPECT_EQ(events.signals[0].dbm, std::nullopt);
}

TEST_F(NextModem, StartDuringASearchRunsAtThePortsRate)
{
    for (int i = 0; i < ProvisioningMachine::kPollsBeforeSearch; ++i) {
        PollCycle();
    }
    PollDue();
    Tick();  // a rate is being tried
    ASSERT_TRUE(port.open);
    ASSERT_EQ(port.lastBaudRate, 115200);
    ASSERT_TRUE(machine.Start(Inputs()));
    EXPECT_FALSE(port.open);
    Tick();
    EXPECT_TRUE(port.open);
    EXPECT_EQ(port.lastBaudRate, 9600);
    ASSERT_TRUE(machine.Stop());
    // The search is over: the next cycle polls at the port's rate.
    asked.clear();
    PollCycle();
    EXPECT_EQ(asked, std::vector<int>{9600});
}

TEST_F(NextModem, AttachWhileIdleStartsTheWatchOverAtTheRateGiven)
{
    // A face found the modem's rate itself while the machine was searching,
    // half-way through a rate: the next cycle polls at the rate given.
    modemRate = 19200;
    for (int i = 0; i < ProvisioningMachine::kPollsBeforeSearch; ++i) {
        PollCycle();
    }
    PollDue();
    Tick();  // 115200 being tried
    ASSERT_EQ(port.lastBaudRate, 115200);
    machine.Attach(kPort, 19200);
    EXPECT_EQ(machine.Wanted(), NextTick::After(ProvisioningMachine::kPollPeriodMs));
    asked.clear();
    PollCycle();
    EXPECT_EQ(asked, std::vector<int>{19200});
    EXPECT_EQ(machine.PortRate(), 19200);
    ASSERT_FALSE(events.signals.empty());
    EXPECT_EQ(events.signals.back().dbm, -77);
    // The polls missed before are forgotten: three more are missed before
    // the search begins again.
    modemRate.reset();
    asked.clear();
    for (int i = 0; i < ProvisioningMachine::kPollsBeforeSearch + 1; ++i) {
        PollCycle();
    }
    EXPECT_EQ(asked, (std::vector<int>{19200, 19200, 19200, 115200}));
}

// ---- The bypass decision --------------------------------------------------

constexpr int kUnanswered = -1000;  // the idle poll went unanswered

struct BypassCase {
    const char* name;
    std::optional<int> idleRssi;  // the last idle poll's reading; none: no poll
    const char* reply;            // the run's own answer to AT+CSQ
    bool bypass;
    std::optional<int> reading;   // the run's own, told and reported
};

void PrintTo(const BypassCase& c, std::ostream* os) { *os << c.name; }

class Bypass : public Machine, public ::testing::WithParamInterface<BypassCase> {};

TEST_P(Bypass, DecidedByTheRunsOwnReadingElseTheLastIdleOne)
{
    const BypassCase& c = GetParam();
    if (c.idleRssi == kUnanswered) {
        PollDue();
        Tick();
        clock.now += 3000;
        Tick();
        ASSERT_EQ(events.signals.back().dbm, std::nullopt);
    } else if (c.idleRssi) {
        IdleReading(*c.idleRssi);
    }
    EnterWait("Check Signal Strength");
    Tick(c.reply);
    if (c.reading) {
        ASSERT_EQ(events.signals.size(), 1u);
        EXPECT_EQ(events.signals[0].dbm, c.reading);
    } else {
        EXPECT_TRUE(events.signals.empty());
    }
    if (c.bypass) {
        EXPECT_EQ(events.log, (Log{c.reply, "\n---------- Signal Strength Warning ----------\n",
                                   "\nBypassing Over-Air-Updates because of weak signal strength \n"}));
    } else {
        EXPECT_EQ(events.log, Log{c.reply});
    }
    Tick();
    EXPECT_EQ(events.steps, Log{c.bypass ? "Set Datalogger Settings" : "Over-Air-Updates"});
    EXPECT_EQ(events.stepIndexes, std::vector<int>{c.bypass ? 9 : 8});
    ASSERT_TRUE(machine.Stop());
    ASSERT_EQ(events.runs.size(), 1u);
    EXPECT_EQ(events.runs[0].signalDbm, c.reading);
    EXPECT_EQ(events.runs[0].ota, c.bypass ? std::optional(OtaOutcome::Bypassed) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Values, Bypass,
    ::testing::Values(
        BypassCase{"StrongNowAfterAWeakIdleValue", 99, "AT+CSQ\r\r\n+CSQ: 31,99\r\n\r\nOK\r\n", false, -51},
        BypassCase{"WeakNowAfterAStrongIdleValue", 31, "AT+CSQ\r\r\n+CSQ: 5,99\r\n\r\nOK\r\n", true, -103},
        BypassCase{"JustAbove", 99, "AT+CSQ\r\r\n+CSQ: 12,99\r\n\r\nOK\r\n", false, -89},
        BypassCase{"JustBelow", 31, "AT+CSQ\r\r\n+CSQ: 11,99\r\n\r\nOK\r\n", true, -91},
        BypassCase{"NotDetectableNow", 31, "AT+CSQ\r\r\n+CSQ: 99,99\r\n\r\nOK\r\n", true, -113},
        BypassCase{"NoValueFallsBackToWeakIdle", 11, "AT+CSQ\r\r\nOK\r\n", true, std::nullopt},
        BypassCase{"NoValueFallsBackToGoodIdle", 12, "AT+CSQ\r\r\nOK\r\n", false, std::nullopt},
        BypassCase{"NoCommaFallsBack", 99, "AT+CSQ\r\r\n+CSQ: 20\r\nOK\r\n", true, std::nullopt},
        BypassCase{"NoValueAndNoIdleValueGoesOn", std::nullopt, "AT+CSQ\r\r\nOK\r\n", false, std::nullopt},
        BypassCase{"NoValueAfterAnUnansweredPollGoesOn", kUnanswered, "AT+CSQ\r\r\nOK\r\n", false,
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The over-air update's live log ---------------------------------------

TEST_F(Machine, OverAirUpdateLogsEachPieceAsItArrives)
{
    EnterWait("Over-Air-Updates");
    Tick("AT+CDV*95955\r\r\nOK\r\n");
    Tick();  // nothing waiting: nothing logged
    Tick("\r\nUpdating 50%\r\n");
    Tick("\r\n+WROM: 1\r\n");
    EXPECT_EQ(events.log, (Log{"AT+CDV*95955\r\r\nOK\r\n", "\r\nUpdating 50%\r\n", "\r\n+WROM: 1\r\n"}));
    Tick();
    EXPECT_EQ(events.steps, Log{"Set Datalogger Settings"});
}

TEST_F(Machine, OverAirUpdateErrorShowsTheWholeOutputOnceMore)
{
    EnterWait("Over-Air-Updates");
    Tick("AT+CDV*95955\r\r\nOK\r\n");
    Tick("\r\nUpdating\r\n");
    Tick("\r\nERROR\r\n");
    const std::string whole = "AT+CDV*95955\r\r\nOK\r\n\r\nUpdating\r\n\r\nERROR\r\n";
    EXPECT_EQ(events.log, (Log{"AT+CDV*95955\r\r\nOK\r\n", "\r\nUpdating\r\n", "\r\nERROR\r\n", whole, kStopLine}));
}

TEST_F(Machine, OverAirNoticeFollowsTheWrite)
{
    std::vector<size_t> writtenAtLog;  // commands out when each text was logged
    watch = [&](const ProvisioningEvent& event) {
        if (std::holds_alternative<LogText>(event)) {
            writtenAtLog.push_back(port.commands.size());
        }
    };
    BeginStep("Over-Air-Updates");
    EXPECT_EQ(events.log,
              (Log{Heading("Over-Air-Updates"), "\nPlease wait for over-air-updates (1 - 2 minutes) ...\n"}));
    EXPECT_EQ(events.kinds, (Log{"log", "step", "log", "wait"}));
    EXPECT_EQ(port.commands, Commands{"AT+CDV*95955\r"});
    ASSERT_GE(writtenAtLog.size(), 2u);
    EXPECT_EQ(std::vector<size_t>(writtenAtLog.end() - 2, writtenAtLog.end()), (std::vector<size_t>{0, 1}));
}

TEST_F(Machine, FloodingModemKeepsTheWaitWorking)
{
    EnterWait("Over-Air-Updates");
    const std::string junk(256 * 1024, 'x');
    for (int i = 0; i < 8; ++i) {
        Tick(junk);
        EXPECT_TRUE(machine.IsRunning());
    }
    Tick("\r\n+WROM: 1\r\n");
    Tick();
    EXPECT_EQ(events.steps, Log{"Set Datalogger Settings"});
    int notes = 0;
    for (const auto& entry : events.log) {
        notes += entry.find("longer than 1 MiB") != std::string::npos;
    }
    EXPECT_EQ(notes, 1);  // said once, not per tick
}

TEST_F(Machine, FloodedReplyKeepsItsLatestMebibyte)
{
    EnterWait("Set Datalogger Settings");
    std::string sent;
    for (char c = 'a'; c < 'a' + 8; ++c) {
        const std::string piece(256 * 1024, c);
        sent += piece;
        Tick(piece);
    }
    clock.now += 90000;
    Tick();
    // The time-out shows what the wait kept: the reply's latest bytes.
    ASSERT_EQ(events.log.size(), 4u);
    EXPECT_NE(events.log[0].find("longer than 1 MiB"), std::string::npos);
    EXPECT_EQ(events.log[1].size(), ProvisioningMachine::kMaxReplyBytes);
    EXPECT_TRUE(events.log[1] == sent.substr(sent.size() - ProvisioningMachine::kMaxReplyBytes));
    EXPECT_EQ(events.log[2], kStopLine);
}

// ---- A whole run on a scripted modem --------------------------------------

struct RunCase {
    const char* name;
    int rssi;  // what the modem reports in the run
    Commands commands;
    std::optional<OtaOutcome> ota;
    std::vector<StepTiming> steps;
    uint32_t durationMs;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class FullRun : public Machine, public ::testing::WithParamInterface<RunCase> {};

TEST_P(FullRun, EndsWithSuccessAndTheNewRate)
{
    const RunCase& c = GetParam();
    rssi = c.rssi;
    answerMs = 100;
    restartMs = 5000;
    updateMs = 20000;
    ASSERT_TRUE(machine.Start(Inputs()));
    DriveToEnd();

    EXPECT_EQ(port.commands, c.commands);
    EXPECT_EQ(events.log.back(), kCompletedBanner);
    EXPECT_EQ(events.adoptedRates, std::vector<int>{115200});
    EXPECT_EQ(machine.PortRate(), 115200);
    EXPECT_FALSE(port.open);
    Tick();
    EXPECT_TRUE(port.open);
    EXPECT_EQ(port.lastBaudRate, 115200);

    // What it told, in order, but the log.
    Log told;
    for (const auto& kind : events.kinds) {
        if (kind != "log") {
            told.push_back(kind);
        }
    }
    Log expected{"run-started"};
    std::vector<int> indexes;
    std::vector<uint32_t> limits;
    Log names;
    for (const StepTiming& step : c.steps) {
        expected.insert(expected.end(), {"step", "wait"});
        if (step.step == "Check Signal Strength") {
            expected.push_back("signal");
        }
        for (int i = 0; i < ProvisioningMachine::kRunSteps; ++i) {
            if (kRun[i].name == step.step) {
                indexes.push_back(i + 1);
            }
        }
        limits.push_back(step.limitMs);
        names.push_back(step.step);
    }
    expected.insert(expected.end(), {"rate", "run-ended"});
    EXPECT_EQ(told, expected);
    EXPECT_EQ(events.steps, names);
    EXPECT_EQ(waitSteps, names);
    EXPECT_EQ(events.stepIndexes, indexes);
    EXPECT_EQ(stepCounts, std::vector<int>(c.steps.size(), 9));
    EXPECT_EQ(events.waitLimits, limits);
    ASSERT_EQ(events.signals.size(), 1u);
    EXPECT_EQ(events.signals[0].dbm, 2 * c.rssi - 113);
    EXPECT_EQ(events.signals[0].meterPosition, c.rssi);

    ASSERT_EQ(events.runs.size(), 1u);
    const RunReport& report = events.runs[0];
    EXPECT_EQ(report.result, RunOutcome::Success);
    EXPECT_EQ(report.failedStep, "");
    EXPECT_EQ(report.errorLine, std::nullopt);
    EXPECT_EQ(report.version, "V1.2");
    EXPECT_EQ(report.signalDbm, 2 * c.rssi - 113);
    EXPECT_EQ(report.ota, c.ota);
    EXPECT_EQ(report.inputs, Inputs());
    EXPECT_EQ(report.portBaudRate, 9600);
    EXPECT_EQ(report.steps, c.steps);
    EXPECT_EQ(report.durationMs, c.durationMs);
}

const Commands kProgramming = {"ATI3\r", "AT+WSPC=1,418263\r", "AT+WMDN=5551234567\r",
                               "AT+WIMI=310005557654321\r", "AT+WCMT=1\r", "AT+CSQ\r"};

Commands Then(Commands first, const Commands& rest)
{
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

// Every answer 100 ms after its command, the restart report 5 s into its
// wait, the update's report 20 s after its command; the version check
// after the 2 s pause.
StepTiming Took(const char* step, uint32_t startMs, uint32_t durationMs)
{
    return {.step = step, .startMs = startMs, .durationMs = durationMs, .limitMs = Row(step).limitMs};
}

const std::vector<StepTiming> kProgrammed = {
    Took("Begin Check Version", 2000, 100), Took("Unlock Module", 2100, 100), Took("Enter MDN", 2200, 100),
    Took("Enter MIN", 2300, 100),           Took("Commit Changes", 2400, 100), Took("Wait For Reboot", 2500, 5000),
    Took("Check Signal Strength", 7500, 100)};

std::vector<StepTiming> Then(std::vector<StepTiming> first, const std::vector<StepTiming>& rest)
{
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

INSTANTIATE_TEST_SUITE_P(
    Signal, FullRun,
    ::testing::Values(
        RunCase{"Good", 20, Then(kProgramming, {"AT+CDV*95955\r", "ATS0=1+CICB=0;+IFC=0,0;+IPR=115200;&W\r"}),
                OtaOutcome::Done,
                Then(kProgrammed, {Took("Over-Air-Updates", 7600, 20000), Took("Set Datalogger Settings", 27600, 100)}),
                27700},
        RunCase{"WeakBypassesOverAir", 3, Then(kProgramming, {"ATS0=1+CICB=0;+IFC=0,0;+IPR=115200;&W\r"}),
                OtaOutcome::Bypassed, Then(kProgrammed, {Took("Set Datalogger Settings", 7600, 100)}), 7700}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
