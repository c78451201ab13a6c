#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/port_id.h"

struct PortEntry {
    std::string name;        // ComName(number), for example "COM3"
    std::string devicePath;  // for example "/dev/ttyUSB0"

    // What sysfs tells of a hardware port; empty for the extra devices and
    // for whatever the device does not report. (The initialisers let
    // {name, path} stand alone without a warning.)
    std::string driver{};        // the tty device's driver, "ftdi_sio", "serial8250", ...
    std::string product{};       // USB adapters: the product string, "FT232R USB UART"
    std::string serial{};        // USB adapters: the serial number string, "A50285BI"
    std::string vendorId{};      // USB adapters: idVendor as sysfs has it, "0403"
    std::string productId{};     // USB adapters: idProduct, "6001"
    // The names that stay put across reboots, where udev made them:
    // "/dev/serial/by-id/usb-FTDI_…-if00-port0" (the adapter) and
    // "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0" (its socket).
    std::string byId{};
    std::string byPath{};

    // How a technician recognises the port: "FT232R USB UART (A50285BI),
    // ttyUSB0" for a USB adapter with product and serial, "0403:6001,
    // ttyUSB1" for one without a product string, otherwise the device's
    // name ("ttyS0", "pts/7" for /dev/pts/7, "vavavediza-modem" for a link
    // in another folder).
    std::string Description() const;
    // Description() and, where there is one, the by-path name, which tells
    // the hub's slot: "…, ttyUSB0, by-path pci-0000:00:14.0-usb-0:2:1.0-port0".
    std::string DescriptionWithSlot() const;

    // The port as runs, slots, claims and records carry it.
    PortId Id() const;
};

// "COM3" for 3: the one place a port's number becomes its name.
std::string ComName(int number);
// 3 for "COM3"; 0 for anything that is not "COM" and digits: the one place
// a name becomes a number.
int ComNumber(const std::string& name);

// The serial ports of this machine, named COM1, COM2, ... A device keeps its
// number for the life of the map and a number is never reused, so COMn means
// the same device at every re-open.
//
// Hardware ports come from <sysRoot>/class/tty (real devices with a driver;
// legacy ttyS placeholders without a UART and the kernel console are left
// out). Extra devices (pseudo-terminals, virtual ports) come from a
// colon-separated list, normally the environment variable VAVAVEDIZA_PORTS.
// Numbering of new devices: ttyS ports by index, then other hardware ports
// by name, then the extra devices in the given order. The by-id and by-path
// names come from <devRoot>/serial.
class PortMap {
public:
    PortMap(std::string sysRoot, std::string extraPorts, std::string devRoot = "/dev");

    // The map of this process: /sys, VAVAVEDIZA_PORTS and /dev (or
    // VAVAVEDIZA_DEVROOT).
    static PortMap& Instance();

    // Scans again and returns the ports present now, in number order.
    std::vector<PortEntry> List();
    // The port that a name a user gave stands for, in both programs: COMn
    // of this map (known even while its device is away), or a device path
    // (the entry of the same device; a device the map does not list yet is
    // added after the others and gets the next number). None when the name
    // is neither, or names no device.
    std::optional<PortEntry> Resolve(const std::string& name);

    // Where the ports are looked for, for a watcher of their comings and
    // goings: the sysfs root, and the extra devices' paths as given, present
    // or not.
    const std::string& SysRoot() const { return sysRoot; }
    const std::string& DevRoot() const { return devRoot; }
    std::vector<std::string> ExtraPaths() const;

private:
    void Scan();
    std::optional<PortEntry> EntryOf(int number) const;

    const std::string sysRoot;
    std::string extraPorts;
    const std::string devRoot;
    std::mutex mutex;
    std::map<std::string, int> numberOfPath;
    std::map<int, std::string> pathOfNumber;
    std::vector<PortEntry> present;  // without names, in numbering order
    int nextNumber = 1;
};

// The paths of a colon-separated list, empty items left out.
std::vector<std::string> SplitPaths(const std::string& list);
