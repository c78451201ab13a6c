#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/slot_log_window.h"
#include "app/slot_tile.h"
#include "station/station_slot.h"

// What the station window keeps of one slot: its tile and log, and what
// the tile shows.
struct SlotUi {
    // The port as remembered in the settings, for the adapter's description
    // once it is plugged in.
    std::string remembered;
    // In the window's tile area; deleted with the slot's station.
    std::unique_ptr<SlotTile> tile;
    std::unique_ptr<SlotLogWindow> log;
    SlotState shown = SlotState::NoPort;  // the state the tile shows
    uint32_t since = 0;                   // when its clock began
    bool timed = false;                   // its time is worth showing
};
