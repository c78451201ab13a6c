// Faults of the modem and of the line, one run each, on the real machine and
// the real serial port against the simulated modem. Every scenario checks
// the log of the run, that the machine is back in idle, what the modem was
// left holding, and that after the fault is gone the next run succeeds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "tests/run/run_harness.h"
#include "tests/support/visible.h"

namespace {

using namespace std::chrono_literals;
using Faults = ModemSimulator::Faults;
using S = ProvisioningState;

// What the harness starts its runs with, and what the modem shows at rssi 20.
const std::string kMdn = "5551234567";
const std::string kMin = "5551234567";
const int kGoodSignal = -73;
const char* const kOverAirNotice = "\nPlease wait for over-air-updates (1 - 2 minutes) ...\n";

// ---------------------------------------------------------------------------
// The run as the log shows it, step by step.

enum Step { kVersion, kUnlock, kEnterMdn, kEnterMin, kCommit, kReboot, kSignal, kOverAir, kSettings, kStepCount };
const char* const kStepNames[] = {"Version", "Unlock", "Mdn",     "Min",     "Commit",
                                  "Reboot",  "Signal", "OverAir", "Settings"};

struct RunStep {
    const char* heading;
    std::string command;  // as the modem hears it, without its CR; none for the reboot wait
    std::string answer;   // what the modem sends after the echo when all goes well
    std::string timeoutText;
};

const std::vector<RunStep>& Steps()
{
    static const std::vector<RunStep> steps = {
        {"\n---------- Begin Check Version ----------\n", "ATI3", "\r\nVZ-SIM Modem 2.1.7\r\n\r\nOK\r\n",
         "\nCheck Version (ATI3) Timed Out"},
        {"\n---------- Unlock Module ----------\n", "AT+WSPC=1,418263", "\r\nOK\r\n",
         "\nUnlock Module (AT+WSPC=1,418263) Timed Out"},
        {"\n---------- Enter MDN ----------\n", "AT+WMDN=" + kMdn, "\r\nOK\r\n", "Enter MDN (AT+WMDN=" + kMdn + ") Timed Out"},
        {"\n---------- Enter MIN ----------\n", "AT+WIMI=31000" + kMin, "\r\nOK\r\n",
         "Enter MIN (AT+WIMI=31000" + kMin + ") Timed Out"},
        {"\n---------- Commit Changes ----------\n", "AT+WCMT=1", "\r\nOK\r\n", "\nCommit Changes (AT+WCMT=1) Timed Out"},
        {"\n---------- Wait For Reboot ----------\n", "", "\r\n+WIND: 3\r\n", "\nModem Reboot Timed Out"},
        {"\n---------- Check Signal Strength ----------\n", "AT+CSQ", "\r\n+CSQ: 20,99\r\n\r\nOK\r\n",
         "Check Signal Strength (AT+CSQ) Timed Out"},
        {"\n---------- Over-Air-Updates ----------\n", "AT+CDV*95955",
         "\r\nOK\r\n\r\nOTA progress 20%\r\n\r\nOTA progress 40%\r\n\r\nOTA progress 60%\r\n"
         "\r\nOTA progress 80%\r\n\r\n+WROM: 1\r\n",
         "Over-Air-Updates (AT+CDV*95955) Timed Out"},
        {"\n---------- Set Datalogger Settings ----------\n", "ATS0=1+CICB=0;+IFC=0,0;+IPR=115200;&W", "\r\nOK\r\n",
         "Set Datalogger Settings (ATS0=1+CICB=0;+IFC=0,0;+IPR=115200;&W) Timed Out"},
    };
    return steps;
}

std::string Echo(Step step, bool echo = true)
{
    return echo && !Steps()[step].command.empty() ? Steps()[step].command + "\r" : "";
}

std::string Reply(Step step, bool echo = true) { return Echo(step, echo) + Steps()[step].answer; }

// The commands of a run in the order the modem hears them.
std::vector<std::string> Commands(int count)
{
    std::vector<std::string> commands;
    for (const RunStep& step : Steps()) {
        if (!step.command.empty() && static_cast<int>(commands.size()) < count) {
            commands.push_back(step.command);
        }
    }
    return commands;
}

// Position of a step's command among the run's commands.
int CommandIndex(Step step) { return step < kReboot ? step : step - 1; }

// ---------------------------------------------------------------------------
// Expected logs. An entry is matched exactly, or stands for a heading logged
// over and over (a send state that cannot write), or for the over-air
// output, which is logged in whatever pieces it arrived in.

struct Entry {
    enum Kind { Exact, Repeated, Pieces } kind;
    std::string text;
};

using Log = std::vector<Entry>;

Entry Exact(std::string text) { return {Entry::Exact, std::move(text)}; }

Log& operator+=(Log& log, const Log& more)
{
    log.insert(log.end(), more.begin(), more.end());
    return log;
}

Log operator+(Log log, const Log& more) { return log += more; }

std::string Dump(const std::vector<std::string>& entries, size_t from)
{
    std::string out;
    for (size_t i = from; i < entries.size(); ++i) {
        out += "  [" + std::to_string(i - from) + "] \"" + Visible(entries[i]) + "\"\n";
    }
    return out;
}

// Empty when the entries from `from` on match `expected`; else where not.
std::string Mismatch(const std::vector<std::string>& entries, size_t from, const Log& expected)
{
    size_t at = from;
    for (size_t e = 0; e < expected.size(); ++e) {
        const Entry& want = expected[e];
        const std::string where = "expected entry " + std::to_string(e) + " \"" + Visible(want.text) + "\"";
        if (want.kind == Entry::Exact) {
            if (at >= entries.size() || entries[at] != want.text) {
                return where + " at log entry " + std::to_string(at - from);
            }
            ++at;
        } else if (want.kind == Entry::Repeated) {
            int times = 0;
            while (at < entries.size() && entries[at] == want.text) {
                ++at;
                ++times;
            }
            if (times < 2) {
                return where + " logged " + std::to_string(times) + " time(s), not repeatedly";
            }
        } else {
            std::string joined;
            while (joined.size() < want.text.size() && at < entries.size() &&
                   want.text.compare(joined.size(), entries[at].size(), entries[at]) == 0) {
                joined += entries[at++];
            }
            if (joined != want.text) {
                return where + " not made of the pieces logged";
            }
        }
    }
    if (at != entries.size()) {
        return "log goes on after the expected end, at entry " + std::to_string(at - from);
    }
    return "";
}

// The log of a run that passed steps [0, upTo); `repeatAt` is a step whose
// heading was logged over and over before its command went out.
Log Passed(int upTo, bool echo = true, int repeatAt = -1)
{
    Log log{Exact(kInitializingBanner)};
    for (int i = 0; i < upTo; ++i) {
        const Step step = static_cast<Step>(i);
        log.push_back({i == repeatAt ? Entry::Repeated : Entry::Exact, Steps()[step].heading});
        if (step == kOverAir) {
            log += {Exact(kOverAirNotice), {Entry::Pieces, Reply(step, echo)}};
        } else {
            log.push_back(Exact(Reply(step, echo)));
        }
    }
    return log;
}

Log Completed(bool echo = true, int repeatAt = -1)
{
    return Passed(kStepCount, echo, repeatAt) + Log{Exact(kCompletedBanner)};
}

// The run failed at `step` on an error answer `reply`.
Log FailedOn(Step step, const std::string& reply)
{
    Log log = Passed(step) + Log{Exact(Steps()[step].heading)};
    if (step == kOverAir) {
        log += {Exact(kOverAirNotice), {Entry::Pieces, reply}};
    }
    return log + Log{Exact(reply), Exact(kStoppedWithErrorBanner)};
}

// The run timed out at `step`, having heard `heard`: the over-air wait has
// logged it as it came, every other wait logs it before its time-out text.
Log TimedOutAt(Step step, const std::string& heard = "")
{
    Log log = Passed(step) + Log{Exact(Steps()[step].heading)};
    if (step == kOverAir) {
        log.push_back(Exact(kOverAirNotice));
        if (!heard.empty()) {
            log.push_back({Entry::Pieces, heard});
        }
    } else if (!heard.empty()) {
        log.push_back(Exact(heard));
    }
    if (step == kSettings) {
        return log + Log{Exact(kStoppedWithErrorBanner), Exact(Steps()[step].timeoutText)};
    }
    return log + Log{Exact(Steps()[step].timeoutText), Exact(kStoppedWithErrorBanner)};
}

// Stands for the port's name in an expected log: "COM1 (<its link>)".
const std::string kPortName = "{port}";

// The run lost its port at `step`, saying so in `line`.
Log LostAt(Step step, const std::string& line, bool headingLogged = true)
{
    Log log = Passed(step);
    if (headingLogged) {
        log.push_back(Exact(Steps()[step].heading));
    }
    return log + Log{Exact(line), Exact(kStoppedWithErrorBanner)};
}

// ---------------------------------------------------------------------------
// What the modem holds after the run.

struct ModemAfter {
    std::vector<std::string> heard;  // the run's command lines, in order
    int accepted = 0;                // how many of the run's commands it acted on
    bool overAirDone = false;
};

// The modem heard the first `count` commands of the run and took the first
// `accepted`; an over-air update it took has run to its end.
ModemAfter Heard(int count, int accepted)
{
    return {Commands(count), accepted, accepted > CommandIndex(kOverAir)};
}

ModemAfter AllDone() { return Heard(8, 8); }

void ExpectModemHolds(const ModemState& modem, size_t firstCommand, const ModemAfter& want)
{
    ASSERT_LE(firstCommand, modem.commands.size());
    const std::vector<std::string> heard(modem.commands.begin() + static_cast<long>(firstCommand),
                                         modem.commands.end());
    EXPECT_EQ(heard, want.heard);
    // Only what the run typed, and only once the modem took it.
    EXPECT_EQ(modem.mdn, want.accepted > 2 ? kMdn : "");
    EXPECT_EQ(modem.min, want.accepted > 3 ? "31000" + kMin : "");
    EXPECT_EQ(modem.committedMdn, want.accepted > 4 ? kMdn : "");
    EXPECT_EQ(modem.committedMin, want.accepted > 4 ? "31000" + kMin : "");
    EXPECT_EQ(modem.commits, want.accepted > 4 ? 1 : 0);
    EXPECT_EQ(modem.otaCompleted, want.overAirDone ? 1 : 0);
    EXPECT_EQ(modem.profileSaved, want.accepted > 7);
    EXPECT_EQ(modem.storedRate, want.accepted > 7 ? 115200 : 0);
    EXPECT_EQ(modem.s0, want.accepted > 7 ? 1 : 0);
    EXPECT_EQ(modem.ifc, want.accepted > 7 ? "0,0" : "2,2");
}

// ---------------------------------------------------------------------------
// Scenarios.

// The run under test. Start() notes where the run's log and commands begin.
struct Context {
    RunHarness& run;
    size_t logAtStart = 0;
    size_t commandsAtStart = 0;

    void Start()
    {
        logAtStart = run.events.log.size();
        commandsAtStart = run.sim.State().commands.size();
        ASSERT_TRUE(run.Start());
    }
};

using Drive = std::function<void(Context&)>;

struct Scenario {
    std::string name;
    Faults faults;  // in force from just before Start until the run has ended
    std::function<void(ModemSimulator::Options&)> modem;
    int portRate = 0;  // the port's speed when it differs from the modem's
    Drive drive;       // how the run goes; nullptr: Start and run to idle
    Log log;           // the whole log of the run; empty: `check` looks at it
    ModemAfter after;
    std::function<void(Context&)> check;
    Drive recoverWith;  // how the run after the fault goes; nullptr: Start and run
    // Whether the run's report says the MDN may be in the modem; none: not looked at.
    std::optional<bool> mdnSent;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

void StartAndRun(Context& c)
{
    c.Start();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(c.run.RunToIdle());
}

// Start, run until `state`, do `action` there, run to idle.
Drive AtState(S state, std::function<void(Context&)> action)
{
    return [state, action](Context& c) {
        c.Start();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ASSERT_TRUE(c.run.RunUntilState(state)) << "the run ended before state " << static_cast<int>(state);
        ASSERT_EQ(c.run.State(), state);
        action(c);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(c.run.RunToIdle());
    };
}

std::vector<std::string> Headings(const std::vector<std::string>& entries, size_t from)
{
    std::vector<std::string> headings;
    for (size_t i = from; i < entries.size(); ++i) {
        if (entries[i].rfind("\n----------", 0) == 0) {
            headings.push_back(entries[i]);
        }
    }
    return headings;
}

std::vector<std::string> AllHeadings()
{
    std::vector<std::string> headings;
    for (const RunStep& step : Steps()) {
        headings.push_back(step.heading);
    }
    return headings;
}

// The port's device is the pty the modem publishes now.
void ExpectPortOnCurrentLine(RunHarness& run)
{
    ASSERT_TRUE(run.port.IsOpen());
    char name[128] = {};
    ASSERT_EQ(::ttyname_r(run.port.Descriptor(), name, sizeof name), 0);
    EXPECT_EQ(std::string(name), run.sim.PtyName());
}

std::string Prefix(Step step)
{
    // Enough of the command to pick it out; the settings line starts "ATS0".
    const std::string& command = Steps()[step].command;
    return step == kSettings ? "ATS0" : command.substr(0, command.find_first_of("=*"));
}

Scenario ErrorAt(Step step)
{
    Scenario s;
    s.name = std::string("ErrorOn") + kStepNames[step];
    s.faults.errorOn = {Prefix(step)};
    s.log = FailedOn(step, Echo(step) + "\r\nERROR\r\n");
    s.after = Heard(CommandIndex(step) + 1, CommandIndex(step));
    s.mdnSent = step >= kEnterMdn;
    return s;
}

Scenario NoAnswerAt(Step step)
{
    Scenario s;
    s.name = std::string("NoAnswerOn") + kStepNames[step];
    s.faults.noAnswerOn = {Prefix(step)};
    s.log = TimedOutAt(step, Echo(step));
    s.after = Heard(CommandIndex(step) + 1, CommandIndex(step));
    s.mdnSent = step >= kEnterMdn;
    return s;
}

std::string Sanitised(std::string name)
{
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

std::vector<Scenario> AllScenarios()
{
    std::vector<Scenario> all;
    const Step commandSteps[] = {kVersion, kUnlock, kEnterMdn, kEnterMin, kCommit, kSignal, kOverAir, kSettings};
    for (const Step step : commandSteps) {
        all.push_back(ErrorAt(step));
    }
    for (const Step step : commandSteps) {
        all.push_back(NoAnswerAt(step));
    }

    {
        Scenario s;
        s.name = "SilentModem";
        s.faults.silent = true;
        s.log = TimedOutAt(kVersion);
        s.after = Heard(1, 0);
        all.push_back(s);
    }
    {
        // An extended error report is the modem's answer: the step ends at
        // once, with the modem's reason in the log.
        Scenario s;
        s.name = "ExtendedErrorEndsTheStep";
        s.faults.cmeErrorOn = {"AT+WSPC"};
        s.log = FailedOn(kUnlock, Echo(kUnlock) + "\r\n+CME ERROR: 10\r\n");
        s.after = Heard(2, 1);
        all.push_back(s);
    }
    {
        // ERROR, then an OK behind it: the first answer decides, the MIN is
        // not taken and the commit never goes out.
        Scenario s;
        s.name = "ErrorThenOkOnMin";
        s.faults.errorThenOkOn = {"AT+WIMI"};
        s.after = Heard(4, 3);
        s.check = [](Context& c) {
            const auto& entries = c.run.events.log;
            ASSERT_GE(entries.size(), 2u);
            EXPECT_EQ(entries.back(), kStoppedWithErrorBanner);
            EXPECT_EQ(entries[entries.size() - 2].rfind(Echo(kEnterMin) + "\r\nERROR\r\n", 0), 0u)
                << Visible(entries[entries.size() - 2]);
            EXPECT_EQ(Headings(entries, c.logAtStart).back(), Steps()[kEnterMin].heading);
            EXPECT_EQ(c.run.events.runs.back().failedStep, "Enter MIN");
            EXPECT_EQ(c.run.events.runs.back().errorLine, "ERROR");
        };
        all.push_back(s);
    }
    {
        // The restart report in the same write as the commit's OK counts
        // for the reboot wait, which goes on at once.
        Scenario s;
        s.name = "RestartReportWithTheCommitsOk";
        s.faults.reportWithCommitOk = true;
        s.log = Completed();
        s.after = AllDone();
        all.push_back(s);
    }
    {
        // Strong before the run, weak after the restart: the run's own
        // reading decides, and the over-air update is bypassed.
        Scenario s;
        s.name = "SignalWeakAfterTheRestart";
        s.faults.rssiAfterRestart = 5;
        std::vector<std::string> commands = Commands(8);
        commands.erase(commands.begin() + CommandIndex(kOverAir));
        s.after = {commands, 8, false};
        s.check = [](Context& c) {
            const auto& entries = c.run.events.log;
            EXPECT_EQ(entries.back(), kCompletedBanner);
            const std::vector<std::string> headings = Headings(entries, c.logAtStart);
            EXPECT_NE(std::find(headings.begin(), headings.end(), "\n---------- Signal Strength Warning ----------\n"),
                      headings.end());
            EXPECT_EQ(std::find(headings.begin(), headings.end(), Steps()[kOverAir].heading), headings.end());
            EXPECT_EQ(c.run.events.Dbm(), -103);
            EXPECT_EQ(c.run.events.runs.back().signalDbm, -103);
            EXPECT_EQ(c.run.events.runs.back().ota, OtaOutcome::Bypassed);
            c.run.sim.SetRssi(20);  // for the run after the fault
        };
        all.push_back(s);
    }
    {
        Scenario s;
        s.name = "RestartNeverReports";
        s.faults.neverRestart = true;
        s.log = TimedOutAt(kReboot);
        s.after = Heard(5, 5);
        all.push_back(s);
    }
    {
        // The output is shown as it comes, then once more whole.
        Scenario s;
        s.name = "OverAirUpdateErrorHalfWay";
        s.faults.otaError = true;
        s.log = FailedOn(kOverAir, Echo(kOverAir) + "\r\nOK\r\n\r\nOTA progress 20%\r\n\r\nOTA progress 40%\r\n"
                                                     "\r\nERROR\r\n");
        s.after = Heard(7, 7);
        s.after.overAirDone = false;
        all.push_back(s);
    }
    {
        Scenario s;
        s.name = "ReplyInManySmallPieces";
        s.faults.splitBytes = 2;
        s.faults.splitGap = 2ms;
        s.after = AllDone();
        // Where a piece ends after "OK\r", its "\n" opens the next step's
        // reply, so only the outline of the log is fixed.
        s.check = [](Context& c) {
            EXPECT_EQ(Headings(c.run.events.log, c.logAtStart), AllHeadings());
            EXPECT_EQ(c.run.events.log.back(), kCompletedBanner);
        };
        all.push_back(s);
    }
    {
        Scenario s;
        s.name = "ZeroByteAndGarbageInReplies";
        s.faults.zeroByte = true;
        s.faults.garbageBytes = 5;
        s.after = AllDone();
        s.check = [](Context& c) {
            EXPECT_EQ(Headings(c.run.events.log, c.logAtStart), AllHeadings());
            EXPECT_EQ(c.run.events.log.back(), kCompletedBanner);
            // The version reply as received: a zero byte and garbage right
            // after its first line end, all of it in the log.
            const std::string& version = c.run.events.log[c.logAtStart + 2];
            EXPECT_EQ(version.substr(0, 7), std::string("ATI3\r\r\n", 7)) << Visible(version);
            EXPECT_EQ(version[7], '\0') << Visible(version);
            for (size_t i = 8; i < 13; ++i) {
                EXPECT_GE(static_cast<unsigned char>(version[i]), 0x80) << Visible(version);
            }
            EXPECT_EQ(version.substr(13), Steps()[kVersion].answer.substr(2)) << Visible(version);
        };
        all.push_back(s);
    }
    {
        Scenario s;
        s.name = "NoEcho";
        s.faults.noEcho = true;
        s.log = Completed(false);
        s.after = AllDone();
        all.push_back(s);
    }
    {
        // Lines the modem sends of its own accord, idle and during waits,
        // are collected with the replies and change nothing.
        Scenario s;
        s.name = "UnsolicitedLinesIdleAndDuringWaits";
        s.modem = [](ModemSimulator::Options& o) { o.unsolicited = {{"+WIND: 7", 0ms, 17ms}}; };
        s.after = AllDone();
        s.check = [](Context& c) {
            EXPECT_EQ(Headings(c.run.events.log, c.logAtStart), AllHeadings());
            EXPECT_EQ(c.run.events.log.back(), kCompletedBanner);
            int withLine = 0;
            for (size_t i = c.logAtStart; i < c.run.events.log.size(); ++i) {
                withLine += c.run.events.log[i].find("\r\n+WIND: 7\r\n") != std::string::npos ? 1 : 0;
            }
            EXPECT_GT(withLine, 0) << Dump(c.run.events.log, c.logAtStart);
        };
        all.push_back(s);
    }
    {
        // A modem that restarts without a report; an unsolicited "+WIND:"
        // line then ends the reboot wait just as the report would have. (The
        // simulated modem is mute while restarting, so a line cannot come
        // before the restart is over.) The run after it needs the same help.
        Scenario s;
        s.name = "UnsolicitedWindEndsRebootWait";
        s.modem = [](ModemSimulator::Options& o) { o.restartReports = {}; };
        s.drive = s.recoverWith = AtState(S::AwaitReboot, [](Context& c) {
            // The commit's OK began the restart; wait until it is over.
            ASSERT_TRUE(c.run.RunUntil([&] { return !c.run.sim.State().restarting; }, 5s));
            ASSERT_EQ(c.run.State(), S::AwaitReboot);
            c.run.sim.SendUnsolicited("+WIND: 7");
        });
        s.log = Completed();
        s.log[1 + 2 * kReboot + 1] = Exact("\r\n+WIND: 7\r\n");
        s.after = AllDone();
        all.push_back(s);
    }
    {
        // Unplugged between runs: the next poll finds the port gone, closes
        // it, and a later tick opens the line that came back.
        Scenario s;
        s.name = "UnpluggedWhileIdle";
        s.drive = [](Context& c) {
            RecordingEvents& events = c.run.events;
            const size_t before = events.signals.size();
            ASSERT_TRUE(c.run.sim.HangUp(300ms));
            // No reading while the port is gone, then the modem's again.
            size_t gone = 0;
            ASSERT_TRUE(c.run.RunUntil(
                [&] {
                    for (size_t i = std::max(before, gone); i < events.signals.size(); ++i) {
                        if (!events.signals[i].dbm && gone == 0) {
                            gone = i + 1;
                        }
                    }
                    return gone > 0 && events.signals.size() > gone && events.Dbm() == kGoodSignal;
                },
                10s));
            EXPECT_EQ(events.signals[gone - 1].meterPosition, 0);
            EXPECT_EQ(c.run.sim.State().hangUps, 1);
            ExpectPortOnCurrentLine(c.run);
            StartAndRun(c);
        };
        s.log = Completed();
        s.after = AllDone();
        all.push_back(s);
    }
    {
        // Unplugged during the reboot wait and not back within its limit (a
        // modem on USB goes away while it restarts, so the wait looks for
        // it): the run ends there, saying so, and the idle machine opens the
        // line once it comes back.
        Scenario s;
        s.name = "UnpluggedDuringRebootWait";
        s.modem = [](ModemSimulator::Options& o) { o.restartTime = 300ms; };
        s.drive = AtState(S::AwaitReboot, [](Context& c) { ASSERT_TRUE(c.run.sim.HangUp(-1ms)); });
        s.log = LostAt(kReboot, "\n" + kPortName + " disappeared");
        s.after = Heard(5, 5);
        s.check = [](Context& c) {
            EXPECT_EQ(c.run.events.portsLost, 1);
            EXPECT_EQ(c.run.events.portsBack, 0);
            EXPECT_EQ(c.run.events.runs.back().steps.back().end, StepEnd::PortLost);
            ASSERT_TRUE(c.run.sim.Reconnect());
            ASSERT_TRUE(c.run.RunUntil([&] { return c.run.port.IsOpen(); }, 5s));
            ExpectPortOnCurrentLine(c.run);
        };
        all.push_back(s);
    }
    {
        // Unplugged as the restart begins and back before it is over: the
        // wait goes on on the line that came back, says so, and the run
        // completes.
        Scenario s;
        s.name = "UnpluggedDuringRebootWaitAndBack";
        s.modem = [](ModemSimulator::Options& o) { o.restartTime = 300ms; };
        s.drive = AtState(S::AwaitReboot, [](Context& c) {
            ASSERT_TRUE(c.run.sim.HangUp(-1ms));
            ASSERT_TRUE(c.run.RunUntil([&] { return c.run.events.portsLost > 0 || !c.run.machine.IsRunning(); }, 5s));
            ASSERT_TRUE(c.run.sim.Reconnect());
        });
        s.log = Completed();
        s.log.insert(s.log.begin() + 1 + 2 * kReboot + 1, Exact("\n" + kPortName + " went away and came back\n"));
        s.after = AllDone();
        s.check = [](Context& c) {
            EXPECT_EQ(c.run.events.portsLost, 1);
            EXPECT_EQ(c.run.events.portsBack, 1);
            // Closed by the run's end, opened again at the stored rate.
            ASSERT_TRUE(c.run.RunUntil([&] { return c.run.port.IsOpen(); }, 5s));
            ExpectPortOnCurrentLine(c.run);
        };
        all.push_back(s);
    }
    {
        // Unplugged just before a command: the write finds the device gone
        // and the run ends there, instead of logging the step for ever.
        Scenario s;
        s.name = "UnpluggedBeforeWrite";
        s.drive = AtState(S::SendUnlockModule, [](Context& c) { ASSERT_TRUE(c.run.sim.HangUp(300ms)); });
        s.log = LostAt(kUnlock, "\n" + kPortName + " disappeared");
        s.after = Heard(1, 1);
        all.push_back(s);
    }
    for (const SplittablePort::Rest rest : {SplittablePort::Rest::Later, SplittablePort::Rest::SameWrite}) {
        // Unplugged after "AT+WMDN=" went out, found either when the rest of
        // the command is written or (the port closed by the write that took
        // the first part) at the next tick: the run ends, saying the modem
        // may hold part of the command. It does: the first idle poll on the
        // line that comes back is heard joined to it, answered ERROR, and
        // the polls after it read the signal again.
        Scenario s;
        s.name = rest == SplittablePort::Rest::Later ? "UnpluggedMidWrite" : "UnpluggedMidWriteFoundByThatWrite";
        s.drive = [rest](Context& c) {
            RunHarness& run = c.run;
            run.line.SplitNextWrite(
                "AT+WMDN=", 8,
                [&run] {
                    std::this_thread::sleep_for(100ms);  // the modem has read the first bytes
                    EXPECT_TRUE(run.sim.HangUp(200ms));
                },
                rest);
            StartAndRun(c);
        };
        s.log = LostAt(kEnterMdn, "\n" + kPortName +
                                      " disappeared with the command written only in part (8 of 19 bytes); the "
                                      "modem may hold part of it");
        s.after = {{"ATI3", "AT+WSPC=1,418263"}, 2, false};
        all.push_back(s);
    }
    {
        // Another program has the port when the run starts: the run ends at
        // once with the reason, and the machine waits, idle, for the port.
        Scenario s;
        s.name = "PortHeldAtStart";
        s.drive = [](Context& c) {
            RunHarness& run = c.run;
            SerialPort other;
            c.Start();
            EXPECT_FALSE(run.port.IsOpen());  // Start closed it
            ASSERT_TRUE(other.Open(run.where.device, run.machine.PortRate()));
            ASSERT_TRUE(run.RunToIdle());
            EXPECT_EQ(run.port.LastError(), EBUSY);
            other.Close();
        };
        // This process is the other program: the message names it.
        s.log = LostAt(kVersion,
                       "\n" + kPortName + " could not be opened: busy: held by this program itself (pid " +
                           std::to_string(::getpid()) + ")",
                       false);
        s.after = Heard(0, 0);
        all.push_back(s);
    }
    {
        // Another program tries the port in the middle of a run: refused, and
        // the run does not notice.
        Scenario s;
        s.name = "PortWantedWhileRunning";
        s.drive = AtState(S::AwaitReboot, [](Context& c) {
            SerialPort other;
            EXPECT_FALSE(other.Open(c.run.where.device, c.run.machine.PortRate()));
            EXPECT_EQ(other.LastError(), EBUSY);
        });
        s.log = Completed();
        s.after = AllDone();
        all.push_back(s);
    }
    {
        // Another program takes the port while it is closed between runs:
        // the idle poll cannot go out, logs nothing, shows no signal and
        // waits; freed, the poll and a run work.
        Scenario s;
        s.name = "PortHeldWhileIdle";
        s.drive = [](Context& c) {
            RunHarness& run = c.run;
            run.port.Close();
            SerialPort other;
            ASSERT_TRUE(other.Open(run.where.device, run.machine.PortRate()));
            const size_t logged = run.events.log.size();
            const size_t signals = run.events.signals.size();
            const size_t heard = run.sim.State().commands.size();
            const long polls = run.line.polls;
            const size_t opens = run.line.openedRates.size();
            run.RunUntil([] { return false; }, 300ms);
            EXPECT_FALSE(run.machine.IsRunning());
            // Tried again and again, never written.
            EXPECT_GT(run.line.openedRates.size(), opens + 1);
            EXPECT_EQ(run.line.polls, polls);
            EXPECT_EQ(run.sim.State().commands.size(), heard);
            EXPECT_FALSE(run.port.IsOpen());
            EXPECT_EQ(run.port.LastError(), EBUSY);
            EXPECT_EQ(run.events.log.size(), logged);
            // The meter says there is nothing to read, once.
            ASSERT_EQ(run.events.signals.size(), signals + 1);
            EXPECT_EQ(run.events.Dbm(), std::nullopt);
            EXPECT_EQ(run.events.Meter(), 0);
            other.Close();
            ASSERT_TRUE(run.PollUntilShown(kGoodSignal));
            StartAndRun(c);
        };
        s.log = Completed();
        s.after = AllDone();
        all.push_back(s);
    }
    {
        // The port at another speed than the modem: everything either side
        // hears is noise, so the first wait times out, showing the noise.
        Scenario s;
        s.name = "WrongRate";
        s.portRate = 19200;
        s.after = Heard(0, 0);
        s.check = [](Context& c) {
            EXPECT_GE(c.run.sim.State().garbledBytes, 5u);
            const auto& entries = c.run.events.log;
            ASSERT_GE(entries.size(), c.logAtStart + 5);
            EXPECT_EQ(Headings(entries, c.logAtStart), std::vector<std::string>{Steps()[kVersion].heading});
            const std::string& noise = entries[entries.size() - 3];
            EXPECT_FALSE(noise.empty());
            for (const char byte : noise) {
                EXPECT_GE(static_cast<unsigned char>(byte), 0x80) << Visible(noise);
            }
            EXPECT_EQ(entries[entries.size() - 2], Steps()[kVersion].timeoutText);
            EXPECT_EQ(entries.back(), kStoppedWithErrorBanner);
        };
        all.push_back(s);
    }
    return all;
}

// ---------------------------------------------------------------------------

class FaultMatrix : public ::testing::TestWithParam<Scenario> {};

TEST_P(FaultMatrix, FailsAsDesignedAndRecovers)
{
    const Scenario& scenario = GetParam();
    ModemSimulator::Options options;
    options.baudRate = 9600;
    // Long enough that the restart report cannot come in the same read as
    // the commit's OK, even on a loaded machine.
    options.restartTime = 100ms;
    if (scenario.modem) {
        scenario.modem(options);
    }
    RunHarness run(options, scenario.portRate);
    ASSERT_TRUE(run.started) << run.sim.LastError();
    run.skipMs = 15000;
    if (scenario.portRate == 0) {
        // The idle poll has shown a good signal, so the run takes the
        // over-air update.
        ASSERT_TRUE(run.PollUntilShown(kGoodSignal));
    }

    Context c{run};
    run.sim.SetFaults(scenario.faults);
    if (scenario.drive) {
        scenario.drive(c);
    } else {
        StartAndRun(c);
    }
    ASSERT_FALSE(HasFatalFailure()) << Dump(run.events.log, c.logAtStart);
    const ModemState modem = run.sim.State();

    // Back in idle, whatever happened: every run begun has ended, once.
    EXPECT_FALSE(run.machine.IsRunning());
    EXPECT_EQ(run.events.runs.size(), run.events.started.size());
    if (!scenario.log.empty()) {
        Log expected = scenario.log;
        const std::string portName = "COM1 (" + run.dir.File("modem") + ")";
        for (Entry& entry : expected) {
            if (const auto at = entry.text.find(kPortName); at != std::string::npos) {
                entry.text.replace(at, kPortName.size(), portName);
            }
        }
        const std::string mismatch = Mismatch(run.events.log, c.logAtStart, expected);
        EXPECT_EQ(mismatch, "") << Dump(run.events.log, c.logAtStart);
    }
    ExpectModemHolds(modem, c.commandsAtStart, scenario.after);
    if (scenario.mdnSent) {
        ASSERT_FALSE(run.events.runs.empty());
        EXPECT_EQ(run.events.runs.back().mdnSent, *scenario.mdnSent);
    }
    if (scenario.check) {
        scenario.check(c);
    }

    // The fault gone, the program answers: a poll reads the modem and a
    // whole run succeeds.
    run.sim.SetFaults(Faults());
    ASSERT_TRUE(run.PollUntilShown(kGoodSignal)) << "no poll answered after the fault";
    if (scenario.portRate != 0) {
        // The idle search found the modem at its own rate.
        EXPECT_EQ(run.machine.PortRate(), options.baudRate);
        EXPECT_EQ(run.events.adoptedRates, std::vector<int>{options.baudRate});
    }
    const int commits = run.sim.State().commits;
    Context again{run};
    if (scenario.recoverWith) {
        scenario.recoverWith(again);
    } else {
        StartAndRun(again);
    }
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(run.events.log.back(), kCompletedBanner) << Dump(run.events.log, again.logAtStart);
    const ModemState recovered = run.sim.State();
    EXPECT_EQ(std::vector<std::string>(recovered.commands.begin() + static_cast<long>(again.commandsAtStart),
                                       recovered.commands.end()),
              Commands(8));
    EXPECT_EQ(recovered.commits, commits + 1);
    EXPECT_EQ(recovered.committedMdn, kMdn);
    EXPECT_EQ(recovered.committedMin, "31000" + kMin);
    EXPECT_EQ(recovered.storedRate, 115200);
    EXPECT_FALSE(run.machine.IsRunning());
    EXPECT_EQ(run.events.runs.back().result, RunOutcome::Success);
    EXPECT_EQ(run.events.runs.size(), run.events.started.size());
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(AllScenarios()),
                         [](const auto& info) { return Sanitised(info.param.name); });

// One line for the whole matrix, from the results gtest recorded.
class MatrixSummary : public ::testing::Environment {
public:
    void TearDown() override
    {
        int ran = 0;
        int passed = 0;
        const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
        for (int i = 0; i < unit.total_test_suite_count(); ++i) {
            const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
            if (std::string(suite.name()).find("FaultMatrix") == std::string::npos) {
                continue;
            }
            for (int j = 0; j < suite.total_test_count(); ++j) {
                const ::testing::TestInfo& test = *suite.GetTestInfo(j);
                if (test.should_run()) {
                    ++ran;
                    passed += test.result()->Passed() ? 1 : 0;
                }
            }
        }
        if (ran > 0) {
            std::printf("fault matrix: %d scenarios, %d passed\n", ran, passed);
        }
    }
};

[[maybe_unused]] ::testing::Environment* const kSummary =
    ::testing::AddGlobalTestEnvironment(new MatrixSummary);

}  // namespace
