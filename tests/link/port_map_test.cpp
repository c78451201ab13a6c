#include "link/port_map.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/link/pty_pair.h"

namespace fs = std::filesystem;

// Found by lookup from inside gtest and std, so next to PortEntry.
bool operator==(const PortEntry& a, const PortEntry& b)
{
    return a.name == b.name && a.devicePath == b.devicePath;
}

void PrintTo(const PortEntry& e, std::ostream* os)
{
    *os << e.name << "=" << e.devicePath;
}

namespace {

void WriteFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A made-up /sys with only what the map looks at: class/tty/<name> with its
// device and driver links, the UART type, and the console list.
class FakeSysfs : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.path.empty()); }

    void AddTty(const std::string& name, bool device = true, bool driver = true,
                const char* type = nullptr)
    {
        const fs::path tty = ttyClass() / name;
        fs::create_directories(tty);
        const fs::path drivers = root() / "bus/drivers/serial";
        fs::create_directories(drivers);
        if (device) {
            const fs::path dev = root() / "devices" / name;
            fs::create_directories(dev);
            fs::create_directory_symlink(dev, tty / "device");
            if (driver)
                fs::create_directory_symlink(drivers, dev / "driver");
        }
        if (type != nullptr)
            WriteFile(tty / "type", std::string(type) + "\n");
    }

    void RemoveTty(const std::string& name)
    {
        fs::remove_all(ttyClass() / name);
        fs::remove_all(root() / "devices" / name);
    }

    void SetConsole(const std::string& active) { WriteFile(ttyClass() / "console/active", active + "\n"); }

    std::string Extra(const std::string& name) const { return dir.path + "/" + name; }
    void Touch(const std::string& name) const { WriteFile(Extra(name), ""); }

    fs::path root() const { return fs::path(dir.path) / "sys"; }
    fs::path ttyClass() const { return root() / "class/tty"; }

    TempDir dir;
};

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
    AddTty(c.tty, c.device, c.driver, c.type);
    AddTty("tty0", false, false);
    SetConsole(c.console);

    PortMap map(root().string(), "");
    std::vector<PortEntry> expected;
    if (c.listed)
        expected.push_back({"COM1", std::string("/dev/") + c.tty});
    EXPECT_EQ(map.List(), expected);
}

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

TEST_F(FakeSysfs, NumbersTtySByIndexThenOthersByNameThenExtrasInOrder)
{
    for (const char* uart : {"ttyS10", "ttyS2"})
        AddTty(uart, true, true, "4");
    for (const char* other : {"ttyUSB0", "ttyAMA0", "ttyACM0"})
        AddTty(other);
    Touch("sim-b");
    Touch("sim-a");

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
    ASSERT_EQ(map.List().size(), 3u);

    // Unplugged: gone from the list, but COM2 and COM3 still mean them.
    RemoveTty("ttyUSB0");
    fs::remove(Extra("sim"));
    EXPECT_EQ(map.List(), (std::vector<PortEntry>{{"COM1", "/dev/ttyS0"}}));
    EXPECT_EQ(map.DevicePath(2), "/dev/ttyUSB0");
    EXPECT_EQ(map.DevicePath(3), Extra("sim"));

    // A newcomer takes a fresh number even though it sorts before ttyUSB0.
    AddTty("ttyACM0");
    AddTty("ttyUSB0");
    Touch("sim");
    const std::vector<PortEntry> expected = {
        {"COM1", "/dev/ttyS0"}, {"COM2", "/dev/ttyUSB0"}, {"COM3", Extra("sim")}, {"COM4", "/dev/ttyACM0"}};
    EXPECT_EQ(map.List(), expected);
}

TEST_F(FakeSysfs, DevicePathScansForNumbersNotYetGivenOut)
{
    AddTty("ttyS0", true, true, "4");
    PortMap map(root().string(), "");
    EXPECT_EQ(map.DevicePath(1), "/dev/ttyS0");  // no List() before
    EXPECT_EQ(map.DevicePath(2), "");
    EXPECT_EQ(map.DevicePath(0), "");

    AddTty("ttyUSB0");
    EXPECT_EQ(map.DevicePath(2), "/dev/ttyUSB0");
}

TEST(PortMapTest, MissingSysfsListsOnlyExtras)
{
    PortMap map("/nonexistent/sys", "");
    EXPECT_TRUE(map.List().empty());
    EXPECT_EQ(map.DevicePath(1), "");
}

}  // namespace
