#include "provisioning/provisioning.h"

#include "link/modem_port.h"
#include "link/port_diagnosis.h"
#include "link/port_io.h"
#include "log/log_sink.h"
#include "platform/debug_output.h"
#include "provisioning/provisioning_view.h"
#include "provisioning/signal_strength.h"

namespace {

using S = ProvisioningState;
using CommandOf = std::string (*)(const RunInputs&);

}  // namespace

// What a wait does on success beyond moving to its next state.
enum class ProvisioningMachine::Then {
    Nothing,
    ShowPolledSignal,        // the idle poll: the meter shows the reading
    NoteVersion,             // the run's report keeps the version line
    ChooseAfterSignalCheck,  // over-air update or bypass, by this reading
    NoteOverAirDone,
    CompleteRun,
};

struct ProvisioningMachine::Step {
    S send;
    S await;
    // Send side.
    const char* heading = nullptr;           // none: the idle poll logs nothing
    uint32_t pauseMs = 0;                    // waited (not slept) before the command
    bool discardInput = false;               // drop waiting input before the command
    CommandOf command = nullptr;             // none: start the wait without a command
    const char* noticeAfterWrite = nullptr;  // logged once the command went out
    // Await side.
    ReplyRule rule;
    uint32_t limitMs = 3000;
    bool silent = false;                     // the idle poll: nothing reaches the log
    bool logsAsItArrives = false;            // the over-air update shows its output live
    // The time-out text is the label, then the command in brackets (without
    // its CR), then "Timed Out"; some start on a new line.
    const char* timeoutLabel = nullptr;
    bool timeoutOnNewLine = true;
    bool commandInTimeout = true;
    bool stopLineBeforeTimeoutText = false;
    S next = S::SendSignalPoll;
    Then then = Then::Nothing;
};

namespace {

constexpr ProvisioningMachine::Step kSteps[] = {
    {.send = S::SendSignalPoll, .await = S::AwaitSignalPoll,
     .discardInput = true,
     .command = [](const RunInputs&) { return std::string("AT+CSQ\r"); },
     .rule = {.successAtAnyOffset = true, .errors = false},
     .silent = true,
     .next = S::SendSignalPoll, .then = ProvisioningMachine::Then::ShowPolledSignal},

    {.send = S::SendCheckVersion, .await = S::AwaitCheckVersion,
     .heading = "\n---------- Begin Check Version ----------\n",
     .pauseMs = 2000, .discardInput = true,
     .command = [](const RunInputs&) { return std::string("ATI3\r"); },
     .timeoutLabel = "Check Version",
     .next = S::SendUnlockModule, .then = ProvisioningMachine::Then::NoteVersion},

    {.send = S::SendUnlockModule, .await = S::AwaitUnlockModule,
     .heading = "\n---------- Unlock Module ----------\n",
     .command = [](const RunInputs&) { return std::string("AT+WSPC=1,418263\r"); },
     .timeoutLabel = "Unlock Module",
     .next = S::SendEnterMdn},

    {.send = S::SendEnterMdn, .await = S::AwaitEnterMdn,
     .heading = "\n---------- Enter MDN ----------\n",
     .command = [](const RunInputs& in) { return "AT+WMDN=" + in.mdn + "\r"; },
     .timeoutLabel = "Enter MDN", .timeoutOnNewLine = false,
     .next = S::SendEnterMin},

    {.send = S::SendEnterMin, .await = S::AwaitEnterMin,
     .heading = "\n---------- Enter MIN ----------\n",
     .command = [](const RunInputs& in) { return "AT+WIMI=31000" + in.min + "\r"; },
     .timeoutLabel = "Enter MIN", .timeoutOnNewLine = false,
     .next = S::SendCommitChanges},

    {.send = S::SendCommitChanges, .await = S::AwaitCommitChanges,
     .heading = "\n---------- Commit Changes ----------\n",
     .command = [](const RunInputs&) { return std::string("AT+WCMT=1\r"); },
     .timeoutLabel = "Commit Changes",
     .next = S::BeginWaitForReboot},

    {.send = S::BeginWaitForReboot, .await = S::AwaitReboot,
     .heading = "\n---------- Wait For Reboot ----------\n",
     .rule = {.success = "+WROM:", .otherSuccess = "+WIND:"},
     .limitMs = 30000,
     .timeoutLabel = "Modem Reboot", .commandInTimeout = false,
     .next = S::SendCheckSignalStrength},

    {.send = S::SendCheckSignalStrength, .await = S::AwaitCheckSignalStrength,
     .heading = "\n---------- Check Signal Strength ----------\n",
     .command = [](const RunInputs&) { return std::string("AT+CSQ\r"); },
     .timeoutLabel = "Check Signal Strength", .timeoutOnNewLine = false,
     .next = S::SendOverAirUpdates, .then = ProvisioningMachine::Then::ChooseAfterSignalCheck},

    {.send = S::SendOverAirUpdates, .await = S::AwaitOverAirUpdates,
     .heading = "\n---------- Over-Air-Updates ----------\n",
     .command = [](const RunInputs&) { return std::string("AT+CDV*95955\r"); },
     .noticeAfterWrite = "\nPlease wait for over-air-updates (1 - 2 minutes) ...\n",
     .rule = {.success = "+WROM:"},
     .limitMs = 90000, .logsAsItArrives = true,
     .timeoutLabel = "Over-Air-Updates", .timeoutOnNewLine = false,
     .next = S::SendDataloggerSettings, .then = ProvisioningMachine::Then::NoteOverAirDone},

    {.send = S::SendDataloggerSettings, .await = S::AwaitDataloggerSettings,
     .heading = "\n---------- Set Datalogger Settings ----------\n",
     .command = [](const RunInputs& in) { return "ATS0=1+CICB=0;+IFC=0,0;+IPR=" + in.desiredBaud + ";&W\r"; },
     .limitMs = 90000,
     .timeoutLabel = "Set Datalogger Settings", .timeoutOnNewLine = false, .stopLineBeforeTimeoutText = true,
     .next = S::SendSignalPoll, .then = ProvisioningMachine::Then::CompleteRun},
};

constexpr bool RowsFollowStates()
{
    int row = 0;
    for (const auto& step : kSteps) {
        if (static_cast<int>(step.send) != 2 * row || static_cast<int>(step.await) != 2 * row + 1)
            return false;
        // Each wait goes on to the next row's send state, save the two that
        // go back to idle.
        const bool toIdle = step.next == S::SendSignalPoll;
        if (!toIdle && static_cast<int>(step.next) != 2 * row + 2)
            return false;
        if (row > 0 && step.heading == nullptr)
            return false;
        ++row;
    }
    return row == 10;
}
static_assert(RowsFollowStates(), "step rows: one per send/await pair, in the order of the states");

std::string TimeoutText(const ProvisioningMachine::Step& step, const RunInputs& inputs)
{
    std::string text = step.timeoutOnNewLine ? "\n" : "";
    text += step.timeoutLabel;
    if (step.commandInTimeout && step.command != nullptr) {
        std::string command = step.command(inputs);
        command.pop_back();  // its CR
        text += " (" + command + ")";
    }
    return text + " Timed Out";
}

// "Unlock Module" of the heading "\n---------- Unlock Module ----------\n".
std::string HeadingName(const std::string& heading)
{
    const std::string open = "\n---------- ";
    const std::string close = " ----------\n";
    if (heading.size() < open.size() + close.size() || heading.compare(0, open.size(), open) != 0)
        return heading;
    return heading.substr(open.size(), heading.size() - open.size() - close.size());
}

}  // namespace

ProvisioningMachine::ProvisioningMachine(DialogFields& fields, ModemPort& port, Clock& clock, LogSink& log,
                                         ProvisioningView& view)
    : fields(fields), port(port), clock(clock), log(log), view(view), search(port, clock)
{
}

const ProvisioningMachine::Step& ProvisioningMachine::StepOf(ProvisioningState state)
{
    return kSteps[static_cast<int32_t>(state) / 2];
}

NextTick ProvisioningMachine::ProvisioningTick()
{
    if (!view.ControlsExist()) {
        return NextTick::AtTimer();
    }
    if (IsRunning() && !PortHeld()) {
        return Wanted();
    }
    OpenPortIfClosed();

    const auto value = static_cast<int32_t>(currentState);
    if (value < 0 || value > 19) {
        DebugOutput("\nUnknown State");
        return NextTick::AtTimer();
    }
    switch (currentState) {
    case ProvisioningState::SendSignalPoll: SendSignalPoll(); break;
    case ProvisioningState::AwaitSignalPoll: AwaitSignalPoll(); break;
    case ProvisioningState::SendCheckVersion: SendCheckVersion(); break;
    case ProvisioningState::AwaitCheckVersion: AwaitCheckVersion(); break;
    case ProvisioningState::SendUnlockModule: SendUnlockModule(); break;
    case ProvisioningState::AwaitUnlockModule: AwaitUnlockModule(); break;
    case ProvisioningState::SendEnterMdn: SendEnterMdn(); break;
    case ProvisioningState::AwaitEnterMdn: AwaitEnterMdn(); break;
    case ProvisioningState::SendEnterMin: SendEnterMin(); break;
    case ProvisioningState::AwaitEnterMin: AwaitEnterMin(); break;
    case ProvisioningState::SendCommitChanges: SendCommitChanges(); break;
    case ProvisioningState::AwaitCommitChanges: AwaitCommitChanges(); break;
    case ProvisioningState::BeginWaitForReboot: BeginWaitForReboot(); break;
    case ProvisioningState::AwaitReboot: AwaitReboot(); break;
    case ProvisioningState::SendCheckSignalStrength: SendCheckSignalStrength(); break;
    case ProvisioningState::AwaitCheckSignalStrength: AwaitCheckSignalStrength(); break;
    case ProvisioningState::SendOverAirUpdates: SendOverAirUpdates(); break;
    case ProvisioningState::AwaitOverAirUpdates: AwaitOverAirUpdates(); break;
    case ProvisioningState::SendDataloggerSettings: SendDataloggerSettings(); break;
    case ProvisioningState::AwaitDataloggerSettings: AwaitDataloggerSettings(); break;
    }
    return Wanted();
}

NextTick ProvisioningMachine::Wanted()
{
    const auto value = static_cast<int32_t>(currentState);
    if (!view.ControlsExist() || value < 0 || value > 19) {
        return NextTick::AtTimer();
    }
    if (IsAwaiting() && scanOf != currentState && !ReplyBuffer.empty()) {
        // The previous answer came with more behind it (a restart report
        // right after the commit's OK): no new input may ever announce it.
        return NextTick::Now();
    }
    if (IsAwaiting()) {
        return NextTick::OnInputOrAfter(WaitLeftMs());
    }
    if (!IsRunning()) {
        // The idle poll goes out when timer 1 says so; a rate being tried
        // waits for its answer.
        return search.Active() ? search.Wanted() : NextTick::AtTimer();
    }
    if (pause) {
        return NextTick::After(pause->RemainingAt(clock.GetTickCount()));
    }
    return NextTick::Now();
}

uint32_t ProvisioningMachine::WaitLeftMs()
{
    if (!IsAwaiting()) {
        return 0;
    }
    return Deadline{sendTick, StepOf(currentState).limitMs}.RemainingAt(clock.GetTickCount());
}

void ProvisioningMachine::OnStartStop()
{
    view.SaveFields();
    if (Stop()) {
        return;
    }
    // What goes into the modem is what was typed now, whatever is edited
    // while the run goes on.
    search.Abandon();
    unansweredPolls = 0;
    report = RunReport{.inputs = {fields.mdnText, fields.minText, fields.desiredBaudText},
                       .portBaudRate = fields.portBaudRate};
    runActive = true;
    runStart = clock.GetTickCount();
    view.RunStarted(report.inputs);
    log.AddToLog(kInitializingBanner);
    port.Close();
    view.EnableShowLog();
    if (!view.IsLogShown()) {
        view.OnShowLog();
    }
    currentStep = HeadingName(StepOf(S::SendCheckVersion).heading);
    // The reply buffer keeps what an abandoned idle poll collected; it is
    // logged with the version check's answer.
    currentState = ProvisioningState::SendCheckVersion;
    view.SetStartCaption("Stop");
}

bool ProvisioningMachine::Stop()
{
    if (!IsRunning()) {
        return false;
    }
    log.AddToLog(kStoppedBanner);
    port.Close();
    report.result = RunResult::Interrupted;
    report.failedStep = currentStep;
    ResetToIdle();
    return true;
}

void ProvisioningMachine::ResetToIdle()
{
    ReplyBuffer.clear();
    sendTick = 0;
    currentState = ProvisioningState::SendSignalPoll;
    signalPollDue = false;
    pause.reset();
    scanOf.reset();
    view.SetStartCaption("Start");
    view.RestartPollTimer();
    if (runActive) {
        runActive = false;
        report.durationMs = TicksSince(clock.GetTickCount(), runStart);
        view.RunEnded(report);
    }
}

void ProvisioningMachine::StopWithError(const std::string& after)
{
    log.AddToLog(kStoppedWithErrorBanner);
    if (!after.empty()) {
        log.AddToLog(after);
    }
    report.result = RunResult::Error;
    report.failedStep = currentStep;
    ResetToIdle();
}

void ProvisioningMachine::OpenPortIfClosed()
{
    if (!port.IsOpen()) {
        port.Open(fields.comPortNumber, fields.portBaudRate);
    }
}

std::string ProvisioningMachine::PortName() const
{
    std::string name = "COM" + std::to_string(fields.comPortNumber);
    const std::string device = port.DevicePath();
    return device.empty() ? name : name + " (" + device + ")";
}

bool ProvisioningMachine::PortHeld()
{
    if (port.IsOpen()) {
        return true;
    }
    // Start closes the port for the version check to open afresh; anywhere
    // else in a run a closed port is one the device took away. Either way a
    // run without its port ends now instead of repeating its step for ever.
    if (currentState == S::SendCheckVersion) {
        OpenPortIfClosed();
        if (port.IsOpen()) {
            return true;
        }
        log.AddToLog("\n" + PortName() + " could not be opened: " +
                     DiagnoseOpenFailure(port.DevicePath(), port.LastError()));
    } else {
        log.AddToLog("\n" + PortName() + " disappeared");
    }
    StopWithError();
    return false;
}

void ProvisioningMachine::EndRunOnWriteFailure(int written, int length)
{
    const std::string part = std::to_string(written) + " of " + std::to_string(length) + " bytes";
    if (!port.IsOpen()) {
        log.AddToLog("\n" + PortName() + " disappeared" +
                     (written > 0 ? " with the command written only in part (" + part +
                                        "); the modem may hold part of it"
                                  : ""));
    } else {
        log.AddToLog("\n" + PortName() + ": the command was written only in part (" + part +
                     "); the modem may hold part of it");
    }
    StopWithError();
}

void ProvisioningMachine::CommandSend(const Step& step)
{
    if (step.pauseMs > 0) {
        // A scheduled pause: the loop comes back when it is over, and the
        // window answers meanwhile.
        if (!pause) {
            pause = Deadline::From(clock, step.pauseMs);
        }
        if (!pause->ExpiredAt(clock.GetTickCount())) {
            return;
        }
        pause.reset();
    }
    if (step.discardInput) {
        DrainInput(port);
    }
    if (step.heading != nullptr) {
        log.AddToLog(step.heading);
        if (IsRunning()) {
            currentStep = HeadingName(step.heading);
            view.StepBegun(currentStep);
        }
    }
    if (step.command == nullptr) {
        BeginWait(step);
        return;
    }
    const std::string command = step.command(report.inputs);
    const int length = static_cast<int>(command.size());
    const int written = port.Write(command.data(), length);
    if (written == length) {
        if (step.noticeAfterWrite != nullptr) {
            log.AddToLog(step.noticeAfterWrite);
        }
        BeginWait(step);
        return;
    }
    if (!IsRunning()) {
        // The idle poll: a closed port is tried again at the next timer.
        if (written > 0) {
            BeginWait(step);
        }
        return;
    }
    EndRunOnWriteFailure(written, length);
}

void ProvisioningMachine::BeginWait(const Step& step)
{
    currentState = step.await;
    sendTick = clock.GetTickCount();
    scanOf.reset();
}

void ProvisioningMachine::KeepReplyBounded()
{
    if (ReplyBuffer.size() <= kMaxReplyBytes) {
        return;
    }
    const std::size_t excess = ReplyBuffer.size() - kMaxReplyBytes;
    ReplyBuffer.erase(0, excess);
    scan.DropFront(excess);
    if (!replyTrimmed && IsRunning()) {
        log.AddToLog("\n(The reply is longer than 1 MiB: only its latest bytes are kept)\n");
    }
    replyTrimmed = true;
}

void ProvisioningMachine::ResponseWait(const Step& step)
{
    // The time-out is judged before reading, so a late answer never rescues
    // a wait whose limit has passed.
    if (Deadline{sendTick, step.limitMs}.ExpiredAt(clock.GetTickCount())) {
        TakeTimeOut(step);
        return;
    }

    if (scanOf != currentState) {
        scan = ReplyScan(step.rule);
        scanOf = currentState;
        replyTrimmed = false;
    }
    const std::size_t got = ReadWaiting(port, ReplyBuffer);
    if (step.logsAsItArrives && got > 0) {
        log.AddToLog(ReplyBuffer.substr(ReplyBuffer.size() - got));
    }
    KeepReplyBounded();

    const Verdict verdict = scan.Judge(ReplyBuffer);
    if (verdict == Verdict::Pending) {
        return;
    }
    if (verdict == Verdict::Error) {
        // Everything the modem sent is logged, not only up to its answer.
        log.AddToLog(ReplyBuffer);
        StopWithError();
        return;
    }
    // The answer ends with the line that decided it; what follows belongs
    // to the next wait (a restart report right behind the commit's OK). The
    // idle poll reads its whole reply, wherever the reading stands.
    const std::string reply = ReplyBuffer.substr(0, step.silent ? ReplyBuffer.size() : scan.DecidedLineEnd());
    ReplyBuffer.erase(0, reply.size());
    if (!step.silent && !step.logsAsItArrives) {
        log.AddToLog(reply);
    }
    sendTick = 0;
    currentState = step.next;
    OnSuccess(step.then, reply);
}

void ProvisioningMachine::TakeTimeOut(const Step& step)
{
    if (step.silent) {
        // The idle poll: no log. Nothing answered, so nothing is shown: a
        // stale reading must not look like a live modem.
        ShowNoSignal();
        ++unansweredPolls;
        ResetToIdle();
        return;
    }
    // Whatever the modem did send is the best clue to why it never finished;
    // the over-air update has already shown its output as it came.
    if (!ReplyBuffer.empty() && !step.logsAsItArrives) {
        log.AddToLog(ReplyBuffer);
    }
    const std::string text = TimeoutText(step, report.inputs);
    if (step.stopLineBeforeTimeoutText) {
        StopWithError(text);
        return;
    }
    log.AddToLog(text);
    StopWithError();
}

void ProvisioningMachine::OnSuccess(Then then, const std::string& reply)
{
    switch (then) {
    case Then::Nothing: break;
    case Then::ShowPolledSignal: ShowPolledSignal(reply); break;
    case Then::NoteVersion: report.version = InformationLine(reply); break;
    case Then::ChooseAfterSignalCheck: ChooseAfterSignalCheck(reply); break;
    case Then::NoteOverAirDone: report.overAir = OverAirUpdate::Done; break;
    case Then::CompleteRun: CompleteRun(); break;
    }
}

void ProvisioningMachine::ShowSignal(int position, const std::string& text)
{
    meterShown = position;
    view.SetMeterPosition(position);
    fields.signalText = text;
    view.LoadFields();
}

void ProvisioningMachine::ShowNoSignal()
{
    // Once is enough: the poll cycles on without a reading.
    if (meterShown != 0 || !fields.signalText.empty()) {
        ShowSignal(0, "");
    }
}

void ProvisioningMachine::ShowPolledSignal(const std::string& reply)
{
    unansweredPolls = 0;
    const CsqReply csq = ReadCsq(reply);
    if (csq.present) {
        const SignalReading reading = ReadingForRssi(csq.rssi.value_or(0));
        ShowSignal(reading.position, reading.text);
    }
    ResetToIdle();
}

void ProvisioningMachine::ChooseAfterSignalCheck(const std::string& reply)
{
    // The module has restarted since the last idle reading: its own answer
    // now decides. Only a reply without a readable value falls back to what
    // the idle poll last showed (an empty text reads as 0 and goes on).
    const CsqReply csq = ReadCsq(reply);
    if (csq.present && csq.rssi) {
        const SignalReading reading = ReadingForRssi(*csq.rssi);
        ShowSignal(reading.position, reading.text);
        report.signalDbm = ParseDecimal(reading.text);
    }
    const int dbm = ParseDecimal(fields.signalText);
    if (dbm < -90) {
        log.AddToLog("\n---------- Signal Strength Warning ----------\n");
        log.AddToLog("\nBypassing Over-Air-Updates because of weak signal strength \n");
        report.overAir = OverAirUpdate::Bypassed;
        currentState = ProvisioningState::SendDataloggerSettings;
    }
}

void ProvisioningMachine::CompleteRun()
{
    log.AddToLog(kCompletedBanner);
    fields.detectedBaudText = report.inputs.desiredBaud;
    fields.portBaudRate = ParseDecimal(report.inputs.desiredBaud);
    view.LoadFields();
    report.result = RunResult::Success;
    report.failedStep.clear();
    ResetToIdle();
    // The next tick re-opens the port at the rate just stored in the modem.
    port.Close();
}

void ProvisioningMachine::SendSignalPoll()
{
    if (search.Active()) {
        SearchStep();
        return;
    }
    if (!signalPollDue) {
        return;
    }
    if (!port.IsOpen()) {
        // The port is gone: no reading to show until it is back.
        ShowNoSignal();
        return;
    }
    if (IsSearching()) {
        SearchStep();
        return;
    }
    CommandSend(StepOf(ProvisioningState::SendSignalPoll));
}

void ProvisioningMachine::SearchStep()
{
    if (!search.Active()) {
        // One rate per poll cycle, fastest first, round and round; quietly,
        // for as long as no modem answers.
        searchRate = ProbeRates[static_cast<size_t>(searchIndex)];
        searchIndex = searchIndex > 0 ? searchIndex - 1 : static_cast<int>(ProbeRates.size()) - 1;
        port.Close();
        if (!search.Begin(fields.comPortNumber, searchRate)) {
            ResetToIdle();
            return;
        }
    }
    const ProbeResult result = search.Poll();
    if (result == ProbeResult::Waiting) {
        return;
    }
    if (result == ProbeResult::Detected) {
        fields.portBaudRate = searchRate;
        fields.detectedBaudText = std::to_string(searchRate);
        view.LoadFields();
        unansweredPolls = 0;
        searchIndex = static_cast<int>(ProbeRates.size()) - 1;
        DebugOutput("Modem found at " + std::to_string(searchRate) + "\n");
    }
    // The check closed the port; the next tick opens it at the port's rate,
    // which is now the modem's if it answered.
    ResetToIdle();
}

void ProvisioningMachine::AwaitSignalPoll() { ResponseWait(StepOf(currentState)); }
void ProvisioningMachine::SendCheckVersion() { CommandSend(StepOf(currentState)); }
void ProvisioningMachine::AwaitCheckVersion() { ResponseWait(StepOf(currentState)); }
void ProvisioningMachine::SendUnlockModule() { CommandSend(StepOf(currentState)); }
void ProvisioningMachine::AwaitUnlockModule() { ResponseWait(StepOf(currentState)); }
void ProvisioningMachine::SendEnterMdn() { CommandSend(StepOf(currentState)); }
void ProvisioningMachine::AwaitEnterMdn() { ResponseWait(StepOf(currentState)); }
void ProvisioningMachine::SendEnterMin() { CommandSend(StepOf(currentState)); }
void ProvisioningMachine::AwaitEnterMin() { ResponseWait(StepOf(currentState)); }
void ProvisioningMachine::SendCommitChanges() { CommandSend(StepOf(currentState)); }
void ProvisioningMachine::AwaitCommitChanges() { ResponseWait(StepOf(currentState)); }
void ProvisioningMachine::BeginWaitForReboot() { CommandSend(StepOf(currentState)); }
void ProvisioningMachine::AwaitReboot() { ResponseWait(StepOf(currentState)); }
void ProvisioningMachine::SendCheckSignalStrength() { CommandSend(StepOf(currentState)); }
void ProvisioningMachine::AwaitCheckSignalStrength() { ResponseWait(StepOf(currentState)); }
void ProvisioningMachine::SendOverAirUpdates() { CommandSend(StepOf(currentState)); }
void ProvisioningMachine::AwaitOverAirUpdates() { ResponseWait(StepOf(currentState)); }
void ProvisioningMachine::SendDataloggerSettings() { CommandSend(StepOf(currentState)); }
void ProvisioningMachine::AwaitDataloggerSettings() { ResponseWait(StepOf(currentState)); }
