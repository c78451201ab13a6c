#include "cli/port_resolver.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "cli/options.h"
#include "link/net_port.h"
#include "link/port_diagnosis.h"
#include "link/stable_names.h"
#include "station/port_lookup.h"

namespace {

// Why a path cannot be a serial port even before opening it, or empty.
std::string PathProblem(const std::string& path)
{
    bool missing = false;
    if (std::string problem = FileProblem(path, missing); !problem.empty())
        return problem;
    const std::string shown = ShownValue(path);
    if (missing) {
        // An adapter that brltty took has no device at all.
        const std::string note = BrlttyNote(SystemPlaces::FromEnvironment());
        return shown + ": no such device" + (note.empty() ? "" : "; " + note);
    }
    // The extra devices are a colon-separated list.
    if (path.find(':') != std::string::npos)
        return shown + ": a device path with ':' in it cannot be used";
    return {};
}

}  // namespace

PortResolver::PortResolver(std::string sysRoot, std::string extraPorts, std::string devRoot)
    : devRoot(devRoot), map(std::move(sysRoot), std::move(extraPorts), std::move(devRoot))
{
}

std::vector<PortLookup> PortResolver::Resolve(const std::vector<std::string>& names)
{
    std::vector<PortLookup> lookups(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        // A port on another machine is what its name says; nothing here to
        // look at before the connect.
        if (IsNetworkPortName(name)) {
            if (!ParseNetworkPortName(name))
                lookups[i].error = ShownValue(name) + ": " + DescribeNetworkFailure(name, kNetBadName);
            else
                lookups[i].port = PortId{.device = name, .name = name, .transport = TransportOf(name)};
            continue;
        }
        // A by-id or by-path name is checked as the device it leads to.
        const bool stable = IsStableName(devRoot, name);
        const std::string device = stable ? DeviceOfStableName(devRoot, name) : name;
        if (stable && device.empty()) {
            lookups[i].error = "unknown port " + Quoted(name) + ": no such name (see --list-ports)";
            continue;
        }
        const bool isPath = device.find('/') != std::string::npos;
        if (ComNumber(device) == 0 && !isPath) {
            lookups[i].error = "unknown port " + Quoted(name) + " (COMn as --list-ports shows, or a device path)";
            continue;
        }
        if (isPath) {
            if (std::string problem = PathProblem(device); !problem.empty()) {
                lookups[i].error = stable ? ShownValue(name) + " leads to " + problem : problem;
                continue;
            }
        }
        const std::optional<PortEntry> entry = map.Resolve(name);
        if (!entry) {
            lookups[i].error = "unknown port " + Quoted(name) + " (see --list-ports)";
            continue;
        }
        lookups[i].port = entry->Id();
    }
    return lookups;
}
