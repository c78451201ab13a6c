#include "station/station_slot.h"

#include <algorithm>

#include "link/modem_port.h"
#include "log/log_text.h"
#include "platform/overload.h"

namespace {

// The rate an idle slot first listens at: where the detection begins.
constexpr int kFirstRate = 115200;

RunEnd EndOf(const RunReport& report)
{
    if (report.result == RunOutcome::Success)
        return RunEnd::Succeeded;
    return report.mdnSent ? RunEnd::FailedAfterMdn : RunEnd::FailedBeforeMdn;
}

std::string Seconds(uint32_t ms)
{
    return std::to_string((ms + 999) / 1000) + " s";
}

// An entry no modem gets back (WaitsForAPerson).
std::string PersonNeeded(const std::string& mdn)
{
    return "MDN " + mdn + " stays claimed until a person releases it: without a serial number no modem can be "
           "told to be this one";
}

}  // namespace

const char* SlotStateName(SlotState state)
{
    switch (state) {
    case SlotState::NoPort: return "no port";
    case SlotState::Empty: return "empty";
    case SlotState::Settling: return "settling";
    case SlotState::Starting: return "starting";
    case SlotState::Running: return "running";
    case SlotState::Passed: return "passed";
    case SlotState::Failed: return "failed";
    case SlotState::UsedUp: return "used up";
    case SlotState::Refused: return "refused";
    case SlotState::AlreadyProvisioned: return "already provisioned";
    case SlotState::StoreUnavailable: return "store unavailable";
    case SlotState::StoreRefused: return "store refused";
    case SlotState::WrongModem: return "wrong modem";
    case SlotState::Stopped: return "stopped";
    }
    return "?";
}

StationSlot::StationSlot(SlotHost& host, SlotPlace where, ModemPort& port)
    : host(host),
      place(std::move(where)),
      port(port),
      clock(host.GetClock()),
      machine(port, clock, *this),
      recorder(host.StateDir(), std::nullopt, [this] { return recordTime ? *recordTime : RecordNow(); }),
      alive(std::make_shared<StationSlot*>(this))
{
    place.port.name = place.name;
    machine.Attach(place.port, kFirstRate);
    lastHeard = clock.GetTickCount();
}

StationSlot::~StationSlot()
{
    *alive = nullptr;
    port.Close();
}

template <typename T>
ClaimQueue::Answer<T> StationSlot::Guarded(void (StationSlot::*take)(const StoreResult<T>&))
{
    std::weak_ptr<StationSlot*> guard = alive;
    return [guard, take](StoreResult<T> answer) {
        const auto slot = guard.lock();
        if (!slot || *slot == nullptr)
            return;
        StationSlot& self = **slot;
        self.woken = true;
        self.host.StoreAnswered(answer.Ok() || answer.Error().kind != StoreError::Kind::Unavailable);
        (self.*take)(answer);
    };
}

// --- stepping ---------------------------------------------------------------

NextTick StationSlot::Step()
{
    woken = false;
    if (phase == Phase::Stopped)
        return NextTick::AtTimer();
    if (Probe())
        return Wanted();
    machine.ProvisioningTick();
    // A port that will not open is said in the slot, not in the log; it is
    // tried again every poll period, quietly, and probed once it opens.
    if (!port.IsOpen() && port.LastError() != 0 && !machine.IsRunning()) {
        SetPortMissing(true);
        probeDue = true;
        probeAgain = Deadline::From(clock, ProvisioningMachine::kPollPeriodMs);
    } else if (port.IsOpen()) {
        SetPortMissing(false);
    }
    Act();
    return Wanted();
}

bool StationSlot::Probe()
{
    if (phase != Phase::Looking || machine.IsRunning()) {
        if (probe) {
            probe->Abandon();
            probe.reset();
        }
        return false;
    }
    if (!probe) {
        if (!probeDue)
            return false;
        if (!probeAgain.ExpiredAt(clock.GetTickCount()))
            return true;
        port.Close();
        probe.emplace(port, clock, place.port.device);
    }
    const std::optional<DetectionEnd> end = probe->Advance();
    if (!end)
        return true;
    probe.reset();
    switch (end->kind) {
    case DetectionEnd::Kind::Detected:
        probeDue = false;
        SetPortMissing(false);
        machine.Attach(place.port, end->rate);
        rate = end->rate;
        Heard();
        return false;
    case DetectionEnd::Kind::NoModem:
        // The idle poll and its search look on, one rate a cycle.
        probeDue = false;
        SetPortMissing(false);
        machine.Attach(place.port, machine.PortRate());
        return false;
    case DetectionEnd::Kind::OpenFailed:
        SetPortMissing(true);
        probeAgain = Deadline::From(clock, ProvisioningMachine::kPollPeriodMs);
        return true;
    }
    return false;
}

void StationSlot::SetPortMissing(bool missing)
{
    if (missing == portMissing)
        return;
    portMissing = missing;
    if (phase == Phase::Looking)
        host.Events().SlotChanged(*this);
}

// The phases that wait for a time; the others wait for the modem or the
// store. Act and OwnWaitMs both read these rows.
const StationSlot::PhaseRow StationSlot::kPhaseRows[] = {
    {Phase::Settling, &StationSlot::SettleMs, &StationSlot::MayStart, &StationSlot::AskAvailability},
    // Nothing for this modem: the list is looked at again now and then.
    {Phase::Waiting, &StationSlot::UsedUpRecheckMs, &StationSlot::UsedUpWaits, &StationSlot::AskAvailability},
    {Phase::StoreDown, &StationSlot::StoreRetryMs, nullptr, &StationSlot::AskAvailability},
};

const StationSlot::PhaseRow* StationSlot::RowOf(Phase phase)
{
    for (const PhaseRow& row : kPhaseRows)
        if (row.phase == phase)
            return &row;
    return nullptr;
}

void StationSlot::Act()
{
    const uint32_t now = clock.GetTickCount();
    // The machine shows "no signal" once; a modem taken out after that is
    // known by its silence.
    if (RowOf(phase) && answering && TicksSince(now, lastHeard) >= kGoneAfterMs)
        Unheard();
    if (unfinished && !finishAsked && finishRetry.ExpiredAt(now))
        SendFinish();
    // A run starts only on a modem that has just answered: one taken out
    // a moment ago has not missed a poll yet.
    const bool fresh = answering && TicksSince(now, lastHeard) < kFreshMs;
    const PhaseRow* row = RowOf(phase);
    if (row && (!row->guard || (this->*row->guard)()) && due.ExpiredAt(now) && fresh)
        (this->*row->action)();
}

NextTick StationSlot::Wanted()
{
    if (phase == Phase::Stopped)
        return NextTick::AtTimer();
    if (woken)
        return NextTick::Now();
    if (probe)
        return probe->Wanted();
    if (phase == Phase::Looking && probeDue && !machine.IsRunning())
        return NextTick::After(probeAgain.RemainingAt(clock.GetTickCount()));
    NextTick next = machine.Wanted();
    if (next.now)
        return next;
    if (const std::optional<uint32_t> own = OwnWaitMs(clock.GetTickCount())) {
        if (*own == 0)
            return NextTick::Now();
        next.afterMs = next.afterMs ? std::min(*next.afterMs, *own) : *own;
    }
    return next;
}

std::optional<uint32_t> StationSlot::OwnWaitMs(uint32_t now) const
{
    std::optional<uint32_t> wait;
    auto sooner = [&wait](uint32_t ms) { wait = wait ? std::min(*wait, ms) : ms; };
    if (const PhaseRow* row = RowOf(phase)) {
        // Once a time is over, the next answer of the modem steps the slot.
        if ((!row->guard || (this->*row->guard)()) && !due.ExpiredAt(now))
            sooner(due.RemainingAt(now));
        if (answering)
            sooner(Deadline{lastHeard, kGoneAfterMs}.RemainingAt(now));
    }
    if (unfinished && !finishAsked)
        sooner(finishRetry.RemainingAt(now));
    return wait;
}

int StationSlot::Descriptor() const
{
    return port.IsOpen() ? port.Descriptor() : -1;
}

void StationSlot::Wake()
{
    woken = true;
}

// --- what the machine tells -------------------------------------------------

void StationSlot::OnEvent(const ProvisioningEvent& event)
{
    const uint32_t now = clock.GetTickCount();
    // Every event but the log goes to the run's progress, and, while a run
    // goes (or as it starts), to the face.
    auto told = [&](bool starts = false) {
        progress.OnEvent(event, now);
        if (machine.IsRunning() || starts)
            host.Events().SlotRunEvent(*this, event);
    };
    std::visit(Overload{
                   [&](const LogText& log) {
                       const std::string shown = LogDisplayText(std::string(log.text));
                       if (recorder.Active())
                           recorder.Log(shown);
                       else if (phase == Phase::Reading || phase == Phase::Scanning || phase == Phase::Asking ||
                                phase == Phase::Claiming)
                           heldLog.emplace_back(shown, RecordNow());
                       host.Events().SlotLog(*this, shown);
                   },
                   [&](const RunStarted&) {
                       told(true);
                       runStartedAt = RecordNow();
                       heldLog.clear();
                   },
                   [&](const SerialRead& read) {
                       told();
                       if (read.serial)
                           serial = std::string(*read.serial);
                       if (phase == Phase::Reading)
                           SerialKnown();
                   },
                   [&](const SignalRead& reading) {
                       told();
                       // The run's own signal check is no sign of a modem coming or going.
                       if (machine.IsRunning())
                           return;
                       if (reading.dbm) {
                           dbm = reading.dbm;
                           Heard();
                       } else {
                           dbm.reset();
                           Unheard();
                       }
                   },
                   [&](const RateAdopted& adopted) {
                       told();
                       // A successful run adopts the rate it stored: the same modem.
                       if (machine.IsRunning())
                           return;
                       rate = adopted.rate;
                       Heard();
                   },
                   [&](const RunEnded& ended) {
                       told();
                       EndOfRun(ended.report);
                   },
                   // The run's steps, waits and port are the progress's and the face's only.
                   [&](const StepBegun&) { told(); },
                   [&](const WaitBegun&) { told(); },
                   [&](const PortLost&) { told(); },
                   [&](const PortBack&) { told(); },
               },
               event);
}

void StationSlot::Heard()
{
    answering = true;
    lastHeard = clock.GetTickCount();
    if (!rate)
        rate = machine.PortRate();
    if (phase == Phase::Looking) {
        To(Phase::Settling);
    }
}

void StationSlot::Unheard()
{
    answering = false;
    switch (phase) {
    case Phase::Settling:
    case Phase::Checking:
    case Phase::Waiting:
    case Phase::StoreDown:
        // That modem is gone: whatever answers next is another one.
        rate.reset();
        dbm.reset();
        serial.reset();
        entry.reset();
        askedAlready = false;
        provisioned.reset();
        forceSerial.reset();
        To(Phase::Looking);
        break;
    default:
        break;
    }
}

void StationSlot::To(Phase next)
{
    phase = next;
    if (const PhaseRow* row = RowOf(next))
        due = Deadline::From(clock, (this->*row->deadlineMs)());
    host.Events().SlotChanged(*this);
}

void StationSlot::Note(const std::string& text)
{
    const std::string shown = LogDisplayText("\n" + text + "\n");
    if (recorder.Active())
        recorder.Log(shown);
    host.Events().SlotLog(*this, shown);
}

// --- the flow ---------------------------------------------------------------

void StationSlot::AskAvailability()
{
    checkingFrom = phase;
    To(Phase::Checking);
    host.Store().Availability(host.List().path, Guarded(&StationSlot::TakeAvailability));
}

void StationSlot::TakeAvailability(const StoreResult<ListAvailability>& answer)
{
    if (phase != Phase::Checking)
        return;
    if (!answer.Ok()) {
        StoreFailed(answer.Error(), false);
        return;
    }
    // A modem the store already had nothing for waits for a free entry; the
    // others that wait are for other modems. A claim of this station that no
    // slot holds lost its answer on the way: a new modem may be its own.
    const ListAvailability& availability = answer.Value();
    const bool lostClaim = availability.ownRuns > host.ClaimsHeld();
    if (askedAlready ? availability.counts.free == 0 : availability.UsedUp() && !lostClaim) {
        // Nothing for any new modem: this one is left alone, never asked
        // anything, and the list looked at again now and then.
        const bool said = checkingFrom == Phase::Waiting && left == SlotState::UsedUp;
        left = SlotState::UsedUp;
        To(Phase::Waiting);
        if (!said)
            Note(kWorkListUsedUp);
        return;
    }
    if (!answering) {
        To(Phase::Looking);
        return;
    }
    StartRun();
}

void StationSlot::StartRun()
{
    serial.reset();
    entry.reset();
    provisioned.reset();
    reprovisioning = false;
    keepClaim = false;
    heldLog.clear();
    // The run is the operator's signed in as it starts.
    recorder.SetOperator(host.Operator());
    To(Phase::Reading);
    machine.Start(RunInputs{.port = place.port, .readSerial = true});
}

// --- the operator's scan of the modem ----------------------------------------

void StationSlot::SerialKnown()
{
    if (!host.ScanModemFirst()) {
        AskProvisioned();
        return;
    }
    To(Phase::Scanning);
    if (modemScan) {
        Scanned(*std::exchange(modemScan, std::nullopt));
        return;
    }
    Note("Scan this modem's serial number: its run goes on once the scan is the modem's");
}

void StationSlot::Scanned(const std::string& code)
{
    if (phase != Phase::Scanning) {
        // For the modem that comes next (or is being read now).
        if (!InRun() || phase == Phase::Reading)
            modemScan = code;
        return;
    }
    if (serial && *serial == code) {
        Note("Scanned " + code + ": this modem's serial");
        AskProvisioned();
        return;
    }
    why = code;
    EndedWithout(SlotState::WrongModem,
                 "Scanned " + code + ", but this modem's serial is " +
                     (serial ? *serial : std::string("not known (AT+GSN gave none)")) +
                     ": its run does not start; take the modem out");
}

void StationSlot::AskProvisioned()
{
    // Without a serial there is no telling whether this modem passed before.
    if (!serial) {
        AskClaim();
        return;
    }
    To(Phase::Asking);
    host.Store().Provisioned(host.List().path, *serial, Guarded(&StationSlot::TakeProvisioned));
}

void StationSlot::TakeProvisioned(const StoreResult<std::optional<ProvisionedRun>>& answer)
{
    // The run ended while the store was asked (its port went away, the
    // operator stopped it).
    if (phase != Phase::Asking)
        return;
    if (!answer.Ok()) {
        StoreAnswerFailed(answer.Error());
        return;
    }
    if (!answer.Value()) {
        AskClaim();
        return;
    }
    provisioned = *answer.Value();
    const std::string already = "This modem (serial " + *serial + ") is " + AlreadyProvisionedText(*provisioned);
    if (forceSerial == serial || host.ReprovisionAllowed(*serial)) {
        reprovisioning = true;
        Note(already + ": provisioned again, as the operator asked");
        AskClaim();
        return;
    }
    EndedWithout(SlotState::AlreadyProvisioned, already + ": it is left alone until it is taken out");
}

void StationSlot::AskClaim()
{
    To(Phase::Claiming);
    if (!serial)
        Note("No serial number: the next modem in " + place.name + " cannot be told from this one, so an MDN "
             "this run leaves in it waits for a person to release it");
    ClaimRequest request{host.List().path, place.name, place.StableName(), serial};
    request.reprovision = reprovisioning;
    if (!recorder.Operator().empty())
        request.operatorName = recorder.Operator();
    host.Store().ClaimEntry(std::move(request), Guarded(&StationSlot::TakeClaim));
}

void StationSlot::TakeClaim(const StoreResult<Claim>& answer)
{
    // This modem's claim in a run of this station that no slot holds: an
    // earlier claim for it was made, and its answer lost on the way (the
    // store committed it, the slot heard the store unavailable). It is this
    // run's.
    const bool lostAnswer = answer.Ok() && answer.Value().kind == ClaimKind::InRun &&
                            answer.Value().entry.ownRun && !host.HoldsClaim(answer.Value().entry.claimId);
    const bool gotEntry = answer.Ok() && (answer.Value().kind == ClaimKind::Fresh ||
                                          answer.Value().kind == ClaimKind::Retry || lostAnswer);
    if (phase != Phase::Claiming) {
        // The run ended while the store was asked (its port went away, the
        // operator stopped it): the entry it got never reached the modem.
        // A station that ends keeps it, as every claim it holds.
        if (gotEntry && phase != Phase::Stopped) {
            unfinished.emplace(answer.Value().entry, RunEnd::FailedBeforeMdn);
            SendFinish();
        }
        return;
    }
    if (!answer.Ok()) {
        StoreAnswerFailed(answer.Error());
        return;
    }
    const Claim& claim = answer.Value();
    if (gotEntry) {
        // The operator's word is used up by the run it asked for.
        if (reprovisioning && serial) {
            host.Reprovisioned(*serial);
            forceSerial.reset();
        }
        RunWithEntry(claim, lostAnswer);
        host.ListChanged();
    } else if (claim.kind == ClaimKind::UsedUp) {
        askedAlready = true;
        EndedWithout(SlotState::UsedUp, kWorkListUsedUp);
    } else {
        why = claim.entry.slot;
        EndedWithout(SlotState::Refused, "This modem is in a run in " + why + " already (MDN " + claim.entry.mdn +
                                      "): it is left alone until it is taken out");
    }
}

void StationSlot::RunWithEntry(const Claim& claim, bool lostAnswer)
{
    entry = claim.entry;
    const int rateFound = machine.PortRate();
    const RunInputs inputs{entry->mdn, entry->min, entry->rate.value_or(rateFound), place.port};
    RunPlace where{.port = place.port};
    where.worklist = entry->list;
    where.entry = entry->line;
    where.claim = entry->claimId;
    where.reprovision = reprovisioning;
    // The record's log begins with the run's banner, each piece at the time
    // it came.
    recordTime = runStartedAt;
    recorder.Begin(inputs, where);
    for (const auto& [text, at] : heldLog) {
        recordTime = at;
        recorder.Log(text);
    }
    recordTime.reset();
    heldLog.clear();
    const std::string line = "line " + std::to_string(entry->line) + " of the work list";
    if (lostAnswer)
        Note("MDN " + entry->mdn + " (" + line + "): claimed for this modem before, the claim store's answer "
             "was lost on the way");
    else if (claim.kind == ClaimKind::Retry)
        Note("MDN " + entry->mdn + " again (" + line +
             "): this modem's earlier run with it failed after the MDN was written");
    else
        Note("MDN " + entry->mdn + (entry->min != entry->mdn ? ", MIN " + entry->min : std::string()) + " (" +
             line + ")");
    To(Phase::Running);
    machine.ProvideInputs(inputs);
}

void StationSlot::EndedWithout(SlotState how, const std::string& note)
{
    left = how;
    // Before the stop, so that its end is no run of an entry.
    To(Phase::Waiting);
    machine.Stop();
    answering = true;
    lastHeard = clock.GetTickCount();
    Note(note);
}

void StationSlot::StoreAnswerFailed(const StoreError& error)
{
    if (error.kind == StoreError::Kind::Unavailable) {
        StoreFailed(error, true);
        return;
    }
    // The same answer however often it is asked: this modem is left alone
    // rather than asked about every 5 s.
    why = error.text;
    EndedWithout(SlotState::StoreRefused,
                 "The claim store refused this modem: " + why + "; it is left alone until it is taken out");
}

void StationSlot::StoreFailed(const StoreError& error, bool runGoing)
{
    // Said once while the store stays down the same way.
    const bool said = !runGoing && checkingFrom == Phase::StoreDown && why == error.text;
    why = error.text;
    To(Phase::StoreDown);
    if (runGoing) {
        machine.Stop();
        answering = true;
        lastHeard = clock.GetTickCount();
    }
    if (!said)
        Note("The claim store did not answer: " + error.text + "; trying again every " + Seconds(kStoreRetryMs));
}

void StationSlot::EndOfRun(const RunReport& report)
{
    if (!recorder.Active()) {
        // A run that never had its entry: the port went away before, or the
        // store had nothing for it (that was said).
        heldLog.clear();
        if (phase == Phase::Reading || phase == Phase::Scanning || phase == Phase::Asking ||
            phase == Phase::Claiming)
            To(Phase::Looking);
        return;
    }
    // The disk may be slow: the record is written on the recorder's thread;
    // the run's end is told now, the records copied once it is there.
    const RunRecord record = recorder.Post(report, [this](const RunRecord& written, const std::string& problem) {
        RecordWritten(problem);
        host.Events().SlotRecordWritten(*this, written, problem);
    });
    lastResult = RunProgress::ResultOf(report);
    if (!keepClaim && entry) {
        unfinished.emplace(*entry, EndOf(report));
        SendFinish();
    }
    if (phase != Phase::Stopped) {
        left = report.result == RunOutcome::Success ? SlotState::Passed : SlotState::Failed;
        answering = true;
        lastHeard = clock.GetTickCount();
        To(Phase::Waiting);
    }
    host.Events().SlotRunEnded(*this, record);
}

void StationSlot::RecordWritten(const std::string& problem)
{
    if (!problem.empty())
        Note(problem);
    // Only a record on the disk can be copied to the store.
    host.RecordWritten();
}

void StationSlot::SendFinish()
{
    finishAsked = true;
    host.Store().Finish(unfinished->first, unfinished->second, Guarded(&StationSlot::TakeFinish));
}

void StationSlot::TakeFinish(const StoreResult<Entry>& answer)
{
    finishAsked = false;
    if (!answer.Ok() && answer.Error().kind == StoreError::Kind::Unavailable) {
        finishRetry = Deadline::From(clock, kStoreRetryMs);
        if (!finishFailing)
            Note("The run's end is not in the claim store yet: " + answer.Error().text + "; trying again every " +
                 Seconds(kStoreRetryMs));
        finishFailing = true;
        return;
    }
    finishFailing = false;
    if (answer.Ok()) {
        if (entry && entry->mdn == answer.Value().mdn)
            entry = answer.Value();
        if (WaitsForAPerson(answer.Value()))
            Note(PersonNeeded(answer.Value().mdn));
    } else {
        // Released while the run went on: the entry is the list's again.
        Note("The claim store did not take the run's end: " + answer.Error().text);
    }
    unfinished.reset();
    host.ListChanged();
    host.Events().SlotChanged(*this);
}

// --- the operator and the station's end -------------------------------------

bool StationSlot::StopRun()
{
    if (!machine.IsRunning())
        return false;
    if (phase != Phase::Running) {
        // Before the entry came: the run is nobody's.
        left = SlotState::Failed;
        To(Phase::Waiting);
    }
    machine.Stop();
    return true;
}

bool StationSlot::Reprovision()
{
    if (State() != SlotState::AlreadyProvisioned || !serial)
        return false;
    forceSerial = serial;
    AskAvailability();
    return true;
}

void StationSlot::Released(const std::string& mdn)
{
    if (!entry || entry->mdn != mdn || InRun())
        return;
    entry->state = EntryState::Free;
    host.Events().SlotChanged(*this);
}

void StationSlot::Shutdown()
{
    if (phase == Phase::Stopped)
        return;
    keepClaim = true;
    if (probe) {
        probe->Abandon();
        probe.reset();
    }
    if (phase != Phase::Running)
        phase = Phase::Stopped;
    machine.Stop();
    port.Close();
    To(Phase::Stopped);
    // The station ends: its records reach the disk, and are told, first.
    recorder.Flush();
}

// --- what a face shows ------------------------------------------------------

bool StationSlot::InRun() const
{
    return phase == Phase::Reading || phase == Phase::Scanning || phase == Phase::Asking ||
           phase == Phase::Claiming || phase == Phase::Running;
}

std::vector<std::int64_t> StationSlot::HeldClaims() const
{
    std::vector<std::int64_t> held;
    if (phase == Phase::Running && entry)
        held.push_back(entry->claimId);
    if (unfinished && (held.empty() || held.front() != unfinished->first.claimId))
        held.push_back(unfinished->first.claimId);
    return held;
}

SlotState StationSlot::State() const
{
    switch (phase) {
    case Phase::Looking:
        return portMissing ? SlotState::NoPort : SlotState::Empty;
    case Phase::Settling:
        return SlotState::Settling;
    case Phase::Checking:
    case Phase::Reading:
    case Phase::Scanning:
    case Phase::Asking:
    case Phase::Claiming:
        return SlotState::Starting;
    case Phase::Running:
        return SlotState::Running;
    case Phase::Waiting:
        return left;
    case Phase::StoreDown:
        return SlotState::StoreUnavailable;
    case Phase::Stopped:
        return SlotState::Stopped;
    }
    return SlotState::Empty;
}

SlotView StationSlot::View()
{
    const uint32_t now = clock.GetTickCount();
    SlotView view;
    view.state = State();
    view.rate = rate;
    view.dbm = dbm;
    view.serial = serial;
    view.entry = entry;
    view.result = lastResult;
    view.provisioned = provisioned;
    switch (view.state) {
    case SlotState::NoPort:
        view.text = "No port: " + DescribeOpenError(port.LastError());
        break;
    case SlotState::Empty:
        view.text = "Waiting for a modem";
        break;
    case SlotState::Settling:
        view.text = "Modem found at " + std::to_string(rate.value_or(machine.PortRate())) + " baud";
        if (!host.Ready())
            view.text += ", waiting for the work list";
        else if (unfinished)
            view.text += ", waiting for the claim store";
        else if (OperatorMissing())
            view.text += std::string(", ") + kNoOperatorYet;
        else
            view.text += ", starting in " + Seconds(due.RemainingAt(now));
        break;
    case SlotState::Starting:
        view.text = phase == Phase::Checking  ? "Looking at the work list"
                    : phase == Phase::Reading ? "Reading the serial number"
                    : phase == Phase::Scanning ? "Scan this modem's serial number"
                    : phase == Phase::Asking  ? "Looking for this modem's earlier runs"
                                              : "Claiming an entry";
        break;
    case SlotState::Running:
        view.text = progress.StatusText(now);
        view.permille = progress.Permille(now);
        break;
    case SlotState::Passed:
    case SlotState::Failed:
        // Stopped before it had an entry, there is no run's result to show.
        view.text = entry && lastResult ? lastResult->word + ": " + lastResult->text + "; take the modem out"
                                        : "Stopped before the modem had an entry; take the modem out";
        if (entry && WaitsForAPerson(*entry))
            view.text += ". " + PersonNeeded(entry->mdn);
        view.permille = progress.Permille(now);
        break;
    case SlotState::UsedUp:
        view.text = kWorkListUsedUp;
        break;
    case SlotState::Refused:
        view.text = "In a run in " + why + " already";
        break;
    case SlotState::AlreadyProvisioned:
        view.text = "This modem is " + (provisioned ? AlreadyProvisionedText(*provisioned) : std::string("provisioned")) +
                    "; take the modem out";
        break;
    case SlotState::StoreUnavailable:
        view.text = "Claim store unavailable: " + why;
        break;
    case SlotState::StoreRefused:
        view.text = "Refused by the claim store: " + why + "; take the modem out";
        break;
    case SlotState::WrongModem:
        view.text = "Scanned " + why + ", not this modem's serial " + serial.value_or("(none read)") +
                    "; take the modem out";
        break;
    case SlotState::Stopped:
        view.text = "Stopped";
        break;
    }
    return view;
}
