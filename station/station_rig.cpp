/*
 * Puts a station together from its settings and tears it down in a set order. The constructor
 * joins the password to the store name, builds the claim worker (through the settings' opener when
 * one is given), then the station, then a port, slot, slot driver and record driver per place.
 * Drivers() lists the store's driver, then the record drivers, then the slot drivers. TakeDown
 * frees everything but the worker and hands that over; the destructor calls it too.
 */
#include "station/station_rig.h"

#include "station/store_choice.h"
#include "station/store_url.h"

StationRig::StationRig(WorkList list, const std::vector<SlotPlace>& places, Clock& clock, StationEvents& events,
                       Settings settings)
{
    const std::string store = StoreUrlWithPassword(settings.store, settings.password);
    worker = std::make_unique<ClaimWorker>(settings.opener ? settings.opener(store)
                                                           : ClaimStoreOpener(store, settings.stateDir));
    station = std::make_unique<ProvisioningStation>(std::move(list), *worker, clock, settings.stateDir, events,
                                                    ProvisioningStation::Settings{.settleMs = settings.settleMs,
                                                                                  .operatorName = settings.operatorName,
                                                                                  .requireOperator = settings.requireOperator,
                                                                                  .scanModemFirst = settings.scanModemFirst});
    // Reprovision serials are registered before any slot exists.
    for (const std::string& serial : settings.reprovision)
        station->AllowReprovision(serial);
    storeDriver = std::make_unique<StationStoreDriver>(*worker, *station, ended);
    for (const SlotPlace& place : places) {
        ports.push_back(std::make_unique<AnyPort>(clock));
        StationSlot& slot = station->AddSlot(place, *ports.back());
        slotDrivers.push_back(std::make_unique<StationSlotDriver>(slot, *station, ended));
        recordDrivers.push_back(std::make_unique<StationRecordDriver>(slot, *station, ended));
    }
}

StationRig::~StationRig()
{
    TakeDown();
}

std::vector<LoopDriver*> StationRig::Drivers()
{
    std::vector<LoopDriver*> drivers;
    if (storeDriver)
        drivers.push_back(storeDriver.get());
    for (const auto& driver : recordDrivers)
        drivers.push_back(driver.get());
    for (const auto& driver : slotDrivers)
        drivers.push_back(driver.get());
    return drivers;
}

std::unique_ptr<ClaimWorker> StationRig::TakeDown()
{
    // Drivers hold references to the slots and station, so they go first; the station's slots use
    // the ports, so the ports go after it.
    slotDrivers.clear();
    recordDrivers.clear();
    storeDriver.reset();
    station.reset();
    ports.clear();
    // The worker is left empty, so a second TakeDown, such as the destructor's, returns null.
    return std::move(worker);
}
