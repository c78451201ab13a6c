/*
 * Drives one modem's run as a state machine. Step advances it through its phases: detecting the
 * rate (skipped when the order carries a baud), opening the port, waiting for it to settle,
 * provisioning, writing the record, then an optional label, and done. Descriptor and the returned
 * NextTick tell the caller what to wait on before the next Step. The provisioning machine's events
 * come back through OnEvent; they feed the progress and the recorder and are passed on to
 * JobEvents. A run that never starts is recorded through EndWithoutRun, and Interrupt can end the
 * job from any phase.
 */
#include "cli/modem_job.h"

#include "cli/options.h"
#include "cli/result_line.h"
#include "records/labels/label_service.h"
#include "link/modem_port.h"
#include "link/port_diagnosis.h"
#include "log/log_text.h"
#include "platform/overload.h"
#include "platform/terminal_text.h"
#include "records/record_store.h"

namespace {

// How often a port that is settling is looked at when it says nothing: its
// descriptor tells of progress, this is for its time limits.
const uint32_t kSettleCheckMs = 50;

// Where the job's run is, the work list line it came from, and what a port
// on another machine told as it settled.
RunPlace PlaceOf(const JobOrder& order, const std::optional<RemoteFacts>& remote)
{
    // The worklist and entry are copied only for an order that came from a list, so a lone modem's
    // record names neither; the round trip is narrowed to int.
    RunPlace place{.port = order.port};
    if (!order.worklist.empty()) {
        place.worklist = order.worklist;
        place.entry = order.entry;
    }
    if (remote) {
        place.roundTripMs = static_cast<int>(remote->roundTripMs);
        if (!remote->signature.empty())
            place.serverSignature = remote->signature;
    }
    return place;
}

}  // namespace

ModemJob::ModemJob(JobOrder order, ModemPort& port, Clock& clock, std::string stateDir, JobEvents& events)
    : order(std::move(order)),
      port(port),
      clock(clock),
      events(events),
      machine(port, clock, *this),
      recorder(std::move(stateDir))
{
    // `this->order` is needed here because the parameter of that name has been moved from.
    record.port = this->order.port.name;
    record.device = this->order.port.device;
    recorder.SetOperator(this->order.operatorName);
}

ModemJob::~ModemJob()
{
    // A probe still trying rates is let go before the port is closed.
    if (probe)
        probe->Abandon();
    port.Close();
}

int ModemJob::Descriptor() const
{
    // What to wait on follows the phase: the record writer's descriptor, the label printer's, or
    // the port's; -1 when the port is closed.
    if (phase == Phase::Recording)
        return recorder.Descriptor();
    if (phase == Phase::Labelling)
        return labels->Descriptor();
    return port.IsOpen() ? port.Descriptor() : -1;
}

int ModemJob::ExitStatus() const
{
    return ExitStatusOf(record.result);
}

uint32_t ModemJob::ElapsedMs()
{
    // startTick is set only when the first Step leaves Pending, so before that the job reports 0.
    return phase == Phase::Pending ? 0 : TicksSince(clock.GetTickCount(), startTick);
}

NextTick ModemJob::Step()
{
    switch (phase) {
    case Phase::Pending:
        startTick = clock.GetTickCount();
        startedAt = RecordNow();
        // An order that already has a rate, as --port auto gives it, skips detection and opens the
        // port at once.
        if (order.baud)
            return OpenAndRun(*order.baud);
        probe.emplace(port, clock, order.port.device);
        phase = Phase::Detecting;
        return Detect();
    case Phase::Detecting:
        return Detect();
    case Phase::Connecting:
        return AwaitSettled();
    case Phase::Running: {
        // The machine ticks until its RunEnded event sets runEnded in OnEvent; then the job moves
        // to Recording and steps again at once, so delivery starts without waiting for a tick.
        const NextTick next = machine.ProvisioningTick();
        if (!runEnded)
            return next;
        Record(record);
        return Step();
    }
    case Phase::Recording:
        // Deliver may call Written, which moves the phase on to Labelling or Done; only a phase
        // still waiting on its writer or printer waits for input.
        recorder.Deliver();
        if (phase == Phase::Recording || phase == Phase::Labelling)
            return {.onInput = true};
        break;
    case Phase::Labelling:
        // The printer is shared: its answer may be another job's.
        labels->Deliver();
        if (phase == Phase::Labelling)
            return {.onInput = true};
        break;
    case Phase::Done:
        break;
    }
    return NextTick::AtTimer();
}

NextTick ModemJob::Detect()
{
    const std::optional<DetectionEnd> end = probe->Advance();
    // Nothing returned means the probe is still trying, and Wanted says when to come back.
    if (!end)
        return probe->Wanted();
    switch (end->kind) {
    case DetectionEnd::Kind::Detected:
        // Kept so that a later failure to open the port still records the rate that was found.
        detectedRate = end->rate;
        return OpenAndRun(detectedRate);
    case DetectionEnd::Kind::NoModem:
        EndWithoutRun(RunOutcome::NoModem, end->Describe());
        break;
    case DetectionEnd::Kind::OpenFailed:
        EndWithoutRun(RunOutcome::OpenFailed, end->Describe());
        break;
    }
    return NextTick::AtTimer();
}

NextTick ModemJob::OpenAndRun(int baudRate)
{
    // The window opens the port at the rate found before Start: a port that
    // will not open is told apart from a run that fails.
    if (!port.Open(order.port.device, baudRate)) {
        EndWithoutRun(RunOutcome::OpenFailed, DiagnoseOpenFailure(order.port.device, port.LastError()));
        return NextTick::AtTimer();
    }
    // This is the rate actually opened, which becomes the run's default rate.
    runRate = baudRate;
    phase = Phase::Connecting;
    return AwaitSettled();
}

NextTick ModemJob::AwaitSettled()
{
    // A port on another machine that cannot be reached or will not take the
    // rate is a port that will not open, as a device's would be.
    if (port.Settled()) {
        // Facts about a remote port are read only once it has settled.
        remote = port.Remote();
        return Run();
    }
    // A port that closed before settling has failed to open, and its error is diagnosed.
    if (!port.IsOpen()) {
        EndWithoutRun(RunOutcome::OpenFailed, DiagnoseOpenFailure(order.port.device, port.LastError()));
        return NextTick::AtTimer();
    }
    // Checked every 50 ms when the port is quiet, so its time limits are noticed.
    return NextTick::OnInputOrAfter(kSettleCheckMs);
}

NextTick ModemJob::Run()
{
    phase = Phase::Running;
    machine.Attach(order.port, runRate);
    // Without a rate in the order, the run uses the port's rate: no rate given and 115200 detected
    // gives 115200.
    machine.Start(RunInputs{order.mdn, order.min, order.rate.value_or(runRate), order.port});
    if (remote) {
        std::string line = "\n" + order.port.device + ": round trip " + std::to_string(remote->roundTripMs) + " ms";
        if (!remote->signature.empty())
            line += ", server " + PrintableText(remote->signature);
        line += "\n";
        OnEvent(LogText{line});
    }
    return machine.Wanted();
}

void ModemJob::EndWithoutRun(RunOutcome outcome, const std::string& why)
{
    if (probe)
        probe->Abandon();
    detail = why;
    // The recorded rate is the order's rate, else the detected one, else the order's baud, else 0.
    // An interrupt while Pending with none of these records 0.
    RunReport report{.result = outcome,
                     .inputs = {order.mdn, order.min, order.rate.value_or(detectedRate > 0 ? detectedRate
                                                                                     : order.baud.value_or(0)),
                                order.port},
                     .portBaudRate = detectedRate,
                     .durationMs = ElapsedMs()};

    const std::string where = order.port.name == order.port.device ? order.port.name
                                                                   : order.port.name + " (" + order.port.device + ")";
    // An interrupted job gets no message here; only the two failures are told.
    if (outcome == RunOutcome::OpenFailed)
        events.JobMessage(*this, where + " could not be opened: " + why);
    else if (outcome == RunOutcome::NoModem)
        events.JobMessage(*this, where + ": " + why + " (" + RateList() + ")");

    // A job that never left Pending has no startedAt, so the record is stamped now. Written runs
    // once the record has been written.
    Record(recorder.PostWithoutRun(report, PlaceOf(order, remote), phase == Phase::Pending ? RecordNow() : startedAt,
                                   [this](const RunRecord& written, const std::string& problem) {
                                       Written(written, problem);
                                   }));
}

void ModemJob::Record(const RunRecord& known)
{
    record = known;
    // The port is closed before recording starts, and from here Descriptor waits on the recorder.
    port.Close();
    phase = Phase::Recording;
}

void ModemJob::Written(const RunRecord& written, const std::string& problem)
{
    record = written;
    if (!problem.empty())
        events.JobMessage(*this, order.port.name + ": " + problem);
    // A label is printed only for a successful run, and only when label printing is set up.
    if (labels == nullptr || record.result != RunOutcome::Success) {
        Finish();
        return;
    }
    // A label stands for a record that can be found again.
    if (!problem.empty()) {
        labelText = "label not printed: the run's record is not on disk";
        events.JobMessage(*this, order.port.name + ": " + labelText);
        Finish();
        return;
    }
    phase = Phase::Labelling;
    labels->Print(record, {}, [this](const LabelOutcome& outcome) { Labelled(outcome); });
}

void ModemJob::Labelled(const LabelOutcome& outcome)
{
    labelText = outcome.text;
    events.JobMessage(*this, order.port.name + ": " + labelText);
    if (!outcome.recordProblem.empty())
        events.JobMessage(*this, order.port.name + ": " + outcome.recordProblem);
    Finish();
}

void ModemJob::Finish()
{
    // Finish is where the job ends, and JobFinished is told only from here.
    port.Close();
    phase = Phase::Done;
    events.JobFinished(*this);
}

void ModemJob::Interrupt()
{
    switch (phase) {
    case Phase::Pending:
    case Phase::Detecting:
    case Phase::Connecting:
        // Before a run starts, an interrupt is recorded as a run that never happened.
        EndWithoutRun(RunOutcome::Interrupted, {});
        break;
    case Phase::Running:
        // As the Stop button: the banner, the port closed, the run's end.
        machine.Stop();
        Record(record);
        break;
    case Phase::Recording:
    case Phase::Labelling:
        break;
    case Phase::Done:
        // A finished job returns without flushing; it has nothing left to write.
        return;
    }
    // The program ends: its records reach the disk first, and a label
    // under way is let finish (its time is bounded).
    recorder.Flush();
    if (labels != nullptr && phase == Phase::Labelling)
        labels->Flush();
}

void ModemJob::OnEvent(const ProvisioningEvent& event)
{
    const uint32_t now = clock.GetTickCount();
    // Used by the events that only update the progress and are passed on.
    auto told = [&] {
        progress.OnEvent(event, now);
        events.JobEvent(*this, event);
    };
    std::visit(Overload{
                   [&](const LogText& log) {
                       // Log text goes to the record's log and the display, not to the progress.
                       const std::string shown = LogDisplayText(std::string(log.text));
                       recorder.Log(shown);
                       events.JobLog(*this, shown);
                   },
                   [&](const RunStarted& started) {
                       progress.OnEvent(event, now);
                       // The recorder begins before the event is passed on, so anything told about
                       // the run already has an open record.
                       recorder.Begin(started.inputs, PlaceOf(order, remote));
                       events.JobEvent(*this, event);
                   },
                   [&](const RunEnded& ended) {
                       progress.OnEvent(event, now);
                       // Post gives the record at once while the writing goes on; Written follows
                       // when it lands, and runEnded lets Step move to Recording.
                       record = recorder.Post(ended.report, [this](const RunRecord& written, const std::string& problem) {
                           Written(written, problem);
                       });
                       runEnded = true;
                       events.JobEvent(*this, event);
                   },
                   // The others are the progress's and the face's only.
                   [&](const StepBegun&) { told(); },
                   [&](const WaitBegun&) { told(); },
                   [&](const SerialRead&) { told(); },
                   [&](const SignalRead&) { told(); },
                   [&](const RateAdopted&) { told(); },
                   [&](const PortLost&) { told(); },
                   [&](const PortBack&) { told(); },
               },
               event);
}

StatusLine ModemJob::Status()
{
    std::string what;
    std::optional<uint32_t> left;
    switch (phase) {
    case Phase::Pending:
        what = "waiting";
        break;
    case Phase::Detecting:
        what = "detecting the rate: trying " + std::to_string(probe->Trying()) + " baud";
        break;
    case Phase::Connecting:
        what = "connecting to " + order.port.device;
        break;
    case Phase::Running: {
        what = progress.Step().empty() ? "starting" : progress.Step();
        // The restart wait and the over-air update: how long they may
        // still go is worth showing.
        const std::optional<RunProgress::Wait> wait = progress.WaitAt(clock.GetTickCount());
        // Only waits of 30 s or more show time left, in seconds rounded up: a limit of 60000 ms
        // with 12500 ms gone gives (47500+999)/1000 = 48.
        if (wait && wait->limitMs >= 30000)
            left = (wait->limitMs - wait->elapsedMs + 999) / 1000;
        break;
    }
    case Phase::Labelling:
        what = "printing the label";
        break;
    case Phase::Recording:
    case Phase::Done:
        what = ToString(record.result);
        break;
    }
    // Once the run has ended, the time shown is the recorded duration and stops changing; before
    // that it is live.
    const uint32_t elapsed = phase == Phase::Done || phase == Phase::Recording || phase == Phase::Labelling ? static_cast<uint32_t>(record.durationMs) : ElapsedMs();
    return {order.port.name, what, elapsed / 1000, left};
}
