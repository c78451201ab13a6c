#include "cli/modem_job.h"

#include "cli/options.h"
#include "cli/result_line.h"
#include "link/modem_port.h"
#include "log/log_text.h"
#include "records/record_store.h"

namespace {

RunPlace PlaceOf(const JobOrder& order)
{
    RunPlace place{order.port.name, order.port.device};
    if (!order.port.adapterSerial.empty())
        place.adapterSerial = order.port.adapterSerial;
    if (!order.worklist.empty()) {
        place.worklist = order.worklist;
        place.entry = order.entry;
    }
    return place;
}

}  // namespace

ModemJob::ModemJob(JobOrder order, ModemPort& port, Clock& clock, std::string stateDir, JobEvents& events)
    : order(std::move(order)),
      port(port),
      clock(clock),
      events(events),
      machine(fields, port, clock, *this, *this),
      recorder(std::move(stateDir))
{
    record.port = this->order.port.name;
    record.device = this->order.port.device;
}

ModemJob::~ModemJob()
{
    if (probe)
        probe->Abandon();
    port.Close();
}

int ModemJob::Descriptor() const
{
    return port.IsOpen() ? port.Descriptor() : -1;
}

int ModemJob::ExitStatus() const
{
    return ExitStatusOf(record.result);
}

uint32_t ModemJob::ElapsedMs()
{
    return phase == Phase::Pending ? 0 : TicksSince(clock.GetTickCount(), startTick);
}

NextTick ModemJob::Step()
{
    switch (phase) {
    case Phase::Pending:
        startTick = clock.GetTickCount();
        startedAt = RecordNow();
        if (order.baud)
            return OpenAndRun(*order.baud);
        probe.emplace(port, clock, order.port.number);
        phase = Phase::Detecting;
        return Detect();
    case Phase::Detecting:
        return Detect();
    case Phase::Running: {
        const NextTick next = machine.ProvisioningTick();
        if (!runEnded)
            return next;
        Finish();
        break;
    }
    case Phase::Done:
        break;
    }
    return NextTick::AtTimer();
}

NextTick ModemJob::Detect()
{
    switch (probe->Step()) {
    case ProbeResult::Waiting:
        return probe->Wanted();
    case ProbeResult::NextRate:
        return NextTick::Now();
    case ProbeResult::Detected:
        detectedRate = probe->detectedBaudRate;
        return OpenAndRun(detectedRate);
    case ProbeResult::AllTried:
        EndWithoutRun(RunOutcome::NoModem, "no modem answered at any rate");
        break;
    case ProbeResult::OpenFailed:
        EndWithoutRun(RunOutcome::OpenFailed, DescribeOpenError(port.LastError()));
        break;
    }
    return NextTick::AtTimer();
}

NextTick ModemJob::OpenAndRun(int baudRate)
{
    // The window opens the port at the rate found before Start: a port that
    // will not open is told apart from a run that fails.
    if (!port.Open(order.port.number, baudRate)) {
        EndWithoutRun(RunOutcome::OpenFailed, DescribeOpenError(port.LastError()));
        return NextTick::AtTimer();
    }
    fields.comPortNumber = order.port.number;
    fields.portBaudRate = baudRate;
    fields.detectedBaudText = std::to_string(baudRate);
    fields.desiredBaudText = std::to_string(order.rate.value_or(baudRate));
    fields.mdnText = order.mdn;
    fields.minText = order.min;
    phase = Phase::Running;
    machine.OnStartStop();
    return machine.Wanted();
}

void ModemJob::EndWithoutRun(RunOutcome outcome, const std::string& why)
{
    if (probe)
        probe->Abandon();
    detail = why;
    record.result = outcome;
    if (detectedRate > 0)
        record.detectedRate = detectedRate;
    if (order.rate)
        record.desiredRate = order.rate;
    else if (detectedRate > 0 || order.baud)
        record.desiredRate = detectedRate > 0 ? detectedRate : *order.baud;
    record.mdn = order.mdn;
    record.min = order.min;
    record.durationMs = ElapsedMs();
    record.startedAt = phase == Phase::Pending ? RecordNow() : startedAt;
    record.programVersion = kProgramVersion;

    const std::string where = order.port.name + " (" + order.port.device + ")";
    if (outcome == RunOutcome::OpenFailed)
        events.JobMessage(*this, where + " could not be opened: " + why);
    else if (outcome == RunOutcome::NoModem)
        events.JobMessage(*this, where + ": " + why + " (" + RateList() + ")");

    if (const std::string problem = recorder.RecordWithoutRun(record, PlaceOf(order)); !problem.empty())
        events.JobMessage(*this, order.port.name + ": " + problem);
    Finish();
}

void ModemJob::Finish()
{
    port.Close();
    phase = Phase::Done;
    events.JobFinished(*this);
}

void ModemJob::Interrupt()
{
    switch (phase) {
    case Phase::Pending:
    case Phase::Detecting:
        EndWithoutRun(RunOutcome::Interrupted, {});
        return;
    case Phase::Running:
        // As the Stop button: the banner, the port closed, the run's end.
        machine.Stop();
        Finish();
        return;
    case Phase::Done:
        return;
    }
}

void ModemJob::AddToLog(const std::string& text)
{
    const std::string shown = LogDisplayText(text);
    recorder.Log(shown);
    events.JobLog(*this, shown);
}

void ModemJob::RunStarted(const RunInputs& inputs)
{
    recorder.Begin(inputs, PlaceOf(order));
}

void ModemJob::RunEnded(const RunReport& report)
{
    std::string problem;
    record = recorder.End(report, problem);
    runEnded = true;
    if (!problem.empty())
        events.JobMessage(*this, order.port.name + ": " + problem);
}

std::string ModemJob::Status()
{
    std::string what;
    std::string left;
    switch (phase) {
    case Phase::Pending:
        what = "waiting";
        break;
    case Phase::Detecting:
        what = "detecting the rate: trying " + std::to_string(probe->detectedBaudRate) + " baud";
        break;
    case Phase::Running:
        what = currentStep.empty() ? "starting" : currentStep;
        // The two long waits: how much of their limit is left.
        if (machine.currentState == ProvisioningState::AwaitReboot ||
            machine.currentState == ProvisioningState::AwaitOverAirUpdates)
            left = "  (" + std::to_string((machine.WaitLeftMs() + 999) / 1000) + " s left)";
        break;
    case Phase::Done:
        what = ToString(record.result);
        break;
    }
    const uint32_t elapsed = phase == Phase::Done ? static_cast<uint32_t>(record.durationMs) : ElapsedMs();
    return order.port.name + "  " + what + "  " + std::to_string(elapsed / 1000) + " s" + left;
}
