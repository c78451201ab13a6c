/*
 * Turns a port name as the operator gives it into a station slot's place, or into the reason it is
 * refused. LookUpSlotPlace sorts the name into one of four kinds: a network port, a stable name, a
 * COMn, or a path. For a path, FileProblem looks once with stat before the map resolves it. A
 * stable name or path with nothing behind it still yields a place with no entry, so its slot can
 * wait.
 */
#include "station/port_lookup.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>

#include "link/net_port.h"
#include "link/stable_names.h"
#include "provisioning/input_rules.h"

std::string FileProblem(const std::string& path, bool& missing)
{
    const std::string shown = ShownValue(path);
    struct stat st;
    missing = false;
    if (::stat(path.c_str(), &st) != 0) {
        // Only ENOENT counts as missing and gives no message; any other failure, such as a denied
        // look, becomes the error.
        missing = errno == ENOENT;
        return missing ? std::string() : shown + ": " + std::strerror(errno);
    }
    if (S_ISDIR(st.st_mode))
        return shown + " is a folder, not a serial device";
    if (S_ISREG(st.st_mode))
        return shown + " is a regular file, not a serial device";
    // Anything else that exists, such as a character device, passes with no problem.
    return {};
}

SlotPlaceLookup LookUpSlotPlace(const std::string& given, PortMap& map)
{
    SlotPlaceLookup lookup;
    const std::string& devRoot = map.DevRoot();
    std::string stable;
    if (IsNetworkPortName(given)) {
        // A port on another machine: its name is all there is to it.
        if (!ParseNetworkPortName(given)) {
            lookup.error = ShownValue(given) + ": " + DescribeNetworkFailure(given, kNetBadName);
            return lookup;
        }
        if (TransportOf(given) == "socket") {
            lookup.error = ShownValue(given) + ": the rate cannot be set over socket:// (raw TCP): a station's "
                                               "slot needs rfc2217://";
            return lookup;
        }
        PortId port{given, given};
        port.transport = TransportOf(given);
        lookup.place = SlotPlace{given, port};
        return lookup;
    }
    if (IsStableName(devRoot, given)) {
        // The adapter or the socket itself: opened by that name, whichever
        // device it leads to now, or waited for while it leads nowhere.
        stable = given;
        // A stable name that leads nowhere now leaves entry empty, yet still gives a place opened
        // by that name.
        if (!DeviceOfStableName(devRoot, given).empty())
            lookup.entry = map.Resolve(given);
    } else if (ComNumber(given) > 0) {
        lookup.entry = map.Resolve(given);
        if (!lookup.entry) {
            lookup.error = "unknown port " + Quoted(given) + " (see --list-ports)";
            return lookup;
        }
    } else if (given.find('/') != std::string::npos) {
        // A path with nothing there yet is waited for.
        bool missing = false;
        lookup.error = FileProblem(given, missing);
        if (!lookup.error.empty())
            return lookup;
        // A missing path skips Resolve, so the place below falls back to the normalized path.
        if (!missing)
            lookup.entry = map.Resolve(given);
    } else {
        lookup.error = "unknown port " + Quoted(given) + " (COMn as --list-ports shows, a device path, or a by-id "
                       "or by-path name)";
        return lookup;
    }
    PortId port{given, given};
    if (lookup.entry) {
        port = lookup.entry->Id();
        // The resolved id is kept whole except its name, which stays as given, so "COM3" still
        // names the slot.
        port.name = given;
        if (stable.empty())
            stable = port.StableName();
    }
    // "/x/./slot1" is "/x/slot1": one slot, however it is spelled.
    if (stable.empty())
        stable = std::filesystem::path(given).lexically_normal().string();
    port.device = stable;
    lookup.place = SlotPlace{given, port};
    return lookup;
}
