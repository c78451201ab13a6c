#include "provisioning/provisioning.h"

#include "link/modem_port.h"
#include "link/net_port.h"
#include "link/port_diagnosis.h"
#include "link/port_io.h"
#include "platform/debug_output.h"
#include "provisioning/signal_strength.h"

namespace {

// " disappeared", and for a port on another machine why: the connection
// dropped, nothing listens there any more.
std::string Disappeared(const std::string& device, int error)
{
    if (error == 0 || !IsNetworkPortName(device))
        return " disappeared";
    return " disappeared: " + DescribeNetworkFailure(device, error);
}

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
    NoteSerial,              // a station's run: the modem's identity, then the inputs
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
    // An error answer or a time-out is logged as ever but does not end the
    // run: it goes on without what the step would have found.
    bool goesOnWithout = false;
    // What the step is, for whoever must know without reading its heading:
    // a run that began the MDN's step may have left the MDN in the modem,
    // and the update's wait is the one a modem must not be unplugged in.
    bool writesMdn = false;
    bool isUpdate = false;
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
     .writesMdn = true,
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
     .isUpdate = true,
     .next = S::SendDataloggerSettings, .then = ProvisioningMachine::Then::NoteOverAirDone},

    {.send = S::SendDataloggerSettings, .await = S::AwaitDataloggerSettings,
     .heading = "\n---------- Set Datalogger Settings ----------\n",
     .command = [](const RunInputs& in) {
         return "ATS0=1+CICB=0;+IFC=0,0;+IPR=" + std::to_string(in.desiredRate) + ";&W\r";
     },
     .limitMs = 90000,
     .timeoutLabel = "Set Datalogger Settings", .timeoutOnNewLine = false, .stopLineBeforeTimeoutText = true,
     .next = S::SendSignalPoll, .then = ProvisioningMachine::Then::CompleteRun},

    // A station's run only, before the version check: who the modem is.
    {.send = S::SendReadSerial, .await = S::AwaitReadSerial,
     .heading = "\n---------- Read Serial Number ----------\n",
     .pauseMs = 2000, .discardInput = true,
     .command = [](const RunInputs&) { return std::string("AT+GSN\r"); },
     .timeoutLabel = "Read Serial Number",
     .goesOnWithout = true,
     .next = S::HoldForInputs, .then = ProvisioningMachine::Then::NoteSerial},
};

constexpr bool RowsFollowStates()
{
    int row = 0;
    for (const auto& step : kSteps) {
        if (static_cast<int>(step.send) != 2 * row || static_cast<int>(step.await) != 2 * row + 1)
            return false;
        // Each wait goes on to the next row's send state, save the two that
        // go back to idle (the serial number's goes on to the hold).
        const bool toIdle = step.next == S::SendSignalPoll;
        if (!toIdle && static_cast<int>(step.next) != 2 * row + 2)
            return false;
        if (row > 0 && step.heading == nullptr)
            return false;
        ++row;
    }
    return row == 11;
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


ProvisioningMachine::ProvisioningMachine(ModemPort& port, Clock& clock, ProvisioningEvents& events)
    : port(port), clock(clock), events(events), search(port, clock)
{
}

const ProvisioningMachine::Step& ProvisioningMachine::StepOf(ProvisioningState state)
{
    return kSteps[static_cast<int32_t>(state) / 2];
}

void ProvisioningMachine::Log(const std::string& text)
{
    events.OnEvent(LogText{text});
}

void ProvisioningMachine::Attach(const PortId& port, int rate)
{
    where = port;
    portRate = rate;
    pollPeriod = Deadline::From(clock, kPollPeriodMs);
    if (IsRunning()) {
        return;
    }
    // The face found the modem's rate itself (a detection, a station's
    // probe): the idle watch starts over at it, without the poll, the
    // misses or the search of before.
    search.Abandon();
    searchRates.Restart();
    unansweredPolls = 0;
    output.reset();
    ReplyBuffer.clear();
    scanOf.reset();
    sendTick = 0;
    signalPollDue = false;
    currentState = S::SendSignalPoll;
}

NextTick ProvisioningMachine::ProvisioningTick()
{
    if (where.device.empty()) {
        return NextTick::AtTimer();
    }
    if (IsRunning() && !PortHeld()) {
        return Wanted();
    }
    OpenPortIfClosed();

    // The table drives: the idle poll has its own rules (the poll period,
    // the search), every other row is one generic send or wait.
    if (currentState == S::SendSignalPoll) {
        SendSignalPoll();
    } else if (currentState == S::HoldForInputs) {
        // Nothing until the face gives the inputs or stops the run.
    } else if (IsAwaitState(currentState)) {
        ResponseWait(StepOf(currentState));
    } else {
        CommandSend(StepOf(currentState));
    }
    return Wanted();
}

NextTick ProvisioningMachine::Wanted()
{
    if (where.device.empty()) {
        return NextTick::AtTimer();
    }
    const uint32_t now = clock.GetTickCount();
    if (IsRunning() && !port.IsOpen()) {
        // A port lost in the restart wait is looked for again and again
        // until the limit; anywhere else the run ends with it at once.
        if (currentState == S::AwaitReboot) {
            return NextTick::After(std::min(kReopenPeriodMs, WaitLeftMs()));
        }
        return NextTick::Now();
    }
    if (portAway) {
        // Reopened, not yet settled (a port on another machine reconnects):
        // its descriptor tells of progress, its limits need a look now and
        // then.
        return NextTick::OnInputOrAfter(std::min(kReopenPeriodMs, WaitLeftMs()));
    }
    if (output) {
        return NextTick::OnOutputOrAfter(output->stall.RemainingAt(now));
    }
    if (currentState == S::HoldForInputs) {
        return NextTick::AtTimer();
    }
    if (IsAwaitState(currentState) && scanOf != currentState && !ReplyBuffer.empty()) {
        // The previous answer came with more behind it (a restart report
        // right after the commit's OK): no new input may ever announce it.
        return NextTick::Now();
    }
    if (IsAwaitState(currentState)) {
        return NextTick::OnInputOrAfter(WaitLeftMs());
    }
    if (!IsRunning()) {
        // The idle poll goes out when its period is over; a rate being tried
        // waits for its answer.
        return search.Active() ? search.Wanted() : NextTick::After(pollPeriod.RemainingAt(now));
    }
    if (pause) {
        return NextTick::After(pause->RemainingAt(now));
    }
    return NextTick::Now();
}

uint32_t ProvisioningMachine::WaitLeftMs()
{
    if (!IsAwaitState(currentState)) {
        return 0;
    }
    return Deadline{sendTick, StepOf(currentState).limitMs}.RemainingAt(clock.GetTickCount());
}

bool ProvisioningMachine::Start(const RunInputs& inputs)
{
    if (IsRunning()) {
        return false;
    }
    // What goes into the modem is what the face took now, whatever it
    // shows while the run goes on.
    search.Abandon();
    unansweredPolls = 0;
    output.reset();
    where = inputs.port;
    report = RunReport{.inputs = inputs, .portBaudRate = portRate};
    runActive = true;
    stepOpen = false;
    pausedThisRun = false;
    runStart = clock.GetTickCount();
    // The reply buffer keeps what an abandoned idle poll collected; it is
    // logged with the first answer of the run.
    currentState = inputs.readSerial ? S::SendReadSerial : S::SendCheckVersion;
    currentStep = HeadingName(StepOf(currentState).heading);
    // The pause before the first command counts from Start, before the face
    // hears of the run, so what it does about the start (its log, its run
    // record, its window) takes none of the modem's time.
    pause = Deadline{runStart, StepOf(currentState).pauseMs};
    events.OnEvent(RunStarted{report.inputs, runStart});
    Log(kInitializingBanner);
    // A port on another machine, settled at the run's rate, keeps its
    // connection: a new one costs the server a session and the run a round
    // trip.
    if (!port.Remote()) {
        port.Close();
    }
    return true;
}

bool ProvisioningMachine::ProvideInputs(const RunInputs& inputs)
{
    if (currentState != S::HoldForInputs) {
        return false;
    }
    report.inputs.mdn = inputs.mdn;
    report.inputs.min = inputs.min;
    report.inputs.desiredRate = inputs.desiredRate;
    currentState = S::SendCheckVersion;
    return true;
}

bool ProvisioningMachine::Stop()
{
    if (!IsRunning()) {
        return false;
    }
    Log(kStoppedBanner);
    port.Close();
    report.result = RunOutcome::Interrupted;
    report.failedStep = currentStep;
    EndStep(StepEnd::Stopped);
    ResetToIdle();
    return true;
}

void ProvisioningMachine::ResetToIdle()
{
    ReplyBuffer.clear();
    sendTick = 0;
    currentState = S::SendSignalPoll;
    signalPollDue = false;
    pollPeriod = Deadline::From(clock, kPollPeriodMs);
    pause.reset();
    output.reset();
    scanOf.reset();
    portAway = false;
    if (runActive) {
        runActive = false;
        report.durationMs = TicksSince(clock.GetTickCount(), runStart);
        events.OnEvent(RunEnded{report});
    }
}

void ProvisioningMachine::StopWithError(StepEnd how, const std::string& after)
{
    Log(kStoppedWithErrorBanner);
    if (!after.empty()) {
        Log(after);
    }
    report.result = RunOutcome::Error;
    report.failedStep = currentStep;
    EndStep(how);
    ResetToIdle();
}

void ProvisioningMachine::BeginStep(const Step& step)
{
    EndStep(StepEnd::Done);
    currentStep = HeadingName(step.heading);
    const uint32_t now = clock.GetTickCount();
    report.steps.push_back(StepTiming{.step = currentStep, .startMs = TicksSince(now, runStart)});
    stepOpen = true;
    if (step.writesMdn)
        report.mdnSent = true;
    // The serial number comes before the nine steps every run has.
    const int index = step.send == S::SendReadSerial ? 0 : static_cast<int>(step.send) / 2;
    events.OnEvent(StepBegun{currentStep, index, kRunSteps, step.isUpdate});
}

void ProvisioningMachine::EndStep(StepEnd how)
{
    if (!stepOpen) {
        return;
    }
    stepOpen = false;
    StepTiming& last = report.steps.back();
    last.durationMs = TicksSince(clock.GetTickCount(), runStart) - last.startMs;
    last.end = how;
}

void ProvisioningMachine::OpenPortIfClosed()
{
    if (!port.IsOpen()) {
        port.Open(where.device, portRate);
    }
}

std::string ProvisioningMachine::PortName() const
{
    return where.name.empty() || where.name == where.device ? where.device
                                                            : where.name + " (" + where.device + ")";
}

void ProvisioningMachine::LogAboutPort(const std::string& what)
{
    // Built by appending: GCC 12 takes "\n" + std::string for an overlapping
    // copy and warns.
    std::string line = "\n";
    line += PortName();
    line += what;
    Log(line);
}

bool ProvisioningMachine::PortHeld()
{
    if (port.IsOpen() && !portAway) {
        return true;
    }
    // Start closes the port for the version check to open afresh; a modem
    // on USB goes away while it restarts; anywhere else a closed port is
    // one the device took away. Either way a run without its port ends
    // instead of repeating its step for ever.
    if (currentState == S::SendCheckVersion || currentState == S::SendReadSerial) {
        OpenPortIfClosed();
        if (port.IsOpen()) {
            return true;
        }
        LogAboutPort(" could not be opened: " + DiagnoseOpenFailure(where.device, port.LastError()));
        StopWithError(StepEnd::Failed);
        return false;
    }
    if (currentState == S::AwaitReboot) {
        return AwaitPortBack();
    }
    if (output && output->sent > 0) {
        // Gone half-way through a command: the modem may hold part of it.
        const int sent = static_cast<int>(output->sent);
        const int length = static_cast<int>(output->bytes.size());
        output.reset();
        EndRunOnWriteFailure(sent, length);
        return false;
    }
    events.OnEvent(PortLost{});
    LogAboutPort(Disappeared(where.device, port.LastError()));
    StopWithError(StepEnd::PortLost);
    return false;
}

bool ProvisioningMachine::AwaitPortBack()
{
    if (!portAway) {
        portAway = true;
        events.OnEvent(PortLost{});
    }
    if (WaitLeftMs() == 0) {
        LogAboutPort(Disappeared(where.device, port.LastError()));
        StopWithError(StepEnd::PortLost);
        return false;
    }
    OpenPortIfClosed();
    if (!port.Settled()) {
        return false;
    }
    portAway = false;
    LogAboutPort(" went away and came back\n");
    events.OnEvent(PortBack{});
    return true;
}

void ProvisioningMachine::EndRunOnWriteFailure(int written, int length)
{
    const std::string part = std::to_string(written) + " of " + std::to_string(length) + " bytes";
    if (!port.IsOpen()) {
        events.OnEvent(PortLost{});
        LogAboutPort(written > 0 ? " disappeared with the command written only in part (" + part +
                                       "); the modem may hold part of it"
                                 : Disappeared(where.device, port.LastError()));
        StopWithError(StepEnd::PortLost);
        return;
    }
    LogAboutPort(": the command was written only in part (" + part + "); the modem may hold part of it");
    StopWithError(StepEnd::Failed);
}

void ProvisioningMachine::CommandSend(const Step& step)
{
    if (!output) {
        if (step.pauseMs > 0 && !pausedThisRun) {
            // A scheduled pause before the run's first command: the loop
            // comes back when it is over, and the window answers meanwhile.
            if (!pause) {
                pause = Deadline::From(clock, step.pauseMs);
            }
            if (!pause->ExpiredAt(clock.GetTickCount())) {
                return;
            }
            pause.reset();
            pausedThisRun = true;
        }
        if (step.discardInput) {
            DrainInput(port);
        }
        if (step.heading != nullptr) {
            Log(step.heading);
            if (IsRunning()) {
                BeginStep(step);
            }
        }
        if (step.command == nullptr) {
            BeginWait(step);
            return;
        }
        output = Output{step.command(report.inputs), 0, Deadline::From(clock, kWriteStallMs)};
    }
    if (!PutOut()) {
        return;
    }
    if (step.noticeAfterWrite != nullptr) {
        Log(step.noticeAfterWrite);
    }
    BeginWait(step);
}

bool ProvisioningMachine::PutOut()
{
    Output& out = *output;
    const int length = static_cast<int>(out.bytes.size());
    const int taken = port.Write(out.bytes.data() + out.sent, length - static_cast<int>(out.sent));
    if (taken > 0) {
        out.sent += static_cast<std::size_t>(taken);
        out.stall = Deadline::From(clock, kWriteStallMs);
    }
    if (static_cast<int>(out.sent) == length) {
        output.reset();
        return true;
    }
    if (taken >= 0 && !out.stall.ExpiredAt(clock.GetTickCount())) {
        // The port takes the rest when it has room; the loop says when.
        return false;
    }
    // Refused, or no byte taken within the limit: what follows would reach
    // the modem as a different command.
    const int written = static_cast<int>(out.sent);
    output.reset();
    if (!IsRunning()) {
        // The idle poll: what went out may still be answered. A poll that
        // could not go out at all is one the modem did not answer: no
        // reading to show, and the search begins after enough of them.
        if (written > 0) {
            BeginWait(StepOf(currentState));
        } else {
            TakeTimeOut(StepOf(currentState));
        }
        return false;
    }
    EndRunOnWriteFailure(written, length);
    return false;
}

void ProvisioningMachine::BeginWait(const Step& step)
{
    currentState = step.await;
    sendTick = clock.GetTickCount();
    scanOf.reset();
    if (IsRunning()) {
        report.steps.back().limitMs = step.limitMs;
        events.OnEvent(WaitBegun{currentStep, step.limitMs});
    }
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
        Log("\n(The reply is longer than 1 MiB: only its latest bytes are kept)\n");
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
        Log(ReplyBuffer.substr(ReplyBuffer.size() - got));
    }
    KeepReplyBounded();

    const Verdict verdict = scan.Judge(ReplyBuffer);
    if (verdict == Verdict::Pending) {
        return;
    }
    if (verdict == Verdict::Error) {
        // Everything the modem sent is logged, not only up to its answer.
        Log(ReplyBuffer);
        if (step.goesOnWithout) {
            GoOnWithout(step, StepEnd::Failed);
            return;
        }
        report.errorLine = DecidingLine(ReplyBuffer, scan.DecidedLineEnd());
        StopWithError(StepEnd::Failed);
        return;
    }
    // The answer ends with the line that decided it; what follows belongs
    // to the next wait (a restart report right behind the commit's OK). The
    // idle poll reads its whole reply, wherever the reading stands.
    const std::string reply = ReplyBuffer.substr(0, step.silent ? ReplyBuffer.size() : scan.DecidedLineEnd());
    ReplyBuffer.erase(0, reply.size());
    if (!step.silent && !step.logsAsItArrives) {
        Log(reply);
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
        Log(ReplyBuffer);
    }
    const std::string text = TimeoutText(step, report.inputs);
    if (step.goesOnWithout) {
        Log(text);
        GoOnWithout(step, StepEnd::TimedOut);
        return;
    }
    if (step.stopLineBeforeTimeoutText) {
        StopWithError(StepEnd::TimedOut, text);
        return;
    }
    Log(text);
    StopWithError(StepEnd::TimedOut);
}

void ProvisioningMachine::GoOnWithout(const Step& step, StepEnd how)
{
    EndStep(how);
    ReplyBuffer.clear();
    sendTick = 0;
    currentState = step.next;
    OnSuccess(step.then, {});
}

void ProvisioningMachine::OnSuccess(Then then, const std::string& reply)
{
    switch (then) {
    case Then::Nothing: break;
    case Then::ShowPolledSignal: ShowPolledSignal(reply); break;
    case Then::NoteVersion: report.version = InformationLine(reply); break;
    case Then::ChooseAfterSignalCheck: ChooseAfterSignalCheck(reply); break;
    case Then::NoteOverAirDone: report.ota = OtaOutcome::Done; break;
    case Then::CompleteRun: CompleteRun(); break;
    case Then::NoteSerial: NoteSerial(reply); break;
    }
}

void ProvisioningMachine::ShowSignal(std::optional<int> dbm, int position)
{
    meterShown = position;
    shownDbm = dbm;
    events.OnEvent(SignalRead{dbm, position});
}

void ProvisioningMachine::ShowNoSignal()
{
    // Once is enough: the poll cycles on without a reading.
    if (meterShown != 0 || shownDbm) {
        ShowSignal(std::nullopt, 0);
    }
}

void ProvisioningMachine::ShowPolledSignal(const std::string& reply)
{
    unansweredPolls = 0;
    const CsqReply csq = ReadCsq(reply);
    if (csq.present) {
        const SignalReading reading = ReadingForRssi(csq.rssi.value_or(0));
        ShowSignal(reading.dbm, reading.position);
    }
    ResetToIdle();
}

void ProvisioningMachine::ChooseAfterSignalCheck(const std::string& reply)
{
    // The module has restarted since the last idle reading: its own answer
    // now decides. Only a reply without a readable value falls back to what
    // the idle poll last showed (nothing shown goes on).
    const CsqReply csq = ReadCsq(reply);
    if (csq.present && csq.rssi) {
        const SignalReading reading = ReadingForRssi(*csq.rssi);
        ShowSignal(reading.dbm, reading.position);
        report.signalDbm = reading.dbm;
    }
    if (shownDbm && *shownDbm < -90) {
        Log("\n---------- Signal Strength Warning ----------\n");
        Log("\nBypassing Over-Air-Updates because of weak signal strength \n");
        report.ota = OtaOutcome::Bypassed;
        currentState = S::SendDataloggerSettings;
    }
}

void ProvisioningMachine::NoteSerial(const std::string& reply)
{
    report.serial = SerialNumberOf(reply);
    events.OnEvent(SerialRead{report.serial ? std::optional<std::string_view>(*report.serial) : std::nullopt});
}

void ProvisioningMachine::CompleteRun()
{
    Log(kCompletedBanner);
    portRate = report.inputs.desiredRate;
    events.OnEvent(RateAdopted{portRate});
    report.result = RunOutcome::Success;
    report.failedStep.clear();
    EndStep(StepEnd::Done);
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
    signalPollDue = signalPollDue || pollPeriod.ExpiredAt(clock.GetTickCount());
    if (!signalPollDue) {
        return;
    }
    if (!port.IsOpen()) {
        // The port is gone: no reading to show until it is back, and the
        // next try a period later.
        ShowNoSignal();
        signalPollDue = false;
        pollPeriod = Deadline::From(clock, kPollPeriodMs);
        return;
    }
    if (unansweredPolls >= kPollsBeforeSearch) {
        SearchStep();
        return;
    }
    CommandSend(StepOf(S::SendSignalPoll));
}

void ProvisioningMachine::SearchStep()
{
    if (!search.Active()) {
        // One rate per poll cycle, fastest first, round and round; quietly,
        // for as long as no modem answers.
        searchRate = *searchRates.Next();
        port.Close();
        if (!search.Begin(where.device, searchRate)) {
            ResetToIdle();
            return;
        }
    }
    const RateCheck::Result result = search.Poll();
    if (result == RateCheck::Result::Waiting) {
        return;
    }
    if (result == RateCheck::Result::Answered) {
        portRate = searchRate;
        unansweredPolls = 0;
        searchRates.Restart();
        DebugOutput("Modem found at " + std::to_string(searchRate) + "\n");
        events.OnEvent(RateAdopted{searchRate});
    }
    // The check closed the port; the next tick opens it at the port's rate,
    // which is now the modem's if it answered.
    ResetToIdle();
}
