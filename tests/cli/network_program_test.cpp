// vavavediza-cli on modems behind ser2net, Debian's serial-to-network
// server, started by each test on 127.0.0.1 in front of simulator programs:
// RFC 2217 with the rate found by detection, a raw socket with --baud, a
// server that does not speak RFC 2217, a server stopped mid-run and during
// the restart wait, a batch. A fault server of the test's own refuses rates.
// Skipped where ser2net is not installed.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "link/telnet_codec.h"
#include "platform/descriptor.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The program paths come from the build's definitions.
const std::string kCli = VZ_CLI_PROGRAM;
const std::string kSim = VZ_SIM_PROGRAM;
// SetUp skips every test when this path does not exist.
const std::string kSer2net = "/usr/sbin/ser2net";
const std::string kMdn = "5551234567";

// A port on 127.0.0.1 that nothing listens at now.
int FreePort()
{
    // Binding port 0 lets the kernel choose a port, read back with getsockname. The socket closes
    // on return, freeing the port, and 0 is returned if either call fails.
    const Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// Whether something listens at 127.0.0.1:`port` (read from the kernel's
// table: a test connect would open the server's device).
bool Listening(int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[32];
    // The port is written in four upper-case hex digits, so port 2001 gives "0100007F:07D1". A
    // line counts only when it matches that local address and its state column is "0A".
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A")
            return true;
    }
    return false;
}

// The path is where the simulator puts its modem's link, and the process is kept so the simulator
// lives as long as the fixture.
struct Modem {
    std::string link;
    ChildProcess process;
};

class NetworkProgram : public ::testing::Test {
protected:
    // The sys and dev folders are the roots that Env passes to the program.
    void SetUp() override
    {
        if (!std::filesystem::exists(kSer2net))
            GTEST_SKIP() << kSer2net << " is not installed (scripts/setup.sh)";
        std::filesystem::create_directory(dir.File("sys"));
        std::filesystem::create_directory(dir.File("dev"));
    }

    // Runs a simulator at 9600 with a 150 ms restart and a 200 ms over-air update; a test's own
    // arguments go after these defaults. Modems are held by unique_ptr, so the returned reference
    // stays valid as more are added.
    Modem& StartModem(std::vector<std::string> args = {})
    {
        auto modem = std::make_unique<Modem>();
        modem->link = dir.File("modem" + std::to_string(modems.size()));
        std::vector<std::string> argv{kSim, "--link", modem->link, "--baud", "9600", "--restart-ms", "150",
                                      "--ota-ms", "200"};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_TRUE(modem->process.Start(argv));
        const std::string ready = modem->process.ReadLine(5s);
        EXPECT_EQ(ready.rfind("vavavediza-sim: modem on " + modem->link, 0), 0u) << ready;
        modems.push_back(std::move(modem));
        return *modems.back();
    }

    // One connection a modem, each at a free port, with `accepter` before
    // ",127.0.0.1,PORT" ("telnet(rfc2217),tcp", "tcp", "telnet").
    std::vector<int> WriteConfig(const std::string& accepter)
    {
        std::ofstream config(configFile);
        std::vector<int> ports;
        for (std::size_t i = 0; i < modems.size(); ++i) {
            ports.push_back(FreePort());
            const std::string device = std::filesystem::canonical(modems[i]->link).string();
            config << "connection: &m" << i << "\n"
                   << "  accepter: " << accepter << ",127.0.0.1," << ports.back() << "\n"
                   << "  connector: serialdev," << device << ",9600n81,local\n";
        }
        return ports;
    }

    // Replaces any earlier server, then waits up to 100 × 20 ms per port until the kernel table
    // shows it listening. Wait serves as the pause and also notices a server that exited.
    void StartServer(const std::vector<int>& ports)
    {
        server = std::make_unique<ChildProcess>();
        ASSERT_TRUE(server->Start({kSer2net, "-n", "-d", "-c", configFile, "-P", dir.File("ser2net.pid")}));
        for (const int port : ports) {
            for (int i = 0; i < 100 && !Listening(port); ++i)
                server->Wait(20ms);
            ASSERT_TRUE(Listening(port)) << "ser2net does not listen at " << port << ": " << server->Err();
        }
    }

    // A kill gives ser2net no clean shutdown, so its connections drop as they would if the server
    // died.
    void StopServer()
    {
        server->Signal(SIGKILL);
        server->Wait(5s);
    }

    // Points the program's state, sysfs and device roots into the temp folder, leaves
    // VAVAVEDIZA_PORTS empty and sets TERM to dumb.
    std::vector<std::string> Env() const
    {
        return {"VAVAVEDIZA_STATE_DIR=" + dir.File("state"), "VAVAVEDIZA_SYSFS=" + dir.File("sys"),
                "VAVAVEDIZA_DEVROOT=" + dir.File("dev"), "VAVAVEDIZA_PORTS=", "TERM=dumb"};
    }

    struct Result {
        int status = -1;
        std::string out;
        std::string err;
    };

    // Waits up to 60 s for the program to exit and keeps its status and both outputs.
    Result RunCli(const std::vector<std::string>& args)
    {
        ChildProcess cli;
        std::vector<std::string> argv{kCli};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_TRUE(cli.Start(argv, Env()));
        Result r;
        r.status = cli.Wait(60s);
        r.out = cli.Out();
        r.err = cli.Err();
        return r;
    }

    // Runs the program until its log shows `text`, then does `act`.
    Result RunCliAnd(const std::vector<std::string>& args, const std::string& text, const std::function<void()>& act)
    {
        ChildProcess cli;
        std::vector<std::string> argv{kCli};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_TRUE(cli.Start(argv, Env()));
        Result r;
        // Checks every 50 ms, up to 300 times (15 s), stopping early when the text shows on stderr
        // or the program has already exited. `act` runs either way, and waitedAfter measures from
        // `act` to the exit.
        for (int i = 0; i < 300 && cli.Err().find(text) == std::string::npos && r.status < 0; ++i)
            r.status = cli.Wait(50ms);
        EXPECT_NE(cli.Err().find(text), std::string::npos) << cli.Err();
        act();
        const auto acted = std::chrono::steady_clock::now();
        r.status = cli.Wait(60s);
        waitedAfter = std::chrono::steady_clock::now() - acted;
        r.out = cli.Out();
        r.err = cli.Err();
        return r;
    }

    static std::string Name(const std::string& scheme, int port)
    {
        return scheme + "://127.0.0.1:" + std::to_string(port);
    }

    TempDir dir{"vz_net_e2e"};
    std::string configFile = dir.File("ser2net.yaml");
    std::vector<std::unique_ptr<Modem>> modems;
    std::unique_ptr<ChildProcess> server;
    std::chrono::steady_clock::duration waitedAfter{};
};

TEST_F(NetworkProgram, OverRfc2217TheRateIsFoundByDetection)
{
    StartModem();
    const std::vector<int> ports = WriteConfig("telnet(rfc2217),tcp");
    StartServer(ports);
    const std::string name = Name("rfc2217", ports[0]);
    // With --json, stdout holds one JSON record for the run.
    const Result r = RunCli({"--port", name, "--mdn", kMdn, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json record = json::parse(r.out);
    EXPECT_EQ(record["port"], name);
    EXPECT_EQ(record["device"], name);
    EXPECT_EQ(record["result"], "success");
    EXPECT_EQ(record["detected_rate"], 9600);
    EXPECT_EQ(record["transport"], "rfc2217");
    EXPECT_TRUE(record["round_trip_ms"].is_number_integer()) << r.out;
    EXPECT_EQ(record["server_signature"].get<std::string>().rfind("ser2net", 0), 0u) << r.out;
    EXPECT_NE(r.err.find(name + ": round trip "), std::string::npos) << r.err;
}

TEST_F(NetworkProgram, OverARawSocketTheRateComesFromBaud)
{
    StartModem();
    const std::vector<int> ports = WriteConfig("tcp");
    StartServer(ports);
    const std::string name = Name("socket", ports[0]);
    const Result refused = RunCli({"--port", name, "--mdn", kMdn});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("the rate cannot be set over socket://"), std::string::npos) << refused.err;

    const Result r = RunCli({"--port", name, "--mdn", kMdn, "--baud", "9600", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["result"], "success");
    EXPECT_EQ(json::parse(r.out)["transport"], "socket");
}

// Servers that will not do: each is a port that will not open (status 3),
// its cause named.
TEST_F(NetworkProgram, AServerWithoutRfc2217IsNamedAsSuch)
{
    StartModem();
    // Each accepter gets a fresh config and server, and the server is stopped at the end of the
    // round so the next one starts alone.
    for (const std::string accepter : {"telnet", "tcp"}) {
        SCOPED_TRACE(accepter);
        const std::vector<int> ports = WriteConfig(accepter);
        StartServer(ports);
        const Result r = RunCli({"--port", Name("rfc2217", ports[0]), "--mdn", kMdn});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("could not be opened: the server does not speak RFC 2217 (for ser2net: "
                             "telnet(rfc2217) in the accepter)"),
                  std::string::npos)
            << r.err;
        StopServer();
    }
}

TEST_F(NetworkProgram, NothingListeningIsAPortThatWillNotOpen)
{
    // Nothing was started at this port, so the connect is refused and the exit status is 3.
    const int port = FreePort();
    const Result r = RunCli({"--port", Name("rfc2217", port), "--mdn", kMdn});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("nothing listens at 127.0.0.1:" + std::to_string(port)), std::string::npos) << r.err;
}

TEST_F(NetworkProgram, AServerThatRefusesTheRateIsAPortThatWillNotOpen)
{
    // Agrees to COM-PORT-OPTION, then confirms every rate as 4800.
    const Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Port 0 lets the kernel pick the listening port, which getsockname then reads back.
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener.Get(), 4), 0);
    ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int port = ntohs(address.sin_port);
    // The fault server serves one client, accepted within 10 s, and ends when that client closes
    // or stays silent for 10 s; the join after RunCli waits for it.
    std::thread faultServer([&listener] {
        pollfd pfd{listener.Get(), POLLIN, 0};
        if (::poll(&pfd, 1, 10000) != 1)
            return;
        const Descriptor client(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        using namespace telnet;
        // The server agrees to the COM-PORT option as soon as the client connects.
        const unsigned char agree[] = {kIac, kDo, kComPort};
        ::send(client.Get(), agree, sizeof agree, MSG_NOSIGNAL);
        // Once the rate is asked for: 4800, whatever it was.
        const std::string asked{static_cast<char>(kIac), static_cast<char>(kSb), static_cast<char>(kComPort),
                                static_cast<char>(kSetBaudRate)};
        const unsigned char answer[] = {kIac, kSb, kComPort, 101, 0, 0, 0x12, 0xc0, kIac, kSe};
        std::string heard;
        char chunk[4096];
        pollfd in{client.Get(), POLLIN, 0};
        ssize_t got = 0;
        while (::poll(&in, 1, 10000) == 1 && (got = ::recv(client.Get(), chunk, sizeof chunk, 0)) > 0) {
            // Bytes heard are accumulated, so a request split across reads is still found. The
            // answer goes out only on the read where the request first appears.
            const bool before = heard.find(asked) == std::string::npos;
            heard.append(chunk, static_cast<std::size_t>(got));
            if (before && heard.find(asked) != std::string::npos)
                ::send(client.Get(), answer, sizeof answer, MSG_NOSIGNAL);
        }
    });
    // The program asks for 9600, and the server confirms another rate.
    const Result r = RunCli({"--port", Name("rfc2217", port), "--mdn", kMdn, "--baud", "9600"});
    faultServer.join();
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("could not be opened: the server refused the rate change"), std::string::npos) << r.err;
}

TEST_F(NetworkProgram, AServerStoppedMidRunLosesThePortAtOnce)
{
    // A 20 s over-air update keeps the run in progress when the server is killed, so the end
    // within 5 s comes from the dropped connection.
    StartModem({"--ota-ms", "20000"});
    const std::vector<int> ports = WriteConfig("telnet(rfc2217),tcp");
    StartServer(ports);
    const std::string name = Name("rfc2217", ports[0]);
    const Result r = RunCliAnd({"--port", name, "--mdn", kMdn, "--baud", "9600"}, "OTA progress",
                               [this] { StopServer(); });
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(name + " disappeared: the connection to 127.0.0.1:" + std::to_string(ports[0]) +
                         " dropped"),
              std::string::npos)
        << r.err;
    // At once: not at the over-air update's limit.
    EXPECT_LT(waitedAfter, 5s);
}

TEST_F(NetworkProgram, AServerRestartedDuringTheRestartWaitIsReconnected)
{
    // A 3 s restart gives time to kill ser2net and start it again at the same ports during the
    // wait.
    StartModem({"--restart-ms", "3000"});
    const std::vector<int> ports = WriteConfig("telnet(rfc2217),tcp");
    StartServer(ports);
    const Result r = RunCliAnd({"--port", Name("rfc2217", ports[0]), "--mdn", kMdn, "--baud", "9600", "--json"},
                               "Wait For Reboot", [&] {
                                   StopServer();
                                   StartServer(ports);
                               });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("went away and came back"), std::string::npos) << r.err;
    EXPECT_EQ(json::parse(r.out)["result"], "success");
}

TEST_F(NetworkProgram, ABatchOfEightRunsOverOneServer)
{
    // Eight modems give eight entries and eight ports, in the same order.
    for (int i = 0; i < 8; ++i)
        StartModem();
    const std::vector<int> ports = WriteConfig("telnet(rfc2217),tcp");
    StartServer(ports);
    std::string batch;
    for (std::size_t i = 0; i < ports.size(); ++i)
        batch += Name("rfc2217", ports[i]) + "," + std::to_string(5551000000 + i) + "\n";
    const std::string file = dir.File("batch.txt");
    std::ofstream(file) << batch;
    // With --json, each run's record is one line of stdout.
    const Result r = RunCli({"--batch", file, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), 8u) << r.out;
    for (const std::string& line : lines)
        EXPECT_EQ(json::parse(line)["result"], "success") << line;
}

TEST_F(NetworkProgram, AStationOfTwoNetworkSlotsUsesUpItsList)
{
    // The serials tell the two records apart, and comparing them as a set ignores which slot
    // finished first.
    StartModem({"--serial", "NET0001"});
    StartModem({"--serial", "NET0002"});
    const std::vector<int> ports = WriteConfig("telnet(rfc2217),tcp");
    StartServer(ports);
    std::ofstream(dir.File("list.txt")) << "5551000001\n5551000002\n";
    // Two --port slots share a worklist of two numbers, so each slot is expected to take one.
    const Result r = RunCli({"--station", "--worklist", dir.File("list.txt"), "--settle-ms", "200", "--json", "--port",
                             Name("rfc2217", ports[0]), "--port", Name("rfc2217", ports[1])});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    std::set<std::string> serials;
    for (const std::string& line : lines) {
        const json record = json::parse(line);
        EXPECT_EQ(record["result"], "success") << line;
        EXPECT_EQ(record["transport"], "rfc2217") << line;
        serials.insert(record["serial"].get<std::string>());
    }
    EXPECT_EQ(serials, (std::set<std::string>{"NET0001", "NET0002"}));
    EXPECT_NE(r.err.find("every entry of"), std::string::npos) << r.err;
}

TEST_F(NetworkProgram, TheSameHostAndPortTwiceIsRefused)
{
    const std::string file = dir.File("twice.txt");
    std::ofstream(file) << "rfc2217://127.0.0.1:2001,5551000001\nrfc2217://127.0.0.1:2001,5551000002\n";
    const Result r = RunCli({"--batch", file});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("line 2: rfc2217://127.0.0.1:2001"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("is on line 1 already"), std::string::npos) << r.err;
}

}  // namespace
