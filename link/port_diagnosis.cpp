/*
 * Turns a failed open of a serial device into advice by looking at the system: processes and their
 * descriptors, /proc/locks, the group and passwd files, sysfs and the udev rule folders, all found
 * through SystemPlaces so that they can be redirected. DiagnoseOpenFailure picks the path by
 * errno. Network names go to DescribeNetworkFailure, and EBUSY and EWOULDBLOCK go to Busy, which
 * names the holders that FindPortHolders finds. EACCES and EPERM go to Refused, which compares the
 * device's mode, owner and group with the caller's Identity. Missing-device errors get a note when
 * a USB serial adapter has no tty while brltty is present. The helpers treat a missing or
 * unreadable file as empty.
 */
#include "link/port_diagnosis.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "link/modem_port.h"
#include "link/net_port.h"
#include "link/port_map.h"
#include "link/stable_names.h"

namespace fs = std::filesystem;

namespace {

const char kRuleName[] = "99-vavavediza.rules";

std::string Env(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    // An unset variable and an empty one both give the fallback.
    return value != nullptr && *value != '\0' ? value : fallback;
}

std::string FirstLine(const fs::path& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    // Only the first line is used, with spaces, tabs and carriage returns trimmed from both ends:
    // "  1a86\r" gives "1a86". An unreadable or blank file gives empty text.
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

bool IsNumber(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The process ids under the proc root.
std::vector<pid_t> Processes(const std::string& procRoot)
{
    std::vector<pid_t> pids;
    DIR* dir = ::opendir(procRoot.c_str());
    // A proc root that cannot be opened yields no processes rather than an error.
    if (dir == nullptr)
        return pids;
    while (const dirent* entry = ::readdir(dir)) {
        if (IsNumber(entry->d_name))
            pids.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
    }
    ::closedir(dir);
    // Sorted so that holders are reported in pid order, whatever order readdir gives.
    std::sort(pids.begin(), pids.end());
    return pids;
}

// The program's name: its comm, or the name it was started by when comm is
// that name cut to the kernel's 15 characters.
std::string ProgramName(const std::string& procRoot, pid_t pid)
{
    const fs::path dir = fs::path(procRoot) / std::to_string(pid);
    const std::string comm = FirstLine(dir / "comm");
    std::ifstream in(dir / "cmdline", std::ios::binary);
    std::string argv0;
    std::getline(in, argv0, '\0');
    const std::string started = fs::path(argv0).filename().string();
    // A comm that is a prefix of the started name was cut: comm "averylongprogra" with argv0
    // ending in "averylongprogramname" gives the longer name. A different name, such as a script's
    // interpreter, keeps comm.
    if (started.size() > comm.size() && started.compare(0, comm.size(), comm) == 0)
        return started;
    // When comm could not be read, the started file name stands in.
    return comm.empty() ? started : comm;
}

std::string Canonical(const std::string& path)
{
    std::error_code error;
    const fs::path canonical = fs::canonical(path, error);
    // A path that does not resolve is shown as given.
    return error ? path : canonical.string();
}

// Whether the open file behind <fdDir>/<fd> is the device. The link's text
// decides where it can; only links into /dev are followed, so a file on a
// stalled network mount never holds up the diagnosis.
bool OpenOn(const std::string& fdPath, const std::string& device)
{
    char buffer[4096];
    const ssize_t n = ::readlink(fdPath.c_str(), buffer, sizeof buffer - 1);
    // readlink gives the target without a terminator, so n bounds the string; a failed or empty
    // read means another file.
    if (n <= 0)
        return false;
    const std::string text(buffer, static_cast<std::size_t>(n));
    if (text == device)
        return true;
    // Targets outside /dev, such as pipes, sockets and regular files, are refused by their text
    // alone, without touching the file.
    if (text.compare(0, 5, "/dev/") != 0)
        return false;
    return SameDevice(fdPath, device);
}

// The processes that hold a lock on the file, from /proc/locks lines such as
// "1: FLOCK  ADVISORY  WRITE 4242 00:1b:4 0 EOF" (the file by its file
// system's device number in hex and its inode). Waiters ("->") hold none.
std::set<pid_t> Lockers(const std::string& locksFile, const struct stat& file)
{
    std::set<pid_t> pids;
    std::ifstream in(locksFile);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string number, kind, mode, access, where;
        long pid = 0;
        // "1: FLOCK  ADVISORY  WRITE 4242 00:1b:4 0 EOF" reads number "1:", kind "FLOCK", mode
        // "ADVISORY", access "WRITE", pid 4242 and where "00:1b:4". Lines with fewer fields are
        // skipped.
        if (!(words >> number >> kind) || kind == "->" || !(words >> mode >> access >> pid >> where))
            continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        // The two device parts are hex and the inode is decimal: "00:1b:4" gives major 0, minor 27
        // and inode 4, compared with st_dev split by major() and minor().
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3)
            continue;
        if (major == ::major(file.st_dev) && minor == ::minor(file.st_dev) && inode == file.st_ino)
            pids.insert(static_cast<pid_t>(pid));
    }
    return pids;
}

// A /etc/group or /etc/passwd entry, read with the C library's own parsers.
struct GroupEntry {
    std::string name;
    gid_t gid = 0;
    std::vector<std::string> members;
};

struct UserEntry {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Lets unique_ptr close the FILE whichever way ReadEntries returns.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Every entry of a group or passwd file through the C library's reentrant
// reader (fgetgrent_r, fgetpwent_r), each handed to `take`.
template <typename Raw, typename Reader, typename Take>
void ReadEntries(const std::string& path, Reader read, Take take)
{
    // "re" opens for reading with close-on-exec.
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "re"));
    if (!file)
        return;
    // Starts at 16 KiB for one entry's strings and doubles on ERANGE while below 1 MiB (16, 32, …
    // 1024 KiB). An entry that still does not fit ends the reading.
    std::vector<char> buffer(16 * 1024);
    for (;;) {
        Raw entry;
        Raw* got = nullptr;
        const int error = read(file.get(), &entry, buffer.data(), buffer.size(), &got);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // Any other error, or the end of the file (got is null), stops the reading; entries
        // already handed over are kept.
        if (error != 0 || got == nullptr)
            return;
        // The entry's strings point into buffer, so take copies them before the next read reuses
        // it.
        take(*got);
    }
}

std::vector<GroupEntry> ReadGroups(const std::string& path)
{
    std::vector<GroupEntry> groups;
    ReadEntries<group>(path, ::fgetgrent_r, [&groups](const group& read) {
        GroupEntry entry{read.gr_name, read.gr_gid, {}};
        // gr_mem is a null-terminated list; the list pointer itself is checked first.
        for (char** member = read.gr_mem; member != nullptr && *member != nullptr; ++member)
            entry.members.emplace_back(*member);
        groups.push_back(std::move(entry));
    });
    return groups;
}

std::vector<UserEntry> ReadUsers(const std::string& path)
{
    std::vector<UserEntry> users;
    ReadEntries<passwd>(path, ::fgetpwent_r,
                        [&users](const passwd& read) { users.push_back({read.pw_name, read.pw_uid, read.pw_gid}); });
    return users;
}

// "crw-rw----", as ls shows it.
std::string ModeText(mode_t mode)
{
    // '?' stands for any file type not listed.
    char type = '?';
    if (S_ISCHR(mode))
        type = 'c';
    else if (S_ISREG(mode))
        type = '-';
    else if (S_ISDIR(mode))
        type = 'd';
    else if (S_ISBLK(mode))
        type = 'b';
    else if (S_ISFIFO(mode))
        type = 'p';
    else if (S_ISSOCK(mode))
        type = 's';
    std::string text(1, type);
    const mode_t bits[] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP, S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
    for (std::size_t i = 0; i < 9; ++i)
        text += (mode & bits[i]) != 0 ? "rwx"[i % 3] : '-';
    return text;
}

std::string JoinWithAnd(const std::vector<std::string>& items)
{
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // {a, b, c} gives "a, b and c"; a single item stands alone, and an empty list gives empty
        // text.
        if (i > 0)
            text += i + 1 == items.size() ? " and " : ", ";
        text += items[i];
    }
    return text;
}

std::string Pids(const std::vector<pid_t>& pids)
{
    std::string text;
    for (pid_t pid : pids)
        text += (text.empty() ? "" : " ") + std::to_string(pid);
    return text;
}

bool IsThisTool(const std::string& name)
{
    return name == "vavavediza" || name == "vavavediza-cli";
}

std::string Busy(const std::string& device, const SystemPlaces& places, const Identity& who)
{
    // Every process is scanned once here, and the result decides everything below.
    const PortHolders holders = FindPortHolders(places, device);
    // The canonical path is shown, so a link such as a by-id name reads as the device behind it.
    const std::string shown = Canonical(device);
    const std::string whoHolds = "`sudo fuser -v " + shown + "` names who holds it";
    const bool modemManagerRuns = ProcessRunning(places, "ModemManager");
    const std::string probing = "ModemManager is probing the port, which ends within about 20 s: try again then "
                                "(to keep it off this adapter for good: " +
                                ModemManagerRuleExample() + ")";
    // Used when no visible process holds the port but some process's descriptors could not be
    // read.
    auto hiddenText = [&] {
        std::string text = "busy: held by a process of another user, hidden from this one; " + whoHolds;
        if (modemManagerRuns)
            text += "; if it is ModemManager: " + probing;
        return text;
    };

    // A lock is what turns an opener away; where some hold one, they are
    // the ones to name. The simulator is the modem's own end of its line.
    const bool anyLocks = std::any_of(holders.seen.begin(), holders.seen.end(),
                                      [](const PortHolder& holder) { return holder.locks; });
    std::vector<PortHolder> holding;
    for (const PortHolder& holder : holders.seen) {
        // With holder 10 holding a lock and holder 20 only an open descriptor, only 10 is named;
        // with no locks, both are. The simulator is never named.
        if ((holder.locks || !anyLocks) && holder.name != "vavavediza-sim")
            holding.push_back(holder);
    }
    // Nothing named and nothing hidden leaves the plain busy wording.
    if (holding.empty())
        return holders.hidden ? hiddenText() : DescribeOpenError(EBUSY);

    std::vector<std::string> named;
    std::vector<pid_t> others;
    std::vector<pid_t> copies;
    bool modemManager = false;
    for (const PortHolder& holder : holding) {
        const std::string pid = " (pid " + std::to_string(holder.pid) + ")";
        // Each holder falls into one kind: this process, another copy of the tool (told to stop
        // with kill), ModemManager (told to wait), or any other (told to close or kill).
        if (holder.pid == who.pid) {
            named.push_back("this program itself" + pid);
        } else if (IsThisTool(holder.name)) {
            named.push_back("another copy of " + holder.name + pid);
            copies.push_back(holder.pid);
        } else {
            named.push_back(holder.name + pid);
            if (holder.name == "ModemManager")
                modemManager = true;
            else
                others.push_back(holder.pid);
        }
    }
    std::string text = "busy: held by " + JoinWithAnd(named);
    if (!others.empty()) {
        text += others.size() == 1 ? "; close it there, or end it: kill " : "; close them there, or end them: kill ";
        text += Pids(others);
    }
    if (!copies.empty()) {
        // SIGTERM stops a copy's run as its Stop button does.
        text += copies.size() == 1 ? "; let its run end, or stop it: kill " : "; let their runs end, or stop them: kill ";
        text += Pids(copies);
    }
    // ModemManager gets no kill advice, only the note about probing.
    if (modemManager)
        text += "; " + probing;
    return text;
}

std::string Refused(const std::string& device, int error, const SystemPlaces& places, const Identity& who)
{
    struct stat st;
    // A device that cannot be stat'ed leaves nothing to compare, so the errno's own words are
    // used.
    if (::stat(device.c_str(), &st) != 0)
        return DescribeOpenError(error);
    const std::string shown = Canonical(device);
    const std::vector<GroupEntry> groups = ReadGroups(places.groupFile);
    const std::vector<UserEntry> users = ReadUsers(places.passwdFile);

    std::string owner = std::to_string(st.st_uid);
    const UserEntry* me = nullptr;
    for (auto user = users.rbegin(); user != users.rend(); ++user) {
        // The first entry of a uid counts, as for the C library.
        if (user->uid == st.st_uid)
            owner = user->name;
        // me is found in the same reverse pass, so it also ends on the first entry with this uid.
        if (user->uid == who.uid)
            me = &*user;
    }
    // Ids with no entry stay as numbers, as ls shows them.
    std::string group = std::to_string(st.st_gid);
    const GroupEntry* deviceGroup = nullptr;
    for (const GroupEntry& entry : groups) {
        if (entry.gid == st.st_gid) {
            group = entry.name;
            deviceGroup = &entry;
            break;
        }
    }
    // Begins like "permission denied: /dev/ttyUSB0 is crw-rw---- root dialout".
    std::string text = "permission denied: " + shown + " is " + ModeText(st.st_mode) + " " + owner + " " + group;

    const bool groupMayUse = (st.st_mode & S_IRGRP) != 0 && (st.st_mode & S_IWGRP) != 0;
    const bool ownerMayUse = (st.st_mode & S_IRUSR) != 0 && (st.st_mode & S_IWUSR) != 0;
    // inSession checks the process's effective and supplementary groups, which are fixed at login;
    // the group file may say otherwise.
    const bool inSession = who.gid == st.st_gid ||
                           std::find(who.groups.begin(), who.groups.end(), st.st_gid) != who.groups.end();
    // The kernel reads the owner's bits alone for the owner, whatever the
    // group's say.
    const bool owns = who.uid == st.st_uid;
    // Root, or a mode that lets this user in, means the mode bits are not what refuses it.
    if (who.uid == 0 || (owns ? ownerMayUse : groupMayUse && inSession))
        return text + ", and that lets you in; something else refuses it (an access list? getfacl " + shown + ")";
    if (owns)
        return text + "; you own it, but its mode does not let its owner read and write it: chmod u+rw " + shown;
    // Without both group read and write, joining the group would not help.
    if (!groupMayUse)
        return text + "; only " + owner + " may open it: a udev rule can give it to the dialout group "
                      "(GROUP=\"dialout\", MODE=\"0660\")";

    if (group != "dialout")
        text += ", a group other than dialout";
    // Membership as the files tell it: the primary gid in passwd, or a name in the group's member
    // list. True here while inSession is false means a new login is needed.
    const bool inGroupFile =
        me != nullptr && (me->gid == st.st_gid ||
                          (deviceGroup != nullptr && std::find(deviceGroup->members.begin(),
                                                               deviceGroup->members.end(),
                                                               me->name) != deviceGroup->members.end()));
    if (inGroupFile)
        return text + "; /etc/group has you in " + group +
               ", but this login session is not in it yet: log out and in again, or `newgrp " + group + "`";
    // For crw-rw---- root uucp and a user in neither: "…, a group other than dialout; you are not
    // in the uucp group: sudo usermod -aG uucp $USER, then log out and in again".
    return text + "; you are not in the " + group + " group: sudo usermod -aG " + group +
           " $USER, then log out and in again";
}

bool IsKnownAdapter(const std::string& vendor, const std::string& product)
{
    // Common USB serial chips: WCH CH340/CH341/CH9102, Silicon Labs CP210x,
    // FTDI, Prolific PL2303.
    static const std::set<std::string> kIds{
        "1a86:7523", "1a86:7522", "1a86:5523", "1a86:55d3", "1a86:55d4", "10c4:ea60", "10c4:ea70",
        "10c4:ea71", "0403:6001", "0403:6010", "0403:6011", "0403:6014", "0403:6015", "067b:2303",
        "067b:23a3"};
    // Compared as the vendor and product texts joined by a colon, as read from idVendor and
    // idProduct.
    return kIds.count(vendor + ":" + product) != 0;
}

bool IsUsbSerialDriver(const std::string& driver)
{
    // The kernel's USB serial drivers as their interfaces are bound to them.
    static const std::set<std::string> kDrivers{
        "ark3116",  "belkin_sa", "cdc_acm",  "ch341",    "cp210x",      "cypress_m8",        "digi_acceleport",
        "f81232",   "f81534",    "ftdi_sio", "io_edgeport", "io_ti",    "keyspan",           "kl5kusb105",
        "mct_u232", "mos7720",   "mos7840",  "mxuport",  "option",      "oti6858",           "pl2303",
        "qcaux",    "qcserial",  "quatech2", "sierra",   "spcp8x5",     "ti_usb_3410_5052",  "usb_serial_simple",
        "usbserial_generic", "xr_serial"};
    return kDrivers.count(driver) != 0;
}

// Whether a tty sits below a USB interface: "ttyUSB0" (usb-serial drivers)
// or "tty/ttyACM0" (cdc_acm). Links (driver, subsystem, …) are not followed.
bool HasTty(const fs::path& dir, int depth)
{
    // An error ends the scan quietly, so an unreadable folder counts as having no tty.
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        // Symbolic links are skipped, so the walk stays within the interface's own folders.
        if (it->is_symlink(error) || !it->is_directory(error))
            continue;
        if (it->path().filename().string().compare(0, 3, "tty") == 0)
            return true;
        // FindPortlessAdapters passes depth 1, which searches the interface's children and theirs.
        if (depth > 0 && HasTty(it->path(), depth - 1))
            return true;
    }
    return false;
}

// The brltty rules file udev uses, by its name ("85-brltty.rules"); empty
// when there is none or it is masked (a link to /dev/null or an empty file
// of the same name in a folder read first).
std::string ActiveBrlttyRules(const SystemPlaces& places)
{
    // seen keeps each file name once across folders, so only the first listed folder's copy of a
    // name is judged.
    std::set<std::string> seen;
    std::vector<std::string> names;
    for (const std::string& folder : places.udevRules) {
        std::error_code error;
        std::vector<fs::path> files;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            files.push_back(it->path());
        // Files are taken in name order within a folder; the first active one found is returned.
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            const std::string name = file.filename().string();
            if (name.find("brltty") == std::string::npos || file.extension() != ".rules")
                continue;
            if (!seen.insert(name).second)
                continue;  // overridden by the same name in a folder read first
            std::error_code ignored;
            // Errors leave both tests false: a non-link gives an empty path, and a failed size is
            // not 0, so an unreadable file counts as active.
            const bool masked = fs::read_symlink(file, ignored) == "/dev/null" || fs::file_size(file, ignored) == 0;
            if (!masked)
                names.push_back(name);
        }
    }
    return names.empty() ? std::string() : names.front();
}

}  // namespace

SystemPlaces SystemPlaces::FromEnvironment()
{
    SystemPlaces places;
    // Only sys, dev and the udev rule folders can be redirected; an empty VAVAVEDIZA_UDEV_RULES
    // keeps the default folders.
    places.sys = Env("VAVAVEDIZA_SYSFS", places.sys);
    places.dev = Env("VAVAVEDIZA_DEVROOT", places.dev);
    if (const std::string rules = Env("VAVAVEDIZA_UDEV_RULES", ""); !rules.empty())
        places.udevRules = SplitPaths(rules);
    return places;
}

Identity Identity::OfThisProcess()
{
    Identity who;
    who.pid = ::getpid();
    who.uid = ::geteuid();
    who.gid = ::getegid();
    // getgroups with 0 asks for the count. The second call fills the vector, which is cut to what
    // was filled, or emptied on failure.
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        who.groups.resize(static_cast<std::size_t>(count));
        const int got = ::getgroups(count, who.groups.data());
        who.groups.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    return who;
}

PortHolders FindPortHolders(const SystemPlaces& places, const std::string& device)
{
    PortHolders holders;
    struct stat target;
    // Without a stat there is no device and inode to match locks against, so no holders are
    // reported.
    if (::stat(device.c_str(), &target) != 0)
        return holders;
    const std::string canonical = Canonical(device);
    const std::set<pid_t> lockers = Lockers(places.proc + "/locks", target);
    for (pid_t pid : Processes(places.proc)) {
        const bool locks = lockers.count(pid) != 0;
        const std::string fdDir = places.proc + "/" + std::to_string(pid) + "/fd";
        // A lock alone counts as holding, so the descriptor scan is skipped for a locker.
        bool holds = locks;
        if (DIR* fds = ::opendir(fdDir.c_str())) {
            // The scan stops at the first descriptor open on the device.
            while (!holds) {
                const dirent* entry = ::readdir(fds);
                if (entry == nullptr)
                    break;
                holds = IsNumber(entry->d_name) && OpenOn(fdDir + "/" + entry->d_name, canonical);
            }
            ::closedir(fds);
        } else if (errno == EACCES || errno == EPERM) {
            // Some process's descriptors are hidden; Busy says so when nobody visible is named.
            holders.hidden = true;
        }  // else the process has just ended
        if (holds)
            holders.seen.push_back({pid, ProgramName(places.proc, pid), locks});
    }
    return holders;
}

bool ProcessRunning(const SystemPlaces& places, const std::string& name)
{
    for (pid_t pid : Processes(places.proc)) {
        // Compared with comm, the kernel's short name, not the command line.
        if (FirstLine(fs::path(places.proc) / std::to_string(pid) / "comm") == name)
            return true;
    }
    return false;
}

std::string DiagnoseOpenFailure(const std::string& device, int error, const SystemPlaces& places,
                                const Identity& who)
{
    // A port on another machine: nothing here to look at, the cause is all.
    if (IsNetworkPortName(device))
        return DescribeNetworkFailure(device, error);
    switch (error) {
    case EBUSY:
        return Busy(device, places, who);
    case EACCES:
    case EPERM:
        return Refused(device, error, places, who);
    case ENOENT:
    case ENODEV:
    case ENXIO: {
        // A missing device may be an adapter whose tty never appeared; the note is added only when
        // one is found.
        const std::string note = BrlttyNote(places);
        return DescribeOpenError(error) + (note.empty() ? "" : "; " + note);
    }
    default:
        break;
    }
    // Reached only when no case above matched: a lock refused without waiting is explained as a
    // busy port too.
    if (error == EWOULDBLOCK)
        return Busy(device, places, who);
    return DescribeOpenError(error);
}

std::string DiagnoseOpenFailure(const std::string& device, int error)
{
    // Reads the live system: places from the environment and the identity of this process.
    return DiagnoseOpenFailure(device, error, SystemPlaces::FromEnvironment(), Identity::OfThisProcess());
}

std::vector<PortlessAdapter> FindPortlessAdapters(const SystemPlaces& places)
{
    std::vector<PortlessAdapter> adapters;
    const fs::path folder = fs::path(places.sys) / "bus/usb/devices";
    std::error_code error;
    std::vector<fs::path> devices;
    // Devices are told from their interfaces by the colon: 1-2 is a device and 1-2:1.0 one of its
    // interfaces.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        // Interfaces are named <device>:<config>.<interface>.
        if (it->path().filename().string().find(':') == std::string::npos)
            devices.push_back(it->path());
    }
    std::sort(devices.begin(), devices.end());
    for (const fs::path& device : devices) {
        PortlessAdapter adapter;
        adapter.usbDevice = device.filename().string();
        adapter.vendorId = FirstLine(device / "idVendor");
        adapter.productId = FirstLine(device / "idProduct");
        // Entries without an idVendor are skipped.
        if (adapter.vendorId.empty())
            continue;
        bool serialDriver = false;
        bool hasTty = false;
        const std::string prefix = adapter.usbDevice + ":";
        std::error_code inner;
        for (fs::directory_iterator it(device, inner), end; !inner && it != end; it.increment(inner)) {
            const std::string name = it->path().filename().string();
            // Only this device's own interfaces, named after it with a colon, are looked at.
            if (name.compare(0, prefix.size(), prefix) != 0)
                continue;
            std::error_code noDriver;
            // The driver link's last part is the driver's name. An unbound interface gives empty
            // text and keeps a driver found earlier.
            const std::string driver = fs::read_symlink(it->path() / "driver", noDriver).filename().string();
            if (!driver.empty())
                adapter.driver = driver;
            serialDriver = serialDriver || IsUsbSerialDriver(driver);
            hasTty = hasTty || HasTty(it->path(), 1);
        }
        // An adapter counts when a serial driver took it or its ids are known, yet no interface
        // has a tty, as when cp210x is bound but no ttyUSB folder exists.
        if ((serialDriver || IsKnownAdapter(adapter.vendorId, adapter.productId)) && !hasTty) {
            adapter.product = FirstLine(device / "product");
            adapters.push_back(std::move(adapter));
        }
    }
    return adapters;
}

std::string BrlttyNote(const SystemPlaces& places)
{
    const std::vector<PortlessAdapter> adapters = FindPortlessAdapters(places);
    if (adapters.empty())
        return {};
    const std::string rules = ActiveBrlttyRules(places);
    const bool running = ProcessRunning(places, "brltty");
    // With neither rules nor a running brltty, there is no cause to name.
    if (rules.empty() && !running)
        return {};

    std::vector<std::string> named;
    for (const PortlessAdapter& adapter : adapters) {
        std::string what = adapter.vendorId + ":" + adapter.productId;
        if (!adapter.product.empty())
            what += " (" + adapter.product + ")";
        named.push_back(what);
    }
    std::string text = std::string(adapters.size() == 1 ? "the USB serial adapter " : "the USB serial adapters ") +
                       JoinWithAnd(named) + (adapters.size() == 1 ? " has no port" : " have no port") +
                       ", and brltty (a braille display service) " +
                       (running ? "runs here" : "has its udev rules here") +
                       ": it takes such adapters for braille displays. Without a braille display: "
                       "sudo apt remove brltty";
    // The link hint names the exact rules file found, so the mask in /etc/udev/rules.d has that
    // same name.
    if (!rules.empty())
        text += "; with one, keep brltty off the adapter: sudo ln -s /dev/null /etc/udev/rules.d/" + rules;
    return text + "; then unplug the adapter and plug it in again";
}

std::string ModemManagerRuleExample()
{
    // Installed as <prefix>/share/vavavediza/ beside <prefix>/bin/.
    std::error_code error;
    // /proc/self/exe gives the running program's path: /usr/local/bin/vavavediza leads to
    // /usr/local/share/vavavediza/99-vavavediza.rules.
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        const fs::path beside = program.parent_path().parent_path() / "share/vavavediza" / kRuleName;
        if (fs::exists(beside, error))
            return beside.string();
    }
    // When the rule is not installed beside the program, the README section is pointed to instead.
    return std::string("the udev rule in the README, \"When a port will not open\"");
}
