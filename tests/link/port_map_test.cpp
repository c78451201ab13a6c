/*
 * Tests PortMap against a made-up sysfs tree in a temp folder: which tty entries it lists, how it
 * numbers them as COMn, how it resolves names and paths, and how it describes each port. The
 * FakeSysfs fixture builds class/tty entries with device and driver links, UART type files,
 * attribute files and the console list. Each test then builds a PortMap from root() plus a
 * colon-separated list of extra device paths and checks List() and Resolve(). Table-driven suites
 * cover the listing filter, name resolution and the choice of a port's stable name.
 */
#include "link/port_map.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/link/pty_pair.h"

namespace fs = std::filesystem;

// Found by lookup from inside gtest and std, so next to PortEntry.
bool operator==(const PortEntry& a, const PortEntry& b)
{
    // Only name and devicePath are compared, so EXPECT_EQ on lists ignores driver, ids and
    // description. The describing tests further down check those fields one by one instead.
    return a.name == b.name && a.devicePath == b.devicePath;
}

// Lets gtest print entries in failure messages as name=path instead of raw bytes.
void PrintTo(const PortEntry& e, std::ostream* os)
{
    *os << e.name << "=" << e.devicePath;
}

namespace {

// The device a name stands for in `map`, "" for none.
std::string PathOf(PortMap& map, const std::string& name)
{
    const std::optional<PortEntry> entry = map.Resolve(name);
    return entry ? entry->devicePath : "";
}

void WriteFile(const fs::path& path, const std::string& text)
{
    // The parent folders are made first because an ofstream opened in a missing folder fails and
    // the write is silently lost.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A made-up /sys with only what the map looks at: class/tty/<name> with its
// device and driver links, the UART type, and the console list.
class FakeSysfs : public ::testing::Test {
protected:
    // An empty path means TempDir made no folder, and every helper builds under it, so the test
    // stops here.
    void SetUp() override { ASSERT_FALSE(dir.path.empty()); }

    // With the defaults the tty gets a device link whose device has a driver link, and no type
    // file. AddTty("tty0", false, false) leaves only the bare class entry, which the filter cases
    // never expect to be listed.
    void AddTty(const std::string& name, bool device = true, bool driver = true,
                const char* type = nullptr)
    {
        const fs::path tty = ttyClass() / name;
        fs::create_directories(tty);
        // All ttys added here share one bus/drivers/serial folder as their driver target.
        const fs::path drivers = root() / "bus/drivers/serial";
        fs::create_directories(drivers);
        if (device) {
            const fs::path dev = root() / "devices" / name;
            fs::create_directories(dev);
            // The driver link hangs off the device folder, so driver=true has an effect only when
            // device is true.
            fs::create_directory_symlink(dev, tty / "device");
            if (driver)
                fs::create_directory_symlink(drivers, dev / "driver");
        }
        // No type file is written for nullptr, which is how the USB adapters in the cases appear.
        if (type != nullptr)
            WriteFile(tty / "type", std::string(type) + "\n");
    }

    // Both the class entry and devices/<name> go, as on unplug. Devices placed elsewhere by
    // AddTtyAt are not under devices/<name> and are removed separately (see the replacement test).
    void RemoveTty(const std::string& name)
    {
        fs::remove_all(ttyClass() / name);
        fs::remove_all(root() / "devices" / name);
    }

    // The whole console/active text is one line of space-separated tty names.
    void SetConsole(const std::string& active) { WriteFile(ttyClass() / "console/active", active + "\n"); }

    // A tty whose device sits at devices/<device> and is bound to <driver>,
    // linked the way sysfs links them.
    void AddTtyAt(const std::string& name, const std::string& device, const std::string& driver)
    {
        const fs::path tty = ttyClass() / name;
        const fs::path dev = root() / "devices" / device;
        const fs::path drivers = root() / "bus/drivers" / driver;
        fs::create_directories(tty);
        fs::create_directories(dev);
        fs::create_directories(drivers);
        fs::create_directory_symlink(dev, tty / "device");
        fs::create_directory_symlink(drivers, dev / "driver");
    }

    // Attribute files of devices/<device>, one per name.
    void SetAttributes(const std::string& device, const std::map<std::string, std::string>& attributes)
    {
        // Each value gets a trailing newline. WriteFile makes the folders, so attributes can be
        // set for a folder that has no tty.
        for (const auto& [name, value] : attributes)
            WriteFile(root() / "devices" / device / name, value + "\n");
    }

    // Extra paths sit beside sys in the temp folder, outside the fake sysfs. Extra("") yields the
    // folder with a trailing slash, which expand relies on below.
    std::string Extra(const std::string& name) const { return dir.path + "/" + name; }
    void Touch(const std::string& name) const { WriteFile(Extra(name), ""); }

    fs::path root() const { return fs::path(dir.path) / "sys"; }
    fs::path ttyClass() const { return root() / "class/tty"; }

    TempDir dir;
};

// One tty per case; listed says whether it should come out as the only entry, COM1.
struct FilterCase {
    const char* name;
    const char* tty;
    bool device;
    bool driver;
    const char* type;  // nullptr: no type file
    const char* console;
    bool listed;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class PortMapFilterTest : public FakeSysfs, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(PortMapFilterTest, ListsOnlyRealSerialPortsThatAreNotTheConsole)
{
    const FilterCase& c = GetParam();
    // The bare tty0 is added in every case and is named in most console lists. Having no device,
    // it never appears in the list itself.
    AddTty(c.tty, c.device, c.driver, c.type);
    AddTty("tty0", false, false);
    SetConsole(c.console);

    // An empty extras string means the map has no extra ports.
    PortMap map(root().string(), "");
    std::vector<PortEntry> expected;
    if (c.listed)
        expected.push_back({"COM1", std::string("/dev/") + c.tty});
    EXPECT_EQ(map.List(), expected);
}

// In ConsoleOnOtherPort the console list names ttyS10 but the tested tty is ttyS1, and it is still
// listed. So console entries must match a whole name, not a prefix.
INSTANTIATE_TEST_SUITE_P(
    Entries, PortMapFilterTest,
    ::testing::Values(
        FilterCase{"UartWithDriver", "ttyS3", true, true, "4", "tty0", true},
        FilterCase{"PlaceholderWithoutUart", "ttyS3", true, true, "0", "tty0", false},
        FilterCase{"UsbAdapter", "ttyUSB0", true, true, nullptr, "tty0", true},
        FilterCase{"DeviceWithoutDriver", "ttyUSB0", true, false, nullptr, "tty0", false},
        FilterCase{"NoDevice", "ttyprintk", false, false, nullptr, "tty0", false},
        FilterCase{"SerialConsole", "ttyS0", true, true, "4", "tty0 ttyS0", false},
        FilterCase{"UsbConsole", "ttyUSB0", true, true, nullptr, "ttyUSB0 tty0", false},
        FilterCase{"ConsoleOnOtherPort", "ttyS1", true, true, "4", "tty0 ttyS10", true}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

// Worked order: ttyS2 and ttyS10 are ranked by index, giving COM1 and COM2, where string order
// would put ttyS10 first. The rest follow by name as ACM0, AMA0, USB0, and the extras come last in
// the order given.
TEST_F(FakeSysfs, NumbersTtySByIndexThenOthersByNameThenExtrasInOrder)
{
    for (const char* uart : {"ttyS10", "ttyS2"})
        AddTty(uart, true, true, "4");
    for (const char* other : {"ttyUSB0", "ttyAMA0", "ttyACM0"})
        AddTty(other);
    Touch("sim-b");
    Touch("sim-a");

    // The extras text has an empty item, a missing file and a trailing colon. None of them becomes
    // an entry or uses up a number, so sim-a is COM7 right after sim-b.
    PortMap map(root().string(), Extra("sim-b") + "::" + Extra("missing") + ":" + Extra("sim-a") + ":");
    const std::vector<PortEntry> expected = {
        {"COM1", "/dev/ttyS2"},   {"COM2", "/dev/ttyS10"},  {"COM3", "/dev/ttyACM0"},
        {"COM4", "/dev/ttyAMA0"}, {"COM5", "/dev/ttyUSB0"}, {"COM6", Extra("sim-b")},
        {"COM7", Extra("sim-a")},
    };
    EXPECT_EQ(map.List(), expected);
}

TEST_F(FakeSysfs, ExtraPortKeptAsGivenWhenItIsALinkToAPty)
{
    PtyPair pty;
    ASSERT_FALSE(pty.slavePath.empty());
    // The extra is a symlink to the pty. It is listed under the link's own path, while the
    // dangling link is dropped without taking a number.
    fs::create_directory_symlink(pty.slavePath, Extra("modem"));
    fs::create_directory_symlink(Extra("nowhere"), Extra("dangling"));

    PortMap map(root().string(), Extra("dangling") + ":" + Extra("modem"));
    const std::vector<PortEntry> expected = {{"COM1", Extra("modem")}};
    EXPECT_EQ(map.List(), expected);
}

TEST_F(FakeSysfs, NumbersStickAcrossRescansAndAreNeverReused)
{
    AddTty("ttyS0", true, true, "4");
    AddTty("ttyUSB0");
    Touch("sim");
    PortMap map(root().string(), Extra("sim"));
    // Three entries: ttyS0, ttyUSB0 and the extra sim.
    ASSERT_EQ(map.List().size(), 3u);

    // Unplugged: gone from the list, but COM2 and COM3 still mean them.
    RemoveTty("ttyUSB0");
    fs::remove(Extra("sim"));
    // The list shows only what exists now, yet Resolve still maps COM2 and COM3 to the absent
    // devices.
    EXPECT_EQ(map.List(), (std::vector<PortEntry>{{"COM1", "/dev/ttyS0"}}));
    EXPECT_EQ(PathOf(map, "COM2"), "/dev/ttyUSB0");
    EXPECT_EQ(PathOf(map, "COM3"), Extra("sim"));

    // A newcomer takes a fresh number even though it sorts before ttyUSB0.
    AddTty("ttyACM0");
    AddTty("ttyUSB0");
    Touch("sim");
    const std::vector<PortEntry> expected = {
        {"COM1", "/dev/ttyS0"}, {"COM2", "/dev/ttyUSB0"}, {"COM3", Extra("sim")}, {"COM4", "/dev/ttyACM0"}};
    EXPECT_EQ(map.List(), expected);
}

TEST_F(FakeSysfs, ResolveScansForNumbersNotYetGivenOut)
{
    AddTty("ttyS0", true, true, "4");
    PortMap map(root().string(), "");
    // Resolve assigns numbers by itself. COM0 is never valid, and COM2 stays empty until ttyUSB0
    // exists, after which a second Resolve finds it.
    EXPECT_EQ(PathOf(map, "COM1"), "/dev/ttyS0");  // no List() before
    EXPECT_EQ(PathOf(map, "COM2"), "");
    EXPECT_EQ(PathOf(map, "COM0"), "");

    AddTty("ttyUSB0");
    EXPECT_EQ(PathOf(map, "COM2"), "/dev/ttyUSB0");
}

// The one way both programs turn a name the user gave into a port.
struct NameCase {
    const char* name;
    std::string given;     // with EXTRA/ for the test's folder
    std::string expected;  // "COMn device", or "" for none
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class ResolveName : public FakeSysfs, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ResolveName, FindsTheSameDeviceWhateverNamesIt)
{
    // Setup gives COM1 ttyS0 and COM2 sim. The file "other" is not among the extras, and sim-link
    // points at sim.
    AddTty("ttyS0", true, true, "4");
    Touch("sim");
    Touch("other");
    fs::create_symlink(Extra("sim"), Extra("sim-link"));
    PortMap map(root().string(), Extra("sim"));
    ASSERT_EQ(map.List().size(), 2u);  // COM1 ttyS0, COM2 sim

    // Only the first EXTRA/ is replaced, by the folder path with its slash, so "EXTRA/sim" becomes
    // <folder>/sim.
    auto expand = [this](std::string text) {
        const std::string marker = "EXTRA/";
        if (const auto at = text.find(marker); at != std::string::npos)
            text.replace(at, marker.size(), Extra(""));
        return text;
    };
    const std::optional<PortEntry> entry = map.Resolve(expand(GetParam().given));
    const std::string found = entry ? entry->name + " " + entry->devicePath : "";
    EXPECT_EQ(found, expand(GetParam().expected));
    // For UnlistedPathGetsTheNextNumber this shows that the second lookup returns COM3 again
    // instead of taking COM4.
    if (entry) {
        // Asked again, the same port: an added device keeps its number.
        const std::optional<PortEntry> again = map.Resolve(expand(GetParam().given));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->name, entry->name);
    }
}

// A link to a listed extra is reported under the listed path and number. Lower-case "com1", a
// missing path and a bare word resolve to nothing.
INSTANTIATE_TEST_SUITE_P(
    Names, ResolveName,
    ::testing::Values(NameCase{"ComNumber", "COM1", "COM1 /dev/ttyS0"},
                      NameCase{"ComNumberOfAnExtra", "COM2", "COM2 EXTRA/sim"},
                      NameCase{"ComNumberNeverGivenOut", "COM7", ""},
                      NameCase{"LowerCaseIsNoComName", "com1", ""},
                      NameCase{"ListedPath", "EXTRA/sim", "COM2 EXTRA/sim"},
                      NameCase{"LinkToAListedDevice", "EXTRA/sim-link", "COM2 EXTRA/sim"},
                      NameCase{"UnlistedPathGetsTheNextNumber", "EXTRA/other", "COM3 EXTRA/other"},
                      NameCase{"MissingPath", "EXTRA/missing", ""},
                      NameCase{"NeitherComNorPath", "modem", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ComNames, FormatAndParseAgree)
{
    // Every number must survive formatting and parsing. Each rejected name below parses to 0,
    // including the ten-digit one.
    for (const int number : {1, 9, 10, 255, 100000})
        EXPECT_EQ(ComNumber(ComName(number)), number);
    for (const char* name : {"COM", "COM0x", "COM-1", "COM1 ", " COM1", "COMX", "com1", "COM1234567890"})
        EXPECT_EQ(ComNumber(name), 0) << name;
}

// One expected row per listed port, in List() order.
struct Described {
    std::string devicePath;
    std::string driver;
    std::string vendorId;
    std::string productId;
    std::string product;
    std::string serial;
    std::string description;
};

TEST_F(FakeSysfs, DescribesEachPortFromWhatSysfsKnowsOfIt)
{
    // A usb-serial adapter: the tty's device is a port below the USB
    // interface; the USB device is two levels up, and the root hub above it
    // has ids of its own.
    const std::string hub = "pci0000:00/0000:00:14.0/usb1";
    // The hub has ids too, yet the expected values for ttyUSB0 come from 1-2, the nearest device
    // above the tty's device that has them, not from the hub.
    SetAttributes(hub, {{"idVendor", "1d6b"}, {"idProduct", "0002"}, {"product", "xHCI Host Controller"}});
    AddTtyAt("ttyUSB0", hub + "/1-2/1-2:1.0/ttyUSB0", "ftdi_sio");
    SetAttributes(hub + "/1-2", {{"idVendor", "0403"},
                                 {"idProduct", "6001"},
                                 {"product", "FT232R USB UART"},
                                 {"serial", "A50285BI"}});
    // An ACM modem: the tty's device is the interface itself; no serial.
    AddTtyAt("ttyACM0", hub + "/1-3/1-3:1.0", "cdc_acm");
    // The padded product string is expected trimmed, both in the product field and in the
    // description.
    SetAttributes(hub + "/1-3", {{"idVendor", "1e0e"}, {"idProduct", "9001"}, {"product", " Cellular Modem "}});
    // An adapter without a product string.
    AddTtyAt("ttyUSB1", hub + "/1-4/1-4:1.0/ttyUSB1", "cp210x");
    SetAttributes(hub + "/1-4", {{"idVendor", "10c4"}, {"idProduct", "ea60"}, {"serial", "0001"}});
    // A UART on the board; ids outside the made-up /sys are never read.
    AddTtyAt("ttyS0", "platform/serial8250", "serial8250");
    WriteFile(ttyClass() / "ttyS0/type", "4\n");
    // This idVendor lies above the fake sysfs root. ttyS0 is expected with empty ids, so the walk
    // up from a device never leaves the root.
    WriteFile(fs::path(dir.path) / "idVendor", "ffff\n");
    SetConsole("tty0");
    // Extras: a pty named by path and a simulator's link to one.
    PtyPair pty;
    ASSERT_FALSE(pty.slavePath.empty());
    fs::create_directory_symlink(pty.slavePath, Extra("modem"));
    // For the pty this yields "pts/N", which is the expected description. The modem link is
    // described by its file name instead.
    const std::string ptyName = pty.slavePath.substr(std::string("/dev/").size());

    PortMap map(root().string(), pty.slavePath + ":" + Extra("modem"));
    // The descriptions follow one pattern: product, then "(serial)", then ", " and the tty name.
    // When there is no product the ids stand in as vendor:product, and with no ids only the tty
    // name remains.
    const std::vector<Described> expected = {
        {"/dev/ttyS0", "serial8250", "", "", "", "", "ttyS0"},
        {"/dev/ttyACM0", "cdc_acm", "1e0e", "9001", "Cellular Modem", "", "Cellular Modem, ttyACM0"},
        {"/dev/ttyUSB0", "ftdi_sio", "0403", "6001", "FT232R USB UART", "A50285BI",
         "FT232R USB UART (A50285BI), ttyUSB0"},
        {"/dev/ttyUSB1", "cp210x", "10c4", "ea60", "", "0001", "10c4:ea60 (0001), ttyUSB1"},
        {pty.slavePath, "", "", "", "", "", ptyName},
        {Extra("modem"), "", "", "", "", "", "modem"},
    };

    const std::vector<PortEntry> listed = map.List();
    ASSERT_EQ(listed.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const PortEntry& port = listed[i];
        const Described& want = expected[i];
        SCOPED_TRACE(want.devicePath);
        EXPECT_EQ(port.name, "COM" + std::to_string(i + 1));
        EXPECT_EQ(port.devicePath, want.devicePath);
        EXPECT_EQ(port.driver, want.driver);
        EXPECT_EQ(port.vendorId, want.vendorId);
        EXPECT_EQ(port.productId, want.productId);
        EXPECT_EQ(port.product, want.product);
        EXPECT_EQ(port.serial, want.serial);
        EXPECT_EQ(port.Description(), want.description);
    }
}

TEST_F(FakeSysfs, DescriptionFollowsTheDeviceWhenItIsReplaced)
{
    // Another adapter plugged in where the first one was keeps the number
    // but must not keep the first one's strings.
    AddTtyAt("ttyUSB0", "usb1/1-2/1-2:1.0/ttyUSB0", "ftdi_sio");
    // This first adapter has a product string. The replacement below has none, so any product
    // still shown would come from a stale record.
    SetAttributes("usb1/1-2", {{"idVendor", "0403"}, {"idProduct", "6001"}, {"product", "FT232R USB UART"}});
    PortMap map(root().string(), "");
    ASSERT_EQ(map.List().size(), 1u);

    RemoveTty("ttyUSB0");
    fs::remove_all(root() / "devices/usb1");
    AddTtyAt("ttyUSB0", "usb1/1-2/1-2:1.0/ttyUSB0", "pl2303");
    SetAttributes("usb1/1-2", {{"idVendor", "067b"}, {"idProduct", "2303"}});
    const std::vector<PortEntry> listed = map.List();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "COM1");
    EXPECT_EQ(listed[0].driver, "pl2303");
    // Same number COM1, but the driver and the ids-only description come from the new device.
    EXPECT_EQ(listed[0].Description(), "067b:2303, ttyUSB0");
}

TEST(PortMapTest, MissingSysfsListsOnlyExtras)
{
    // With no sysfs and no extras, nothing is listed and COM1 resolves to nothing.
    PortMap map("/nonexistent/sys", "");
    EXPECT_TRUE(map.List().empty());
    EXPECT_FALSE(map.Resolve("COM1"));
}

// The one rule of a port's name that stays put, for every face: the hub's
// socket where udev named it, else the adapter, else the device.
struct StableCase {
    const char* label;
    const char* byId;
    const char* byPath;
    const char* stable;
};

class StableNameRule : public ::testing::TestWithParam<StableCase> {};

TEST_P(StableNameRule, SocketElseAdapterElseDevice)
{
    const StableCase& c = GetParam();
    // Only the two udev links vary; the device path, COM name and serial stay the same.
    const PortId port{"/dev/ttyUSB0", "COM3", c.byId, c.byPath, "A50285BI"};
    EXPECT_EQ(port.StableName(), c.stable);
}

const char* const kById = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
const char* const kByPath = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0";

// An empty string counts as absent. The by-path link wins over by-id, and the device path is the
// last fallback.
INSTANTIATE_TEST_SUITE_P(Table, StableNameRule,
                         ::testing::Values(StableCase{"BothNames", kById, kByPath, kByPath},
                                           StableCase{"OnlyByPath", "", kByPath, kByPath},
                                           StableCase{"OnlyById", kById, "", kById},
                                           StableCase{"Neither", "", "", "/dev/ttyUSB0"}),
                         [](const ::testing::TestParamInfo<StableCase>& info) { return info.param.label; });

TEST_F(FakeSysfs, ResolvedPortCarriesEveryNameAndTheAdapterSerial)
{
    AddTtyAt("ttyUSB0", "usb1/1-2/1-2:1.0/ttyUSB0", "ftdi_sio");
    SetAttributes("usb1/1-2", {{"idVendor", "0403"}, {"idProduct", "6001"}, {"serial", "A50285BI"}});
    const fs::path dev = fs::path(dir.path) / "dev";
    fs::create_directories(dev / "serial/by-id");
    fs::create_directories(dev / "serial/by-path");
    // The links point at ttyUSB0 relative to the given dev folder. The expected PortId still
    // reports them under /dev/serial and the device as /dev/ttyUSB0.
    fs::create_symlink("../../ttyUSB0", dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    fs::create_symlink("../../ttyUSB0", dev / "serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0");
    // The third argument is the dev folder in which the by-id and by-path links are looked up.
    PortMap map(root().string(), "", dev.string());

    const std::optional<PortEntry> entry = map.Resolve("COM1");
    ASSERT_TRUE(entry);
    const PortId port = entry->Id();
    EXPECT_EQ(port, (PortId{"/dev/ttyUSB0", "COM1", kById, kByPath, "A50285BI", entry->Description()}));
    EXPECT_EQ(port.description, "0403:6001 (A50285BI), ttyUSB0");
    EXPECT_EQ(port.StableName(), kByPath);
}

}  // namespace
