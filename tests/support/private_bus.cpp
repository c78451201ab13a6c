/*
 * Starts throwaway D-Bus daemons and python-dbusmock services for tests. PrivateSystemBus writes a
 * permissive bus config into a folder, starts dbus-daemon with it, and takes the bus address from
 * the daemon's first output line. The mocks run as child processes whose environment names that
 * bus. Readiness comes from polling: the ModemManager mock's log for a "ready" line, or the bus
 * for the notification service's name. Both mocks read their logs with the leading time stamp
 * removed from each line.
 */
#include "tests/support/private_bus.h"

#include <filesystem>
#include <fstream>

#include <cstdlib>

#include <unistd.h>

#include "tests/support/files.h"
#include "tests/support/pty_client.h"

namespace {

const char kDbusDaemon[] = "/usr/bin/dbus-daemon";
// Debian's own Python, which python3-dbusmock is installed for.
const char kPython[] = "/usr/bin/python3";

std::string JsonString(const std::string& text)
{
    // Only '"' and '\\' get a backslash, e.g. a"b becomes "a\"b".
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

bool CanMockModemManager()
{
    // The import works as a probe: exit code 0 means the module is installed for this Python.
    return ::access(kDbusDaemon, X_OK) == 0 &&
           RunProgram({kPython, "-c", "import dbusmock"}, std::chrono::seconds(20)).exitCode == 0;
}

bool PrivateSystemBus::Start(const std::string& dir)
{
    const std::string type = kind == Kind::System ? "system" : "session";
    const std::string config = dir + "/" + type + "-bus.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>)" << type << R"(</type>
  <keep_umask/>
  <listen>unix:path=)" << dir << "/" << type << R"(_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow send_type="signal"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
)";
    // --print-address=1 makes the daemon write its address to file descriptor 1, its standard
    // output, which ReadLine reads.
    if (!daemon.Start({kDbusDaemon, "--config-file=" + config, "--nofork", "--print-address=1"})) {
        problem = "cannot start dbus-daemon";
        return false;
    }
    address = daemon.ReadLine(std::chrono::seconds(10));
    if (address.empty())
        problem = "dbus-daemon gave no address: " + daemon.Err();
    return !address.empty();
}

bool PrivateSystemBus::StartAsOurs(const std::string& dir)
{
    if (!Start(dir))
        return false;
    ::setenv(EnvName(), address.c_str(), 1);
    return true;
}

bool MockModemManager::Start(const PrivateSystemBus& bus, const std::string& dir, const Options& options)
{
    logFile = dir + "/modem-manager-mock.log";
    std::string program = kPython;
    if (options.programName != "python3") {
        // The kernel names a process after the file it was started from.
        program = dir + "/" + options.programName;
        std::error_code ignored;
        std::filesystem::create_symlink(kPython, program, ignored);
    }
    const std::string parameters = "{\"device\": " + JsonString(options.device) +
                                   ", \"port\": " + JsonString(options.port) +
                                   ", \"uid\": " + JsonString(options.uid) +
                                   ", \"modem\": " + (options.modem ? "true" : "false") + "}";
    // The template receives the options as one JSON object through -p, and the mock writes its
    // calls to logFile via -l.
    if (!process.Start({program, "-m", "dbusmock", "--system", "-t", VZ_MODEM_MANAGER_MOCK, "-l", logFile, "-p",
                        parameters},
                       {bus.EnvEntry()}))
        return false;
    return WaitForLine("ready", std::chrono::seconds(20));
}

namespace {

// A dbusmock log's lines, "1700000000.123 what happened", without the times.
std::vector<std::string> MockLogLines(const std::string& logFile)
{
    std::vector<std::string> lines;
    for (const std::string& line : SplitLines(ReadWholeFile(logFile))) {
        const std::size_t space = line.find(' ');
        // For example, "1700000000.123 Notify …" becomes "Notify …". A line with no space is kept
        // whole.
        lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return lines;
}

}  // namespace

std::vector<std::string> MockModemManager::Log() const
{
    return MockLogLines(logFile);
}

bool MockNotificationDaemon::Start(const PrivateSystemBus& bus, const std::string& dir)
{
    logFile = dir + "/notification-daemon-mock.log";
    if (!process.Start({kPython, "-m", "dbusmock", "--session", "-t", "notification_daemon", "-l", logFile},
                       {bus.EnvEntry()}))
        return false;
    // The template logs nothing until called: ready once its name is owned.
    return WaitUntil(
        [&] {
            // Each poll runs dbus-send against the private bus and checks whether the notification
            // service's name has an owner yet.
            const ProgramResult owner = RunProgram(
                {"/usr/bin/dbus-send", "--bus=" + bus.Address(), "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"});
            return owner.out.find("boolean true") != std::string::npos;
        },
        std::chrono::seconds(20));
}

std::vector<std::string> MockNotificationDaemon::Log() const
{
    return MockLogLines(logFile);
}

bool MockModemManager::WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) const
{
    return WaitUntil(
        [&] {
            // Each poll reads the whole log again, so a matching line from earlier in the run also
            // counts.
            for (const std::string& line : Log()) {
                if (line.rfind(prefix, 0) == 0)
                    return true;
            }
            return false;
        },
        timeout);
}
