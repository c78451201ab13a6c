// A provisioning run fed arbitrary modem bytes, held tick by tick against a
// model of the machine written out here from how a run must behave.
//
// Input: byte 0 picks the wait to start in (its value mod 10: 0 the idle
// poll, 1 to 9 the steps of a run). The harness gets there as a front end
// and a well-behaved modem would: the idle poll when it is due; a run by
// Start, the pause before the version check, and every earlier step's
// answer. Byte 1 picks the reading the last idle poll left before that
// (bits 0-2: none, or a reading of -113, -111, -91, -89 or -51 dBm) and
// whether the tick counter wraps during the first wait (bit 3). The rest is
// a series of events: a control byte, then the bytes that arrive before
// that tick. The control byte's low six bits are how many bytes arrive, its
// top two how far the clock moves first; 0xFF instead presses Start/Stop.
// When the input is used up, ticks far apart must bring the machine back to
// idle.
//
// Everything the machine does is compared after every tick: what it told
// (every event, in order), what it wrote, what is left unread at the port,
// how the port was opened, the rate it holds, the report of a run so far
// and of every ended run, and when it wants its next tick (which tells the
// state it waits in and the start of its wait). Replies stay far below the
// 1 MiB a wait keeps; trimming is fuzz_reply_scan's part.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/reply_model.h"
#include "provisioning/provisioning.h"
#include "tests/support/fakes.h"

namespace {

using S = ProvisioningState;
using Lines = std::vector<std::string>;

const std::string kOverAirNotice = "\nPlease wait for over-air-updates (1 - 2 minutes) ...\n";
constexpr uint32_t kVersionPauseMs = 2000;
constexpr uint32_t kPollPeriodMs = 1000;
constexpr uint8_t kStartStop = 0xFF;
const PortId kPort{"/dev/ttyFUZZ", "COM1"};

// What the face holds when Start is pressed; the harness changes its copy
// right after every Start, so only what Start took may reach the modem.
const RunInputs kTyped[2] = {{"5551234567", "5557654321", 115200, kPort},
                             {"5550001111", "5552223333", 57600, kPort}};

// The reading the last idle poll left, by its rssi; none: no poll.
const std::optional<int> kIdleRssi[] = {std::nullopt, 99, 1, 11, 12, 31};

// How far the clock moves before a tick, by the control byte's top bits.
const uint32_t kAdvanceMs[4] = {0, 40, 700, 5000};

int Index(S state) { return static_cast<int>(state); }

// One command and its answer, as the log and the modem see them.
struct StepText {
    const char* name;           // of the heading "\n---------- name ----------\n"
    const char* timeoutLabel;
    bool timeoutOnNewLine;
    uint32_t limitMs;
};

StepText TextOf(S state)
{
    switch (Index(state) / 2) {
    case 0: return {nullptr, nullptr, false, 3000};
    case 1: return {"Begin Check Version", "Check Version", true, 3000};
    case 2: return {"Unlock Module", "Unlock Module", true, 3000};
    case 3: return {"Enter MDN", "Enter MDN", false, 3000};
    case 4: return {"Enter MIN", "Enter MIN", false, 3000};
    case 5: return {"Commit Changes", "Commit Changes", true, 3000};
    case 6: return {"Wait For Reboot", "Modem Reboot", true, 30000};
    case 7: return {"Check Signal Strength", "Check Signal Strength", false, 3000};
    case 8: return {"Over-Air-Updates", "Over-Air-Updates", false, 90000};
    default: return {"Set Datalogger Settings", "Set Datalogger Settings", false, 90000};
    }
}

model::Rule RuleOf(S state)
{
    switch (state) {
    case S::AwaitSignalPoll: return model::IdlePollRule();
    case S::AwaitReboot: return model::RebootRule();
    case S::AwaitOverAirUpdates: return model::OverAirRule();
    default: return model::OkRule();
    }
}

// The command a send state writes (none for the reboot wait).
std::optional<std::string> CommandOf(S state, const RunInputs& in)
{
    switch (state) {
    case S::SendSignalPoll: return "AT+CSQ\r";
    case S::SendCheckVersion: return "ATI3\r";
    case S::SendUnlockModule: return "AT+WSPC=1,418263\r";
    case S::SendEnterMdn: return "AT+WMDN=" + in.mdn + "\r";
    case S::SendEnterMin: return "AT+WIMI=31000" + in.min + "\r";
    case S::SendCommitChanges: return "AT+WCMT=1\r";
    case S::SendCheckSignalStrength: return "AT+CSQ\r";
    case S::SendOverAirUpdates: return "AT+CDV*95955\r";
    case S::SendDataloggerSettings:
        return "ATS0=1+CICB=0;+IFC=0,0;+IPR=" + std::to_string(in.desiredRate) + ";&W\r";
    default: return std::nullopt;
    }
}

// What a modem that does as it is told answers in the wait `await`.
std::string GoodAnswer(S await, const RunInputs& in)
{
    switch (await) {
    case S::AwaitReboot: return "\r\n+WIND: 3\r\n";
    case S::AwaitCheckSignalStrength: return "AT+CSQ\r\r\n+CSQ: 20,99\r\n\r\nOK\r\n";
    case S::AwaitOverAirUpdates: return "AT+CDV*95955\r\r\nOK\r\n\r\n+WROM: 1\r\n";
    default: return *CommandOf(static_cast<S>(Index(await) - 1), in) + "\r\nOK\r\n";
    }
}

std::string TimeoutText(S await, const RunInputs& in)
{
    const StepText text = TextOf(await);
    std::string line = std::string(text.timeoutOnNewLine ? "\n" : "") + text.timeoutLabel;
    if (const auto command = CommandOf(static_cast<S>(Index(await) - 1), in)) {
        line += " (" + command->substr(0, command->size() - 1) + ")";
    }
    return line + " Timed Out";
}

// The modem's own line in answer to the version check: the first line that
// is not empty, not an echoed command, not a bare final result and not a
// report or RING.
std::optional<std::string> VersionLine(const std::string& reply)
{
    std::size_t from = 0;
    while (from < reply.size()) {
        std::size_t end = reply.find_first_of("\r\n", from);
        if (end == std::string::npos) {
            end = reply.size();
        }
        const std::string line = reply.substr(from, end - from);
        from = end + 1;
        const bool echo = line.size() >= 2 && (line[0] | 0x20) == 'a' && (line[1] | 0x20) == 't';
        const bool final = line == "OK" || line == "ERROR";
        const bool report = !line.empty() && (line.front() == '+' || line == "RING");
        if (!line.empty() && !echo && !final && !report) {
            return line;
        }
    }
    return std::nullopt;
}

std::string Describe(const RunInputs& in)
{
    return in.mdn + "," + in.min + "," + std::to_string(in.desiredRate) + "," + in.port.device + "," + in.port.name;
}

// Every event as one line of text, so the machine's and the model's can be
// compared in order.
std::string Describe(const ProvisioningEvent& event)
{
    if (const auto* e = std::get_if<LogText>(&event)) {
        return "log:" + std::string(e->text);
    }
    if (const auto* e = std::get_if<RunStarted>(&event)) {
        return "started:" + Describe(e->inputs);
    }
    if (const auto* e = std::get_if<StepBegun>(&event)) {
        return "step:" + std::string(e->step) + " " + std::to_string(e->index) + "/" + std::to_string(e->count);
    }
    if (const auto* e = std::get_if<WaitBegun>(&event)) {
        return "wait:" + std::string(e->step) + " " + std::to_string(e->limitMs);
    }
    if (const auto* e = std::get_if<SignalRead>(&event)) {
        return "signal:" + (e->dbm ? std::to_string(*e->dbm) : std::string("none")) + "@" +
               std::to_string(e->meterPosition);
    }
    if (const auto* e = std::get_if<RateAdopted>(&event)) {
        return "rate:" + std::to_string(e->rate);
    }
    if (std::holds_alternative<PortLost>(event)) {
        return "port-lost";
    }
    if (std::holds_alternative<PortBack>(event)) {
        return "port-back";
    }
    return "ended";
}

// What the machine told, as it told it.
class Told : public ProvisioningEvents {
public:
    void OnEvent(const ProvisioningEvent& event) override
    {
        said.push_back(Describe(event));
        if (const auto* ended = std::get_if<RunEnded>(&event)) {
            runs.push_back(ended->report);
        }
    }

    Lines said;
    std::vector<RunReport> runs;
};

// What the machine must have done, kept as its observers see it.
struct Model {
    S state = S::SendSignalPoll;
    std::string buffer;
    uint32_t sendTick = 0;
    bool pollDue = false;
    uint32_t pollStart = 0;  // the poll period's
    std::optional<uint32_t> pauseStart;
    std::string unread;  // at the port

    bool running = false;
    RunInputs inputs;
    std::string step;
    bool stepOpen = false;
    uint32_t runStart = 0;
    RunReport report;

    bool portOpen = false;
    int opens = 0;
    int openRate = -1;
    int meter = -1;  // as last shown; -1 before any
    std::optional<int> shownDbm;
    int portRate = 9600;

    // The search for a modem that stopped answering the idle poll.
    int unanswered = 0;
    bool searching = false;  // a rate is being tried
    int searchIndex = 8;     // in the probe's rates, next to try
    int searchRate = 0;
    uint32_t searchStart = 0;
    std::string searchReply;
    // A wait that has not yet looked at its reply; one that already holds
    // bytes (an answer that came with the last one) is looked at at once.
    bool waitUnjudged = false;

    Lines said;
    Lines commands;
    std::vector<RunReport> runs;
};

class Run {
public:
    explicit Run(uint32_t startTick)
    {
        clock.now = startTick;
        machine.Attach(kPort, 9600);
        m.pollStart = startTick;
        Compare();
    }

    void PressStartStop()
    {
        const size_t told = events.said.size();
        if (m.running) {
            // Start is refused while a run goes on, and changes nothing.
            FUZZ_CHECK(!machine.Start(kTyped[0]));
            FUZZ_CHECK(events.said.size() == told);
            FUZZ_CHECK(machine.Stop());
            ModelStop();
        } else {
            FUZZ_CHECK(!machine.Stop());
            FUZZ_CHECK(events.said.size() == told);
            FUZZ_CHECK(machine.Start(typed));
            ModelStart(typed);
            // The face's values change once the run is under way: they
            // must not reach the modem.
            typed = kTyped[typed.mdn == kTyped[0].mdn ? 1 : 0];
        }
        Compare();
        FUZZ_CHECK(machine.Wanted() == Wanted());
    }

    void Tick(const std::string& piece, uint32_t advanceMs)
    {
        clock.now += advanceMs;
        port.input += piece;
        m.unread += piece;

        const NextTick wanted = machine.ProvisioningTick();
        ModelTick();
        Compare();
        const NextTick expected = Wanted();
        FUZZ_CHECK(wanted == expected);
        FUZZ_CHECK(machine.Wanted() == expected);
    }

    // Into the wait `target` as a well-behaved modem and a front end take
    // the machine there.
    void EnterWait(S target)
    {
        if (target == S::AwaitSignalPoll) {
            Tick("", kPollPeriodMs);
            FUZZ_CHECK(m.state == target);
            return;
        }
        PressStartStop();
        Tick("", 0);  // opens the port again and begins the pause
        Tick("", kVersionPauseMs);
        while (m.state != target) {
            FUZZ_CHECK(m.running && Index(m.state) % 2 == 1);
            Tick(GoodAnswer(m.state, m.inputs), 0);
            Tick("", 0);
        }
    }

    // An idle poll that reads `rssi`.
    void IdleReading(int rssi)
    {
        Tick("", kPollPeriodMs);
        Tick("AT+CSQ\r\r\n+CSQ: " + std::to_string(rssi) + ",99\r\n\r\nOK\r\n", 0);
        FUZZ_CHECK(m.state == S::SendSignalPoll && m.meter >= 0);
    }

    S State() const { return m.state; }
    bool Running() const { return m.running; }
    bool Searching() const { return m.searching; }

    FakeClock clock;

private:
    uint32_t Now() const { return clock.now; }

    void Say(const std::string& text) { m.said.push_back(text); }
    void Log(const std::string& text) { Say("log:" + text); }

    void ModelOpen()
    {
        if (!m.portOpen) {
            m.portOpen = true;
            ++m.opens;
            m.openRate = m.portRate;
        }
    }

    void ModelStart(const RunInputs& inputs)
    {
        m.searching = false;
        m.unanswered = 0;
        m.inputs = inputs;
        m.report = RunReport{.inputs = inputs, .portBaudRate = m.portRate};
        m.running = true;
        m.stepOpen = false;
        m.runStart = Now();
        Say("started:" + Describe(inputs));
        Log(kInitializingBanner);
        m.portOpen = false;
        m.step = "Begin Check Version";
        m.state = S::SendCheckVersion;
        // The pause before the first command counts from Start.
        m.pauseStart = Now();
    }

    void ModelStop()
    {
        Log(kStoppedBanner);
        m.portOpen = false;
        m.report.result = RunOutcome::Interrupted;
        m.report.failedStep = m.step;
        EndStep(StepEnd::Stopped);
        ModelResetToIdle();
    }

    void ModelResetToIdle()
    {
        m.buffer.clear();
        m.sendTick = 0;
        m.state = S::SendSignalPoll;
        m.pollDue = false;
        m.pollStart = Now();
        m.pauseStart.reset();
        if (m.running) {
            m.running = false;
            m.report.durationMs = Now() - m.runStart;
            m.runs.push_back(m.report);
            Say("ended");
        }
    }

    void ModelStopWithError(StepEnd how, const std::string& after = {})
    {
        Log(kStoppedWithErrorBanner);
        if (!after.empty()) {
            Log(after);
        }
        m.report.result = RunOutcome::Error;
        m.report.failedStep = m.step;
        EndStep(how);
        ModelResetToIdle();
    }

    void BeginStep(S send)
    {
        EndStep(StepEnd::Done);
        m.step = TextOf(send).name;
        m.report.steps.push_back(StepTiming{.step = m.step, .startMs = Now() - m.runStart});
        m.stepOpen = true;
        Say("step:" + m.step + " " + std::to_string(Index(send) / 2) + "/9");
    }

    void EndStep(StepEnd how)
    {
        if (!m.stepOpen) {
            return;
        }
        m.stepOpen = false;
        StepTiming& last = m.report.steps.back();
        last.durationMs = (Now() - m.runStart) - last.startMs;
        last.end = how;
    }

    void BeginWait(S send)
    {
        m.state = static_cast<S>(Index(send) + 1);
        m.sendTick = Now();
        m.waitUnjudged = true;
        if (m.running) {
            m.report.steps.back().limitMs = TextOf(m.state).limitMs;
            Say("wait:" + m.step + " " + std::to_string(TextOf(m.state).limitMs));
        }
    }

    void ModelTick()
    {
        // A closed port is opened again first: after Start for the version
        // check, after a completed run at the rate just stored, after a
        // rate of the search at the port's own.
        ModelOpen();
        if (Index(m.state) % 2 == 1) {
            ModelWait();
        } else {
            ModelSend();
        }
    }

    // The probe's rates, slowest first, and the wait a rate is given: half a
    // second plus fifty 10-bit bytes at that rate, rounded up.
    static constexpr int kRates[9] = {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    static uint32_t RateWaitMs(int rate) { return 500 + (500u * 1000u + rate - 1) / rate; }

    void Show(std::optional<int> dbm, int position)
    {
        m.meter = position;
        m.shownDbm = dbm;
        Say("signal:" + (dbm ? std::to_string(*dbm) : std::string("none")) + "@" + std::to_string(position));
    }

    void Show(const model::Shown& shown) { Show(model::Decimal(shown.text), shown.position); }

    void ModelNoSignal()
    {
        if (m.meter != 0 || m.shownDbm) {
            Show(std::nullopt, 0);
        }
    }

    // One rate of the search: close, open at the rate, drop what waits, ask,
    // and judge by "+CSQ:" after the first byte or the rate's wait.
    void ModelSearch()
    {
        if (!m.searching) {
            m.searchRate = kRates[m.searchIndex];
            m.searchIndex = m.searchIndex > 0 ? m.searchIndex - 1 : 8;
            m.portOpen = true;
            ++m.opens;
            m.openRate = m.searchRate;
            m.unread.clear();
            m.commands.push_back("AT+CSQ\r");
            m.searchReply.clear();
            m.searchStart = Now();
            m.searching = true;
        }
        m.searchReply += m.unread;
        m.unread.clear();
        const std::size_t at = m.searchReply.find("+CSQ:");
        const bool answered = at != std::string::npos && at > 0;
        if (!answered && Now() - m.searchStart < RateWaitMs(m.searchRate)) {
            return;
        }
        m.searching = false;
        m.portOpen = false;
        if (answered) {
            m.portRate = m.searchRate;
            m.unanswered = 0;
            m.searchIndex = 8;
            Say("rate:" + std::to_string(m.searchRate));
        }
        ModelResetToIdle();
    }

    void ModelSend()
    {
        const S send = m.state;
        if (send == S::SendSignalPoll) {
            if (m.searching) {
                ModelSearch();
                return;
            }
            m.pollDue = m.pollDue || Now() - m.pollStart >= kPollPeriodMs;
            if (!m.pollDue) {
                return;
            }
            if (m.unanswered >= 3) {
                ModelSearch();
                return;
            }
            m.unread.clear();
            m.commands.push_back("AT+CSQ\r");
            BeginWait(send);
            return;
        }
        if (send == S::SendCheckVersion) {
            // Scheduled, not slept: the tick that starts it writes nothing.
            if (!m.pauseStart) {
                m.pauseStart = Now();
            }
            if (Now() - *m.pauseStart < kVersionPauseMs) {
                return;
            }
            m.pauseStart.reset();
            m.unread.clear();
        }
        Log("\n---------- " + std::string(TextOf(send).name) + " ----------\n");
        BeginStep(send);
        if (const auto command = CommandOf(send, m.inputs)) {
            m.commands.push_back(*command);
            if (send == S::SendOverAirUpdates) {
                Log(kOverAirNotice);
            }
        }
        BeginWait(send);
    }

    void ModelWait()
    {
        const S wait = m.state;
        m.waitUnjudged = false;
        if (Now() - m.sendTick >= TextOf(wait).limitMs) {
            ModelTimeOut();
            return;
        }
        const std::string piece = m.unread;
        m.unread.clear();
        if (wait == S::AwaitOverAirUpdates && !piece.empty()) {
            Log(piece);
        }
        m.buffer += piece;

        const model::Verdict verdict = model::Judge(m.buffer, RuleOf(wait));
        if (verdict.kind == model::Kind::Pending) {
            return;
        }
        if (verdict.kind == model::Kind::Error) {
            m.report.errorLine = model::DecidingLine(m.buffer, verdict.lineEnd);
            Log(m.buffer);
            ModelStopWithError(StepEnd::Failed);
            return;
        }
        if (wait == S::AwaitSignalPoll) {
            // Silent, and the whole reply is read.
            m.unanswered = 0;
            const model::Csq csq = model::ReadCsq(m.buffer);
            if (csq.present) {
                Show(model::ShownFor(csq.readable ? csq.rssi : 0));
            }
            ModelResetToIdle();
            return;
        }
        const std::string reply = m.buffer.substr(0, verdict.lineEnd);
        m.buffer.erase(0, verdict.lineEnd);
        if (wait != S::AwaitOverAirUpdates) {
            Log(reply);
        }
        m.sendTick = 0;
        m.state = static_cast<S>(Index(wait) + 1);
        switch (wait) {
        case S::AwaitCheckVersion: m.report.version = VersionLine(reply); break;
        case S::AwaitCheckSignalStrength: ChooseAfterSignalCheck(reply); break;
        case S::AwaitOverAirUpdates: m.report.ota = OtaOutcome::Done; break;
        case S::AwaitDataloggerSettings: CompleteRun(); break;
        default: break;
        }
    }

    void ChooseAfterSignalCheck(const std::string& reply)
    {
        // Its own reading decides when there is one, else the last one
        // shown; nothing shown goes on.
        const model::Csq csq = model::ReadCsq(reply);
        if (csq.present && csq.readable) {
            const model::Shown shown = model::ShownFor(csq.rssi);
            Show(shown);
            m.report.signalDbm = model::Decimal(shown.text);
        }
        if (m.shownDbm && *m.shownDbm < -90) {
            Log(model::kWarningHeading);
            Log(model::kBypassLine);
            m.report.ota = OtaOutcome::Bypassed;
            m.state = S::SendDataloggerSettings;
        }
    }

    void CompleteRun()
    {
        Log(kCompletedBanner);
        m.portRate = m.inputs.desiredRate;
        Say("rate:" + std::to_string(m.portRate));
        m.report.result = RunOutcome::Success;
        m.report.failedStep.clear();
        EndStep(StepEnd::Done);
        ModelResetToIdle();
        m.portOpen = false;
    }

    void ModelTimeOut()
    {
        const S wait = m.state;
        if (wait == S::AwaitSignalPoll) {
            // Nothing answered: nothing to show, and one more towards the
            // search at the other rates.
            ModelNoSignal();
            ++m.unanswered;
            ModelResetToIdle();
            return;
        }
        if (!m.buffer.empty() && wait != S::AwaitOverAirUpdates) {
            Log(m.buffer);
        }
        const std::string text = TimeoutText(wait, m.inputs);
        if (wait == S::AwaitDataloggerSettings) {
            ModelStopWithError(StepEnd::TimedOut, text);
            return;
        }
        Log(text);
        ModelStopWithError(StepEnd::TimedOut);
    }

    static uint32_t Left(uint32_t limit, uint32_t spent) { return spent >= limit ? 0 : limit - spent; }

    NextTick Wanted() const
    {
        if (m.running && !m.portOpen) {
            return NextTick::Now();
        }
        if (Index(m.state) % 2 == 1) {
            if (m.waitUnjudged && !m.buffer.empty()) {
                return NextTick::Now();
            }
            return NextTick::OnInputOrAfter(Left(TextOf(m.state).limitMs, Now() - m.sendTick));
        }
        if (!m.running) {
            if (m.searching) {
                return NextTick::OnInputOrAfter(Left(RateWaitMs(m.searchRate), Now() - m.searchStart));
            }
            return NextTick::After(Left(kPollPeriodMs, Now() - m.pollStart));
        }
        if (m.pauseStart) {
            return NextTick::After(Left(kVersionPauseMs, Now() - *m.pauseStart));
        }
        return NextTick::Now();
    }

    static void CheckSame(const RunReport& a, const RunReport& b)
    {
        FUZZ_CHECK(a.result == b.result);
        FUZZ_CHECK(a.failedStep == b.failedStep);
        FUZZ_CHECK(a.errorLine == b.errorLine);
        FUZZ_CHECK(a.inputs == b.inputs);
        FUZZ_CHECK(a.portBaudRate == b.portBaudRate);
        FUZZ_CHECK(a.version == b.version);
        FUZZ_CHECK(a.signalDbm == b.signalDbm);
        FUZZ_CHECK(a.ota == b.ota);
        FUZZ_CHECK(a.durationMs == b.durationMs);
        FUZZ_CHECK(a.steps == b.steps);
    }

    // Appended lists are compared by what was added since the last look.
    static void CheckAppended(const Lines& actual, const Lines& expected, size_t& seen)
    {
        FUZZ_CHECK(actual.size() == expected.size());
        for (; seen < actual.size(); ++seen) {
            FUZZ_CHECK(actual[seen] == expected[seen]);
        }
    }

    void Compare()
    {
        FUZZ_CHECK(machine.IsRunning() == m.running);
        FUZZ_CHECK(port.input == m.unread);
        FUZZ_CHECK(port.IsOpen() == m.portOpen);
        FUZZ_CHECK(port.opens == m.opens && port.lastBaudRate == m.openRate);
        FUZZ_CHECK(port.opens == 0 || port.lastDevice == kPort.device);
        FUZZ_CHECK(machine.PortRate() == m.portRate);
        CheckAppended(port.commands, m.commands, commandsSeen);
        CheckAppended(events.said, m.said, saidSeen);
        FUZZ_CHECK(events.runs.size() == m.runs.size());
        for (; runsSeen < m.runs.size(); ++runsSeen) {
            CheckSame(events.runs[runsSeen], m.runs[runsSeen]);
        }
        if (m.running) {
            // The report so far: what a run records as it goes.
            const RunReport& report = machine.Report();
            FUZZ_CHECK(report.inputs == m.report.inputs);
            FUZZ_CHECK(report.version == m.report.version);
            FUZZ_CHECK(report.signalDbm == m.report.signalDbm);
            FUZZ_CHECK(report.ota == m.report.ota);
            FUZZ_CHECK(report.steps.size() == m.report.steps.size());
            for (size_t i = 0; i < report.steps.size(); ++i) {
                FUZZ_CHECK(report.steps[i].step == m.report.steps[i].step);
                FUZZ_CHECK(report.steps[i].startMs == m.report.steps[i].startMs);
                FUZZ_CHECK(report.steps[i].limitMs == m.report.steps[i].limitMs);
            }
        }
    }

    ScriptedPort port;
    Told events;
    ProvisioningMachine machine{port, clock, events};
    RunInputs typed = kTyped[0];
    Model m;
    size_t commandsSeen = 0;
    size_t saidSeen = 0;
    size_t runsSeen = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const auto wait = static_cast<S>(2 * (data[0] % 10) + 1);
    const std::optional<int> idleRssi = kIdleRssi[(data[1] & 7) % 6];
    // Until the first wait begins: the idle reading's poll, then the next
    // poll or Start and the pause; every answer comes at once.
    const uint32_t leadMs =
        (idleRssi ? kPollPeriodMs : 0) + (wait == S::AwaitSignalPoll ? kPollPeriodMs : kVersionPauseMs);
    // Bit 3: the counter wraps during the first wait.
    Run run((data[1] & 8) ? 0xFFFFFFFFu - 1500 - leadMs : 1000);

    if (idleRssi) {
        run.IdleReading(*idleRssi);
    }
    run.EnterWait(wait);

    size_t at = 2;
    while (at < size) {
        const uint8_t control = data[at++];
        if (control == kStartStop) {
            run.PressStartStop();
            continue;
        }
        const size_t length = std::min<size_t>(control & 0x3F, size - at);
        run.Tick(std::string(reinterpret_cast<const char*>(data + at), length), kAdvanceMs[control >> 6]);
        at += length;
    }

    // Whatever was received, waits end by their limits and the machine
    // comes back to idle, between two polls.
    for (int i = 0; i < 8 && (run.Running() || run.State() != S::SendSignalPoll || run.Searching()); ++i) {
        run.Tick("", 100000);
    }
    FUZZ_CHECK(!run.Running() && run.State() == S::SendSignalPoll && !run.Searching());
    return 0;
}
