#include <gtest/gtest.h>

#include "provisioning/provisioning.h"
#include "tests/core/fakes.h"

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

    // Puts the machine into an await state as if its command had just gone out.
    void EnterAwait(S state)
    {
        machine.currentState = state;
        machine.sendTick = clock.now;
        if (IsRunState(state)) {
            view.startCaption = "Stop";
        }
    }

    void Tick(const std::string& arriving = "")
    {
        port.input += arriving;
        machine.ProvisioningTick();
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
}

const std::string kZeroThenOk = std::string("ATI3\r\0\r\nOK\r\n", 12);

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenRule,
    ::testing::Values(
        TokenCase{"OkAfterEcho", {"ATI3\r\r\nV1.2\r\n\r\nOK\r\n"}, S::SendUnlockModule, {"ATI3\r\r\nV1.2\r\n\r\nOK\r\n"}},
        TokenCase{"SplitOverTicksLoggedOnce", {"ATI3\r", "\r\nV1.2\r\n", "\r\nOK\r\n"}, S::SendUnlockModule,
                  {"ATI3\r\r\nV1.2\r\n\r\nOK\r\n"}},
        TokenCase{"OkAtOffsetZeroNeverCounts", {"OK\r\n", "\r\nOK\r\n"}, S::AwaitCheckVersion, {}},
        TokenCase{"OffsetZeroOkStillEndsOnError", {"OK\r\n", "\r\nERROR\r\n"}, S::SendSignalPoll,
                  {"OK\r\n\r\nERROR\r\n", kStopLine}},
        TokenCase{"OkWithLineFeedOnlyIsNoToken", {"ATI3\r\nOK\n"}, S::AwaitCheckVersion, {}},
        TokenCase{"SuccessBeatsError", {"x\r\nERROR\r\n\r\nOK\r\n"}, S::SendUnlockModule,
                  {"x\r\nERROR\r\n\r\nOK\r\n"}},
        TokenCase{"ExtendedErrorIsNoToken", {"ATI3\r\r\n+CME ERROR: 10\r\n"}, S::AwaitCheckVersion, {}},
        TokenCase{"ZeroByteDoesNotHideToken", {kZeroThenOk}, S::SendUnlockModule, {kZeroThenOk}}),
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

TEST_F(Machine, SendStateThatCannotWriteRepeatsItsHeadingEveryTick)
{
    machine.OnStartStop();
    port.openable = false;  // the adapter is gone
    log.entries.clear();
    for (int i = 0; i < 3; ++i) {
        Tick();
    }
    const std::string heading = "\n---------- Begin Check Version ----------\n";
    EXPECT_EQ(log.entries, (Log{heading, heading, heading}));
    EXPECT_EQ(clock.sleeps, (std::vector<uint32_t>{2000, 2000, 2000}));
    EXPECT_EQ(machine.currentState, S::SendCheckVersion);

    machine.currentState = S::SendEnterMdn;
    Tick();
    Tick();
    EXPECT_EQ(log.entries.back(), "\n---------- Enter MDN ----------\n");
    EXPECT_EQ(machine.currentState, S::SendEnterMdn);
}

TEST_F(Machine, VersionCheckPausesDiscardsThenWrites)
{
    machine.OnStartStop();
    port.input = "stale bytes";
    Tick();
    EXPECT_EQ(clock.sleeps, (std::vector<uint32_t>{2000}));
    EXPECT_EQ(port.commands, (std::vector<std::string>{"ATI3\r"}));
    EXPECT_TRUE(port.input.empty());
    EXPECT_EQ(machine.currentState, S::AwaitCheckVersion);
    EXPECT_EQ(machine.sendTick, clock.now);
}

TEST_F(Machine, FieldTextsAreTakenWhenTheSendStateRuns)
{
    machine.currentState = S::SendEnterMdn;
    fields.mdnText = "4441112222";
    Tick();
    machine.currentState = S::SendEnterMin;
    fields.minText = "";
    Tick();
    EXPECT_EQ(port.commands, (std::vector<std::string>{"AT+WMDN=4441112222\r", "AT+WIMI=31000\r"}));
}

TEST_F(Machine, RestartReportInTheCommitReplyIsDiscardedWithIt)
{
    EnterAwait(S::AwaitCommitChanges);
    Tick("AT+WCMT=1\r\r\nOK\r\n\r\n+WIND: 3\r\n");
    EXPECT_EQ(machine.currentState, S::BeginWaitForReboot);
    Tick();
    EXPECT_EQ(machine.currentState, S::AwaitReboot);
    EXPECT_EQ(log.entries.back(), "\n---------- Wait For Reboot ----------\n");
    clock.now += 29999;
    Tick("\r\nOK\r\n");  // "OK" alone does not end the wait
    EXPECT_EQ(machine.currentState, S::AwaitReboot);
    clock.now += 1;
    Tick();
    EXPECT_EQ(log.entries.back(), kStopLine);
    EXPECT_EQ(log.entries[log.entries.size() - 2], "\nModem Reboot Timed Out");
}

TEST_F(Machine, RebootReportAtFirstByteDoesNotCountButALaterOneDoes)
{
    EnterAwait(S::AwaitReboot);
    Tick("+WIND: 3\r\n");
    EXPECT_EQ(machine.currentState, S::AwaitReboot);
    Tick("\r\n+WROM: 1\r\n");
    EXPECT_EQ(machine.currentState, S::SendCheckSignalStrength);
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
    Tick();  // re-opens, pauses, writes ATI3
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

TEST_F(Machine, IdlePollErrorEndsByTimeOutWithFloorReading)
{
    machine.OnPollTimer();
    Tick();
    Tick("\r\nERROR\r\n");
    EXPECT_EQ(machine.currentState, S::AwaitSignalPoll);
    EXPECT_EQ(view.meter, -1);
    clock.now += 3000;
    Tick();
    EXPECT_EQ(view.meter, 0);
    EXPECT_EQ(fields.signalText, "-113");
    EXPECT_EQ(machine.currentState, S::SendSignalPoll);
    EXPECT_TRUE(log.entries.empty());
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
    const char* lastIdleText;
    bool bypass;
};

void PrintTo(const BypassCase& c, std::ostream* os) { *os << '"' << c.lastIdleText << '"'; }

class Bypass : public Machine, public ::testing::WithParamInterface<BypassCase> {};

TEST_P(Bypass, DecidedByTheLastIdleValue)
{
    fields.signalText = GetParam().lastIdleText;
    EnterAwait(S::AwaitCheckSignalStrength);
    Tick("AT+CSQ\r\r\n+CSQ: 31,99\r\n\r\nOK\r\n");  // the in-run reply does not decide
    if (GetParam().bypass) {
        EXPECT_EQ(machine.currentState, S::SendDataloggerSettings);
        EXPECT_EQ(log.entries, (Log{"AT+CSQ\r\r\n+CSQ: 31,99\r\n\r\nOK\r\n",
                                    "\n---------- Signal Strength Warning ----------\n",
                                    "\nBypassing Over-Air-Updates because of weak signal strength \n"}));
    } else {
        EXPECT_EQ(machine.currentState, S::SendOverAirUpdates);
        EXPECT_EQ(log.entries.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, Bypass,
                         ::testing::Values(BypassCase{"-89", false}, BypassCase{"-91", true},
                                           BypassCase{"-113", true}, BypassCase{"", false},
                                           BypassCase{"-51", false}));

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

// ---- A whole run on a scripted modem ---------------------------------------------

// Answers every command with its echo and OK; the commit is followed by a
// restart report, the over-air update by its end report.
void AnswerLikeAModem(ScriptedPort& port)
{
    port.onWrite = [&port](const std::string& command) {
        std::string reply = command + "\r\n";
        if (command == "AT+CSQ\r") {
            reply += "+CSQ: 20,99\r\n\r\n";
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
    const char* lastIdleText;
    std::vector<std::string> commands;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class FullRun : public Machine, public ::testing::WithParamInterface<RunCase> {};

TEST_P(FullRun, EndsWithSuccessAndTheNewRate)
{
    AnswerLikeAModem(port);
    fields.signalText = GetParam().lastIdleText;
    machine.OnStartStop();
    for (int i = 0; i < 60 && machine.IsRunning(); ++i) {
        if (machine.currentState == S::AwaitReboot) {
            port.input += "\r\n+WIND: 3\r\n";
        }
        Tick();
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
        RunCase{"Good", "-73", Then(kProgramming, {"AT+CDV*95955\r", "ATS0=1+CICB=0;+IFC=0,0;+IPR=115200;&W\r"})},
        RunCase{"WeakBypassesOverAir", "-113", Then(kProgramming, {"ATS0=1+CICB=0;+IFC=0,0;+IPR=115200;&W\r"})}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
