#pragma once

#include <map>
#include <string>

// The names udev gives a serial device that stay the same from one boot to
// the next: /dev/serial/by-id/… names the adapter (maker, product, serial
// number), /dev/serial/by-path/… the socket it is plugged into (a workshop
// labels its hub's slots with it). COMn only lasts while a program runs.
struct StableNames {
    std::string byId;    // "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", or empty
    std::string byPath;  // "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", or empty
};

// Every device that has such a name, keyed by the device it leads to
// ("/dev/ttyUSB0"). `devRoot` stands for /dev (tests hand a made-up folder);
// names and devices are given as they are under /dev. Where udev made two
// names of a kind for one device, the shorter is kept.
std::map<std::string, StableNames> ReadStableNames(const std::string& devRoot);

// The device a by-id or by-path name leads to ("/dev/ttyUSB0"), for a name
// given as /dev/serial/by-id/NAME (or under `devRoot`); empty when `name` is
// no such name or leads nowhere.
std::string DeviceOfStableName(const std::string& devRoot, const std::string& name);

// Whether `name` is written as a by-id or by-path name, whether or not it
// leads anywhere.
bool IsStableName(const std::string& devRoot, const std::string& name);

// Whether two paths name one device: links followed, a terminal known by its
// device number (std::filesystem::equivalent refuses devices).
bool SameDevice(const std::string& a, const std::string& b);
