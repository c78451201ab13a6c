#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/any_port.h"
#include "station/claim_worker.h"
#include "station/provisioning_station.h"
#include "station/station_drivers.h"

class Clock;

// A station put together for a face: the claim store's worker, the
// station, one serial port and slot per place, and the loop drivers that
// step them (the store's first). Every face holds one and steps its
// Drivers() in its own loop (the command line's poll loop, a window's
// ticks); what a face does with the station's events stays the face's.
//
// The places come resolved: each face names its ports its own way. The
// store is opened on the worker's thread, so a store that will not open
// says so through StationEvents::ListImported once the station Begins,
// and its slots claim nothing.
class StationRig {
public:
    struct Settings {
        std::string stateDir;
        // The claim store as --store or the window's setting names it (empty:
        // the state folder's), and the password typed for this session,
        // which reaches libpq and nothing else.
        std::string store;
        std::string password;
        uint32_t settleMs = 2000;
        // Each modem's serial is scanned before its run (ProvisioningStation).
        bool scanModemFirst = false;
        // Serials to provision again, though they passed on the list before.
        std::vector<std::string> reprovision;
        // Who does the runs at the start, and whether a run needs someone.
        std::string operatorName;
        bool requireOperator = false;
        // How the store, with its password, is opened on the worker's
        // thread; unset: OpenClaimStore in the state folder. A face's tests
        // put a store of their own in between.
        std::function<ClaimWorker::Opener(const std::string& store)> opener;
    };

    StationRig(WorkList list, const std::vector<SlotPlace>& places, Clock& clock, StationEvents& events,
               Settings settings);
    // The drivers and the station go before the ports, the ports before the
    // worker, whose calls asked for (a run's end) are still made.
    ~StationRig();
    StationRig(const StationRig&) = delete;
    StationRig& operator=(const StationRig&) = delete;

    ProvisioningStation& Station() { return *station; }
    const ProvisioningStation& Station() const { return *station; }
    // The slot of the place at `index`, and its driver.
    StationSlot& Slot(std::size_t index) { return *station->Slots()[index]; }
    LoopDriver& SlotDriver(std::size_t index) { return *slotDrivers[index]; }
    std::size_t SlotCount() const { return slotDrivers.size(); }
    // Every driver: the store's first, then the record writes', so that the
    // slots their answers wake are stepped in the same round.
    std::vector<LoopDriver*> Drivers();

    // Brings the list into the store; the slots claim nothing before.
    void Begin() { station->Begin(); }
    // The drivers are finished: every entry used and no run going, a stop
    // signal, or End.
    bool Ended() const { return ended; }
    // The drivers finish now, the runs left as they are (a list that could
    // not be brought in leaves nothing to run).
    void End() { ended = true; }

    // Everything but the worker taken down now; the worker handed over, so
    // that a face can let it finish its last calls without waiting for them.
    std::unique_ptr<ClaimWorker> TakeDown();

private:
    // Declared first, so ended last.
    std::unique_ptr<ClaimWorker> worker;
    std::vector<std::unique_ptr<AnyPort>> ports;
    std::unique_ptr<ProvisioningStation> station;
    bool ended = false;
    std::unique_ptr<StationStoreDriver> storeDriver;
    std::vector<std::unique_ptr<StationSlotDriver>> slotDrivers;
    std::vector<std::unique_ptr<StationRecordDriver>> recordDrivers;
};
