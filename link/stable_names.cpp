#include "link/stable_names.h"

#include <filesystem>
#include <system_error>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

const char* const kKinds[] = {"by-id", "by-path"};

// Where the link at `link` leads, as a path under /dev when it leads into
// `devRoot`. udev writes relative links ("../../ttyUSB0"); they are read,
// not followed, so a made-up tree works as the real one does.
std::string LinkedDevice(const fs::path& devRoot, const fs::path& link)
{
    std::error_code error;
    fs::path target = fs::read_symlink(link, error);
    if (error)
        return {};
    if (target.is_relative())
        target = link.parent_path() / target;
    target = target.lexically_normal();
    const fs::path inside = target.lexically_relative(devRoot.lexically_normal());
    if (!inside.empty() && *inside.begin() != ".." && *inside.begin() != ".")
        return (fs::path("/dev") / inside).string();
    return target.string();
}

// The link's own name when `name` is <prefix>/serial/<kind>/NAME for /dev or
// `devRoot`; empty otherwise.
std::string LinkName(const std::string& devRoot, const std::string& name, const std::string& kind)
{
    for (const std::string& root : {std::string("/dev"), devRoot}) {
        const std::string prefix = root + "/serial/" + kind + "/";
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.find('/', prefix.size()) == std::string::npos)
            return name.substr(prefix.size());
    }
    return {};
}

// The shorter name wins, then the one first in order, so the choice does not
// depend on the folder's order.
void Keep(std::string& kept, const std::string& name)
{
    if (kept.empty() || name.size() < kept.size() || (name.size() == kept.size() && name < kept))
        kept = name;
}

}  // namespace

std::map<std::string, StableNames> ReadStableNames(const std::string& devRoot)
{
    std::map<std::string, StableNames> names;
    for (const char* kind : kKinds) {
        const fs::path folder = fs::path(devRoot) / "serial" / kind;
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const std::string device = LinkedDevice(devRoot, it->path());
            if (device.empty())
                continue;
            const std::string name = "/dev/serial/" + std::string(kind) + "/" + it->path().filename().string();
            StableNames& entry = names[device];
            Keep(kind == std::string("by-id") ? entry.byId : entry.byPath, name);
        }
    }
    return names;
}

std::string DeviceOfStableName(const std::string& devRoot, const std::string& name)
{
    for (const char* kind : kKinds) {
        const std::string link = LinkName(devRoot, name, kind);
        if (!link.empty())
            return LinkedDevice(devRoot, fs::path(devRoot) / "serial" / kind / link);
    }
    return {};
}

bool IsStableName(const std::string& devRoot, const std::string& name)
{
    for (const char* kind : kKinds) {
        if (!LinkName(devRoot, name, kind).empty())
            return true;
    }
    return false;
}

bool SameDevice(const std::string& a, const std::string& b)
{
    if (a == b)
        return true;
    struct stat sa;
    struct stat sb;
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0)
        return false;
    if (S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode))
        return sa.st_rdev == sb.st_rdev;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
