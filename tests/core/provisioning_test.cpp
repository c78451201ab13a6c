#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <deque>
#include <functional>
#include <optional>

#include "provisioning/provisioning.h"
#include "tests/support/fakes.h"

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
            open = open && whenFull != WhenFull::Gone;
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
        if (next.onInput && !line.empty() && Reached(line.front().first, to)) {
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

    // An idle poll that reads `rssi`.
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

}  // namespace
