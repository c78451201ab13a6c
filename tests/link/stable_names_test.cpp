// The names that stay put (/dev/serial/by-id and by-path) from a made-up
// /dev and /sys: found for the port map's entries and turned back into
// devices.

#include "link/stable_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "link/port_map.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kById = "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
const std::string kByPath = "pci-0000:00:14.0-usb-0:2:1.0-port0";

class StableNamesTest : public ::testing::Test {
protected:
    StableNamesTest()
    {
        // ttyUSB0 and ttyUSB1 on the USB serial driver, as sysfs has them.
        for (const char* name : {"ttyUSB0", "ttyUSB1"}) {
            const fs::path device = sys() / "devices" / name;
            fs::create_directories(device);
            fs::create_directories(sys() / "bus/drivers/ftdi_sio");
            fs::create_directory_symlink(sys() / "bus/drivers/ftdi_sio", device / "driver");
            fs::create_directories(sys() / "class/tty" / name);
            fs::create_directory_symlink(device, sys() / "class/tty" / name / "device");
        }
        fs::create_directories(dev() / "serial/by-id");
        fs::create_directories(dev() / "serial/by-path");
    }

    // A link as udev makes them: relative, from /dev/serial/<kind>.
    void Link(const std::string& kind, const std::string& name, const std::string& target)
    {
        fs::create_symlink(target, dev() / "serial" / kind / name);
    }

    fs::path sys() const { return fs::path(dir.path) / "sys"; }
    fs::path dev() const { return fs::path(dir.path) / "dev"; }

    TempDir dir;
};

TEST_F(StableNamesTest, PortMapEntriesCarryTheirNames)
{
    Link("by-id", kById, "../../ttyUSB0");
    Link("by-path", kByPath, "../../ttyUSB0");
    // Newer udev adds a second by-path name; the shorter one is kept.
    Link("by-path", "pci-0000:00:14.0-usbv2-0:2:1.0-port0", "../../ttyUSB0");

    PortMap map(sys().string(), "", dev().string());
    const std::vector<PortEntry> ports = map.List();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].devicePath, "/dev/ttyUSB0");
    EXPECT_EQ(ports[0].byId, "/dev/serial/by-id/" + kById);
    EXPECT_EQ(ports[0].byPath, "/dev/serial/by-path/" + kByPath);
    EXPECT_EQ(ports[0].DescriptionWithSlot(), "ttyUSB0, by-path " + kByPath);
    // A port without them shows as before.
    EXPECT_EQ(ports[1].byId, "");
    EXPECT_EQ(ports[1].byPath, "");
    EXPECT_EQ(ports[1].DescriptionWithSlot(), ports[1].Description());
}

TEST_F(StableNamesTest, AnExtraDeviceFindsItsNamesThroughItsLink)
{
    // A link in VAVAVEDIZA_PORTS and a by-id name lead to the same device.
    const std::string device = dir.File("pts-7");
    std::ofstream(device) << "";
    const std::string extra = dir.File("modem");
    fs::create_symlink(device, extra);
    Link("by-id", "usb-Vendor_Modem-if00", device);

    PortMap map(dir.File("no-sys"), extra, dev().string());
    const std::vector<PortEntry> ports = map.List();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].devicePath, extra);
    EXPECT_EQ(ports[0].byId, "/dev/serial/by-id/usb-Vendor_Modem-if00");
    EXPECT_EQ(ports[0].byPath, "");
}

struct NameCase {
    const char* name;
    std::string given;   // {DEV} stands for the made-up /dev
    std::string device;  // what it leads to; empty: nothing
    bool stable;         // written as a by-id or by-path name
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class NameToDeviceTest : public StableNamesTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(NameToDeviceTest, LeadsToItsDevice)
{
    Link("by-id", kById, "../../ttyUSB0");
    Link("by-path", kByPath, "../../ttyUSB1");
    Link("by-id", "usb-gone", "../../ttyUSB9");
    std::string given = GetParam().given;
    if (const auto at = given.find("{DEV}"); at != std::string::npos)
        given.replace(at, 5, dev().string());
    EXPECT_EQ(DeviceOfStableName(dev().string(), given), GetParam().device);
    EXPECT_EQ(IsStableName(dev().string(), given), GetParam().stable);
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameToDeviceTest,
    ::testing::Values(NameCase{"ById", "/dev/serial/by-id/" + kById, "/dev/ttyUSB0", true},
                      NameCase{"ByPath", "/dev/serial/by-path/" + kByPath, "/dev/ttyUSB1", true},
                      NameCase{"UnderTheGivenRoot", "{DEV}/serial/by-id/" + kById, "/dev/ttyUSB0", true},
                      // It leads somewhere; whether that is there is the opener's concern.
                      NameCase{"LinkToNothing", "/dev/serial/by-id/usb-gone", "/dev/ttyUSB9", true},
                      NameCase{"UnknownName", "/dev/serial/by-id/usb-none", "", true},
                      NameCase{"TheFolderItself", "/dev/serial/by-id/", "", false},
                      NameCase{"DeeperPath", "/dev/serial/by-id/a/b", "", false},
                      NameCase{"PlainDevice", "/dev/ttyUSB0", "", false},
                      NameCase{"ComName", "COM3", "", false}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST(SameDevice, OneDeviceWhateverNamesIt)
{
    TempDir dir;
    const std::string toNull = dir.File("to-null");
    std::filesystem::create_symlink("/dev/null", toNull);
    const std::string file = dir.File("file");
    std::ofstream(file) << "";
    const std::string toFile = dir.File("to-file");
    std::filesystem::create_symlink(file, toFile);

    EXPECT_TRUE(SameDevice(toNull, "/dev/null"));
    EXPECT_TRUE(SameDevice(toFile, file));
    EXPECT_FALSE(SameDevice("/dev/null", "/dev/zero"));
    EXPECT_FALSE(SameDevice(file, toNull));
    EXPECT_FALSE(SameDevice(dir.File("missing"), "/dev/null"));
}

}  // namespace
