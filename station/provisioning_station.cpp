#include "station/provisioning_station.h"

#include <algorithm>

ProvisioningStation::ProvisioningStation(WorkList list, ClaimQueue& store, Clock& clock, std::string stateDir,
                                         StationEvents& events, Settings settings)
    : list(std::move(list)),
      store(store),
      clock(clock),
      stateDir(std::move(stateDir)),
      events(events),
      settings(settings),
      alive(std::make_shared<ProvisioningStation*>(this))
{
    countsPeriod = Deadline::From(clock, kCountsPeriodMs);
}

ProvisioningStation::~ProvisioningStation()
{
    // Answers still on their way find no station.
    *alive = nullptr;
    stationSlots.clear();
}

StationSlot& ProvisioningStation::AddSlot(SlotPlace place, ModemPort& port)
{
    stationSlots.push_back(std::make_unique<StationSlot>(*this, std::move(place), port));
    return *stationSlots.back();
}

void ProvisioningStation::Begin()
{
    std::weak_ptr<ProvisioningStation*> guard = alive;
    store.Import(list, [guard](StoreResult<ImportReport> result) {
        const auto station = guard.lock();
        if (!station || *station == nullptr)
            return;
        ProvisioningStation& self = **station;
        self.imported = result.Ok();
        self.events.ListImported(result);
        if (!self.imported)
            return;
        self.ListChanged();
        // The records of earlier runs the store has not got yet go first.
        self.CopyRecords();
        for (const auto& slot : self.stationSlots)
            slot->Wake();
    });
}

void ProvisioningStation::SetOperator(std::string name)
{
    settings.operatorName = std::move(name);
    for (const auto& slot : stationSlots)
        slot->Wake();
}

NextTick ProvisioningStation::Step()
{
    const uint32_t now = clock.GetTickCount();
    if (imported && countsPeriod.ExpiredAt(now))
        AskCounts();
    return NextTick::After(countsPeriod.RemainingAt(clock.GetTickCount()));
}

void ProvisioningStation::ListChanged()
{
    if (countsAsked) {
        countsAgain = true;
        return;
    }
    AskCounts();
}

void ProvisioningStation::ReportSlots()
{
    std::vector<SlotReport> reports;
    for (const auto& slot : stationSlots) {
        const SlotView view = slot->View();
        SlotReport report;
        report.slot = slot->Name();
        report.state = SlotStateName(view.state);
        report.text = view.text;
        report.permille = view.permille;
        if (view.entry)
            report.mdn = view.entry->mdn;
        report.serial = view.serial;
        if (view.result)
            report.result = view.result->word;
        report.list = list.path;
        reports.push_back(std::move(report));
    }
    store.ReportSlots(std::move(reports));
}

void ProvisioningStation::AskCounts()
{
    // The slots go to a shared store at the same pace as the counts come.
    ReportSlots();
    countsPeriod = Deadline::From(clock, kCountsPeriodMs);
    countsAsked = true;
    std::weak_ptr<ProvisioningStation*> guard = alive;
    store.Counts(list.path, [guard](StoreResult<ListCounts> result) {
        const auto station = guard.lock();
        if (!station || *station == nullptr)
            return;
        ProvisioningStation& self = **station;
        self.countsAsked = false;
        self.StoreAnswered(result.Ok() || result.Error().kind != StoreError::Kind::Unavailable);
        if (result.Ok()) {
            const ListCounts& now = result.Value();
            const bool changed = !self.counts || self.counts->free != now.free ||
                                 self.counts->claimed != now.claimed || self.counts->tied != now.tied ||
                                 self.counts->used != now.used;
            self.counts = now;
            if (changed)
                self.events.CountsChanged(now);
        }
        if (self.countsAgain) {
            self.countsAgain = false;
            self.AskCounts();
        }
    });
}

void ProvisioningStation::RecordWritten()
{
    CopyRecords();
}

void ProvisioningStation::StoreAnswered(bool reached)
{
    // A copy that failed waits for the store to answer again, rather than
    // adding calls of its own to a store that is down.
    if (reached && copyFailed && !copyAsked)
        CopyRecords();
}

void ProvisioningStation::CopyRecords()
{
    if (copyAsked) {
        copyAgain = true;
        return;
    }
    copyAsked = true;
    copyAgain = false;
    copyFailed = false;
    std::weak_ptr<ProvisioningStation*> guard = alive;
    store.CopyRecords([guard](StoreResult<RecordCopyReport> result) {
        const auto station = guard.lock();
        if (!station || *station == nullptr)
            return;
        ProvisioningStation& self = **station;
        self.copyAsked = false;
        self.events.RecordsCopied(result);
        if (!result.Ok()) {
            // Whatever came meanwhile goes with the next copy.
            self.copyFailed = true;
            self.copyAgain = false;
            return;
        }
        if (result.Value().behind || self.copyAgain)
            self.CopyRecords();
    });
}

bool ProvisioningStation::HoldsClaim(std::int64_t claimId) const
{
    for (const auto& slot : stationSlots) {
        const std::vector<std::int64_t> held = slot->HeldClaims();
        if (std::find(held.begin(), held.end(), claimId) != held.end())
            return true;
    }
    return false;
}

int ProvisioningStation::ClaimsHeld() const
{
    std::size_t held = 0;
    for (const auto& slot : stationSlots)
        held += slot->HeldClaims().size();
    return static_cast<int>(held);
}

bool ProvisioningStation::AnyRun() const
{
    for (const auto& slot : stationSlots) {
        if (slot->InRun())
            return true;
    }
    return false;
}

bool ProvisioningStation::AnyWriting() const
{
    for (const auto& slot : stationSlots) {
        if (slot->Writing())
            return true;
    }
    return false;
}

bool ProvisioningStation::Done() const
{
    // A copy that failed holds nothing up: the next start of the station
    // copies what is left.
    return imported && counts && counts->Total() > 0 && counts->used == counts->Total() && !countsAsked &&
           !AnyRun() && !AnyWriting() && !copyAsked && !copyAgain;
}

void ProvisioningStation::Release(const std::string& mdn, ClaimQueue::Answer<Entry> answer)
{
    std::weak_ptr<ProvisioningStation*> guard = alive;
    store.Release(mdn, [guard, answer = std::move(answer)](StoreResult<Entry> result) {
        const auto station = guard.lock();
        if (station && *station != nullptr && result.Ok()) {
            (*station)->ListChanged();
            for (const auto& slot : (*station)->Slots())
                slot->Released(result.Value().mdn);
        }
        if (answer)
            answer(result);
    });
}

void ProvisioningStation::Shutdown()
{
    for (const auto& slot : stationSlots)
        slot->Shutdown();
}
