#pragma once

#include <optional>
#include <string>
#include <vector>

#include "link/port_map.h"
#include "provisioning/run_report.h"

// One port named on the command line or in a batch: the port, or why it is
// none.
struct PortLookup {
    std::optional<PortId> port;
    std::string error;
};

// Names ports as the window program does: COMn of the port map made from a
// sysfs root and the extra devices (VAVAVEDIZA_PORTS). A device path that
// the map does not list gets the next number, after the others, so every
// COMn the window shows keeps its number. The names under
// <devRoot>/serial/by-id and by-path stand for their devices.
class PortResolver {
public:
    PortResolver(std::string sysRoot, std::string extraPorts, std::string devRoot = "/dev");

    // Looks up every name ("COM3", "/dev/ttyUSB0", "/tmp/modem",
    // "/dev/serial/by-id/usb-…"). Folders, regular files and missing devices
    // are refused before anything is opened.
    std::vector<PortLookup> Resolve(const std::vector<std::string>& names);

    // The map the ports were resolved in.
    PortMap& Map() { return map; }

private:
    std::string devRoot;
    PortMap map;
};
