#include "link/port_map.h"

#include "link/stable_names.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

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

// A sysfs string attribute without the padding some devices report.
std::string ReadAttribute(const fs::path& path)
{
    const std::string line = ReadFirstLine(path.string());
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

// What sysfs knows of the device behind <ttyClass>/<name>: its driver and,
// when it sits on a USB device, that device's strings and ids.
void ReadDeviceInfo(const fs::path& sysRoot, const fs::path& tty, PortEntry& entry)
{
    std::error_code error;
    const fs::path driver = fs::read_symlink(tty / "device/driver", error);
    if (!error)
        entry.driver = driver.filename().string();

    // The tty's device is the USB interface (cdc_acm) or a port below it
    // (usb-serial drivers); the USB device with the strings is the first
    // ancestor that has idVendor. The walk stays inside sysRoot.
    const fs::path root = fs::canonical(sysRoot, error);
    if (error)
        return;
    fs::path dir = fs::canonical(tty / "device", error);
    if (error)
        return;
    for (; dir != root && dir.has_relative_path(); dir = dir.parent_path()) {
        if (std::mismatch(root.begin(), root.end(), dir.begin(), dir.end()).first != root.end())
            return;  // left sysRoot through a link
        if (!Exists((dir / "idVendor").string()))
            continue;
        entry.vendorId = ReadAttribute(dir / "idVendor");
        entry.productId = ReadAttribute(dir / "idProduct");
        entry.product = ReadAttribute(dir / "product");
        entry.serial = ReadAttribute(dir / "serial");
        return;
    }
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
// by name, with what sysfs knows of each.
std::vector<PortEntry> HardwarePorts(const std::string& sysRoot)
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

    std::vector<PortEntry> ports;
    for (const std::string& name : names) {
        PortEntry entry;
        entry.devicePath = "/dev/" + name;
        ReadDeviceInfo(sysRoot, ttyClass + "/" + name, entry);
        ports.push_back(std::move(entry));
    }
    return ports;
}

// Extra devices that exist now, in the given order. The paths are kept as
// given: a simulator re-creates its link on the same path.
std::vector<PortEntry> ExtraPorts(const std::string& extraPorts)
{
    std::vector<PortEntry> ports;
    for (const std::string& path : SplitPaths(extraPorts)) {
        if (!Exists(path))
            continue;
        PortEntry entry;
        entry.devicePath = path;
        ports.push_back(std::move(entry));
    }
    return ports;
}

}  // namespace

std::vector<std::string> SplitPaths(const std::string& list)
{
    std::vector<std::string> paths;
    std::istringstream items(list);
    std::string item;
    while (std::getline(items, item, ':')) {
        if (!item.empty())
            paths.push_back(item);
    }
    return paths;
}

std::string PortEntry::Description() const
{
    // Devices are named relative to /dev ("pts/7"); links elsewhere by
    // their own name.
    const std::string devDir = "/dev/";
    const std::string deviceName = devicePath.compare(0, devDir.size(), devDir) == 0
                                       ? devicePath.substr(devDir.size())
                                       : fs::path(devicePath).filename().string();
    std::string what = product;
    if (what.empty() && !vendorId.empty())
        what = vendorId + ":" + productId;
    if (what.empty())
        return deviceName;
    if (!serial.empty())
        what += " (" + serial + ")";
    return what + ", " + deviceName;
}

std::string ComName(int number)
{
    return "COM" + std::to_string(number);
}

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

std::string PortEntry::DescriptionWithSlot() const
{
    const std::string slot = fs::path(byPath).filename().string();
    return slot.empty() ? Description() : Description() + ", by-path " + slot;
}

PortId PortEntry::Id() const
{
    return PortId{devicePath, name, byId, byPath, serial, Description()};
}

PortMap::PortMap(std::string sysRoot, std::string extraPorts, std::string devRoot)
    : sysRoot(std::move(sysRoot)), extraPorts(std::move(extraPorts)), devRoot(std::move(devRoot))
{
}

PortMap& PortMap::Instance()
{
    auto env = [](const char* name, const char* fallback) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr && *value != '\0' ? value : fallback);
    };
    static PortMap map("/sys", env("VAVAVEDIZA_PORTS", ""), env("VAVAVEDIZA_DEVROOT", "/dev"));
    return map;
}

std::vector<std::string> PortMap::ExtraPaths() const
{
    return SplitPaths(extraPorts);
}

void PortMap::Scan()
{
    std::vector<PortEntry> found = HardwarePorts(sysRoot);
    std::vector<PortEntry> extra = ExtraPorts(extraPorts);
    std::move(extra.begin(), extra.end(), std::back_inserter(found));

    // A link in VAVAVEDIZA_PORTS finds its names through the device it
    // leads to.
    const std::map<std::string, StableNames> names = ReadStableNames(devRoot);
    for (PortEntry& entry : found) {
        auto known = names.find(entry.devicePath);
        if (known == names.end()) {
            std::error_code error;
            const fs::path device = fs::canonical(entry.devicePath, error);
            if (!error)
                known = names.find(device.string());
        }
        if (known != names.end()) {
            entry.byId = known->second.byId;
            entry.byPath = known->second.byPath;
        }
    }

    present.clear();
    for (PortEntry& entry : found) {
        const std::string& path = entry.devicePath;
        if (numberOfPath.find(path) == numberOfPath.end()) {
            numberOfPath.emplace(path, nextNumber);
            pathOfNumber.emplace(nextNumber, path);
            ++nextNumber;
        }
        const bool listed = std::any_of(present.begin(), present.end(),
                                        [&path](const PortEntry& p) { return p.devicePath == path; });
        if (!listed)
            present.push_back(std::move(entry));
    }
}

std::vector<PortEntry> PortMap::List()
{
    std::lock_guard<std::mutex> lock(mutex);
    Scan();
    std::vector<PortEntry> entries = present;
    for (PortEntry& entry : entries)
        entry.name = ComName(numberOfPath.at(entry.devicePath));
    std::sort(entries.begin(), entries.end(), [this](const PortEntry& a, const PortEntry& b) {
        return numberOfPath.at(a.devicePath) < numberOfPath.at(b.devicePath);
    });
    return entries;
}

std::optional<PortEntry> PortMap::EntryOf(int number) const
{
    const auto known = pathOfNumber.find(number);
    if (known == pathOfNumber.end())
        return std::nullopt;
    for (const PortEntry& entry : present) {
        if (entry.devicePath == known->second) {
            PortEntry named = entry;
            named.name = ComName(number);
            return named;
        }
    }
    // Away now (an adapter unplugged): still the same COMn.
    return PortEntry{ComName(number), known->second};
}

std::optional<PortEntry> PortMap::Resolve(const std::string& given)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (const int number = ComNumber(given); number > 0) {
        if (pathOfNumber.find(number) == pathOfNumber.end())
            Scan();
        return EntryOf(number);
    }
    // A by-id or by-path name stands for the device it leads to now.
    const std::string name = IsStableName(devRoot, given) ? DeviceOfStableName(devRoot, given) : given;
    if (name.find('/') == std::string::npos || !Exists(name))
        return std::nullopt;
    Scan();
    for (const auto& [path, number] : numberOfPath) {
        if (SameDevice(path, name))
            return EntryOf(number);
    }
    // The extra devices are a colon-separated list: a path with ':' in it
    // cannot be one.
    if (name.find(':') != std::string::npos)
        return std::nullopt;
    extraPorts += ":" + name;
    Scan();
    return EntryOf(numberOfPath.at(name));
}
