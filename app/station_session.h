#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include <unistd.h>

#include "app/driver_ticks.h"
#include "app/slot_ui.h"
#include "records/labels/station_labels.h"
#include "log/console.h"
#include "station/shop_feed.h"
#include "station/shop_server.h"
#include "station/station_rig.h"

// A station the window runs and what steps and shows it; gone when it ends.
struct StationSession {
    StationSession(std::unique_ptr<StationRig> rig, Clock& clock) : rig(std::move(rig)), ticks(clock) {}

    // Declared first, so ended after the ticks and the slots' faces.
    std::unique_ptr<StationRig> rig;
    // The shop's page of this bench while it runs (Setup's "Serve the
    // shop's page on"): its board fed as the command line's --serve feeds
    // it, its server stepped with the rig's drivers. Before the ticks, so
    // they go first.
    ShopFeed feed;
    std::optional<ShopBoard> board;
    std::unique_ptr<ShopServer> shop;
    uint32_t startTick = 0;  // the events' t_ms count from it
    // The rig's drivers on the window's loop. Their end the window does not
    // take: it shows the station until it is closed.
    DriverTicks ticks;
    // One per slot of the rig, in its order.
    std::vector<SlotUi> slotUi;
    // Why the list is not in the store, for the counts' place; empty while
    // it is brought in, and once it is.
    QString notBroughtIn;
    // Standard error: each log line after "[COMn] ", as the command line's.
    Console console{Console::Options{.errFd = 2, .prefix = true, .terminal = ::isatty(2) == 1}};
    // The labels printed after each pass and their scans; its printer's
    // answers come through `labelTicks` on the window's loop.
    std::unique_ptr<StationLabels> labels;
    std::unique_ptr<LoopDriver> labelDriver;
};
