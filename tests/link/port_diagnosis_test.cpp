// Why a port will not open, told from made-up trees: a /proc with holders
// and locks, /etc/group and /etc/passwd, a /sys with USB adapters, and
// folders of udev rules.

#include "link/port_diagnosis.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "link/modem_port.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

void WriteFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string ReplaceAll(std::string text, const std::string& what, const std::string& with)
{
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

class DiagnosisTrees : public ::testing::Test {
protected:
    DiagnosisTrees()
    {
        places.proc = dir.File("proc");
        places.sys = dir.File("sys");
        places.dev = dir.File("dev");
        places.groupFile = dir.File("group");
        places.passwdFile = dir.File("passwd");
        places.udevRules = {dir.File("etc-rules"), dir.File("lib-rules")};
        fs::create_directories(places.proc);
        WriteFile(device, "");
    }

    // A process of the made-up /proc: its comm, its command line, and the
    // files it has open (by path, as the kernel's fd links read).
    void AddProcess(pid_t pid, const std::string& comm, const std::vector<std::string>& open = {},
                    const std::string& argv0 = "")
    {
        const fs::path base = fs::path(places.proc) / std::to_string(pid);
        WriteFile(base / "comm", comm + "\n");
        const std::string started = argv0.empty() ? comm : argv0;
        WriteFile(base / "cmdline", started + std::string(1, '\0') + "--flag" + std::string(1, '\0'));
        fs::create_directories(base / "fd");
        int fd = 3;
        for (const std::string& path : open)
            fs::create_symlink(path, base / "fd" / std::to_string(fd++));
    }

    // A line of /proc/locks for a lock `pid` holds on the device.
    void AddLock(pid_t pid)
    {
        struct stat st;
        ASSERT_EQ(::stat(device.c_str(), &st), 0);
        char line[128];
        std::snprintf(line, sizeof line, "%d: FLOCK  ADVISORY  WRITE %d %02x:%02x:%llu 0 EOF\n", ++locks, pid,
                      ::major(st.st_dev), ::minor(st.st_dev), static_cast<unsigned long long>(st.st_ino));
        std::ofstream(places.proc + "/locks", std::ios::app) << line;
    }

    std::string Busy(pid_t self = 1) const
    {
        Identity who;
        who.pid = self;
        return DiagnoseOpenFailure(device, EBUSY, places, who);
    }

    TempDir dir;
    SystemPlaces places;
    std::string device = dir.File("ttyUSB0");
    int locks = 0;
};

// ---- Busy: who holds the port, and what to do about it. ----

struct HolderCase {
    const char* name;
    std::vector<std::string> setup;  // "pid comm [argv0]" holding the device, "+pid" a lock, "-pid comm" other file
    pid_t self;
    std::string expected;  // {RULE} stands for the example rule's place
};

void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }

class BusyPortTest : public DiagnosisTrees, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(BusyPortTest, NamesTheHoldersAndTheFix)
{
    const HolderCase& c = GetParam();
    for (const std::string& item : c.setup) {
        std::istringstream words(item.substr(item[0] == '+' || item[0] == '-' ? 1 : 0));
        pid_t pid = 0;
        std::string comm, argv0;
        words >> pid >> comm >> argv0;
        if (item[0] == '+')
            AddLock(pid);
        else if (item[0] == '-')
            AddProcess(pid, comm, {dir.File("other-file")}, argv0);
        else
            AddProcess(pid, comm, {"/dev/null", device}, argv0);
    }
    EXPECT_EQ(Busy(c.self), ReplaceAll(c.expected, "{RULE}", ModemManagerRuleExample()));
}

INSTANTIATE_TEST_SUITE_P(
    Holders, BusyPortTest,
    ::testing::Values(
        HolderCase{"TerminalProgram", {"4242 minicom"}, 1,
                   "busy: held by minicom (pid 4242); close it there, or end it: kill 4242"},
        HolderCase{"TwoPrograms", {"4242 minicom", "4250 screen", "-4260 bash"}, 1,
                   "busy: held by minicom (pid 4242) and screen (pid 4250); "
                   "close them there, or end them: kill 4242 4250"},
        HolderCase{"AnotherCopyOfThisTool", {"5000 vavavediza-cli"}, 1,
                   "busy: held by another copy of vavavediza-cli (pid 5000); "
                   "let its run end, or stop it: kill 5000"},
        HolderCase{"TheWindowProgram", {"5001 vavavediza /usr/bin/vavavediza"}, 1,
                   "busy: held by another copy of vavavediza (pid 5001); let its run end, or stop it: kill 5001"},
        HolderCase{"NameCutByTheKernel", {"6000 vz_cli_program_ /build/tests/vz_cli_program_tests"}, 1,
                   "busy: held by vz_cli_program_tests (pid 6000); close it there, or end it: kill 6000"},
        // Started by another name (a wrapper, a link): the kernel's name for
        // the program is the one a technician finds in ps and top.
        HolderCase{"StartedUnderAnotherName", {"4242 minicom /opt/bench/serial-terminal"}, 1,
                   "busy: held by minicom (pid 4242); close it there, or end it: kill 4242"},
        HolderCase{"StartedUnderAShorterName", {"4242 picocom /usr/bin/pc"}, 1,
                   "busy: held by picocom (pid 4242); close it there, or end it: kill 4242"},
        HolderCase{"ModemManagerProbing", {"812 ModemManager"}, 1,
                   "busy: held by ModemManager (pid 812); ModemManager is probing the port, which ends within "
                   "about 20 s: try again then (to keep it off this adapter for good: {RULE})"},
        HolderCase{"ThisProgramItself", {"4242 vz_link_tests"}, 4242,
                   "busy: held by this program itself (pid 4242)"},
        // The lock turns openers away; a program that merely has the port
        // open is left out then.
        HolderCase{"TheLockHolderIsNamed", {"4242 minicom", "4300 python3", "+4300"}, 1,
                   "busy: held by python3 (pid 4300); close it there, or end it: kill 4300"},
        // A locker whose open files are out of sight is still named.
        HolderCase{"LockerWithoutOpenFiles", {"-4300 picocom", "+4300"}, 1,
                   "busy: held by picocom (pid 4300); close it there, or end it: kill 4300"},
        // The simulator is the modem's own end of the line.
        HolderCase{"OnlyTheSimulator", {"7000 vavavediza-sim"}, 1, "busy (another program holds the port)"},
        HolderCase{"NobodyFound", {"-4242 minicom"}, 1, "busy (another program holds the port)"}),
    [](const ::testing::TestParamInfo<HolderCase>& info) { return std::string(info.param.name); });

TEST_F(DiagnosisTrees, HoldersAreFoundThroughALinkToTheDevice)
{
    // The port was named by a link (a by-id name, a simulator's link).
    const std::string link = dir.File("by-id-name");
    fs::create_symlink(device, link);
    AddProcess(4242, "minicom", {device});
    const PortHolders holders = FindPortHolders(places, link);
    ASSERT_EQ(holders.seen.size(), 1u);
    EXPECT_EQ(holders.seen[0].pid, 4242);
    EXPECT_EQ(holders.seen[0].name, "minicom");
    EXPECT_FALSE(holders.seen[0].locks);
    EXPECT_FALSE(holders.hidden);
}

// ---- Refused: the device's owner, group and mode, the case and its fix. ----

struct RefusedCase {
    const char* name;
    mode_t mode;
    std::string groupName;    // the device's group as the group file names it
    std::string members;      // the group's member list there
    bool primaryGroup;        // the user's primary group (passwd) is the device's
    bool inSession;           // this session has the device's group
    bool techOwnsIt;          // the technician is the device's owner
    bool secondNames;         // passwd names each uid a second time, further down
    std::string expected;     // {DEV} stands for the device, {OWNER} for its owner
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedPortTest : public DiagnosisTrees, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedPortTest, SaysWhichCaseAndItsFix)
{
    const RefusedCase& c = GetParam();
    ASSERT_EQ(::chmod(device.c_str(), c.mode), 0);
    // An owning technician is not root, whom every mode lets in: as root,
    // give the device to someone else first.
    if (c.techOwnsIt && ::geteuid() == 0) {
        ASSERT_EQ(::chown(device.c_str(), 4321, static_cast<gid_t>(-1)), 0);
    }
    struct stat st;
    ASSERT_EQ(::stat(device.c_str(), &st), 0);
    // The device belongs to this test's own user and group; the files name
    // them. The technician is someone else, or that user.
    const uid_t tech = c.techOwnsIt ? st.st_uid : st.st_uid + 1000;
    const gid_t techGroup = st.st_gid + 1000;
    auto user = [](const std::string& name, uid_t uid, gid_t gid) {
        return name + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) + "::/home/" + name + ":/bin/sh\n";
    };
    const gid_t techPrimary = c.primaryGroup ? st.st_gid : techGroup;
    std::string passwd = c.techOwnsIt ? "" : user("owner", st.st_uid, st.st_gid);
    passwd += user("tech", tech, techPrimary);
    if (c.secondNames)
        passwd += user("operator", st.st_uid, st.st_gid) + user("tech-alias", tech, techPrimary);
    WriteFile(places.passwdFile, passwd);
    WriteFile(places.groupFile, "tech:x:" + std::to_string(techGroup) + ":\n" + c.groupName + ":x:" +
                                    std::to_string(st.st_gid) + ":" + c.members + "\n");
    Identity who;
    who.pid = 99;
    who.uid = tech;
    who.gid = techGroup;
    if (c.inSession)
        who.groups = {techGroup, st.st_gid};

    EXPECT_EQ(DiagnoseOpenFailure(device, EACCES, places, who),
              ReplaceAll(ReplaceAll(c.expected, "{DEV}", device), "{OWNER}", c.techOwnsIt ? "tech" : "owner"));
}

INSTANTIATE_TEST_SUITE_P(
    Groups, RefusedPortTest,
    ::testing::Values(
        RefusedCase{"NotInTheGroup", 0660, "dialout", "", false, false, false, false,
                    "permission denied: {DEV} is -rw-rw---- {OWNER} dialout; you are not in the dialout group: "
                    "sudo usermod -aG dialout $USER, then log out and in again"},
        RefusedCase{"InGroupFileNotInThisSession", 0660, "dialout", "someone,tech", false, false, false, false,
                    "permission denied: {DEV} is -rw-rw---- {OWNER} dialout; /etc/group has you in dialout, but "
                    "this login session is not in it yet: log out and in again, or `newgrp dialout`"},
        RefusedCase{"AGroupOtherThanDialout", 0660, "plugdev", "", false, false, false, false,
                    "permission denied: {DEV} is -rw-rw---- {OWNER} plugdev, a group other than dialout; you are "
                    "not in the plugdev group: sudo usermod -aG plugdev $USER, then log out and in again"},
        RefusedCase{"OtherGroupAsPrimaryGroupNotInSession", 0660, "plugdev", "", true, false, false, false,
                    "permission denied: {DEV} is -rw-rw---- {OWNER} plugdev, a group other than dialout; "
                    "/etc/group has you in plugdev, but this login session is not in it yet: log out and in "
                    "again, or `newgrp plugdev`"},
        RefusedCase{"OnlyTheOwner", 0600, "dialout", "tech", false, false, false, false,
                    "permission denied: {DEV} is -rw------- {OWNER} dialout; only {OWNER} may open it: a udev "
                    "rule can give it to the dialout group (GROUP=\"dialout\", MODE=\"0660\")"},
        RefusedCase{"GroupLetsInButStillRefused", 0660, "dialout", "tech", false, true, false, false,
                    "permission denied: {DEV} is -rw-rw---- {OWNER} dialout, and that lets you in; something "
                    "else refuses it (an access list? getfacl {DEV})"},
        // For its owner the kernel reads the owner's bits alone, whatever
        // the group's say.
        RefusedCase{"OwnerWithoutOwnerBits", 0060, "dialout", "", false, false, true, false,
                    "permission denied: {DEV} is ----rw---- {OWNER} dialout; you own it, but its mode does not let "
                    "its owner read and write it: chmod u+rw {DEV}"},
        RefusedCase{"OwnerWithoutOwnerBitsInTheGroup", 0060, "dialout", "tech", false, true, true, false,
                    "permission denied: {DEV} is ----rw---- {OWNER} dialout; you own it, but its mode does not let "
                    "its owner read and write it: chmod u+rw {DEV}"},
        RefusedCase{"OwnerWithOwnerBits", 0600, "dialout", "", false, false, true, false,
                    "permission denied: {DEV} is -rw------- {OWNER} dialout, and that lets you in; something "
                    "else refuses it (an access list? getfacl {DEV})"},
        // A uid named twice (an alias further down) goes by its first name,
        // as the C library names it; so does the technician in the group.
        RefusedCase{"SecondNamesOfTheOwner", 0600, "dialout", "", false, false, false, true,
                    "permission denied: {DEV} is -rw------- {OWNER} dialout; only {OWNER} may open it: a udev "
                    "rule can give it to the dialout group (GROUP=\"dialout\", MODE=\"0660\")"},
        RefusedCase{"SecondNameOfTheTechnician", 0660, "dialout", "tech", false, false, false, true,
                    "permission denied: {DEV} is -rw-rw---- {OWNER} dialout; /etc/group has you in dialout, but "
                    "this login session is not in it yet: log out and in again, or `newgrp dialout`"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST_F(DiagnosisTrees, ErrorsWithNothingToFindOutKeepTheShortWords)
{
    for (int error : {EINVAL, ENOTTY, EIO})
        EXPECT_EQ(DiagnoseOpenFailure(device, error, places, Identity{}), DescribeOpenError(error));
    EXPECT_EQ(DiagnoseOpenFailure(device, ENOENT, places, Identity{}), "no such device");
}

// ---- Adapters without a port while brltty is about. ----

class BrlttyTest : public DiagnosisTrees {
protected:
    // A USB device in the made-up /sys: its ids and product string, its one
    // interface bound to `driver` (none when empty), with a tty below it
    // when `tty` names one ("ttyUSB0", "tty/ttyACM0").
    void AddUsbDevice(const std::string& name, const std::string& vendor, const std::string& product,
                      const std::string& productName, const std::string& driver, const std::string& tty = "")
    {
        const fs::path device = fs::path(places.sys) / "bus/usb/devices" / name;
        WriteFile(device / "idVendor", vendor + "\n");
        WriteFile(device / "idProduct", product + "\n");
        if (!productName.empty())
            WriteFile(device / "product", productName + "\n");
        const fs::path interface = device / (name + ":1.0");
        fs::create_directories(interface);
        if (!driver.empty()) {
            const fs::path drivers = fs::path(places.sys) / "bus/usb/drivers" / driver;
            fs::create_directories(drivers);
            fs::create_directory_symlink(drivers, interface / "driver");
        }
        if (!tty.empty())
            fs::create_directories(interface / tty);
    }

    void InstallRules(const std::string& folder, const std::string& name, const std::string& text)
    {
        WriteFile(dir.File(folder) + "/" + name, text);
    }
};

TEST_F(BrlttyTest, SaysWhichAdapterBrlttyTookAndHowToKeepItOff)
{
    AddUsbDevice("1-2", "1a86", "7523", "USB Serial", "usbfs");
    InstallRules("lib-rules", "85-brltty.rules", "ENV{PRODUCT}==\"1a86/7523/*\", ENV{BRLTTY_BRAILLE_DRIVER}=\"bm\"\n");
    EXPECT_EQ(BrlttyNote(places),
              "the USB serial adapter 1a86:7523 (USB Serial) has no port, and brltty (a braille display service) "
              "has its udev rules here: it takes such adapters for braille displays. Without a braille display: "
              "sudo apt remove brltty; with one, keep brltty off the adapter: sudo ln -s /dev/null "
              "/etc/udev/rules.d/85-brltty.rules; then unplug the adapter and plug it in again");
    // A port that is not there says why.
    EXPECT_EQ(DiagnoseOpenFailure(device + "-gone", ENOENT, places, Identity{}),
              "no such device; " + BrlttyNote(places));

    const std::vector<PortlessAdapter> adapters = FindPortlessAdapters(places);
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].usbDevice, "1-2");
    EXPECT_EQ(adapters[0].driver, "usbfs");
}

// How the rules file of the lower folder is masked by the same name in the
// upper one, as udev's documentation offers.
enum RulesMask { kNotMasked, kLinkToNull, kEmptyFile };

struct BrlttyCase {
    const char* name;
    // The adapter: vendor, product, driver, tty below its interface.
    const char* vendor;
    const char* product;
    const char* driver;
    const char* tty;
    bool running;            // a brltty process
    const char* libRules;    // a rules file in the lower folder, or nullptr
    RulesMask mask;
    std::vector<std::string> says;  // empty: no note at all
};

void PrintTo(const BrlttyCase& c, std::ostream* os) { *os << c.name; }

class BrlttyCaseTest : public BrlttyTest, public ::testing::WithParamInterface<BrlttyCase> {};

TEST_P(BrlttyCaseTest, NotesOnlyAnAdapterWithoutPortWhileBrlttyIsAbout)
{
    const BrlttyCase& c = GetParam();
    AddUsbDevice("3-1", c.vendor, c.product, "", c.driver, c.tty);
    AddUsbDevice("usb3", "1d6b", "0002", "xHCI Host Controller", "hub");
    if (c.running)
        AddProcess(700, "brltty");
    AddProcess(1, "systemd");
    if (c.libRules != nullptr)
        InstallRules("lib-rules", c.libRules, "# rules\n");
    if (c.mask == kLinkToNull) {
        fs::create_directories(dir.File("etc-rules"));
        fs::create_symlink("/dev/null", dir.File("etc-rules") + "/" + c.libRules);
    } else if (c.mask == kEmptyFile) {
        InstallRules("etc-rules", c.libRules, "");
    }
    const std::string note = BrlttyNote(places);
    if (c.says.empty()) {
        EXPECT_EQ(note, "");
        return;
    }
    for (const std::string& words : c.says)
        EXPECT_NE(note.find(words), std::string::npos) << "'" << words << "' not in: " << note;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrlttyCaseTest,
    ::testing::Values(
        BrlttyCase{"RunningTookACh340", "1a86", "7523", "usbfs", "", true, nullptr, kNotMasked,
                   {"1a86:7523 has no port", "brltty (a braille display service) runs here",
                    "sudo apt remove brltty; then unplug"}},
        BrlttyCase{"RulesOnlyCp210x", "10c4", "ea60", "", "", false, "90-brltty-device.rules", kNotMasked,
                   {"10c4:ea60 has no port", "has its udev rules here",
                    "sudo ln -s /dev/null /etc/udev/rules.d/90-brltty-device.rules"}},
        BrlttyCase{"UnknownIdOnAUsbSerialDriver", "abcd", "0001", "ch341", "", true, nullptr, kNotMasked,
                   {"abcd:0001 has no port"}},
        BrlttyCase{"MaskedRulesAndNotRunning", "1a86", "7523", "usbfs", "", false, "85-brltty.rules", kLinkToNull,
                   {}},
        BrlttyCase{"EmptyFileMasksRulesAndNotRunning", "1a86", "7523", "usbfs", "", false, "85-brltty.rules",
                   kEmptyFile, {}},
        BrlttyCase{"AdapterHasItsTty", "1a86", "7523", "ch341", "ttyUSB0", true, "85-brltty.rules", kNotMasked, {}},
        BrlttyCase{"AcmWithItsTty", "2c7c", "0125", "cdc_acm", "tty/ttyACM0", true, nullptr, kNotMasked, {}},
        BrlttyCase{"NoBrltty", "1a86", "7523", "usbfs", "", false, nullptr, kNotMasked, {}},
        BrlttyCase{"NotASerialAdapter", "046d", "c52b", "usbhid", "", true, "85-brltty.rules", kNotMasked, {}}),
    [](const ::testing::TestParamInfo<BrlttyCase>& info) { return std::string(info.param.name); });

}  // namespace
