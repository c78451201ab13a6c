#include "link/port_watcher.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include <sys/inotify.h>
#include <unistd.h>

#include "link/port_map.h"

namespace {

// Creation, removal and renames make ports come and go; attribute changes
// follow udev setting a new node's owner and mode.
constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB;

}  // namespace

PortWatcher::PortWatcher(const PortMap& map)
{
    fd = Descriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd.Valid())
        return;

    // Hardware ports are /dev/<tty class name>; both folders are watched
    // because sysfs itself reports no new entries, while a made-up /sys in
    // tests has no device nodes.
    Watch({"/dev", false, "tty", {}});
    Watch({map.SysRoot() + "/class/tty", true, {}, {}});

    for (const std::string& path : map.ExtraPaths()) {
        const std::filesystem::path extra(path);
        const std::string folder = extra.has_parent_path() ? extra.parent_path().string() : ".";
        Watch({folder, false, {}, {extra.filename().string()}});
    }
}

PortWatcher::~PortWatcher() = default;

void PortWatcher::Watch(const Folder& folder)
{
    // A folder that does not exist (yet) is not watched: its devices are
    // reported once something else makes the owner scan again.
    const int wd = ::inotify_add_watch(fd.Get(), folder.path.c_str(), kEvents | IN_ONLYDIR);
    if (wd < 0)
        return;
    // A folder watched twice (an extra device in /dev, two extra devices in
    // one folder) is one watch: what matters in it is what matters to either.
    auto [it, added] = folderOfWatch.emplace(wd, folder);
    if (!added) {
        Folder& known = it->second;
        known.everyName = known.everyName || folder.everyName;
        if (known.namePrefix.empty())
            known.namePrefix = folder.namePrefix;
        known.names.insert(folder.names.begin(), folder.names.end());
    }
}

bool PortWatcher::Relevant(int wd, const char* name) const
{
    const auto it = folderOfWatch.find(wd);
    if (it == folderOfWatch.end())
        return false;
    const Folder& folder = it->second;
    const std::string entry = name;
    if (folder.everyName || folder.names.count(entry) != 0)
        return true;
    return !folder.namePrefix.empty() && entry.compare(0, folder.namePrefix.size(), folder.namePrefix) == 0;
}

bool PortWatcher::Drain()
{
    if (!fd.Valid())
        return false;
    bool changed = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // EAGAIN: nothing more pending
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED)) {
                changed = true;
                if (event->mask & IN_IGNORED)
                    folderOfWatch.erase(event->wd);
                continue;
            }
            if (event->len > 0 && Relevant(event->wd, event->name))
                changed = true;
        }
    }
    return changed;
}
