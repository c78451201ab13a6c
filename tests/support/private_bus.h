#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

// A D-Bus bus of the test's own, where anyone may own names and call
// anything: a system bus that programs under test reach through
// DBUS_SYSTEM_BUS_ADDRESS, or a session bus (the desktop's notifications)
// through DBUS_SESSION_BUS_ADDRESS, never the machine's or the desktop's
// own. Ends with the object.
class PrivateSystemBus {
public:
    enum class Kind { System, Session };

    explicit PrivateSystemBus(Kind kind = Kind::System) : kind(kind) {}

    // Writes its configuration into `dir` and starts dbus-daemon there.
    bool Start(const std::string& dir);
    // Start, and make it this process's bus of its kind (before its first
    // use).
    bool StartAsOurs(const std::string& dir);
    const std::string& Address() const { return address; }
    // DBUS_SYSTEM_BUS_ADDRESS=… or DBUS_SESSION_BUS_ADDRESS=…, for a
    // program's environment.
    std::string EnvEntry() const { return std::string(EnvName()) + "=" + address; }
    // Why Start failed, for the test's message.
    std::string Problem() const { return problem; }

private:
    const char* EnvName() const
    {
        return kind == Kind::System ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS";
    }

    Kind kind;
    ChildProcess daemon;
    std::string address;
    std::string problem;
};

using PrivateBus = PrivateSystemBus;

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

// The desktop's notification service as python-dbusmock's
// notification_daemon template plays it, on a private session bus. Each
// call it takes is a line of its log, e.g.
//   Notify "Vavavediza" 0 "dialog-error" "Failed" "Stopped at …" [] {…} -1
class MockNotificationDaemon {
public:
    // `dir` takes its log. True once the service's name is on the bus.
    bool Start(const PrivateSystemBus& bus, const std::string& dir);
    // The log's lines without their time stamps.
    std::vector<std::string> Log() const;
    std::string Problem() { return process.Err(); }

private:
    ChildProcess process;
    std::string logFile;
};

// Whether python3-dbusmock and dbus-daemon are there to run these.
bool CanMockModemManager();
inline bool CanMockDBus() { return CanMockModemManager(); }
