#include "link/serial_port.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "link/port_io.h"
#include "link/port_map.h"
#include "tests/link/pty_pair.h"

namespace {

constexpr int kPort = 1;  // the only port the test map knows

// Bytes the master receives within `timeoutMs`, up to `count`.
std::string ReadMaster(int master, size_t count, int timeoutMs = 2000)
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{master, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0 || !(pfd.revents & POLLIN))
            continue;
        char buffer[256];
        const ssize_t n = ::read(master, buffer, std::min(sizeof buffer, count - got.size()));
        if (n > 0)
            got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// The pty delivers input asynchronously; wait until `count` bytes are in.
bool WaitForWaiting(SerialPort& port, int count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (port.BytesWaiting() < count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        port.WaitReadable(20);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void WriteMaster(int master, const std::string& bytes)
{
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// The port is a symlink in a temp dir pointing at a pty slave, as a
// simulator publishes it.
class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(pty->slavePath.empty()) << "openpty failed";
        ASSERT_FALSE(dir.path.empty());
        Publish(*pty);
    }

    void Publish(const PtyPair& target)
    {
        ::unlink(linkPath.c_str());
        ASSERT_EQ(::symlink(target.slavePath.c_str(), linkPath.c_str()), 0) << std::strerror(errno);
    }

    TempDir dir;
    std::string linkPath = dir.path + "/modem";
    std::unique_ptr<PtyPair> pty = std::make_unique<PtyPair>();
    const std::string& kPort = linkPath;
    SerialPort port;
};

TEST_F(SerialPortTest, OpenCloseAreIdempotentAndOpenKeepsTheSpeed)
{
    ASSERT_TRUE(port.Open(kPort, 9600));
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(port.LastError(), 0);
    EXPECT_GE(port.Descriptor(), 0);

    EXPECT_TRUE(port.Open(kPort, 115200));
    EXPECT_EQ(port.CurrentBaudRate(), 9600);

    EXPECT_TRUE(port.Close());
    EXPECT_TRUE(port.Close());
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.Descriptor(), -1);

    // Closed: a full new attempt, now at the other speed.
    ASSERT_TRUE(port.Open(kPort, 115200));
    EXPECT_EQ(port.CurrentBaudRate(), 115200);
}

TEST_F(SerialPortTest, ClosedPortDoesNothing)
{
    char buffer[8];
    EXPECT_EQ(port.BytesWaiting(), 0);
    EXPECT_EQ(port.Read(buffer, sizeof buffer), 0);
    EXPECT_FALSE(port.WaitReadable(0));
    EXPECT_EQ(port.Write("AT\r", 3), -1);
    EXPECT_EQ(port.CurrentBaudRate(), 0);
    EXPECT_EQ(ReadMaster(pty->master, 1, 100), "");
}

class UnknownPortTest : public SerialPortTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(UnknownPortTest, FailsWithNoSuchDevice)
{
    EXPECT_FALSE(port.Open(GetParam(), 9600));
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.LastError(), ENOENT);
}

INSTANTIATE_TEST_SUITE_P(Paths, UnknownPortTest, ::testing::Values("", "/dev/vavavediza-no-such-device"));

TEST_F(SerialPortTest, SecondOpenerIsRefusedUntilTheFirstCloses)
{
    SerialPort other;
    ASSERT_TRUE(port.Open(kPort, 9600));

    EXPECT_FALSE(other.Open(kPort, 9600));
    EXPECT_FALSE(other.IsOpen());
    EXPECT_EQ(other.LastError(), EBUSY);

    port.Close();
    EXPECT_TRUE(other.Open(kPort, 9600));
    EXPECT_EQ(other.LastError(), 0);
}

TEST_F(SerialPortTest, ExclusiveFlagIsUpOnlyWhileOpen)
{
    auto exclusive = [this] {
        int up = -1;
        EXPECT_EQ(::ioctl(pty->slave, TIOCGEXCL, &up), 0);
        return up;
    };
    EXPECT_EQ(exclusive(), 0);
    ASSERT_TRUE(port.Open(kPort, 9600));
    EXPECT_NE(exclusive(), 0);
    // A refused second opener leaves the holder's flag alone.
    SerialPort other;
    EXPECT_FALSE(other.Open(kPort, 9600));
    EXPECT_NE(exclusive(), 0);
    port.Close();
    // The flag belongs to the pty, which outlives the descriptor: a program
    // that is no root would find the port busy for ever.
    EXPECT_EQ(exclusive(), 0);
}

// ---- The terminal is given back as it was found. ----

struct FoundSettings {
    const char* name;
    void (*set)(termios& tio);
};

void PrintTo(const FoundSettings& c, std::ostream* os) { *os << c.name; }

// What differs between two settings, for the message; empty when none.
std::string Differences(const termios& a, const termios& b)
{
    std::string differ;
    auto note = [&differ](const char* what, bool same) {
        if (!same)
            differ += std::string(differ.empty() ? "" : ", ") + what;
    };
    note("c_iflag", a.c_iflag == b.c_iflag);
    note("c_oflag", a.c_oflag == b.c_oflag);
    note("c_cflag", a.c_cflag == b.c_cflag);
    note("c_lflag", a.c_lflag == b.c_lflag);
    note("c_cc", std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0);
    note("input speed", ::cfgetispeed(&a) == ::cfgetispeed(&b));
    note("output speed", ::cfgetospeed(&a) == ::cfgetospeed(&b));
    return differ;
}

class TerminalRoundTrip : public SerialPortTest, public ::testing::WithParamInterface<FoundSettings> {};

TEST_P(TerminalRoundTrip, CloseGivesBackWhatOpenFound)
{
    termios found;
    ASSERT_EQ(::tcgetattr(pty->slave, &found), 0);
    GetParam().set(found);
    ASSERT_EQ(::tcsetattr(pty->slave, TCSANOW, &found), 0);
    ASSERT_EQ(::tcgetattr(pty->slave, &found), 0);  // as the pty keeps them

    // Open, then again at another rate, as detection does.
    for (const int rate : {9600, 115200}) {
        ASSERT_TRUE(port.Open(kPort, rate));
        termios raw;
        ASSERT_EQ(::tcgetattr(pty->slave, &raw), 0);
        EXPECT_EQ(raw.c_lflag & (ECHO | ICANON), 0u) << "raw while open";
        port.Close();
        termios after;
        ASSERT_EQ(::tcgetattr(pty->slave, &after), 0);
        EXPECT_EQ(Differences(found, after), "") << "after closing at " << rate;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, TerminalRoundTrip,
    ::testing::Values(
        // A shell's terminal: line editing, echo, signals, output processing.
        FoundSettings{"CookedTerminal",
                      [](termios& tio) {
                          tio.c_iflag |= ICRNL | IXON;
                          tio.c_oflag |= OPOST | ONLCR;
                          tio.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
                          ::cfsetspeed(&tio, B38400);
                      }},
        FoundSettings{"RawAtAnotherRate",
                      [](termios& tio) {
                          ::cfmakeraw(&tio);
                          ::cfsetspeed(&tio, B57600);
                      }},
        FoundSettings{"SlowWithItsOwnControlCharacters",
                      [](termios& tio) {
                          tio.c_lflag &= ~ECHO;
                          tio.c_cc[VMIN] = 5;
                          tio.c_cc[VTIME] = 3;
                          tio.c_cc[VINTR] = 0x07;
                          ::cfsetspeed(&tio, B300);
                      }}),
    [](const ::testing::TestParamInfo<FoundSettings>& info) { return info.param.name; });

// The program's own controlling terminal is the user's screen: refused
// before anything is written or changed there, by its name or as /dev/tty.
// Run in a child that makes the pty its controlling terminal.
TEST_F(SerialPortTest, OwnControllingTerminalIsRefused)
{
    auto refusedInOwnSession = [this](const std::string& path) {
        if (::setsid() < 0 || ::ioctl(pty->slave, TIOCSCTTY, 0) != 0) {
            std::fprintf(stderr, "cannot take the pty as controlling terminal\n");
            std::_Exit(3);
        }
        termios before;
        ::tcgetattr(pty->slave, &before);
        SerialPort terminal;
        const bool opened = terminal.Open(path, 9600);
        termios after;
        ::tcgetattr(pty->slave, &after);
        const std::string changed = Differences(before, after);
        std::fprintf(stderr, "refused: %s; changed: %s.\n", DescribeOpenError(terminal.LastError()).c_str(),
                     changed.empty() ? "nothing" : changed.c_str());
        std::_Exit(opened ? 1 : terminal.LastError() == kOwnTerminalError ? 0 : 2);
    };
    const std::string refused = "refused: the terminal this program runs in, not a modem's port; changed: nothing";
    EXPECT_EXIT(refusedInOwnSession(linkPath), ::testing::ExitedWithCode(0), refused);
    EXPECT_EXIT(refusedInOwnSession(pty->slavePath), ::testing::ExitedWithCode(0), refused);
    EXPECT_EXIT(refusedInOwnSession("/dev/tty"), ::testing::ExitedWithCode(0), refused);
    // Another terminal is a port like any other.
    EXPECT_TRUE(port.Open(kPort, 9600));
}

TEST_F(SerialPortTest, ReadTakesOnlyWhatIsWaitingUpToCapacity)
{
    ASSERT_TRUE(port.Open(kPort, 9600));
    char buffer[8] = {};
    EXPECT_EQ(port.Read(buffer, sizeof buffer), 0);  // nothing there: no wait
    EXPECT_FALSE(port.WaitReadable(0));

    WriteMaster(pty->master, "12345");
    ASSERT_TRUE(WaitForWaiting(port, 5));
    EXPECT_TRUE(port.WaitReadable(0));
    EXPECT_EQ(port.Read(buffer, 1), 1);
    EXPECT_EQ(buffer[0], '1');
    EXPECT_EQ(port.BytesWaiting(), 4);
    EXPECT_EQ(port.Read(buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "2345");
    EXPECT_EQ(port.Read(buffer, sizeof buffer), 0);
    EXPECT_TRUE(port.IsOpen());
}

TEST_F(SerialPortTest, WriteSendsTheWholeCommand)
{
    ASSERT_TRUE(port.Open(kPort, 115200));
    EXPECT_EQ(port.Write("AT+CSQ\r", 0), 0);
    EXPECT_EQ(port.Write("AT+CSQ\r", 7), 7);
    EXPECT_EQ(ReadMaster(pty->master, 100, 300), "AT+CSQ\r");
}

// A pty forces 8 bits without parity on every change, so only the line
// settings it does keep can show that Open leaves them alone.
TEST_F(SerialPortTest, OpenKeepsStopBitsAndFlowControl)
{
    const tcflag_t kept = PARODD | CSTOPB | CRTSCTS;
    termios tio;
    ASSERT_EQ(::tcgetattr(pty->slave, &tio), 0);
    tio.c_cflag |= kept;
    ASSERT_EQ(::tcsetattr(pty->slave, TCSANOW, &tio), 0);

    ASSERT_TRUE(port.Open(kPort, 4800));
    ASSERT_EQ(::tcgetattr(port.Descriptor(), &tio), 0);
    EXPECT_EQ(tio.c_cflag & kept, kept);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
}

// Bytes must cross the line unchanged in both directions, and nothing may
// be echoed back to the modem.
struct RawCase {
    const char* name;
    bool toPort;  // master writes, the port reads; else the other way
    std::string bytes;
};

void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class RawModeTest : public SerialPortTest, public ::testing::WithParamInterface<RawCase> {};

TEST_P(RawModeTest, BytesPassUnchanged)
{
    const RawCase& c = GetParam();
    ASSERT_TRUE(port.Open(kPort, 9600));
    if (c.toPort) {
        WriteMaster(pty->master, c.bytes);
        ASSERT_TRUE(WaitForWaiting(port, static_cast<int>(c.bytes.size())));
        std::string got(c.bytes.size() + 4, '\0');
        got.resize(static_cast<size_t>(port.Read(got.data(), static_cast<int>(got.size()))));
        EXPECT_EQ(got, c.bytes);
        EXPECT_EQ(ReadMaster(pty->master, 1, 100), "") << "echoed";
    } else {
        ASSERT_EQ(port.Write(c.bytes.data(), static_cast<int>(c.bytes.size())),
                  static_cast<int>(c.bytes.size()));
        EXPECT_EQ(ReadMaster(pty->master, c.bytes.size() + 4, 300), c.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RawModeTest,
    ::testing::Values(RawCase{"ReplyEndingInCr", true, "OK\r"},
                      RawCase{"CrLfNotTranslated", true, "\r\nOK\r\n"},
                      RawCase{"FlowAndSignalCharsAreData", true, std::string("\x11\x13\x03\x1a\x7f", 5)},
                      RawCase{"HighBitKept", true, "\xff\x80"},
                      RawCase{"CommandNotTranslated", false, "AT+WMDN=5551234567\r"},
                      RawCase{"NewlineNotExpanded", false, "a\nb\r"}),
    [](const ::testing::TestParamInfo<RawCase>& info) { return info.param.name; });

// The adapter is unplugged (the pty master goes away): whichever call runs
// next notices, the port closes itself, and it opens again once a device
// is published at the same path.
enum class Probe { BytesWaiting, Read, WaitReadable, Write };

const char* NameOf(Probe probe)
{
    switch (probe) {
    case Probe::BytesWaiting: return "BytesWaiting";
    case Probe::Read: return "Read";
    case Probe::WaitReadable: return "WaitReadable";
    case Probe::Write: return "Write";
    }
    return "?";
}

void PrintTo(Probe probe, std::ostream* os) { *os << NameOf(probe); }

class LostDeviceTest : public SerialPortTest, public ::testing::WithParamInterface<Probe> {};

TEST_P(LostDeviceTest, PortClosesItselfAndReopensOnTheNewDevice)
{
    ASSERT_TRUE(port.Open(kPort, 9600));
    pty->CloseMaster();
    char buffer[4];
    switch (GetParam()) {
    case Probe::BytesWaiting:
        EXPECT_EQ(port.BytesWaiting(), 0);
        break;
    case Probe::Read:
        EXPECT_EQ(port.Read(buffer, sizeof buffer), 0);
        break;
    case Probe::WaitReadable:
        EXPECT_FALSE(port.WaitReadable(1000));
        break;
    case Probe::Write:
        EXPECT_EQ(port.Write("ATI3\r", 5), -1);
        break;
    }
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.Descriptor(), -1);

    pty = std::make_unique<PtyPair>();
    Publish(*pty);
    ASSERT_TRUE(port.Open(kPort, 9600)) << DescribeOpenError(port.LastError());
    WriteMaster(pty->master, "OK\r");
    ASSERT_TRUE(WaitForWaiting(port, 3));
    EXPECT_EQ(port.Write("ATI3\r", 5), 5);
    EXPECT_EQ(ReadMaster(pty->master, 5), "ATI3\r");
}

INSTANTIATE_TEST_SUITE_P(Calls, LostDeviceTest,
                         ::testing::Values(Probe::BytesWaiting, Probe::Read, Probe::WaitReadable,
                                           Probe::Write),
                         [](const ::testing::TestParamInfo<Probe>& info) { return NameOf(info.param); });

TEST_F(SerialPortTest, OpenFailsWhileThePublishedLinkIsDangling)
{
    ASSERT_TRUE(port.Open(kPort, 9600));  // COM1 handed out
    port.Close();
    ::unlink(linkPath.c_str());
    ASSERT_EQ(::symlink((dir.path + "/gone").c_str(), linkPath.c_str()), 0);
    EXPECT_FALSE(port.Open(kPort, 9600));
    EXPECT_EQ(port.LastError(), ENOENT);
    EXPECT_FALSE(port.IsOpen());
}

// Something that opens but is no terminal cannot carry a modem: it is refused
// with plain words, and nothing stays open.
enum class NotATerminal { RegularFile, Fifo, DevNull, Folder };

class NotATerminalTest : public SerialPortTest, public ::testing::WithParamInterface<NotATerminal> {};

TEST_P(NotATerminalTest, IsRefusedAsNoSerialDevice)
{
    ::unlink(linkPath.c_str());
    switch (GetParam()) {
    case NotATerminal::RegularFile:
        ASSERT_EQ(::close(::open(linkPath.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
        break;
    case NotATerminal::Fifo:
        ASSERT_EQ(::mkfifo(linkPath.c_str(), 0600), 0);
        break;
    case NotATerminal::DevNull:
        ASSERT_EQ(::symlink("/dev/null", linkPath.c_str()), 0);
        break;
    case NotATerminal::Folder:
        ASSERT_EQ(::mkdir(linkPath.c_str(), 0700), 0);
        break;
    }
    EXPECT_FALSE(port.Open(kPort, 9600));
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.LastError(), ENOTTY);
    EXPECT_EQ(DescribeOpenError(port.LastError()), "not a serial device");
    EXPECT_EQ(port.DevicePath(), linkPath);
    ::rmdir(linkPath.c_str());
}

std::string KindName(const ::testing::TestParamInfo<NotATerminal>& info)
{
    static const char* const names[] = {"RegularFile", "Fifo", "DevNull", "Folder"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Kinds, NotATerminalTest,
                         ::testing::Values(NotATerminal::RegularFile, NotATerminal::Fifo, NotATerminal::DevNull,
                                           NotATerminal::Folder),
                         KindName);

TEST_F(SerialPortTest, WriteTakesWhatFitsAndNeverWaits)
{
    ASSERT_TRUE(port.Open(kPort, 9600));
    // Nobody reads the other side: the line's queue fills, the write takes
    // what fits and returns at once, and then takes nothing until there is
    // room again, without calling it a failure.
    const std::string flood(1 << 20, 'x');
    auto before = std::chrono::steady_clock::now();
    int written = port.Write(flood.data(), static_cast<int>(flood.size()));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
    EXPECT_GT(written, 0);
    EXPECT_LT(written, static_cast<int>(flood.size()));
    // The kernel moves a pseudo-terminal's queue across in the background
    // (after a while under valgrind), so room may come again until its
    // buffers on the other side are full too: fill until a write made after
    // a pause takes nothing.
    int more = -1;
    for (int round = 0; round < 200 && more != 0; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        before = std::chrono::steady_clock::now();
        more = port.Write(flood.data() + written, static_cast<int>(flood.size()) - written);
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
        ASSERT_GE(more, 0);
        written += more;
    }
    EXPECT_EQ(more, 0);
    EXPECT_LT(written, static_cast<int>(flood.size()));
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(port.LastError(), 0);
    // What did go out arrived in order and complete.
    EXPECT_EQ(ReadMaster(pty->master, static_cast<size_t>(written)), flood.substr(0, static_cast<size_t>(written)));
}

TEST_F(SerialPortTest, WaitReadableWaitsItsWholeTimeOnAQuietLine)
{
    ASSERT_TRUE(port.Open(kPort, 9600));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(port.WaitReadable(150));
    // Never shorter: a wait that returns early turns every limit into a spin.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

class SpeedTest : public SerialPortTest, public ::testing::WithParamInterface<int> {};

TEST_P(SpeedTest, ProbeRatesAreSetAndReadBack)
{
    ASSERT_TRUE(port.Open(kPort, GetParam()));
    EXPECT_EQ(port.CurrentBaudRate(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Rates, SpeedTest,
                         ::testing::Values(300, 1200, 2400, 4800, 9600, 19200, 38400, 57600,
                                           115200));

class UnsupportedSpeedTest : public SerialPortTest, public ::testing::WithParamInterface<int> {};

TEST_P(UnsupportedSpeedTest, IsRefusedAndLeavesNothingOpen)
{
    EXPECT_FALSE(port.Open(kPort, GetParam()));
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.LastError(), EINVAL);
    // Nothing is held: another opener gets the device.
    SerialPort other;
    EXPECT_TRUE(other.Open(kPort, 9600));
}

INSTANTIATE_TEST_SUITE_P(Rates, UnsupportedSpeedTest, ::testing::Values(12345, 0, -9600));

struct ErrorWords {
    int error;
    std::string words;
};

void PrintTo(const ErrorWords& e, std::ostream* os) { *os << "errno " << e.error; }

class DescribeOpenErrorTest : public ::testing::TestWithParam<ErrorWords> {};

TEST_P(DescribeOpenErrorTest, GivesPlainWords)
{
    EXPECT_EQ(DescribeOpenError(GetParam().error), GetParam().words);
}

const std::string kPermission =
    "permission denied (join the dialout group: sudo usermod -aG dialout $USER, then log in again)";
const std::string kBusy = "busy (another program holds the port)";

INSTANTIATE_TEST_SUITE_P(
    Errors, DescribeOpenErrorTest,
    ::testing::Values(ErrorWords{ENOENT, "no such device"}, ErrorWords{ENODEV, "no such device"},
                      ErrorWords{ENXIO, "no such device"}, ErrorWords{EACCES, kPermission},
                      ErrorWords{EPERM, kPermission}, ErrorWords{EBUSY, kBusy},
                      ErrorWords{EWOULDBLOCK, kBusy},
                      ErrorWords{EINVAL, "the port does not support this speed"},
                      ErrorWords{ENOTTY, "not a serial device"},
                      ErrorWords{kOwnTerminalError, "the terminal this program runs in, not a modem's port"},
                      ErrorWords{EMFILE, std::strerror(EMFILE)}));

}  // namespace
