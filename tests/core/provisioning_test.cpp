#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>

#include "provisioning/provisioning.h"
#include "tests/support/fakes.h"

namespace {

using S = ProvisioningState;
using Log = std::vector<std::string>;

const std::string kStopLine = kStoppedWithErrorBanner;

class Machine : public ::testing::Test {
protected:
    Machine() : machine(fields, port, clock, log, view)
    {
        fields.comPortNumber = 3;
        fields.portBaudRate = 9600;
        fields.detectedBaudText = "9600";
        fields.desiredBaudText = "115200";
        fields.mdnText = "5551234567";
        fields.minText = "5557654321";
        port.Open(3, 9600);
    }

    // Starts a run as Start and the first tick do (the port closed and
    // opened again), leaving the log empty.
    void StartRun()
    {
        machine.OnStartStop();
        port.Open(3, 9600);
        log.entries.clear();
    }

    // Puts the machine into an await state as if its command had just gone
    // out; in a run, a run started with the fixture's inputs.
    void EnterAwait(S state)
    {
        if (IsRunState(state) && !machine.IsRunning()) {
            StartRun();
        }
        machine.currentState = state;
        machine.sendTick = clock.now;
    }

    void Tick(const std::string& arriving = "")
    {
        port.input += arriving;
        machine.ProvisioningTick();
    }

    // Moves the fake clock as a front end's loop honours the machine's wish:
    // not at all when a tick is wanted now or the input it waits for is
    // there, else on to its deadline (a second when it waits for a timer).
    void Honour(const NextTick& next)
    {
        if (!next.now && !(next.onInput && !port.input.empty())) {
            clock.now += next.afterMs.value_or(1000);
        }
    }

    DialogFields fields;
    ScriptedPort port;
    FakeClock clock;
    RecordingLog log;
    FakeView view;
    ProvisioningMachine machine;
};

// ---- The token rule, collection across ticks, and the time-out ------------

struct TokenCase {
    const char* name;
    std::vector<std::string> ticks;  // bytes arriving before each tick
    S finalState;
    Log logged;
    std::string left = "";  // what stays in the reply buffer for the next wait
};

// Names a case in failure messages (and keeps padding bytes out of them).
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class TokenRule : public Machine, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(TokenRule, VersionCheckWait)
{
    const TokenCase& c = GetParam();
    EnterAwait(S::AwaitCheckVersion);
    for (const auto& bytes : c.ticks) {
        Tick(bytes);
    }
    EXPECT_EQ(machine.currentState, c.finalState);
    EXPECT_EQ(log.entries, c.logged);
    EXPECT_EQ(machine.ReplyBuffer, c.left);
}

const std::string kZeroThenOk = std::string("ATI3\r\0\r\nOK\r\n", 12);

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenRule,
    ::testing::Values(
        TokenCase{"OkAfterEcho", {"ATI3\r\r\nV1.2\r\n\r\nOK\r\n"}, S::SendUnlockModule, {"ATI3\r\r\nV1.2\r\n\r\nOK\r\n"}},
        TokenCase{"SplitOverTicksLoggedOnce", {"ATI3\r", "\r\nV1.2\r\n", "\r\nOK\r\n"}, S::SendUnlockModule,
                  {"ATI3\r\r\nV1.2\r\n\r\nOK\r\n"}},
        TokenCase{"OkAtOffsetZeroNeverCounts", {"OK\r\n", "\r\nOK\r\n"}, S::AwaitCheckVersion, {},
                  "OK\r\n\r\nOK\r\n"},
        TokenCase{"OffsetZeroOkStillEndsOnError", {"OK\r\n", "\r\nERROR\r\n"}, S::SendSignalPoll,
                  {"OK\r\n\r\nERROR\r\n", kStopLine}},
        TokenCase{"ErrorAtOffsetZeroNeverCounts", {"ERROR\r\n", "\r\nOK\r\n"}, S::SendUnlockModule,
                  {"ERROR\r\n\r\nOK\r\n"}},
        TokenCase{"OkWithLineFeedOnlyIsNoToken", {"ATI3\r\nOK\n"}, S::AwaitCheckVersion, {}, "ATI3\r\nOK\n"},
        TokenCase{"ErrorBeforeALateOkDecides", {"x\r\nERROR\r\n\r\nOK\r\n"}, S::SendSignalPoll,
                  {"x\r\nERROR\r\n\r\nOK\r\n", kStopLine}},
        TokenCase{"OkBeforeALateErrorDecides", {"ATI3\r\r\nOK\r\n\r\nERROR\r\n"}, S::SendUnlockModule,
                  {"ATI3\r\r\nOK\r\n"}, "\r\nERROR\r\n"},
        TokenCase{"ExtendedErrorEndsTheWait", {"ATI3\r\r\n+CME ERROR: 10\r\n"}, S::SendSignalPoll,
                  {"ATI3\r\r\n+CME ERROR: 10\r\n", kStopLine}},
        TokenCase{"MessageServiceErrorEndsTheWait", {"ATI3\r\r\n+CMS ERROR: 500\r\n"}, S::SendSignalPoll,
                  {"ATI3\r\r\n+CMS ERROR: 500\r\n", kStopLine}},
        TokenCase{"ExtendedErrorCountsOnceItsLineIsWhole", {"ATI3\r\r\n+CME ERROR: 1", "0\r\n"}, S::SendSignalPoll,
                  {"ATI3\r\r\n+CME ERROR: 10\r\n", kStopLine}},
        TokenCase{"ExtendedErrorAtOffsetZeroNeverCounts", {"+CME ERROR: 3\r\n"}, S::AwaitCheckVersion, {},
                  "+CME ERROR: 3\r\n"},
        TokenCase{"ZeroByteDoesNotHideToken", {kZeroThenOk}, S::SendUnlockModule, {kZeroThenOk}},
        TokenCase{"LineFeedStillToComeStaysForLater", {"ATI3\r\r\nOK\r"}, S::SendUnlockModule, {"ATI3\r\r\nOK\r"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Machine, TimeOutIsTakenBeforeWaitingInputIsRead)
{
    EnterAwait(S::AwaitCheckVersion);
    clock.now += 3000;
    Tick("ATI3\r\r\nOK\r\n");
    EXPECT_EQ(log.entries, (Log{"\nCheck Version (ATI3) Timed Out", kStopLine}));
    EXPECT_EQ(machine.currentState, S::SendSignalPoll);
    EXPECT_TRUE(machine.ReplyBuffer.empty());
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
    clock.now = c.writtenAt;
    EnterAwait(S::AwaitUnlockModule);
    clock.now = c.writtenAt + c.waited;  // wraps like the real counter
    Tick();
    EXPECT_EQ(machine.currentState == S::SendSignalPoll, c.timedOut);
}

INSTANTIATE_TEST_SUITE_P(Cases, CounterWrap,
                         ::testing::Values(WrapCase{0xFFFFFFFFu - 99, 1, false},  // just after the wrap
                                           WrapCase{0xFFFFFFFFu - 99, 2999, false},
                                           WrapCase{0xFFFFFFFFu - 99, 3000, true},
                                           WrapCase{0xFFFFFFFFu - 999, 2999, false},
                                           WrapCase{0xFFFFFFFFu - 999, 3000, true}));

// ---- Every await state of a run: success, error and time-out ---------------

struct AwaitCase {
    S state;
    const char* reply;  // a success answer for this wait
    S next;
    const char* timeoutText;
};

const AwaitCase kAwaitCases[] = {
    {S::AwaitCheckVersion, "ATI3\r\r\nV1\r\n\r\nOK\r\n", S::SendUnlockModule, "\nCheck Version (ATI3) Timed Out"},
    {S::AwaitUnlockModule, "AT+WSPC=1,418263\r\r\nOK\r\n", S::SendEnterMdn,
     "\nUnlock Module (AT+WSPC=1,418263) Timed Out"},
    {S::AwaitEnterMdn, "AT+WMDN=5551234567\r\r\nOK\r\n", S::SendEnterMin, "Enter MDN (AT+WMDN=5551234567) Timed Out"},
    {S::AwaitEnterMin, "AT+WIMI=310005557654321\r\r\nOK\r\n", S::SendCommitChanges,
     "Enter MIN (AT+WIMI=310005557654321) Timed Out"},
    {S::AwaitCommitChanges, "AT+WCMT=1\r\r\nOK\r\n", S::BeginWaitForReboot, "\nCommit Changes (AT+WCMT=1) Timed Out"},
    {S::AwaitReboot, "\r\n+WIND: 3\r\n", S::SendCheckSignalStrength, "\nModem Reboot Timed Out"},
    {S::AwaitCheckSignalStrength, "AT+CSQ\r\r\n+CSQ: 20,99\r\n\r\nOK\r\n", S::SendOverAirUpdates,
     "Check Signal Strength (AT+CSQ) Timed Out"},
    {S::AwaitOverAirUpdates, "AT+CDV*95955\r\r\nOK\r\n\r\n+WROM: 1\r\n", S::SendDataloggerSettings,
     "Over-Air-Updates (AT+CDV*95955) Timed Out"},
    {S::AwaitDataloggerSettings, "ATS0=1+CICB=0;+IFC=0,0;+IPR=115200;&W\r\r\nOK\r\n", S::SendSignalPoll,
     "Set Datalogger Settings (ATS0=1+CICB=0;+IFC=0,0;+IPR=115200;&W) Timed Out"},
};

void PrintTo(const AwaitCase& c, std::ostream* os) { *os << "state " << static_cast<int>(c.state); }

enum class Outcome { Success, Error, TimeOut };

class AwaitOutcome : public Machine, public ::testing::WithParamInterface<std::tuple<AwaitCase, Outcome>> {};

TEST_P(AwaitOutcome, LogsWhatTheRunSays)
{
    const auto& [c, outcome] = GetParam();
    fields.signalText = "-73";  // a good last idle value: no bypass
    EnterAwait(c.state);
    const uint32_t limit = c.state == S::AwaitReboot ? 30000
                           : (c.state == S::AwaitOverAirUpdates || c.state == S::AwaitDataloggerSettings) ? 90000
                                                                                                          : 3000;
    const bool live = c.state == S::AwaitOverAirUpdates;  // logs its input as it arrives
    const std::string errorReply = "AT\r\r\nERROR\r\n";

    switch (outcome) {
    case Outcome::Success: {
        clock.now += limit - 1;
        Tick(c.reply);
        Log expected{c.reply};
        if (c.state == S::AwaitDataloggerSettings) {
            expected.push_back(kCompletedBanner);
        }
        EXPECT_EQ(log.entries, expected);
        EXPECT_EQ(machine.currentState, c.next);
        EXPECT_EQ(machine.sendTick, 0u);
        EXPECT_TRUE(machine.ReplyBuffer.empty());
        break;
    }
    case Outcome::Error: {
        Tick(errorReply);
        Log expected = live ? Log{errorReply, errorReply, kStopLine} : Log{errorReply, kStopLine};
        EXPECT_EQ(log.entries, expected);
        EXPECT_EQ(machine.currentState, S::SendSignalPoll);
        break;
    }
    case Outcome::TimeOut: {
        clock.now += limit;
        Tick(c.reply);  // too late: judged before reading
        Log expected = c.state == S::AwaitDataloggerSettings ? Log{kStopLine, c.timeoutText}
                                                             : Log{c.timeoutText, kStopLine};
        EXPECT_EQ(log.entries, expected);
        EXPECT_EQ(machine.currentState, S::SendSignalPoll);
        EXPECT_TRUE(machine.ReplyBuffer.empty());
        break;
    }
    }
    EXPECT_EQ(view.startCaption, machine.IsRunning() ? "Stop" : "Start");
}

std::string AwaitCaseName(const ::testing::TestParamInfo<std::tuple<AwaitCase, Outcome>>& info)
{
    static const char* const names[] = {"Success", "Error", "TimeOut"};
    return "State" + std::to_string(static_cast<int>(std::get<0>(info.param).state)) +
           names[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(States, AwaitOutcome,
                         ::testing::Combine(::testing::ValuesIn(kAwaitCases),
                                            ::testing::Values(Outcome::Success, Outcome::Error, Outcome::TimeOut)),
                         AwaitCaseName);

// ---- Send states -------------------------------------------------------------

TEST_F(Machine, VersionCheckPauseIsScheduledNotSlept)
{
    machine.OnStartStop();
    EXPECT_EQ(machine.Wanted(), NextTick::Now());
    port.input = "stale bytes";
    const uint32_t start = clock.now;
    EXPECT_EQ(machine.ProvisioningTick(), NextTick::After(2000));
    EXPECT_EQ(clock.now, start);  // the tick returned at once
    EXPECT_TRUE(port.commands.empty());
    EXPECT_EQ(log.entries, (Log{kInitializingBanner}));

    clock.now += 1999;
    EXPECT_EQ(machine.ProvisioningTick(), NextTick::After(1));
    EXPECT_TRUE(port.commands.empty());

    port.input += " and more";
    clock.now += 1;
    EXPECT_EQ(machine.ProvisioningTick(), NextTick::OnInputOrAfter(3000));
    EXPECT_EQ(port.commands, (std::vector<std::string>{"ATI3\r"}));
    EXPECT_TRUE(port.input.empty());  // discarded after the pause, not before
    EXPECT_EQ(log.entries.back(), "\n---------- Begin Check Version ----------\n");
    EXPECT_EQ(machine.currentState, S::AwaitCheckVersion);
    EXPECT_EQ(machine.sendTick, clock.now);
}

TEST_F(Machine, EachTickSaysWhenTheNextIsWorthRunning)
{
    EXPECT_EQ(machine.ProvisioningTick(), NextTick::AtTimer());  // idle: the poll timer brings the next

    EnterAwait(S::AwaitEnterMdn);
    clock.now += 1000;
    EXPECT_EQ(machine.ProvisioningTick(), NextTick::OnInputOrAfter(2000));
    // A finished wait leaves a send state, which goes at once.
    port.input = "AT+WMDN=5551234567\r\r\nOK\r\n";
    EXPECT_EQ(machine.ProvisioningTick(), NextTick::Now());
    EXPECT_EQ(machine.currentState, S::SendEnterMin);

    machine.currentState = static_cast<S>(20);
    EXPECT_EQ(machine.ProvisioningTick(), NextTick::AtTimer());
}

TEST_F(Machine, InputsAreTakenWhenStartIsPressed)
{
    fields.mdnText = "4441112222";
    fields.minText = "4449998888";
    fields.desiredBaudText = "9600";
    StartRun();
    // Edited while the run goes on: the modem still gets what was typed.
    fields.mdnText = "";
    fields.minText = "123";
    fields.desiredBaudText = "300";
    machine.currentState = S::SendEnterMdn;
    Tick();
    machine.currentState = S::SendEnterMin;
    Tick();
    machine.currentState = S::SendDataloggerSettings;
    Tick();
    EXPECT_EQ(port.commands, (std::vector<std::string>{"AT+WMDN=4441112222\r", "AT+WIMI=310004449998888\r",
                                                       "ATS0=1+CICB=0;+IFC=0,0;+IPR=9600;&W\r"}));
    clock.now += 90000;
    Tick();
    EXPECT_EQ(log.entries.back(), "Set Datalogger Settings (ATS0=1+CICB=0;+IFC=0,0;+IPR=9600;&W) Timed Out");
    EXPECT_EQ(view.runs.back().inputs.mdn, "4441112222");
}

// The restart report can come in one read with the commit's OK: it is then
// in the reply buffer already, and no later input would announce it, so the
// machine wants its ticks at once.
TEST_F(Machine, RestartReportRightBehindTheCommitsOkStillCounts)
{
    EnterAwait(S::AwaitCommitChanges);
    Tick("AT+WCMT=1\r\r\nOK\r\n\r\n+WIND: 3\r\n");
    EXPECT_EQ(machine.currentState, S::BeginWaitForReboot);
    EXPECT_EQ(log.entries, (Log{"AT+WCMT=1\r\r\nOK\r\n"}));
    EXPECT_EQ(machine.ProvisioningTick(), NextTick::Now());
    EXPECT_EQ(machine.currentState, S::AwaitReboot);
    EXPECT_TRUE(port.input.empty());
    EXPECT_EQ(log.entries.back(), "\n---------- Wait For Reboot ----------\n");
    EXPECT_EQ(machine.ProvisioningTick(), NextTick::Now());
    EXPECT_EQ(machine.currentState, S::SendCheckSignalStrength);
    EXPECT_EQ(log.entries.back(), "\r\n+WIND: 3\r\n");
}

TEST_F(Machine, OkAloneDoesNotEndTheRebootWait)
{
    EnterAwait(S::AwaitReboot);
    clock.now += 29999;
    Tick("\r\nOK\r\n");
    EXPECT_EQ(machine.currentState, S::AwaitReboot);
    clock.now += 1;
    Tick();
    // What the modem did send comes before the time-out text.
    EXPECT_EQ(log.entries, (Log{"\r\nOK\r\n", "\nModem Reboot Timed Out", kStopLine}));
}

TEST_F(Machine, RebootReportAtFirstByteDoesNotCountButALaterOneDoes)
{
    EnterAwait(S::AwaitReboot);
    Tick("+WIND: 3\r\n");
    EXPECT_EQ(machine.currentState, S::AwaitReboot);
    Tick("\r\n+WROM: 1\r\n");
    EXPECT_EQ(machine.currentState, S::SendCheckSignalStrength);
}

TEST_F(Machine, ErrorBeforeTheRebootReportEndsTheWait)
{
    EnterAwait(S::AwaitReboot);
    Tick("\r\nERROR\r\n\r\n+WIND: 3\r\n");
    EXPECT_EQ(machine.currentState, S::SendSignalPoll);
    EXPECT_EQ(log.entries, (Log{"\r\nERROR\r\n\r\n+WIND: 3\r\n", kStopLine}));
}

// ---- A port that goes away ends the run -------------------------------------

struct LostCase {
    const char* name;
    S state;                // where the run is when the port goes
    std::function<void(ScriptedPort&)> lose;
    Log before;             // logged before the stop line
    std::vector<std::string> commands;  // what reached the modem
};

void PrintTo(const LostCase& c, std::ostream* os) { *os << c.name; }

class PortLost : public Machine, public ::testing::WithParamInterface<LostCase> {};

TEST_P(PortLost, EndsTheRunAtOnceAndNamesThePort)
{
    const LostCase& c = GetParam();
    StartRun();
    if (c.state == S::SendCheckVersion) {
        port.Close();  // as Start leaves it
    }
    machine.currentState = c.state;
    machine.sendTick = clock.now;
    c.lose(port);
    clock.now += 2000;  // past the version check's pause
    Tick();
    Log expected = c.before;
    expected.push_back(kStopLine);
    EXPECT_EQ(log.entries, expected);
    EXPECT_EQ(machine.currentState, S::SendSignalPoll);
    EXPECT_EQ(port.commands, c.commands);
    ASSERT_EQ(view.runs.size(), 1u);
    EXPECT_EQ(view.runs[0].result, RunOutcome::Error);
    // The machine is idle and opens the port again once it is back.
    port.openable = true;
    Tick();
    EXPECT_TRUE(port.open);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortLost,
    ::testing::Values(
        LostCase{"WillNotOpenAfterStart", S::SendCheckVersion,
                 [](ScriptedPort& p) {
                     p.openable = false;
                     p.lastError = ENOENT;
                 },
                 {"\nCOM3 (/dev/ttyFAKE) could not be opened: no such device"}, {}},
        LostCase{"GoneDuringAWait", S::AwaitUnlockModule,
                 [](ScriptedPort& p) {
                     p.Close();
                     p.openable = false;
                 },
                 {"\nCOM3 (/dev/ttyFAKE) disappeared"}, {}},
        LostCase{"GoneEvenIfItWouldOpenAgain", S::AwaitUnlockModule, [](ScriptedPort& p) { p.Close(); },
                 {"\nCOM3 (/dev/ttyFAKE) disappeared"}, {}},
        LostCase{"CommandWrittenInPart", S::SendUnlockModule, [](ScriptedPort& p) { p.writeLimit = 5; },
                 {"\n---------- Unlock Module ----------\n",
                  "\nCOM3 (/dev/ttyFAKE): the command was written only in part (5 of 17 bytes); the modem may hold "
                  "part of it"},
                 {"AT+WS"}},
        LostCase{"NoByteWritten", S::SendUnlockModule, [](ScriptedPort& p) { p.writeLimit = 0; },
                 {"\n---------- Unlock Module ----------\n",
                  "\nCOM3 (/dev/ttyFAKE): the command was written only in part (0 of 17 bytes); the modem may hold "
                  "part of it"},
                 {""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Machine, WriteThatLosesTheDeviceSaysWhatWentOut)
{
    StartRun();
    machine.currentState = S::SendEnterMdn;
    port.onWrite = [this](const std::string&) { port.open = false; };
    port.writeLimit = 4;
    Tick();
    EXPECT_EQ(log.entries.back(), kStopLine);
    EXPECT_EQ(log.entries[log.entries.size() - 2],
              "\nCOM3 (/dev/ttyFAKE) disappeared with the command written only in part (4 of 19 bytes); the modem "
              "may hold part of it");
}

// ---- Start, Stop and the ends of a run ----------------------------------------

TEST_F(Machine, StartThenStopLogsBothBannersAndReopensAtTheSameRate)
{
    machine.OnStartStop();
    EXPECT_EQ(machine.currentState, S::SendCheckVersion);
    EXPECT_EQ(view.startCaption, "Stop");
    EXPECT_TRUE(view.showLogEnabled);
    EXPECT_TRUE(view.logShown);
    EXPECT_FALSE(port.open);

    machine.OnStartStop();
    EXPECT_EQ(log.entries, (Log{kInitializingBanner, kStoppedBanner}));
    EXPECT_EQ(machine.currentState, S::SendSignalPoll);
    EXPECT_EQ(view.startCaption, "Start");
    EXPECT_FALSE(port.open);
    EXPECT_EQ(view.saves, 2);

    Tick();
    EXPECT_TRUE(port.open);
    EXPECT_EQ(port.lastPortNumber, 3);
    EXPECT_EQ(port.lastBaudRate, 9600);
}

TEST_F(Machine, StopReportsTheRunInterruptedAtItsStep)
{
    EXPECT_FALSE(machine.Stop());  // idle: nothing to stop, nothing logged
    EXPECT_TRUE(log.entries.empty());

    StartRun();
    machine.currentState = S::SendUnlockModule;
    Tick();
    ASSERT_EQ(machine.currentState, S::AwaitUnlockModule);
    EXPECT_TRUE(machine.Stop());
    ASSERT_EQ(view.runs.size(), 1u);
    EXPECT_EQ(view.runs[0].result, RunOutcome::Interrupted);
    EXPECT_EQ(view.runs[0].failedStep, "Unlock Module");
    EXPECT_EQ(view.steps, (std::vector<std::string>{"Unlock Module"}));
    EXPECT_EQ(log.entries.back(), kStoppedBanner);
}

TEST_F(Machine, StartDoesNotSlideAnAlreadyShownLogBackIn)
{
    view.logShown = true;
    machine.OnStartStop();
    EXPECT_EQ(view.showLogToggles, 0);
}

TEST_F(Machine, StartDuringAnIdlePollKeepsWhatItCollected)
{
    machine.OnPollTimer();
    Tick();
    ASSERT_EQ(machine.currentState, S::AwaitSignalPoll);
    Tick("AT+CSQ\r");
    machine.OnStartStop();
    Tick();  // re-opens, starts the pause
    clock.now += 2000;
    Tick();  // writes ATI3
    Tick("ATI3\r\r\nOK\r\n");
    EXPECT_EQ(log.entries.back(), "AT+CSQ\rATI3\r\r\nOK\r\n");
}

TEST_F(Machine, StopDuringRebootWaitClosesThePortAndResetsThePollTimer)
{
    machine.OnStartStop();
    machine.currentState = S::AwaitReboot;
    const int restarts = view.pollTimerRestarts;
    machine.OnStartStop();
    EXPECT_FALSE(port.open);
    EXPECT_EQ(view.pollTimerRestarts, restarts + 1);
    EXPECT_FALSE(machine.signalPollDue);
}

TEST_F(Machine, NoTickWithoutControlsAndUnknownStateChangesNothing)
{
    port.Close();
    view.controlsExist = false;
    Tick();
    EXPECT_FALSE(port.open);

    view.controlsExist = true;
    machine.currentState = static_cast<S>(20);
    Tick();
    EXPECT_EQ(static_cast<int>(machine.currentState), 20);
    EXPECT_TRUE(port.commands.empty());
    EXPECT_TRUE(log.entries.empty());
}

// ---- The idle signal poll ------------------------------------------------------

struct PollCase {
    const char* name;
    const char* reply;
    int meter;             // -1: meter untouched
    const char* text;      // shown text after the poll
};

void PrintTo(const PollCase& c, std::ostream* os) { *os << c.name; }

class IdlePoll : public Machine, public ::testing::WithParamInterface<PollCase> {};

TEST_P(IdlePoll, ShowsTheReading)
{
    const PollCase& c = GetParam();
    fields.signalText = "-99";  // a previous reading
    machine.OnPollTimer();
    Tick();
    ASSERT_EQ(port.commands.back(), "AT+CSQ\r");
    Tick(c.reply);
    EXPECT_EQ(machine.currentState, S::SendSignalPoll);
    EXPECT_FALSE(machine.signalPollDue);
    EXPECT_EQ(view.meter, c.meter);
    EXPECT_EQ(fields.signalText, c.text);
    EXPECT_TRUE(log.entries.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, IdlePoll,
    ::testing::Values(PollCase{"Full", "AT+CSQ\r\r\n+CSQ: 31,99\r\n\r\nOK\r\n", 31, "-51"},
                      PollCase{"Twenty", "\r\n+CSQ: 20,99\r\n\r\nOK\r\n", 20, "-73"},
                      PollCase{"One", "\r\n+CSQ: 1,99\r\n\r\nOK\r\n", 1, "-111"},
                      PollCase{"Twelve", "\r\n+CSQ: 12,0\r\n\r\nOK\r\n", 12, "-89"},
                      PollCase{"NotDetectable", "\r\n+CSQ: 99,99\r\n\r\nOK\r\n", 0, "-113"},
                      PollCase{"Zero", "\r\n+CSQ: 0,99\r\n\r\nOK\r\n", 0, "-113"},
                      PollCase{"ThirtyTwo", "\r\n+CSQ: 32,99\r\n\r\nOK\r\n", 0, "-113"},
                      PollCase{"Negative", "\r\n+CSQ: -5,99\r\n\r\nOK\r\n", 0, "-113"},
                      PollCase{"NoDigits", "\r\n+CSQ: xx,99\r\n\r\nOK\r\n", 0, "-113"},
                      PollCase{"OkAtOffsetZeroCounts", "OK\r\n+CSQ: 20,99\r\n", 20, "-73"},
                      PollCase{"NoCommaBeforeTheEnd", "\r\nOK\r\n+CSQ: 20", 0, "-113"},
                      PollCase{"NoCsqLeavesDisplay", "\r\nOK\r\n", -1, "-99"},
                      PollCase{"CsqAtOffsetZeroLeavesDisplay", "+CSQ: 20,99\r\nOK\r\n", -1, "-99"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Machine, IdlePollSendsOnlyWhenDueAndDiscardsFirst)
{
    port.input = "+WIND: 7\r\n";
    Tick();
    EXPECT_TRUE(port.commands.empty());
    machine.OnPollTimer();
    Tick();
    EXPECT_EQ(port.commands, (std::vector<std::string>{"AT+CSQ\r"}));
    EXPECT_TRUE(port.input.empty());
    EXPECT_EQ(machine.currentState, S::AwaitSignalPoll);
}

TEST_F(Machine, UnansweredIdlePollShowsNoSignal)
{
    fields.signalText = "-73";
    view.meter = 20;
    machine.OnPollTimer();
    Tick();
    Tick("\r\nERROR\r\n");
    EXPECT_EQ(machine.currentState, S::AwaitSignalPoll);
    EXPECT_EQ(view.meter, 20);  // no error token in the idle poll: it waits
    clock.now += 3000;
    Tick();
    // The bottom of the scale and no text: a stale reading must not look
    // like a live modem.
    EXPECT_EQ(view.meter, 0);
    EXPECT_EQ(fields.signalText, "");
    EXPECT_EQ(machine.currentState, S::SendSignalPoll);
    EXPECT_EQ(machine.UnansweredPolls(), 1);
    EXPECT_TRUE(log.entries.empty());
}

TEST_F(Machine, PortGoneWhileIdleShowsNoSignalOnce)
{
    fields.signalText = "-73";
    port.Close();
    port.openable = false;
    machine.OnPollTimer();
    Tick();
    EXPECT_EQ(view.meter, 0);
    EXPECT_EQ(fields.signalText, "");
    const int loads = view.loads;
    Tick();
    Tick();
    EXPECT_EQ(view.loads, loads);  // shown once, not on every tick
}

// ---- The next modem, at another rate ---------------------------------------

class NextModem : public Machine {
protected:
    // A modem at `rate` answers the probe's "AT+CSQ\r" at that speed only.
    void ModemAt(int rate)
    {
        port.onWrite = [this, rate](const std::string& command) {
            if (command == "AT+CSQ\r" && port.lastBaudRate == rate) {
                port.input += "AT+CSQ\r\r\n+CSQ: 18,99\r\n\r\nOK\r\n";
            }
        };
    }

    // One cycle of the idle poll as the front end runs it: timer 1, then
    // ticks, moving the clock as the machine asks, until it is idle again.
    void PollCycle()
    {
        machine.OnPollTimer();
        for (int i = 0; i < 20; ++i) {
            const NextTick next = machine.ProvisioningTick();
            if (machine.currentState == S::SendSignalPoll && !machine.signalPollDue) {
                return;
            }
            Honour(next);
        }
        ADD_FAILURE() << "the poll cycle did not end";
    }

    // The rates the port was opened at since opening number `from`, but for
    // the port's own, at which it opens again between them.
    std::vector<int> OtherRatesTried(size_t from) const
    {
        std::vector<int> tried;
        for (size_t i = from; i < opens.size(); ++i) {
            if (opens[i] != 9600) {
                tried.push_back(opens[i]);
            }
        }
        return tried;
    }

    void SetUp() override
    {
        port.onOpenRate = [this](int rate) { opens.push_back(rate); };
    }

    std::vector<int> opens;
};

TEST_F(NextModem, AfterThreeUnansweredPollsEachCycleTriesOneRate)
{
    ModemAt(57600);
    for (int i = 0; i < ProvisioningMachine::kPollsBeforeSearch; ++i) {
        PollCycle();
        EXPECT_EQ(port.commands.back(), "AT+CSQ\r");
        EXPECT_EQ(port.lastBaudRate, 9600);  // polls at the port's own rate
    }
    EXPECT_TRUE(machine.IsSearching());

    ::testing::internal::CaptureStderr();
    const size_t from = opens.size();
    PollCycle();  // 115200
    PollCycle();  // 57600: the modem answers
    const std::string noted = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(fields.portBaudRate, 57600);
    EXPECT_EQ(fields.detectedBaudText, "57600");
    EXPECT_EQ(fields.desiredBaudText, "115200");  // as the technician chose it
    EXPECT_NE(noted.find("Modem found at 57600"), std::string::npos) << noted;
    EXPECT_FALSE(machine.IsSearching());
    EXPECT_TRUE(log.entries.empty());  // nothing in the log window
    // One rate per cycle.
    EXPECT_EQ(OtherRatesTried(from), (std::vector<int>{115200, 57600}));

    // The next tick opens the port at the modem's rate; the poll reads it.
    PollCycle();
    EXPECT_EQ(port.lastBaudRate, 57600);
    EXPECT_EQ(fields.signalText, "-77");
}

TEST_F(NextModem, WithoutAModemItCyclesQuietlyForEver)
{
    for (int i = 0; i < ProvisioningMachine::kPollsBeforeSearch; ++i) {
        PollCycle();
    }
    const size_t from = opens.size();
    for (int i = 0; i < 27; ++i) {
        PollCycle();
    }
    const std::vector<int> tried = OtherRatesTried(from);
    // Three rounds of the eight other rates (the port's own is among the
    // nine, so it does not show here).
    EXPECT_EQ(tried.size(), 24u);
    EXPECT_EQ(std::vector<int>(tried.begin(), tried.begin() + 4), (std::vector<int>{115200, 57600, 38400, 19200}));
    EXPECT_TRUE(log.entries.empty());
    EXPECT_EQ(fields.portBaudRate, 9600);
    EXPECT_TRUE(machine.ReplyBuffer.empty());
}

TEST_F(NextModem, StartDuringASearchRunsAtThePortsRate)
{
    for (int i = 0; i < ProvisioningMachine::kPollsBeforeSearch; ++i) {
        PollCycle();
    }
    machine.OnPollTimer();
    Tick();  // a rate is being tried
    ASSERT_TRUE(port.open);
    ASSERT_NE(port.lastBaudRate, 9600);
    machine.OnStartStop();
    EXPECT_FALSE(port.open);
    Tick();
    EXPECT_EQ(port.lastBaudRate, 9600);
    EXPECT_FALSE(machine.IsSearching());
}

TEST_F(Machine, IdlePollStaysWhileThePortWillNotOpen)
{
    port.Close();
    port.openable = false;
    machine.OnPollTimer();
    for (int i = 0; i < 3; ++i) {
        Tick();
    }
    EXPECT_EQ(machine.currentState, S::SendSignalPoll);
    EXPECT_TRUE(machine.signalPollDue);
    EXPECT_TRUE(log.entries.empty());
}

// ---- The bypass decision --------------------------------------------------------

struct BypassCase {
    const char* name;
    const char* lastIdleText;
    const char* reply;      // the run's own answer to AT+CSQ
    bool bypass;
    const char* shown;      // the signal text after the check
    std::optional<int> reportedDbm;
};

void PrintTo(const BypassCase& c, std::ostream* os) { *os << c.name; }

class Bypass : public Machine, public ::testing::WithParamInterface<BypassCase> {};

TEST_P(Bypass, DecidedByTheRunsOwnReadingElseTheLastIdleValue)
{
    const BypassCase& c = GetParam();
    fields.signalText = c.lastIdleText;
    EnterAwait(S::AwaitCheckSignalStrength);
    Tick(c.reply);
    EXPECT_EQ(fields.signalText, c.shown);
    if (c.bypass) {
        EXPECT_EQ(machine.currentState, S::SendDataloggerSettings);
        EXPECT_EQ(log.entries, (Log{c.reply, "\n---------- Signal Strength Warning ----------\n",
                                    "\nBypassing Over-Air-Updates because of weak signal strength \n"}));
    } else {
        EXPECT_EQ(machine.currentState, S::SendOverAirUpdates);
        EXPECT_EQ(log.entries, (Log{c.reply}));
    }
    machine.Stop();
    ASSERT_EQ(view.runs.size(), 1u);
    EXPECT_EQ(view.runs[0].signalDbm, c.reportedDbm);
    EXPECT_EQ(view.runs[0].ota, c.bypass ? std::optional(OtaOutcome::Bypassed) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Values, Bypass,
    ::testing::Values(
        BypassCase{"StrongNowAfterAWeakIdleValue", "-113", "AT+CSQ\r\r\n+CSQ: 31,99\r\n\r\nOK\r\n", false, "-51", -51},
        BypassCase{"WeakNowAfterAStrongIdleValue", "-51", "AT+CSQ\r\r\n+CSQ: 5,99\r\n\r\nOK\r\n", true, "-103", -103},
        BypassCase{"JustAbove", "-113", "AT+CSQ\r\r\n+CSQ: 12,99\r\n\r\nOK\r\n", false, "-89", -89},
        BypassCase{"JustBelow", "-51", "AT+CSQ\r\r\n+CSQ: 11,99\r\n\r\nOK\r\n", true, "-91", -91},
        BypassCase{"NotDetectableNow", "-51", "AT+CSQ\r\r\n+CSQ: 99,99\r\n\r\nOK\r\n", true, "-113", -113},
        BypassCase{"NoValueFallsBackToWeakIdle", "-91", "AT+CSQ\r\r\nOK\r\n", true, "-91", std::nullopt},
        BypassCase{"NoValueFallsBackToGoodIdle", "-89", "AT+CSQ\r\r\nOK\r\n", false, "-89", std::nullopt},
        BypassCase{"NoCommaFallsBack", "-113", "AT+CSQ\r\r\n+CSQ: 20\r\nOK\r\n", true, "-113", std::nullopt},
        BypassCase{"NoValueAndNoIdleValueGoesOn", "", "AT+CSQ\r\r\nOK\r\n", false, "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The over-air update's live log ---------------------------------------------

TEST_F(Machine, OverAirUpdateLogsEachPieceAsItArrives)
{
    EnterAwait(S::AwaitOverAirUpdates);
    Tick("AT+CDV*95955\r\r\nOK\r\n");
    Tick();  // nothing waiting: nothing logged
    Tick("\r\nUpdating 50%\r\n");
    Tick("\r\n+WROM: 1\r\n");
    EXPECT_EQ(log.entries, (Log{"AT+CDV*95955\r\r\nOK\r\n", "\r\nUpdating 50%\r\n", "\r\n+WROM: 1\r\n"}));
    EXPECT_EQ(machine.currentState, S::SendDataloggerSettings);
}

TEST_F(Machine, OverAirUpdateErrorShowsTheWholeOutputOnceMore)
{
    EnterAwait(S::AwaitOverAirUpdates);
    Tick("AT+CDV*95955\r\r\nOK\r\n");
    Tick("\r\nUpdating\r\n");
    Tick("\r\nERROR\r\n");
    const std::string whole = "AT+CDV*95955\r\r\nOK\r\n\r\nUpdating\r\n\r\nERROR\r\n";
    EXPECT_EQ(log.entries, (Log{"AT+CDV*95955\r\r\nOK\r\n", "\r\nUpdating\r\n", "\r\nERROR\r\n", whole, kStopLine}));
}

TEST_F(Machine, OverAirNoticeFollowsTheWrite)
{
    machine.currentState = S::SendOverAirUpdates;
    Tick();
    EXPECT_EQ(log.entries, (Log{"\n---------- Over-Air-Updates ----------\n",
                                "\nPlease wait for over-air-updates (1 - 2 minutes) ...\n"}));
    EXPECT_EQ(port.commands.back(), "AT+CDV*95955\r");
}

TEST_F(Machine, FloodingModemKeepsTheReplyBoundedAndTheWaitWorking)
{
    EnterAwait(S::AwaitOverAirUpdates);
    const std::string junk(256 * 1024, 'x');
    for (int i = 0; i < 8; ++i) {
        Tick(junk);
        EXPECT_LE(machine.ReplyBuffer.size(), ProvisioningMachine::kMaxReplyBytes);
    }
    Tick("\r\n+WROM: 1\r\n");
    EXPECT_EQ(machine.currentState, S::SendDataloggerSettings);
    int notes = 0;
    for (const auto& entry : log.entries) {
        notes += entry.find("longer than 1 MiB") != std::string::npos;
    }
    EXPECT_EQ(notes, 1);  // said once, not per tick
}

// ---- A whole run on a scripted modem ---------------------------------------------

// Answers every command with its echo and OK; the commit is followed by a
// restart report, the over-air update by its end report.
void AnswerLikeAModem(ScriptedPort& port, int rssi)
{
    port.onWrite = [&port, rssi](const std::string& command) {
        std::string reply = command + "\r\n";
        if (command == "ATI3\r") {
            reply += "V1.2\r\n\r\n";
        }
        if (command == "AT+CSQ\r") {
            reply += "+CSQ: " + std::to_string(rssi) + ",99\r\n\r\n";
        }
        reply += "OK\r\n";
        if (command == "AT+WCMT=1\r") {
            port.input += reply;
            return;  // the restart report comes later, see the test
        }
        if (command == "AT+CDV*95955\r") {
            reply += "\r\n+WROM: 1\r\n";
        }
        port.input += reply;
    };
}

struct RunCase {
    const char* name;
    int rssi;  // what the modem reports in the run
    std::vector<std::string> commands;
    std::optional<OtaOutcome> ota;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class FullRun : public Machine, public ::testing::WithParamInterface<RunCase> {};

TEST_P(FullRun, EndsWithSuccessAndTheNewRate)
{
    AnswerLikeAModem(port, GetParam().rssi);
    fields.signalText = "-73";
    machine.OnStartStop();
    // The loop a front end runs: every wish of the machine honoured at once
    // on the fake clock.
    for (int i = 0; i < 60 && machine.IsRunning(); ++i) {
        const NextTick next = machine.ProvisioningTick();
        if (machine.currentState == S::AwaitReboot && port.input.empty()) {
            port.input += "\r\n+WIND: 3\r\n";  // the modem is back
        }
        Honour(next);
    }
    EXPECT_EQ(machine.currentState, S::SendSignalPoll);
    EXPECT_EQ(port.commands, GetParam().commands);
    EXPECT_EQ(log.entries.back(), kCompletedBanner);
    EXPECT_EQ(fields.detectedBaudText, "115200");
    EXPECT_EQ(fields.portBaudRate, 115200);
    EXPECT_EQ(view.startCaption, "Start");
    EXPECT_FALSE(port.open);
    Tick();
    EXPECT_TRUE(port.open);
    EXPECT_EQ(port.lastBaudRate, 115200);

    ASSERT_EQ(view.runs.size(), 1u);
    const RunReport& report = view.runs[0];
    EXPECT_EQ(report.result, RunOutcome::Success);
    EXPECT_EQ(report.failedStep, "");
    EXPECT_EQ(report.version, "V1.2");
    EXPECT_EQ(report.signalDbm, 2 * GetParam().rssi - 113);
    EXPECT_EQ(report.ota, GetParam().ota);
    EXPECT_EQ(report.inputs.mdn, "5551234567");
    EXPECT_EQ(report.portBaudRate, 9600);
}

const std::vector<std::string> kProgramming = {"ATI3\r", "AT+WSPC=1,418263\r", "AT+WMDN=5551234567\r",
                                               "AT+WIMI=310005557654321\r", "AT+WCMT=1\r", "AT+CSQ\r"};

std::vector<std::string> Then(std::vector<std::string> first, const std::vector<std::string>& rest)
{
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

INSTANTIATE_TEST_SUITE_P(
    Signal, FullRun,
    ::testing::Values(
        RunCase{"Good", 20, Then(kProgramming, {"AT+CDV*95955\r", "ATS0=1+CICB=0;+IFC=0,0;+IPR=115200;&W\r"}),
                OtaOutcome::Done},
        RunCase{"WeakBypassesOverAir", 3, Then(kProgramming, {"ATS0=1+CICB=0;+IFC=0,0;+IPR=115200;&W\r"}),
                OtaOutcome::Bypassed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
