#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

// Why a serial port will not open, in words a technician can act on: who
// holds a busy port, why a device refuses this user, and which adapter has
// no port because brltty took it. Everything is read from the places below,
// so tests hand made-up trees.

// Where the system keeps what the diagnosis reads.
struct SystemPlaces {
    std::string proc = "/proc";
    std::string sys = "/sys";
    std::string dev = "/dev";
    std::string groupFile = "/etc/group";
    std::string passwdFile = "/etc/passwd";
    // Folders of udev rules, first the ones that override the others.
    std::vector<std::string> udevRules{"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d",
                                       "/lib/udev/rules.d"};

    // The real places, with VAVAVEDIZA_SYSFS for /sys, VAVAVEDIZA_DEVROOT for
    // /dev and VAVAVEDIZA_UDEV_RULES (folders separated by ':') for the
    // rules where they are set.
    static SystemPlaces FromEnvironment();
};

// Who is opening: the process and the credentials the kernel checks.
struct Identity {
    pid_t pid = 0;
    uid_t uid = 0;               // effective
    gid_t gid = 0;               // effective
    std::vector<gid_t> groups;   // the supplementary groups of this session

    static Identity OfThisProcess();
};

// A process that has the device open.
struct PortHolder {
    pid_t pid = 0;
    std::string name;    // the program's name: "minicom", "vavavediza-cli"
    bool locks = false;  // it holds a lock on the device (<proc>/locks)
};

struct PortHolders {
    std::vector<PortHolder> seen;
    // Some process's open files could not be read (another user's): a
    // holder may be among them.
    bool hidden = false;
};

// Every process with `device` open, found through <proc>/<pid>/fd, and
// every process <proc>/locks says locks it (named even when its open files
// are hidden); the same device under another name (a link to it) counts.
PortHolders FindPortHolders(const SystemPlaces& places, const std::string& device);

// Whether a process of that name runs ("ModemManager", "brltty").
bool ProcessRunning(const SystemPlaces& places, const std::string& name);

// The full text for a port that failed to open with `error` (errno), shown
// after "could not be opened: ": the cause and its fix, e.g.
// "busy: held by minicom (pid 4242); close it there, or end it: kill 4242".
// Errors with no more to find out get DescribeOpenError's words.
std::string DiagnoseOpenFailure(const std::string& device, int error, const SystemPlaces& places,
                                const Identity& who);
// The same for this process and the real places.
std::string DiagnoseOpenFailure(const std::string& device, int error);

// A USB serial adapter (bound to a USB-serial driver, or of a kind known to
// be one) that has no tty.
struct PortlessAdapter {
    std::string usbDevice;  // its name in sysfs, "1-2"
    std::string vendorId;   // "1a86"
    std::string productId;  // "7523"
    std::string product;    // "USB Serial", or empty
    std::string driver;     // what its interface is bound to ("usbfs" once brltty has it), or empty
};
std::vector<PortlessAdapter> FindPortlessAdapters(const SystemPlaces& places);

// When an adapter has no port while brltty runs or its udev rules are
// installed: which adapter, that brltty took it, and how to keep brltty off
// it. Empty otherwise.
std::string BrlttyNote(const SystemPlaces& places);

// Where the example udev rule that keeps ModemManager off an adapter is
// installed, found beside the running program; the README's section when
// it is not installed.
std::string ModemManagerRuleExample();
