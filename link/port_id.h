#pragma once

#include <string>

// One port as everything after the port map carries it: what a run opens,
// what a slot and a claim are known by, what a record says. PortMap hands it
// out (PortEntry::Id) and nothing copies it field by field.
struct PortId {
    std::string device;  // what is opened: "/dev/ttyUSB0", or a slot's stable name
    std::string name;    // "COM3"
    // The names that stay the same from one boot to the next, where the
    // device has them: /dev/serial/by-id/… (the adapter) and
    // /dev/serial/by-path/… (the socket it is plugged into).
    std::string byId{};
    std::string byPath{};
    std::string adapterSerial{};  // a USB adapter's own serial number
    std::string description{};    // what the port list says of it: "FT232R USB UART (A50285BI), ttyUSB0"
    // How it is reached: "local" (a device here), "rfc2217" or "socket" (a
    // port on another machine, `device` its name as typed).
    std::string transport = "local";

    // The port's name that stays put where it has one: the hub's socket
    // (by-path), else the adapter (by-id), else the device.
    const std::string& StableName() const { return !byPath.empty() ? byPath : !byId.empty() ? byId : device; }

    // One port: the same names and the same way to it. The description is
    // what a list says of it today, not what it is.
    bool operator==(const PortId& other) const
    {
        return device == other.device && name == other.name && byId == other.byId && byPath == other.byPath &&
               adapterSerial == other.adapterSerial && transport == other.transport;
    }
};
