#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

struct PortEntry {
    std::string name;        // "COM" + number, for example "COM3"
    std::string devicePath;  // for example "/dev/ttyUSB0"
};

// The serial ports of this machine, named COM1, COM2, ... A device keeps its
// number for the life of the map and a number is never reused, so COMn means
// the same device at every re-open.
//
// Hardware ports come from <sysRoot>/class/tty (real devices with a driver;
// legacy ttyS placeholders without a UART and the kernel console are left
// out). Extra devices (pseudo-terminals, virtual ports) come from a
// colon-separated list, normally the environment variable VAVAVEDIZA_PORTS.
// Numbering of new devices: ttyS ports by index, then other hardware ports
// by name, then the extra devices in the given order.
class PortMap {
public:
    PortMap(std::string sysRoot, std::string extraPorts);

    // The map of this process: /sys and VAVAVEDIZA_PORTS.
    static PortMap& Instance();

    // Scans again and returns the ports present now, in number order.
    std::vector<PortEntry> List();
    // The device path of COMn; empty when n was never given out. Scans once
    // if n is not known yet.
    std::string DevicePath(int number);

private:
    void Scan();

    std::string sysRoot;
    std::string extraPorts;
    std::mutex mutex;
    std::map<std::string, int> numberOfPath;
    std::map<int, std::string> pathOfNumber;
    std::vector<std::string> present;
    int nextNumber = 1;
};
