#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/port_map.h"

// A port as the program will open it: its number in the port map and the
// device behind it.
struct ResolvedPort {
    std::string name;    // "COM3"
    int number = 0;      // 3
    std::string device;  // "/dev/ttyUSB0"
    std::string adapterSerial{};  // a USB adapter's serial number, from the map
};

// One port named on the command line or in a batch: the port, or why it is
// none.
struct PortLookup {
    std::optional<ResolvedPort> port;
    std::string error;
};

// Names ports as the window program does: COMn of the port map made from a
// sysfs root and the extra devices (VAVAVEDIZA_PORTS). A device path that
// the map does not list gets a number by being added to the extra devices,
// after the others, so every COMn the window shows keeps its number.
class PortResolver {
public:
    PortResolver(std::string sysRoot, std::string extraPorts);

    // Looks up every name at once ("COM3", "/dev/ttyUSB0", "/tmp/modem"),
    // adding the unknown paths to the map. Folders, regular files and
    // missing devices are refused before anything is opened.
    std::vector<PortLookup> Resolve(const std::vector<std::string>& names);

    // The map the ports were resolved in, for the serial ports to open them.
    PortMap& Map() { return *map; }

private:
    std::string sysRoot;
    std::string extraPorts;
    std::unique_ptr<PortMap> map;
};

// "COM3" -> 3; 0 when the name is not COM and digits.
int ComNumber(const std::string& name);
