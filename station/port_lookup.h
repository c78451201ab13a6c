#pragma once

#include <optional>
#include <string>

#include "link/port_map.h"
#include "station/station_slot.h"

// Why `path` cannot be a serial device though something is there (a folder,
// a regular file, a failed look), or empty; `missing` says that nothing is
// there. The one look at a path before it is resolved, for every face.
std::string FileProblem(const std::string& path, bool& missing);

// A station's slot for a port as the operator names it ("COM3", a device
// path, a /dev/serial/by-id or by-path name), or why the name is no port.
struct SlotPlaceLookup {
    std::optional<SlotPlace> place;
    // The port as the map resolves it now; none while it is not there.
    std::optional<PortEntry> entry;
    std::string error;
};

// The one rule for every face: the port is resolved through `map` and
// carried whole; the slot opens it by the name that stays put (the by-id or
// by-path name given, else the port's PortId::StableName()), so the slot
// follows its adapter or socket whichever device it is today. A path or a
// stable name with nothing there yet is taken as given, and its slot waits
// for it; a folder, a regular file or an unknown COMn is refused. The slot
// is named as given.
SlotPlaceLookup LookUpSlotPlace(const std::string& given, PortMap& map);
