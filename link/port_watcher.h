#pragma once

#include "platform/descriptor.h"

#include <map>
#include <set>
#include <string>

class PortMap;

// Notices when serial ports may have come or gone, so a list of them can be
// scanned again: an inotify watch on the device folder (/dev, which the
// kernel fills as adapters are plugged in), on <sysRoot>/class/tty (where a
// made-up /sys changes), and on the folders of the map's extra devices.
//
// inotify rather than a udev monitor: the extra devices are links such as a
// simulator's pty in /tmp, which udev knows nothing of, and inotify needs no
// library.
//
// Qt-free: the owner polls Fd() for reading (a socket notifier, poll()) and
// calls Drain() when it is readable.
class PortWatcher {
public:
    explicit PortWatcher(const PortMap& map);
    ~PortWatcher();
    PortWatcher(const PortWatcher&) = delete;
    PortWatcher& operator=(const PortWatcher&) = delete;

    // Readable when events are pending; -1 when inotify is unavailable, and
    // then no change is ever reported.
    int Fd() const { return fd.Get(); }

    // Reads every pending event without blocking. True when one of them may
    // change the port list: a tty device node, an entry of the tty class, an
    // extra device's name, or a lost watch or overflowed queue (anything may
    // have happened then).
    bool Drain();

private:
    // Which entries of a watched folder matter.
    struct Folder {
        std::string path;
        bool everyName = false;
        std::string namePrefix;       // names beginning with it, when not empty
        std::set<std::string> names;  // and these
    };
    void Watch(const Folder& folder);
    bool Relevant(int wd, const char* name) const;

    Descriptor fd;
    std::map<int, Folder> folderOfWatch;
};
