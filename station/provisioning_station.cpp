#include "station/provisioning_station.h"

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
        for (const auto& slot : self.stationSlots)
            slot->Wake();
    });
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

void ProvisioningStation::AskCounts()
{
    countsPeriod = Deadline::From(clock, kCountsPeriodMs);
    countsAsked = true;
    std::weak_ptr<ProvisioningStation*> guard = alive;
    store.Counts(list.path, [guard](StoreResult<ListCounts> result) {
        const auto station = guard.lock();
        if (!station || *station == nullptr)
            return;
        ProvisioningStation& self = **station;
        self.countsAsked = false;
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

bool ProvisioningStation::AnyRun() const
{
    for (const auto& slot : stationSlots) {
        if (slot->InRun())
            return true;
    }
    return false;
}

bool ProvisioningStation::Done() const
{
    return imported && counts && counts->Total() > 0 && counts->used == counts->Total() && !countsAsked &&
           !AnyRun();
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
