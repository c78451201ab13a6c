// A provisioning run fed arbitrary modem bytes, held tick by tick against a
// model of the machine written out here from how a run must behave.
//
// Input: byte 0 picks the wait to start in (1, 3, ..., 19). For the idle poll
// (1) the poll is simply due. For a run the harness presses Start; for the
// version check the ticks then open the port again and go through the
// scheduled pause, for any later wait the harness opens the port itself (as
// the first tick would) and puts the machine in the wait's send state,
// whose tick writes the command. Byte 1 picks the signal text the last idle
// poll left (bits 0-2) and whether the tick counter wraps during the first
// wait (bit 3). The rest is a series of events: a control byte, then the
// bytes that arrive before that tick. The control byte's low six bits are
// how many bytes arrive, its top two how far the clock moves first; 0xFF
// instead presses Start/Stop. When the input is used up, ticks far apart
// must bring the machine back to idle.
//
// After every tick the model and the machine must agree on the state, the
// reply buffer, the wait's start, what is left unread at the port, what was
// written and logged, the meter, the fields, the reports of ended runs and
// when the machine wants its next tick. Replies stay far below the 1 MiB a
// wait keeps; trimming is fuzz_reply_scan's part.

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
constexpr uint8_t kStartStop = 0xFF;

// The values typed in the dialog; the harness swaps them right after every
// Start, so only what Start took may reach the modem.
struct Typed {
    const char* mdn;
    const char* min;
    const char* baud;
};
const Typed kTyped[2] = {{"5551234567", "5557654321", "115200"}, {"5550001111", "5552223333", "57600"}};

// The last idle value shown; an empty text reads as 0.
const char* const kSignalTexts[] = {"", "-113", "-111", "-91", "-89", "-51"};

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
    case S::SendDataloggerSettings: return "ATS0=1+CICB=0;+IFC=0,0;+IPR=" + in.desiredBaud + ";&W\r";
    default: return std::nullopt;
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

// What the machine must have done, kept as the machine's observers see it.
struct Model {
    S state = S::SendSignalPoll;
    std::string buffer;
    uint32_t sendTick = 0;
    bool pollDue = false;
    std::optional<uint32_t> pauseStart;
    std::string unread;  // at the port

    bool running = false;
    RunInputs inputs;
    std::string step;
    uint32_t runStart = 0;
    RunReport report;

    bool portOpen = false;
    int opens = 0;
    int openRate = -1;
    int meter = -1;
    std::string signalText;
    std::string detectedBaud;
    int portBaud = 0;
    int pollTimerRestarts = 0;
    bool logShown = false;

    // The search for a modem that stopped answering the idle poll.
    int unanswered = 0;
    bool searching = false;       // a rate is being tried
    int searchIndex = 8;          // in the probe's rates, next to try
    int searchRate = 0;
    uint32_t searchStart = 0;
    std::string searchReply;
    // A wait that has not yet looked at its reply buffer; one that already
    // holds bytes (an answer that came with the last one) is looked at once.
    bool waitUnjudged = false;

    Lines log;
    Lines commands;
    Lines steps;
    std::vector<RunReport> runs;
};

class Run {
public:
    explicit Run(const char* signalText)
    {
        fields.comPortNumber = 1;
        fields.portBaudRate = 9600;
        fields.detectedBaudText = "9600";
        fields.signalText = signalText;
        Type(kTyped[0]);
        m.signalText = signalText;
        m.detectedBaud = "9600";
        m.portBaud = 9600;
        OpenPort();
        Compare();
    }

    // What a harness does to the machine directly, done to the model too.
    void PutInState(S state)
    {
        machine.currentState = state;
        m.state = state;
    }
    void PollTimer()
    {
        machine.OnPollTimer();
        m.pollDue = true;
    }

    // The port opened from outside the machine.
    void OpenPort()
    {
        port.Open(fields.comPortNumber, fields.portBaudRate);
        ModelOpen();
    }

    void PressStartStop()
    {
        const bool starting = !m.running;
        machine.OnStartStop();
        if (starting) {
            ModelStart();
            // Edited once the run is under way: must not reach the modem.
            Type(kTyped[m.inputs.mdn == kTyped[0].mdn ? 1 : 0]);
        } else {
            ModelStop();
        }
        Compare();
        FUZZ_CHECK(machine.Wanted() == Wanted());
    }

    void Tick(const std::string& piece, uint32_t advanceMs, bool timerRuns)
    {
        clock.now += advanceMs;
        // Timer 1: one expiry per 1000 ms from its latest restart.
        if (timerRuns && clock.now - lastTimer >= 1000) {
            PollTimer();
            lastTimer = clock.now;
        }
        port.input += piece;
        m.unread += piece;

        const NextTick wanted = machine.ProvisioningTick();
        ModelTick();
        if (view.pollTimerRestarts != restartsSeen) {
            restartsSeen = view.pollTimerRestarts;
            lastTimer = clock.now;
        }
        Compare();
        const NextTick expected = Wanted();
        FUZZ_CHECK(wanted == expected);
        FUZZ_CHECK(machine.Wanted() == expected);
    }

    S State() const { return m.state; }
    bool Running() const { return m.running; }

    DialogFields fields;
    ScriptedPort port;
    FakeClock clock;
    RecordingLog log;
    FakeView view;
    ProvisioningMachine machine{fields, port, clock, log, view};
    uint32_t lastTimer = 0;  // the poll timer's latest expiry or restart

private:
    void Type(const Typed& typed)
    {
        fields.mdnText = typed.mdn;
        fields.minText = typed.min;
        fields.desiredBaudText = typed.baud;
    }

    uint32_t Now() const { return clock.now; }

    void ModelOpen()
    {
        if (!m.portOpen) {
            m.portOpen = true;
            ++m.opens;
            m.openRate = m.portBaud;
        }
    }

    void ModelStart()
    {
        m.searching = false;
        m.unanswered = 0;
        m.inputs = RunInputs{fields.mdnText, fields.minText, fields.desiredBaudText};
        m.report = RunReport{.inputs = m.inputs, .portBaudRate = m.portBaud};
        m.running = true;
        m.runStart = Now();
        m.log.push_back(kInitializingBanner);
        m.portOpen = false;
        m.logShown = true;
        m.step = "Begin Check Version";
        m.state = S::SendCheckVersion;
    }

    void ModelStop()
    {
        m.log.push_back(kStoppedBanner);
        m.portOpen = false;
        m.report.result = RunOutcome::Interrupted;
        m.report.failedStep = m.step;
        ModelResetToIdle();
    }

    void ModelResetToIdle()
    {
        m.buffer.clear();
        m.sendTick = 0;
        m.state = S::SendSignalPoll;
        m.pollDue = false;
        m.pauseStart.reset();
        ++m.pollTimerRestarts;
        if (m.running) {
            m.running = false;
            m.report.durationMs = Now() - m.runStart;
            m.runs.push_back(m.report);
        }
    }

    void ModelStopWithError()
    {
        m.log.push_back(kStoppedWithErrorBanner);
        m.report.result = RunOutcome::Error;
        m.report.failedStep = m.step;
        ModelResetToIdle();
    }

    void ModelTick()
    {
        // A closed port is opened again first: after Start for the version
        // check, after a completed run at the rate just stored.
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

    void ModelNoSignal()
    {
        if (m.meter != 0 || !m.signalText.empty()) {
            Show(model::Shown{0, ""});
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
            m.portBaud = m.searchRate;
            m.detectedBaud = std::to_string(m.searchRate);
            m.unanswered = 0;
            m.searchIndex = 8;
        }
        ModelResetToIdle();
    }

    void ModelSend()
    {
        const S send = m.state;
        if (send == S::SendSignalPoll && m.searching) {
            ModelSearch();
            return;
        }
        if (send == S::SendSignalPoll && !m.pollDue) {
            return;
        }
        if (send == S::SendSignalPoll && m.unanswered >= 3) {
            ModelSearch();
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
        }
        if (send == S::SendSignalPoll || send == S::SendCheckVersion) {
            m.unread.clear();
        }
        if (m.running) {
            const std::string name = TextOf(send).name;
            m.log.push_back("\n---------- " + name + " ----------\n");
            m.step = name;
            m.steps.push_back(name);
        }
        if (const auto command = CommandOf(send, m.inputs)) {
            m.commands.push_back(*command);
            if (send == S::SendOverAirUpdates) {
                m.log.push_back(kOverAirNotice);
            }
        }
        m.state = static_cast<S>(Index(send) + 1);
        m.sendTick = Now();
        m.waitUnjudged = true;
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
            m.log.push_back(piece);
        }
        m.buffer += piece;

        const model::Verdict verdict = model::Judge(m.buffer, RuleOf(wait));
        if (verdict.kind == model::Kind::Pending) {
            return;
        }
        if (verdict.kind == model::Kind::Error) {
            m.log.push_back(m.buffer);
            ModelStopWithError();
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
            m.log.push_back(reply);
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
        // Its own reading decides when there is one, else the idle value.
        const model::Csq csq = model::ReadCsq(reply);
        if (csq.present && csq.readable) {
            const model::Shown shown = model::ShownFor(csq.rssi);
            Show(shown);
            m.report.signalDbm = model::Decimal(shown.text);
        }
        if (model::Decimal(m.signalText) < -90) {
            m.log.push_back(model::kWarningHeading);
            m.log.push_back(model::kBypassLine);
            m.report.ota = OtaOutcome::Bypassed;
            m.state = S::SendDataloggerSettings;
        }
    }

    void CompleteRun()
    {
        m.log.push_back(kCompletedBanner);
        m.detectedBaud = m.inputs.desiredBaud;
        m.portBaud = model::Decimal(m.inputs.desiredBaud);
        m.report.result = RunOutcome::Success;
        m.report.failedStep.clear();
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
            m.log.push_back(m.buffer);
        }
        const std::string text = TimeoutText(wait, m.inputs);
        if (wait == S::AwaitDataloggerSettings) {
            m.log.push_back(kStoppedWithErrorBanner);
            m.log.push_back(text);
            m.report.result = RunOutcome::Error;
            m.report.failedStep = m.step;
            ModelResetToIdle();
            return;
        }
        m.log.push_back(text);
        ModelStopWithError();
    }

    void Show(const model::Shown& shown)
    {
        m.meter = shown.position;
        m.signalText = shown.text;
    }

    NextTick Wanted() const
    {
        if (Index(m.state) % 2 == 1) {
            if (m.waitUnjudged && !m.buffer.empty()) {
                return NextTick::Now();
            }
            return NextTick::OnInputOrAfter(TextOf(m.state).limitMs - (Now() - m.sendTick));
        }
        if (!m.running) {
            if (m.searching) {
                const uint32_t spent = Now() - m.searchStart;
                const uint32_t limit = RateWaitMs(m.searchRate);
                return NextTick::OnInputOrAfter(spent >= limit ? 0 : limit - spent);
            }
            return NextTick::AtTimer();
        }
        if (m.pauseStart) {
            return NextTick::After(kVersionPauseMs - (Now() - *m.pauseStart));
        }
        return NextTick::Now();
    }

    static void CheckSame(const RunReport& a, const RunReport& b)
    {
        FUZZ_CHECK(a.result == b.result);
        FUZZ_CHECK(a.failedStep == b.failedStep);
        FUZZ_CHECK(a.inputs.mdn == b.inputs.mdn && a.inputs.min == b.inputs.min &&
                   a.inputs.desiredBaud == b.inputs.desiredBaud);
        FUZZ_CHECK(a.portBaudRate == b.portBaudRate);
        FUZZ_CHECK(a.version == b.version);
        FUZZ_CHECK(a.signalDbm == b.signalDbm);
        FUZZ_CHECK(a.ota == b.ota);
        FUZZ_CHECK(a.durationMs == b.durationMs);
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
        FUZZ_CHECK(machine.currentState == m.state);
        FUZZ_CHECK(machine.IsRunning() == m.running);
        FUZZ_CHECK(machine.ReplyBuffer == m.buffer);
        FUZZ_CHECK(machine.sendTick == m.sendTick);
        FUZZ_CHECK(machine.signalPollDue == m.pollDue);
        FUZZ_CHECK(port.input == m.unread);
        FUZZ_CHECK(port.IsOpen() == m.portOpen);
        FUZZ_CHECK(port.opens == m.opens && port.lastBaudRate == m.openRate);
        CheckAppended(port.commands, m.commands, commandsSeen);
        CheckAppended(log.entries, m.log, logSeen);
        CheckAppended(view.steps, m.steps, stepsSeen);
        FUZZ_CHECK(view.meter == m.meter);
        FUZZ_CHECK(fields.signalText == m.signalText);
        FUZZ_CHECK(fields.detectedBaudText == m.detectedBaud);
        FUZZ_CHECK(fields.portBaudRate == m.portBaud);
        FUZZ_CHECK(view.startCaption == (m.running ? "Stop" : "Start"));
        FUZZ_CHECK(view.pollTimerRestarts == m.pollTimerRestarts);
        FUZZ_CHECK(view.logShown == m.logShown);
        FUZZ_CHECK(view.runs.size() == m.runs.size());
        FUZZ_CHECK(machine.UnansweredPolls() == m.unanswered);
        for (; runsSeen < m.runs.size(); ++runsSeen) {
            CheckSame(view.runs[runsSeen], m.runs[runsSeen]);
        }
        if (m.running) {
            // The report so far: what a run records as it goes.
            const RunReport& report = machine.Report();
            FUZZ_CHECK(report.version == m.report.version);
            FUZZ_CHECK(report.signalDbm == m.report.signalDbm);
            FUZZ_CHECK(report.ota == m.report.ota);
        }
    }

    Model m;
    int restartsSeen = 0;
    size_t commandsSeen = 0;
    size_t logSeen = 0;
    size_t stepsSeen = 0;
    size_t runsSeen = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const auto wait = static_cast<S>(2 * (data[0] % 10) + 1);
    Run run(kSignalTexts[(data[1] & 7) % 6]);
    if (data[1] & 8) {
        // The counter wraps during the first wait.
        run.clock.now = 0xFFFFFFFFu - 1500 - (wait == S::AwaitCheckVersion ? kVersionPauseMs : 0);
    }
    run.lastTimer = run.clock.now;

    // Into the wait by its own send state.
    if (wait == S::AwaitSignalPoll) {
        run.PollTimer();
        run.Tick("", 0, false);
    } else {
        run.PressStartStop();
        if (wait == S::AwaitCheckVersion) {
            // The first tick opens the port again and starts the pause.
            run.Tick("", 0, false);
            run.Tick("", kVersionPauseMs - 1, false);
            run.Tick("", 1, false);
        } else {
            run.OpenPort();
            run.PutInState(static_cast<S>(static_cast<int32_t>(wait) - 1));
            run.Tick("", 0, false);
        }
    }
    FUZZ_CHECK(run.machine.currentState == wait);

    size_t at = 2;
    while (at < size) {
        const uint8_t control = data[at++];
        if (control == kStartStop) {
            run.PressStartStop();
            continue;
        }
        const size_t length = std::min<size_t>(control & 0x3F, size - at);
        run.Tick(std::string(reinterpret_cast<const char*>(data + at), length), kAdvanceMs[control >> 6], true);
        at += length;
    }

    // Whatever was received, waits end by their limits and the machine
    // comes back to idle.
    for (int i = 0; i < 4 && (run.Running() || run.State() != S::SendSignalPoll); ++i) {
        run.Tick("", 100000, false);
    }
    FUZZ_CHECK(!run.Running() && run.State() == S::SendSignalPoll);
    FUZZ_CHECK(run.machine.ReplyBuffer.empty() && run.machine.sendTick == 0);
    return 0;
}
