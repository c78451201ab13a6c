#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

// A D-Bus bus of the test's own, configured as a system bus is (anyone may
// own names and call anything), so programs under test reach it through
// DBUS_SYSTEM_BUS_ADDRESS and never the machine's own. Ends with the object.
class PrivateSystemBus {
public:
    // Writes its configuration into `dir` and starts dbus-daemon there.
    bool Start(const std::string& dir);
    // Start, and make it this process's system bus (before its first use).
    bool StartAsOurs(const std::string& dir);
    const std::string& Address() const { return address; }
    // DBUS_SYSTEM_BUS_ADDRESS=…, for a program's environment.
    std::string EnvEntry() const { return "DBUS_SYSTEM_BUS_ADDRESS=" + address; }
    // Why Start failed, for the test's message.
    std::string Problem() const { return problem; }

private:
    ChildProcess daemon;
    std::string address;
    std::string problem;
};

// ModemManager as tests/support/modem_manager_mock.py plays it, under
// python-dbusmock on a private bus: one modem (or none) on one port, whose
// device it holds locked until asked to let go.
class MockModemManager {
public:
    struct Options {
        std::string device;  // the port's device to hold; empty: none
        std::string port;    // the modem's port as ModemManager names it ("pts/3")
        std::string uid = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
        bool modem = true;   // false: it holds the device without a modem (probing)
        // The name the process runs under, as /proc shows it ("ModemManager").
        std::string programName = "python3";
    };

    // `dir` takes its log (and the program-name link).
    bool Start(const PrivateSystemBus& bus, const std::string& dir, const Options& options);
    pid_t Pid() const { return process.Pid(); }
    // The log's lines without their time stamps, the calls among them.
    std::vector<std::string> Log() const;
    // Whether a line beginning with `prefix` appears within `timeout`.
    bool WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) const;
    std::string Problem() { return process.Err(); }

private:
    ChildProcess process;
    std::string logFile;
};

// Whether python3-dbusmock and dbus-daemon are there to run these.
bool CanMockModemManager();
