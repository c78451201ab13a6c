// vavavediza-cli when a port will not open, or goes by other names, against
// vavavediza-sim modems: ModemManager holding the modem (python-dbusmock on
// a private system bus), the names that stay put (a made-up /dev), brltty
// (a made-up /sys and udev rules), and busy and refused ports as a plain
// user (root makes the users and turns into them with setpriv).

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "link/port_map.h"
#include "link/serial_port.h"
#include "tests/support/child_process.h"
#include "tests/support/private_bus.h"
#include "tests/support/pty_client.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// kCli is the program under test, always started through StartCli so it gets Env(); kSim is the
// modem simulator that StartSim starts for it.
const std::string kCli = VZ_CLI_PROGRAM;
const std::string kSim = VZ_SIM_PROGRAM;
// Each run's --mdn; the batch test changes only its last digit (5551234568, 5551234569) so that
// the port names are the one clash on its lines.
const std::string kMdn = "5551234567";
// The uid the mock ModemManager gives the modem; Inhibitor and the tests match it in log lines
// such as "let go of UID for NAME" and "took back UID: ...".
const std::string kUid = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";

// One finished CLI run: status is what Wait returned (it stays -1 if never set), and out and err
// are everything the run wrote to stdout and stderr.
struct CliResult {
    int status = -1;
    std::string out;
    std::string err;
};

// A simulated modem: its link and the pseudo-terminal behind it.
struct Sim {
    // Each Sim is owned through a unique_ptr in sims, so a Sim& handed out by StartSim stays valid
    // when more simulators are started later.
    ChildProcess process;
    std::string link;
    // The resolved target of link; chown, chmod and the holder programs act on it, while the CLI
    // is only ever given link.
    std::string device;  // "/dev/pts/7"
};

// Gives each test its own temporary state dir, /sys, /dev, udev rules and port list, all handed to
// the CLI through Env, so no run reads the machine's own.
class PortTrouble : public ::testing::Test {
protected:
    // Both roots exist from the start, even in tests that put nothing in them.
    PortTrouble()
    {
        fs::create_directories(sysRoot);
        fs::create_directories(devRoot);
    }

    // Extra args go after the defaults. The link is named after the count of simulators so far:
    // modem0 for the first, modem1 for the next.
    Sim& StartSim(std::vector<std::string> args = {})
    {
        auto sim = std::make_unique<Sim>();
        sim->link = dir.File("modem" + std::to_string(sims.size()));
        std::vector<std::string> argv{kSim, "--link", sim->link, "--baud", "115200", "--restart-ms", "150",
                                      "--ota-ms", "200"};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_TRUE(sim->process.Start(argv));
        // rfind(..., 0) == 0 is a prefix test on the first line; the greeting is awaited before
        // fs::canonical, which throws if the link is not there yet.
        EXPECT_EQ(sim->process.ReadLine(5s).rfind("vavavediza-sim: modem on ", 0), 0u) << sim->process.Err();
        sim->device = fs::canonical(sim->link).string();
        // The vector holds the pointer, so the reference returned below points at the Sim itself,
        // not at a slot that a later push_back could move.
        sims.push_back(std::move(sim));
        return *sims.back();
    }

    // DBUS_SYSTEM_BUS_ADDRESS always has a value: when busAddress is empty, it points at "no-bus"
    // in the temp dir, a path this file never creates.
    std::vector<std::string> Env() const
    {
        // Without a bus of the test's own, none at all: never the machine's.
        return {"VAVAVEDIZA_STATE_DIR=" + dir.File("state"), "VAVAVEDIZA_SYSFS=" + sysRoot,
                "VAVAVEDIZA_DEVROOT=" + devRoot, "VAVAVEDIZA_UDEV_RULES=" + dir.File("rules"),
                "VAVAVEDIZA_PORTS=" + ports,
                "DBUS_SYSTEM_BUS_ADDRESS=" + (busAddress.empty() ? "unix:path=" + dir.File("no-bus") : busAddress)};
    }

    // prefix goes before the program, so As(user) turns the command into setpriv ... -- kCli args
    // and the CLI runs as that user.
    bool StartCli(ChildProcess& cli, const std::vector<std::string>& args, const std::vector<std::string>& prefix = {})
    {
        std::vector<std::string> argv = prefix;
        argv.push_back(kCli);
        argv.insert(argv.end(), args.begin(), args.end());
        return cli.Start(argv, Env());
    }

    // Waits up to 60 s for the run to end, and only then collects its output.
    CliResult RunCli(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {})
    {
        ChildProcess cli;
        EXPECT_TRUE(StartCli(cli, args, prefix));
        CliResult result;
        result.status = cli.Wait(60s);
        result.out = cli.Out();
        result.err = cli.Err();
        return result;
    }

    // Whether a program of this test's own could open the port now.
    bool Opens(const Sim& sim)
    {
        // Opens through the link, the same name the CLI is given.
        SerialPort port;
        return port.Open(sim.link, 9600);
    }

    // Declared before sysRoot and devRoot because members initialise in declaration order, and
    // both of those call dir.File.
    TempDir dir{"vz_port_trouble"};
    std::string sysRoot = dir.File("sys");
    std::string devRoot = dir.File("dev");
    // Empty until a test sets it to a simulator's link; the tests then expect the CLI to call that
    // link COM1.
    std::string ports;       // VAVAVEDIZA_PORTS
    std::string busAddress;  // the private system bus, once started
    // Kept until the fixture ends, so every simulator runs for the whole test.
    std::vector<std::unique_ptr<Sim>> sims;
};

// Each try calls Wait for up to 20 ms, then searches all of stderr seen so far; it gives up after
// 30 s. A process that has already ended still counts if its log has the text.
bool WaitForLog(ChildProcess& cli, const std::string& text)
{
    return WaitUntil(
        [&] {
            cli.Wait(20ms);
            return cli.Err().find(text) != std::string::npos;
        },
        30s);
}

// ---- ModemManager has the modem: it lets go for the run. ----

class ModemManagerHolds : public PortTrouble {
protected:
    // Skips when the mock cannot run; otherwise it starts a private bus under the test's dir and
    // stores its address for Env.
    void SetUp() override
    {
        if (!CanMockModemManager())
            GTEST_SKIP() << "python3-dbusmock or dbus-daemon is missing (scripts/setup.sh installs them)";
        ASSERT_TRUE(bus.Start(dir.path)) << bus.Problem();
        busAddress = bus.Address();
    }

    // ModemManager with the modem of `sim` (or, probing, only its port).
    void StartModemManager(const Sim& sim, bool modem = true, const std::string& name = "python3")
    {
        MockModemManager::Options options;
        options.device = sim.device;
        // The device path without "/dev/": "/dev/pts/7" gives "pts/7".
        options.port = sim.device.substr(std::string("/dev/").size());
        options.uid = kUid;
        options.modem = modem;
        // The process name the CLI sees for the holder; ProbingThePortIsSaid sets "ModemManager"
        // so the message names it.
        options.programName = name;
        ASSERT_TRUE(modemManager.Start(bus, dir.path, options)) << modemManager.Problem();
    }

    // A run on a modem ModemManager has, stopped in its long restart wait;
    // the bus name that asked ModemManager to let go, empty if none did.
    std::string RunUntilTheRestartWait(ChildProcess& cli)
    {
        // A 20 s restart keeps the run in its reboot wait long enough for the caller to signal it
        // there.
        Sim& sim = StartSim({"--restart-ms", "20000"});
        ports = sim.link;
        StartModemManager(sim);
        EXPECT_TRUE(StartCli(cli, {"--port", "COM1", "--mdn", kMdn}));
        EXPECT_TRUE(WaitForLog(cli, "---------- Wait For Reboot ----------")) << cli.Err();
        return Inhibitor();
    }

    // The bus name that asked it to let go, from its log.
    std::string Inhibitor() const
    {
        // Returns the rest of the first line with this prefix: "let go of UID for :1.5" gives
        // ":1.5".
        const std::string prefix = "let go of " + kUid + " for ";
        for (const std::string& line : modemManager.Log()) {
            if (line.rfind(prefix, 0) == 0)
                return line.substr(prefix.size());
        }
        return {};
    }

    PrivateSystemBus bus;
    MockModemManager modemManager;
};

TEST_F(ModemManagerHolds, LetsGoBeforeTheFirstCommandAndTakesItBackAfterTheRun)
{
    // Without ModemManager holding the modem, the open check below and the run after it would show
    // nothing about letting go.
    Sim& sim = StartSim();
    ports = sim.link;
    StartModemManager(sim);
    // It holds the port as ModemManager does: nothing else opens it.
    ASSERT_FALSE(Opens(sim));

    const CliResult r = RunCli({"--port", "COM1", "--mdn", kMdn});
    // The probe's first command could only reach the modem once it let go.
    ASSERT_EQ(r.status, 0) << r.err;
    // The notice must begin stderr, coming before anything else the run writes.
    EXPECT_EQ(r.err.rfind("vavavediza-cli: ModemManager lets go of the modem on " + sim.link +
                              " while Vavavediza uses it\n",
                          0),
              0u)
        << r.err;

    // Both log lines must name the same bus name: the one that asked to let go is the one that
    // released.
    const std::string inhibitor = Inhibitor();
    ASSERT_FALSE(inhibitor.empty());
    const std::vector<std::string> log = modemManager.Log();
    const auto letGo = std::find(log.begin(), log.end(), "let go of " + kUid + " for " + inhibitor);
    const auto tookBack = std::find(log.begin(), log.end(), "took back " + kUid + ": released by " + inhibitor);
    // A missing line's iterator is log.end(), so a missing let-go line fails this order check; the
    // ASSERT_NE after it catches a missing take-back line.
    EXPECT_LT(letGo, tookBack);
    ASSERT_NE(tookBack, log.end());
    // It has the port again.
    EXPECT_FALSE(Opens(sim));
}

TEST_F(ModemManagerHolds, TakesItBackAfterStop)
{
    ChildProcess cli;
    const std::string inhibitor = RunUntilTheRestartWait(cli);
    ASSERT_FALSE(inhibitor.empty());
    ASSERT_TRUE(cli.Signal(SIGINT));
    // 130 is 128 plus SIGINT's number 2, the exit status expected from an interrupted run.
    EXPECT_EQ(cli.Wait(20s), 130);
    EXPECT_TRUE(modemManager.WaitForLine("took back " + kUid + ": released by " + inhibitor, 5s));
}

TEST_F(ModemManagerHolds, TakesItBackByItselfWhenTheProgramIsKilled)
{
    ChildProcess cli;
    const std::string inhibitor = RunUntilTheRestartWait(cli);
    ASSERT_FALSE(inhibitor.empty());
    ASSERT_TRUE(cli.Signal(SIGKILL));
    // The status is ignored: SIGKILL gives the program no chance to exit in its own way.
    cli.Wait(10s);
    // Nothing was asked: the killed program's bus name went, and with it
    // the hold, as ModemManager has it.
    EXPECT_TRUE(modemManager.WaitForLine("took back " + kUid + ": " + inhibitor + " left the bus", 10s));
    // No line may say "released by": the hold must have ended only because the bus name left the
    // bus.
    for (const std::string& line : modemManager.Log())
        EXPECT_EQ(line.find("released by"), std::string::npos) << line;
}

TEST_F(ModemManagerHolds, ProbingThePortIsSaid)
{
    Sim& sim = StartSim();
    ports = sim.link;
    // ModemManager holds the port while it looks whether a modem is there.
    StartModemManager(sim, false, "ModemManager");
    const CliResult r = RunCli({"--port", "COM1", "--mdn", kMdn});
    // Open failures end with 3; the bad names, duplicate batch lines and missing devices below end
    // with 2.
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("vavavediza-cli: COM1 (" + sim.link + ") could not be opened: busy: held by ModemManager "
                         "(pid " + std::to_string(modemManager.Pid()) + "); ModemManager is probing the port, "
                         "which ends within about 20 s: try again then"),
              std::string::npos)
        << r.err;
    // While ModemManager is probing, the CLI must send no InhibitDevice call at all.
    for (const std::string& line : modemManager.Log())
        EXPECT_EQ(line.find("InhibitDevice"), std::string::npos) << line;
}

TEST_F(ModemManagerHolds, WithoutModemManagerOrWithoutABusNothingIsAsked)
{
    Sim& sim = StartSim();
    ports = sim.link;
    // First a private bus with no ModemManager on it, then no bus at all; the loop leaves
    // busAddress empty.
    for (const bool withBus : {true, false}) {
        busAddress = withBus ? bus.Address() : std::string();
        const CliResult r = RunCli({"--port", "COM1", "--mdn", kMdn});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("ModemManager"), std::string::npos) << r.err;
    }
}

// ---- Names that stay put. ----

const std::string kById = "/dev/serial/by-id/usb-VZ_Simulated_Modem_0001-if00-port0";
const std::string kByPath = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0";

class StableNames : public PortTrouble {
protected:
    // The simulator's pseudo-terminal under both names, as udev links them.
    Sim& StartNamedSim()
    {
        // ports is set here too, so the stable names resolve to the COM1 that the simulator's link
        // becomes.
        Sim& sim = StartSim();
        ports = sim.link;
        for (const std::string& name : {kById, kByPath}) {
            // "/dev/serial/by-id/..." is placed under devRoot as devRoot/serial/by-id/..., a
            // symlink straight to the pseudo-terminal.
            const fs::path link = fs::path(devRoot) / fs::path(name).lexically_relative("/dev");
            fs::create_directories(link.parent_path());
            fs::create_symlink(sim.device, link);
        }
        return sim;
    }
};

TEST_F(StableNames, ListPortsShowsThem)
{
    const Sim& sim = StartNamedSim();
    const CliResult r = RunCli({"--list-ports"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Each port's line, then one indented line per stable name that points at it.
    EXPECT_EQ(r.out, "COM1  " + sim.link + "  modem0\n" +
                         "      by-id    " + kById + "\n" +
                         "      by-path  " + kByPath + "\n");
}

TEST_F(StableNames, EitherNameIsThePort)
{
    const Sim& sim = StartNamedSim();
    for (const std::string& name : {kById, kByPath}) {
        // With --json, stdout is a record that says which port and link the name resolved to.
        const CliResult r = RunCli({"--port", name, "--mdn", kMdn, "--json"});
        ASSERT_EQ(r.status, 0) << name << "\n" << r.err;
        const json record = json::parse(r.out);
        EXPECT_EQ(record["port"], "COM1");
        EXPECT_EQ(record["device"], sim.link);
    }
    // A name shaped like a stable one that no link in devRoot matches.
    const CliResult unknown = RunCli({"--port", "/dev/serial/by-id/usb-none", "--mdn", kMdn});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("unknown port '/dev/serial/by-id/usb-none': no such name (see --list-ports)"),
              std::string::npos)
        << unknown.err;
}

TEST_F(StableNames, ABatchNamingOneModemByTwoNamesIsRefused)
{
    const Sim& sim = StartNamedSim();
    const std::string batch = dir.File("batch.txt");
    std::ofstream(batch) << kById << "," << kMdn << "\n" << kByPath << ",5551234568\nCOM1,5551234569\n";
    const CliResult r = RunCli({"--batch", batch});
    EXPECT_EQ(r.status, 2);
    const std::string where = "COM1 (" + sim.link + ") is on line 1 already";
    EXPECT_NE(r.err.find("line 2: " + where), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("line 3: " + where), std::string::npos) << r.err;
}

// ---- An adapter brltty took: no port at all. ----

TEST_F(PortTrouble, NoPortsFoundNamesTheAdapterBrlttyTook)
{
    // A CH340 claimed by a program (usbfs), and brltty's udev rules.
    const fs::path usb = fs::path(sysRoot) / "bus/usb/devices/1-2";
    // The adapter's interface, whose driver link points at usbfs: bound to a program, not to a
    // serial driver, so it has no tty.
    fs::create_directories(usb / "1-2:1.0");
    fs::create_directories(fs::path(sysRoot) / "bus/usb/drivers/usbfs");
    fs::create_directory_symlink(fs::path(sysRoot) / "bus/usb/drivers/usbfs", usb / "1-2:1.0/driver");
    std::ofstream(usb / "idVendor") << "1a86\n";
    std::ofstream(usb / "idProduct") << "7523\n";
    std::ofstream(usb / "product") << "USB Serial\n";
    fs::create_directories(dir.File("rules"));
    // A rule whose ENV{PRODUCT} pattern matches the adapter's vendor and product ids.
    std::ofstream(dir.File("rules") + "/85-brltty.rules") << "ENV{PRODUCT}==\"1a86/7523/*\", GOTO=\"brltty\"\n";

    // Listing with no ports still exits 0, with nothing on stdout; the explanation is written to
    // stderr.
    const CliResult list = RunCli({"--list-ports"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, "");
    EXPECT_EQ(list.err.rfind("vavavediza-cli: no serial ports found: the USB serial adapter 1a86:7523 "
                             "(USB Serial) has no port, and brltty (a braille display service) ",
                             0),
              0u)
        << list.err;
    EXPECT_NE(list.err.find("sudo ln -s /dev/null /etc/udev/rules.d/85-brltty.rules"), std::string::npos);

    // ttyUSB0 in the temp dir is never created, so the run is refused as having no such device,
    // with the same adapter named.
    const CliResult run = RunCli({"--port", dir.File("ttyUSB0"), "--mdn", kMdn});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(dir.File("ttyUSB0") + ": no such device; the USB serial adapter 1a86:7523"),
              std::string::npos)
        << run.err;
}

// ---- Busy and refused, as a plain user. ----

struct User {
    std::string name;
    // uid 0 marks a user that was not made; SetUp skips when either uid is 0.
    uid_t uid = 0;
    gid_t gid = 0;
};

class AsPlainUser : public PortTrouble {
protected:
    // Returns early, leaving both users empty, when anything is missing; SetUp then skips every
    // test. The pid in the names keeps two runs at once from colliding.
    static void SetUpTestSuite()
    {
        if (::geteuid() != 0 || ::access("/usr/sbin/useradd", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 ||
            ::getgrnam("dialout") == nullptr || ::getgrnam("plugdev") == nullptr)
            return;
        // One user in no group but its own, one that /etc/group puts in
        // dialout.
        const std::string base = "vzports" + std::to_string(::getpid());
        plain = Make(base + "a", {});
        member = Make(base + "b", {"-G", "dialout"});
    }

    // Deletes only the users that were made, then clears both so a later run of the suite starts
    // empty.
    static void TearDownTestSuite()
    {
        for (User* user : {&plain, &member}) {
            if (!user->name.empty())
                RunProgram({"/usr/sbin/userdel", user->name});
            *user = User{};
        }
    }

    // -M makes no home, -U gives the user a group of its own, and the shell is nologin. A failed
    // useradd returns an empty User; a failed lookup keeps only the name, leaving the uid at 0.
    static User Make(const std::string& name, const std::vector<std::string>& groups)
    {
        std::vector<std::string> argv{"/usr/sbin/useradd", "-M", "-U", "-s", "/usr/sbin/nologin"};
        argv.insert(argv.end(), groups.begin(), groups.end());
        argv.push_back(name);
        if (RunProgram(argv).exitCode != 0)
            return {};
        const passwd* entry = ::getpwnam(name.c_str());
        return entry != nullptr ? User{name, entry->pw_uid, entry->pw_gid} : User{name};
    }

    void SetUp() override
    {
        if (plain.uid == 0 || member.uid == 0)
            GTEST_SKIP() << "needs root, useradd, setpriv and the groups dialout and plugdev";
        // The user reaches the links, writes its records.
        ::chmod(dir.path.c_str(), 0755);
        // Created as root before being opened up, so the plain user can write into it.
        fs::create_directories(dir.File("state"));
        ::chmod(dir.File("state").c_str(), 0777);
    }

    // The user's own login session: its uid and group, and no other group
    // whatever /etc/group says.
    static std::vector<std::string> As(const User& user)
    {
        // --clear-groups drops every extra group, so member's session lacks dialout although
        // /etc/group lists it.
        return {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid),
                "--clear-groups", "--"};
    }

    // A program that holds `device` open: with a lock, or only marked
    // exclusive; it runs as `name` (the kernel names it after the file).
    void StartHolder(ChildProcess& holder, const std::string& device, const std::string& name, bool lock,
                     const std::vector<std::string>& prefix = {})
    {
        const std::string program = dir.File(name);
        fs::create_symlink("/usr/bin/python3", program);
        std::vector<std::string> argv = prefix;
        // The script opens the device without making it the controlling tty, then either takes an
        // exclusive flock or sets TIOCEXCL, prints "held" and sleeps 120 s.
        argv.insert(argv.end(), {program, "-c",
                                 "import fcntl, os, sys, termios, time\n"
                                 "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)\n"
                                 "if sys.argv[2] == 'lock':\n"
                                 "    fcntl.flock(fd, fcntl.LOCK_EX)\n"
                                 "else:\n"
                                 "    fcntl.ioctl(fd, termios.TIOCEXCL)\n"
                                 "print('held', flush=True)\n"
                                 "time.sleep(120)\n",
                                 device, lock ? "lock" : "exclusive"});
        ASSERT_TRUE(holder.Start(argv));
        // Waiting for "held" means the hold is in place before the CLI tries the port.
        ASSERT_EQ(holder.ReadLine(20s), "held") << holder.Err();
    }

    // Made once for the whole suite by SetUpTestSuite and shared by every test; defined below the
    // class.
    static User plain;
    static User member;
};

User AsPlainUser::plain;
User AsPlainUser::member;

struct RefusedCase {
    const char* name;
    bool member;        // the user /etc/group puts in dialout
    const char* group;  // the device's group
    // Everything in the expected message after the device's mode, owner and group.
    std::string fix;    // after "permission denied: DEVICE is crw-rw---- root GROUP"
};

// gtest prints a failing case through this, by its name.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedPort : public AsPlainUser, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedPort, SaysWhichCaseAndItsFix)
{
    const RefusedCase& c = GetParam();
    const Sim& sim = StartSim();
    ports = sim.link;
    // Owned by root and the case's group with mode 0660, which the message renders as crw-rw----.
    ASSERT_EQ(::chown(sim.device.c_str(), 0, ::getgrnam(c.group)->gr_gid), 0);
    ASSERT_EQ(::chmod(sim.device.c_str(), 0660), 0);
    // member differs from plain only in /etc/group; As clears its groups either way, as a session
    // started before it joined would have none.
    const CliResult r = RunCli({"--port", "COM1", "--mdn", kMdn}, As(c.member ? member : plain));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("vavavediza-cli: COM1 (" + sim.link + ") could not be opened: permission denied: " +
                         sim.device + " is crw-rw---- root " + c.group + c.fix + "\n"),
              std::string::npos)
        << r.err;
}

// The lambda names each instance after its case, such as
// Cases/RefusedPort.SaysWhichCaseAndItsFix/NotInTheGroup.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPort,
    ::testing::Values(
        RefusedCase{"NotInTheGroup", false, "dialout",
                    "; you are not in the dialout group: sudo usermod -aG dialout $USER, then log out and in again"},
        RefusedCase{"InTheGroupFileButNotThisSession", true, "dialout",
                    "; /etc/group has you in dialout, but this login session is not in it yet: "
                    "log out and in again, or `newgrp dialout`"},
        RefusedCase{"AGroupOtherThanDialout", false, "plugdev",
                    ", a group other than dialout; you are not in the plugdev group: "
                    "sudo usermod -aG plugdev $USER, then log out and in again"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST_F(AsPlainUser, BusyNamesATerminalProgramThatHoldsThePort)
{
    const Sim& sim = StartSim();
    ports = sim.link;
    // Mode 0666 lets the plain user open the device, so being busy is the only reason left for a
    // refusal.
    ASSERT_EQ(::chmod(sim.device.c_str(), 0666), 0);
    ChildProcess minicom;
    // The holder runs as the same plain user and takes a lock, so the CLI can see and name it.
    StartHolder(minicom, sim.device, "minicom", true, As(plain));
    const CliResult r = RunCli({"--port", "COM1", "--mdn", kMdn}, As(plain));
    EXPECT_EQ(r.status, 3) << r.err;
    const std::string pid = std::to_string(minicom.Pid());
    EXPECT_NE(r.err.find("could not be opened: busy: held by minicom (pid " + pid +
                         "); close it there, or end it: kill " + pid + "\n"),
              std::string::npos)
        << r.err;
}

TEST_F(AsPlainUser, BusyNamesAnotherCopyOfThisTool)
{
    // The long restart wait keeps the first copy holding the port while the second copy tries to
    // open it.
    const Sim& sim = StartSim({"--restart-ms", "20000"});
    ports = sim.link;
    ASSERT_EQ(::chmod(sim.device.c_str(), 0666), 0);
    ChildProcess first;
    ASSERT_TRUE(StartCli(first, {"--port", "COM1", "--mdn", kMdn}, As(plain)));
    ASSERT_TRUE(WaitForLog(first, "---------- Wait For Reboot ----------")) << first.Err();
    const CliResult r = RunCli({"--port", "COM1", "--mdn", kMdn}, As(plain));
    EXPECT_EQ(r.status, 3) << r.err;
    const std::string pid = std::to_string(first.Pid());
    EXPECT_NE(r.err.find("could not be opened: busy: held by another copy of vavavediza-cli (pid " + pid +
                         "); let its run end, or stop it: kill " + pid + "\n"),
              std::string::npos)
        << r.err;
}

TEST_F(AsPlainUser, BusyByAnotherUsersProgramSaysItIsHidden)
{
    const Sim& sim = StartSim();
    ports = sim.link;
    ASSERT_EQ(::chmod(sim.device.c_str(), 0666), 0);
    // Root's program marks the port exclusive and takes no lock, so
    // neither its open files nor the lock table show it to the user.
    ChildProcess holder;
    // No prefix: this holder runs as root and only sets TIOCEXCL.
    StartHolder(holder, sim.device, "picocom", false);
    const CliResult r = RunCli({"--port", "COM1", "--mdn", kMdn}, As(plain));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("could not be opened: busy: held by a process of another user, hidden from this one; "
                         "`sudo fuser -v " + sim.device + "` names who holds it"),
              std::string::npos)
        << r.err;
}

}  // namespace
