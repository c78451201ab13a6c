#pragma once

#include "cli/poll_loop.h"
#include "station/claim_worker.h"
#include "station/provisioning_station.h"

// A station in the command line's poll loop: one driver for the claim
// store's answers and the station's own timers, one per slot. They all
// finish together, when `ended` is set: by the station itself once every
// entry is used and no run goes, by a stop signal, or by whoever runs them.

// The store's answers wake it; delivering them wakes the slots they are for.
class StationStoreDriver : public LoopDriver {
public:
    StationStoreDriver(ClaimWorker& worker, ProvisioningStation& station, bool& ended)
        : worker(worker), station(station), ended(ended)
    {
    }
    NextTick Step() override
    {
        worker.Deliver();
        if (station.Done())
            ended = true;
        NextTick next = station.Step();
        next.onInput = worker.Descriptor() >= 0;
        return next;
    }
    int Descriptor() const override { return worker.Descriptor(); }
    bool Finished() const override { return ended; }
    void Interrupt() override
    {
        station.Shutdown();
        ended = true;
    }

private:
    ClaimWorker& worker;
    ProvisioningStation& station;
    bool& ended;
};

class StationSlotDriver : public LoopDriver {
public:
    StationSlotDriver(StationSlot& slot, ProvisioningStation& station, bool& ended)
        : slot(slot), station(station), ended(ended)
    {
    }
    NextTick Step() override
    {
        const NextTick next = slot.Step();
        if (station.Done())
            ended = true;
        return next;
    }
    int Descriptor() const override { return slot.Descriptor(); }
    bool Finished() const override { return ended; }
    void Interrupt() override
    {
        station.Shutdown();
        ended = true;
    }
    bool Woken() const override { return slot.Woken(); }

private:
    StationSlot& slot;
    ProvisioningStation& station;
    bool& ended;
};
