#include "link/port_map.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

namespace {

bool Exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string ReadFirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Index of a legacy 8250-style port ("ttyS12" -> 12), -1 for other names.
long TtySIndex(const std::string& name)
{
    const std::string prefix = "ttyS";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return -1;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return -1;
    }
    return std::strtol(name.c_str() + prefix.size(), nullptr, 10);
}

std::set<std::string> ConsoleNames(const std::string& ttyClass)
{
    std::set<std::string> names;
    std::istringstream words(ReadFirstLine(ttyClass + "/console/active"));
    std::string word;
    while (words >> word)
        names.insert(word);
    return names;
}

// Hardware serial ports, in numbering order: ttyS by index, then the rest
// by name.
std::vector<std::string> HardwarePorts(const std::string& sysRoot)
{
    const std::string ttyClass = sysRoot + "/class/tty";
    DIR* dir = ::opendir(ttyClass.c_str());
    if (dir == nullptr)
        return {};

    // AT commands sent into the kernel console would end up on whatever
    // the console is, so the console device is never offered.
    const std::set<std::string> consoles = ConsoleNames(ttyClass);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || consoles.count(name) != 0)
            continue;
        const std::string base = ttyClass + "/" + name;
        // Virtual terminals, ptys and the like have no device with a driver.
        if (!Exists(base + "/device") || !Exists(base + "/device/driver"))
            continue;
        // The 8250 driver registers placeholders with no UART behind them.
        if (TtySIndex(name) >= 0 && ReadFirstLine(base + "/type") == "0")
            continue;
        names.push_back(name);
    }
    ::closedir(dir);

    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const long ia = TtySIndex(a);
        const long ib = TtySIndex(b);
        if ((ia >= 0) != (ib >= 0))
            return ia >= 0;
        if (ia >= 0)
            return ia < ib;
        return a < b;
    });

    std::vector<std::string> paths;
    for (const std::string& name : names)
        paths.push_back("/dev/" + name);
    return paths;
}

// Extra devices that exist now, in the given order. The paths are kept as
// given: a simulator re-creates its link on the same path.
std::vector<std::string> ExtraPorts(const std::string& extraPorts)
{
    std::vector<std::string> paths;
    std::istringstream items(extraPorts);
    std::string item;
    while (std::getline(items, item, ':')) {
        if (!item.empty() && Exists(item))
            paths.push_back(item);
    }
    return paths;
}

}  // namespace

PortMap::PortMap(std::string sysRoot, std::string extraPorts)
    : sysRoot(std::move(sysRoot)), extraPorts(std::move(extraPorts))
{
}

PortMap& PortMap::Instance()
{
    static PortMap map("/sys", [] {
        const char* extra = std::getenv("VAVAVEDIZA_PORTS");
        return std::string(extra != nullptr ? extra : "");
    }());
    return map;
}

void PortMap::Scan()
{
    std::vector<std::string> found = HardwarePorts(sysRoot);
    const std::vector<std::string> extra = ExtraPorts(extraPorts);
    found.insert(found.end(), extra.begin(), extra.end());

    present.clear();
    for (const std::string& path : found) {
        auto known = numberOfPath.find(path);
        if (known == numberOfPath.end()) {
            known = numberOfPath.emplace(path, nextNumber).first;
            pathOfNumber.emplace(nextNumber, path);
            ++nextNumber;
        }
        if (std::find(present.begin(), present.end(), path) == present.end())
            present.push_back(path);
    }
}

std::vector<PortEntry> PortMap::List()
{
    std::lock_guard<std::mutex> lock(mutex);
    Scan();
    std::vector<std::pair<int, std::string>> byNumber;
    for (const std::string& path : present)
        byNumber.emplace_back(numberOfPath.at(path), path);
    std::sort(byNumber.begin(), byNumber.end());

    std::vector<PortEntry> entries;
    for (const auto& [number, path] : byNumber)
        entries.push_back(PortEntry{"COM" + std::to_string(number), path});
    return entries;
}

std::string PortMap::DevicePath(int number)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto known = pathOfNumber.find(number);
    if (known == pathOfNumber.end()) {
        Scan();
        known = pathOfNumber.find(number);
    }
    return known != pathOfNumber.end() ? known->second : std::string();
}
