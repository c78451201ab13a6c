#pragma once

#include "platform/poll_loop.h"
#include "station/claim_worker.h"
#include "station/provisioning_station.h"

// A station in a loop that steps drivers (the command line's poll loop, a
// window's DriverTicks): one driver for the claim store's answers and the
// station's own timers, and per slot one for its record writes' answers and
// one for the slot. They all finish together, when `ended` is set: by the station itself once every
// entry is used and no run goes, by a stop signal, or by whoever runs them.

// What every driver of a station shares: the station, and the end they
// come to together.
class StationPartDriver : public LoopDriver {
public:
    bool Finished() const override { return ended; }
    void Interrupt() override
    {
        station.Shutdown();
        ended = true;
    }

protected:
    StationPartDriver(ProvisioningStation& station, bool& ended) : station(station), ended(ended) {}
    // Once every entry is used and no run goes.
    void EndWhenDone()
    {
        if (station.Done())
            ended = true;
    }

    ProvisioningStation& station;

private:
    bool& ended;
};

// The store's answers wake it; delivering them wakes the slots they are for.
class StationStoreDriver : public StationPartDriver {
public:
    StationStoreDriver(ClaimWorker& worker, ProvisioningStation& station, bool& ended)
        : StationPartDriver(station, ended), worker(worker)
    {
    }
    NextTick Step() override
    {
        worker.Deliver();
        EndWhenDone();
        NextTick next = station.Step();
        next.onInput = worker.Descriptor() >= 0;
        return next;
    }
    int Descriptor() const override { return worker.Descriptor(); }

private:
    ClaimWorker& worker;
};

class StationSlotDriver : public StationPartDriver {
public:
    StationSlotDriver(StationSlot& slot, ProvisioningStation& station, bool& ended)
        : StationPartDriver(station, ended), slot(slot)
    {
    }
    NextTick Step() override
    {
        const NextTick next = slot.Step();
        EndWhenDone();
        return next;
    }
    int Descriptor() const override { return slot.Descriptor(); }
    bool Woken() const override { return slot.Woken(); }

private:
    StationSlot& slot;
};

// A slot's records are written on its recorder's thread; the answers wake
// this driver, as the store's wake the store's driver. Delivering them tells
// the slot (a write that failed is said in its log) and lets the station
// copy the records, without the slot looking for them.
class StationRecordDriver : public StationPartDriver {
public:
    StationRecordDriver(StationSlot& slot, ProvisioningStation& station, bool& ended)
        : StationPartDriver(station, ended), slot(slot)
    {
    }
    NextTick Step() override
    {
        slot.DeliverRecords();
        EndWhenDone();
        return NextTick{.onInput = true};
    }
    int Descriptor() const override { return slot.RecordDescriptor(); }

private:
    StationSlot& slot;
};
