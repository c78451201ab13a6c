#include "cli/port_resolver.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "cli/options.h"

namespace {

// Why a path cannot be a serial port even before opening it, or empty.
std::string PathProblem(const std::string& path)
{
    const std::string shown = ShownValue(path);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return shown + ": " + (errno == ENOENT ? std::string("no such device") : std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        return shown + " is a folder, not a serial device";
    if (S_ISREG(st.st_mode))
        return shown + " is a regular file, not a serial device";
    // The extra devices are a colon-separated list.
    if (path.find(':') != std::string::npos)
        return shown + ": a device path with ':' in it cannot be used";
    return {};
}

}  // namespace

PortResolver::PortResolver(std::string sysRoot, std::string extraPorts)
    : map(std::move(sysRoot), std::move(extraPorts))
{
}

std::vector<PortLookup> PortResolver::Resolve(const std::vector<std::string>& names)
{
    std::vector<PortLookup> lookups(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const bool isPath = name.find('/') != std::string::npos;
        if (ComNumber(name) == 0 && !isPath) {
            lookups[i].error = "unknown port " + Quoted(name) + " (COMn as --list-ports shows, or a device path)";
            continue;
        }
        if (isPath) {
            if (std::string problem = PathProblem(name); !problem.empty()) {
                lookups[i].error = problem;
                continue;
            }
        }
        const std::optional<PortEntry> entry = map.Resolve(name);
        if (!entry) {
            lookups[i].error = "unknown port " + Quoted(name) + " (see --list-ports)";
            continue;
        }
        lookups[i].port = PortId{entry->devicePath, entry->name};
    }
    return lookups;
}
