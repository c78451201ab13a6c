#include "cli/port_resolver.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

bool SameDevice(const std::string& a, const std::string& b)
{
    if (a == b)
        return true;
    std::error_code error;
    return fs::equivalent(a, b, error) && !error;
}

// Why a path cannot be a serial port even before opening it, or empty.
std::string PathProblem(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return path + ": " + (errno == ENOENT ? std::string("no such device") : std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        return path + " is a folder, not a serial device";
    if (S_ISREG(st.st_mode))
        return path + " is a regular file, not a serial device";
    // The extra devices are a colon-separated list.
    if (path.find(':') != std::string::npos)
        return path + ": a device path with ':' in it cannot be used";
    return {};
}

const PortEntry* FindEntry(const std::vector<PortEntry>& entries, const std::string& name)
{
    const bool byNumber = ComNumber(name) > 0;
    for (const PortEntry& entry : entries) {
        if (byNumber ? ComNumber(entry.name) == ComNumber(name) : SameDevice(entry.devicePath, name))
            return &entry;
    }
    return nullptr;
}

}  // namespace

int ComNumber(const std::string& name)
{
    if (name.size() < 4 || name.size() > 12 || name.compare(0, 3, "COM") != 0)
        return 0;
    int number = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return 0;
        number = number * 10 + (name[i] - '0');
    }
    return number;
}

PortResolver::PortResolver(std::string sysRoot, std::string extraPorts)
    : sysRoot(std::move(sysRoot)),
      extraPorts(std::move(extraPorts)),
      map(std::make_unique<PortMap>(this->sysRoot, this->extraPorts))
{
}

std::vector<PortLookup> PortResolver::Resolve(const std::vector<std::string>& names)
{
    std::vector<PortLookup> lookups(names.size());
    std::vector<PortEntry> entries = map->List();

    std::string added;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (ComNumber(name) > 0)
            continue;
        if (name.find('/') == std::string::npos) {
            lookups[i].error = "unknown port '" + name + "' (COMn as --list-ports shows, or a device path)";
            continue;
        }
        if (std::string problem = PathProblem(name); !problem.empty()) {
            lookups[i].error = problem;
            continue;
        }
        if (FindEntry(entries, name) == nullptr)
            added += ":" + name;
    }
    if (!added.empty()) {
        extraPorts += added;
        map = std::make_unique<PortMap>(sysRoot, extraPorts);
        entries = map->List();
    }

    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!lookups[i].error.empty())
            continue;
        const PortEntry* entry = FindEntry(entries, names[i]);
        if (entry == nullptr) {
            lookups[i].error = "unknown port '" + names[i] + "' (see --list-ports)";
            continue;
        }
        lookups[i].port = ResolvedPort{entry->name, ComNumber(entry->name), entry->devicePath, entry->serial};
    }
    return lookups;
}
