/*
 * Tests a network modem port against a loopback server that each test scripts byte by byte.
 * FaultServer listens on a kernel-chosen local port, accepts the port's connection, sends Telnet
 * COM-PORT bytes and collects what the client wrote. StepUntil drives the port by polling its
 * descriptor and calling Settled until a condition holds. The fixture gives the port a fake clock,
 * so tests reach time limits by moving the clock instead of waiting. Greet runs the opening
 * handshake that most tests share; the parameterized cases then inject one fault each and check
 * the error code and its description.
 */
#include "link/net_port.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/any_port.h"
#include "platform/descriptor.h"
#include "tests/support/fakes.h"

namespace {

using namespace telnet;

// Each int is cast to char, so 255 becomes the byte 0xff; tests can mix Telnet codes and data
// bytes in one list.
std::string B(std::initializer_list<int> bytes)
{
    std::string s;
    for (const int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

std::string Sub(int code, const std::string& value)
{
    // Frames a COM-PORT subnegotiation as IAC SB COM-PORT code, the value as given, then IAC SE.
    return B({kIac, kSb, kComPort, code}) + value + B({kIac, kSe});
}

std::string Rate(uint32_t rate)
{
    // Big-endian, as RFC 2217 sends rates: 9600 is 0x00002580, giving the bytes 0x00, 0x00, 0x25,
    // 0x80.
    return B({static_cast<int>(rate >> 24), static_cast<int>((rate >> 16) & 0xff), static_cast<int>((rate >> 8) & 0xff),
              static_cast<int>(rate & 0xff)});
}

std::string Confirmations(uint32_t rate)
{
    // Server replies carry the client's code plus 100: rate (101), data size 8 (102), parity 1
    // meaning none (103), and stop size 1 meaning one bit (104).
    return Sub(101, Rate(rate)) + Sub(102, B({8})) + Sub(103, B({1})) + Sub(104, B({1}));
}

// A server on 127.0.0.1 that says exactly what a test makes it say: the
// faults ser2net will not show on demand.
class FaultServer {
public:
    FaultServer()
    {
        listener = Descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // Port 0 is left in the address so bind picks a free port; getsockname then writes the
        // real port back into `address`.
        if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener.Get(), 4) != 0 ||
            ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
            ADD_FAILURE() << "no listening socket";
        port = ntohs(address.sin_port);
    }

    std::string Name(const std::string& scheme) const { return scheme + "127.0.0.1:" + std::to_string(port); }

    // The client's connection; the connect is in the backlog already.
    bool Accept()
    {
        pollfd pfd{listener.Get(), POLLIN, 0};
        // Waits at most 2 s, so a client that never connects fails the test instead of hanging it.
        if (::poll(&pfd, 1, 2000) != 1)
            return false;
        client = Descriptor(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        return client.Valid();
    }
    // A short send counts as a failure, so each call puts the whole buffer on the wire.
    void Send(const std::string& bytes) { ASSERT_EQ(::send(client.Get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())); }
    // What the client sent so far, waiting a little for the first of it.
    std::string Take(int waitMs = 200)
    {
        std::string got;
        pollfd pfd{client.Get(), POLLIN, 0};
        // The first chunk may take waitMs; after that, a 20 ms quiet gap ends the read. Errors and
        // peer close (n <= 0) also end it.
        while (::poll(&pfd, 1, got.empty() ? waitMs : 20) == 1) {
            char chunk[4096];
            const ssize_t n = ::recv(client.Get(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0)
                break;
            got.append(chunk, static_cast<std::size_t>(n));
        }
        return got;
    }
    // Closing the accepted socket makes the client read end-of-file.
    void Drop() { client.Close(); }
    // A connect waits to be accepted.
    bool Knocking()
    {
        pollfd pfd{listener.Get(), POLLIN, 0};
        // A zero timeout only reports a connect that is already queued.
        return ::poll(&pfd, 1, 0) == 1;
    }
    void StopListening() { listener.Close(); }

    int port = 0;

private:
    Descriptor listener;
    Descriptor client;
};

// Moves the port on as a loop would, each time its descriptor says so (or
// after a short bound), until `done` holds or the port closed.
bool StepUntil(ModemPort& port, const std::function<bool()>& done)
{
    // Runs at most 100 rounds of up to 20 ms, about 2 s. `done` is checked before each step and
    // once more after the last round.
    for (int round = 0; round < 100; ++round) {
        if (done())
            return true;
        if (!port.IsOpen())
            return false;
        pollfd pfd{port.Descriptor(), POLLIN, 0};
        ::poll(&pfd, 1, 20);
        // Called for its effect of moving the port on; its result is ignored here.
        port.Settled();
    }
    return done();
}

class NetPortTest : public ::testing::Test {
protected:
    // Connects and answers the client's Telnet start with DO COM-PORT.
    void Greet()
    {
        // ASSERTs in this void helper end only Greet, not the calling test.
        ASSERT_TRUE(port.Open(server.Name("rfc2217://"), 9600));
        ASSERT_TRUE(server.Accept());
        std::string start;
        // Bytes build up across rounds because WILL COM-PORT may arrive split or after other
        // negotiation.
        EXPECT_TRUE(StepUntil(port, [&] { return (start += server.Take(5)).find(B({kIac, kWill, kComPort})) != std::string::npos; }));
        server.Send(B({kIac, kDo, kComPort}));
        // Keeps the first batch the client sends after DO COM-PORT; the first test looks in it for
        // SET-BAUDRATE 9600.
        settings = Waited();
    }
    std::string Waited()
    {
        std::string got;
        StepUntil(port, [&] { return !(got += server.Take(5)).empty(); });
        return got;
    }

    FakeClock clock;
    FaultServer server;
    // Tests move clock.now by 3001 to get past this 3000 limit.
    NetPort port{clock, 3000};
    std::string settings;
};

TEST_F(NetPortTest, SettlesOnceTheRateIsConfirmedAndCarries0xFF)
{
    Greet();
    EXPECT_NE(settings.find(Sub(kSetBaudRate, Rate(9600))), std::string::npos);
    // Written before the port settled: held until the purge is confirmed.
    EXPECT_EQ(port.Write("AT\xff\r", 4), 4);
    EXPECT_FALSE(port.Settled());
    // A signature reply (code 100) and stray data come before the confirmations; the client must
    // then ask for a receive purge.
    server.Send(Sub(100, "faultserver") + "late" + Confirmations(9600));
    EXPECT_EQ(Waited(), Sub(kPurgeData, B({kPurgeReceived})));
    EXPECT_FALSE(port.Settled());
    server.Send(Sub(112, B({3})));
    ASSERT_TRUE(StepUntil(port, [&] { return port.Settled(); }));
    EXPECT_EQ(server.Take(), B({'A', 'T', 0xff, 0xff, '\r'}));
    EXPECT_EQ(port.ServerSignature(), "faultserver");
    ASSERT_TRUE(port.Remote());
    EXPECT_EQ(port.Remote()->signature, "faultserver");

    // The doubled IAC reaches the reader as one 0xff, so 6 bytes on the wire become 5 readable
    // bytes.
    server.Send(B({'O', 'K', kIac, kIac, '\r', '\n'}));
    std::string got;
    StepUntil(port, [&] { return port.BytesWaiting() >= 5; });
    char buffer[64];
    const int n = port.Read(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), B({'O', 'K', 0xff, '\r', '\n'}));
}

struct FailureCase {
    const char* name;
    // Runs once Greet has finished; it injects the fault.
    std::function<void(FaultServer&, FakeClock&)> server;  // after DO COM-PORT was sent, unless noted
    // The LastError code the port must report; `says` must appear in its description.
    int error;
    const char* says;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class NetPortFailureTest : public NetPortTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(NetPortFailureTest, ClosesAndNamesTheCause)
{
    const FailureCase& c = GetParam();
    Greet();
    c.server(server, clock);
    // Every fault must both keep the port from settling and close it within StepUntil's rounds.
    EXPECT_FALSE(StepUntil(port, [&] { return port.Settled(); }));
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.LastError(), c.error);
    EXPECT_NE(DescribeNetworkFailure(server.Name("rfc2217://"), port.LastError()).find(c.says), std::string::npos)
        << DescribeNetworkFailure(server.Name("rfc2217://"), port.LastError());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetPortFailureTest,
    ::testing::Values(
        FailureCase{"RefusesTheRate", [](FaultServer& s, FakeClock&) { s.Send(Confirmations(4800)); },
                    kNetRateRefused, "refused the rate change"},
        FailureCase{"NeverConfirms", [](FaultServer&, FakeClock& c) { c.now += 3001; }, kNetRateUnconfirmed,
                    "did not confirm the rate change"},
        FailureCase{"SubnegotiationWithoutEnd",
                    [](FaultServer& s, FakeClock&) { s.Send(B({kIac, kSb, kComPort}) + std::string(4096, 'x')); },
                    kNetProtocol, "broke the Telnet protocol"},
        // Past the connect's limit: no more asking again.
        FailureCase{"DropsTheConnection",
                    [](FaultServer& s, FakeClock& c) {
                        // Dropping and then passing the time limit makes the port report the drop
                        // instead of connecting again.
                        s.Drop();
                        c.now += 3001;
                    },
                    kNetDropped, "dropped"},
        FailureCase{"RefusesComPortLate", [](FaultServer& s, FakeClock&) { s.Send(B({kIac, kDont, kComPort})); },
                    kNetNoComPort, "(for ser2net: telnet(rfc2217) in the accepter)"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(NetPortTest, AConnectionTurnedAwayBeforeSettlingIsAskedAgain)
{
    ASSERT_TRUE(port.Open(server.Name("rfc2217://"), 9600));
    ASSERT_TRUE(server.Accept());
    server.Drop();
    ASSERT_TRUE(StepUntil(port, [&] {
        // Moving the clock 50 per round lets any wait before a reconnect run out.
        clock.now += 50;
        return server.Knocking();
    }));
    ASSERT_TRUE(server.Accept());
    std::string start;
    EXPECT_TRUE(StepUntil(port, [&] { return (start += server.Take(5)).find(B({kIac, kWill, kComPort})) != std::string::npos; }));
    server.Send(B({kIac, kDo, kComPort}));
    Waited();
    server.Send(Confirmations(9600) + Sub(112, B({3})));
    Waited();
    EXPECT_TRUE(StepUntil(port, [&] { return port.Settled(); }));
}

TEST_F(NetPortTest, AServerThatAcceptsAndStaysSilentDoesNotSpeakRfc2217)
{
    ASSERT_TRUE(port.Open(server.Name("rfc2217://"), 9600));
    ASSERT_TRUE(server.Accept());
    EXPECT_FALSE(port.Settled());
    // Past the limit with no reply at all, the next Settled call closes the port and blames a
    // missing COM-PORT.
    clock.now += 3001;
    EXPECT_FALSE(port.Settled());
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.LastError(), kNetNoComPort);
    EXPECT_EQ(DescribeNetworkFailure(server.Name("rfc2217://"), kNetNoComPort),
              "the server does not speak RFC 2217 (for ser2net: telnet(rfc2217) in the accepter)");
}

TEST_F(NetPortTest, ADroppedConnectionAfterSettlingLosesThePort)
{
    Greet();
    server.Send(Confirmations(9600));
    Waited();
    server.Send(Sub(112, B({3})));
    ASSERT_TRUE(StepUntil(port, [&] { return port.Settled(); }));
    server.Drop();
    // Nothing ever arrives; StepUntil returns false because the port closes.
    EXPECT_FALSE(StepUntil(port, [&] { return port.BytesWaiting() > 0; }));
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.LastError(), kNetDropped);
    EXPECT_EQ(port.Write("AT\r", 3), -1);
}

TEST_F(NetPortTest, NothingListeningIsSaidSo)
{
    const std::string name = server.Name("rfc2217://");
    server.StopListening();
    const bool opened = port.Open(name, 9600);
    // A refused connect may show at Open or while stepping, so both paths are allowed.
    if (opened)
        StepUntil(port, [&] { return port.Settled(); });
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.LastError(), ECONNREFUSED);
    EXPECT_EQ(DescribeNetworkFailure(name, port.LastError()), "nothing listens at 127.0.0.1:" + std::to_string(server.port));
}

TEST_F(NetPortTest, ARawSocketIsSettledOnConnectAndCarriesBytesAsTheyAre)
{
    ASSERT_TRUE(port.Open(server.Name("socket://"), 9600));
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(StepUntil(port, [&] { return port.Settled(); }));
    EXPECT_FALSE(port.RateSettable());
    // A raw socket sends 0xff undoubled, and the server's Telnet bytes arrive as three plain data
    // bytes.
    EXPECT_EQ(port.Write("\xff\r", 2), 2);
    EXPECT_EQ(server.Take(), B({0xff, '\r'}));
    server.Send(B({kIac, kDo, kComPort}));
    StepUntil(port, [&] { return port.BytesWaiting() >= 3; });
    char buffer[8];
    EXPECT_EQ(port.Read(buffer, sizeof buffer), 3);
}

TEST(AnyPortTest, TheNameChoosesThePort)
{
    AnyPort port;
    EXPECT_FALSE(port.Open("/nonexistent/ttyUSB9", 9600));
    EXPECT_FALSE(port.NamedRemote());
    EXPECT_EQ(port.LastError(), ENOENT);
    // Port 99999 is out of range, so the name is rejected; NamedRemote still reports the remote
    // scheme.
    EXPECT_FALSE(port.Open("rfc2217://127.0.0.1:99999", 9600));
    EXPECT_TRUE(port.NamedRemote());
    EXPECT_EQ(port.LastError(), kNetBadName);
}

struct NameCase {
    std::string name;
    bool valid;
    std::string address;
    std::string transport;
};

TEST(NetworkPortNameTest, ReadsTheTwoSchemes)
{
    // The cases pin these rules: a host and a port are required, the port must be digits from 1 to
    // 65535, an IPv6 host needs brackets, and a trailing slash is left out of Address.
    const std::vector<NameCase> cases = {
        {"rfc2217://bench-pi:2001", true, "bench-pi:2001", "rfc2217"},
        {"socket://10.0.0.5:4001", true, "10.0.0.5:4001", "socket"},
        {"rfc2217://[::1]:2001/", true, "[::1]:2001", "rfc2217"},
        {"rfc2217://host", false, "", "rfc2217"},
        {"rfc2217://:2001", false, "", "rfc2217"},
        {"rfc2217://host:0", false, "", "rfc2217"},
        {"rfc2217://host:65536", false, "", "rfc2217"},
        {"rfc2217://host:20x1", false, "", "rfc2217"},
        {"socket://::1:2001", false, "", "socket"},
        {"/dev/ttyUSB0", false, "", "local"},
        {"COM3", false, "", "local"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<NetworkPortName> parsed = ParseNetworkPortName(c.name);
        EXPECT_EQ(parsed.has_value(), c.valid);
        if (parsed) {
            EXPECT_EQ(parsed->Address(), c.address);
        }
        EXPECT_EQ(TransportOf(c.name), c.transport);
        // A name with a scheme counts as a network name even when it does not parse.
        EXPECT_EQ(IsNetworkPortName(c.name), c.transport != "local");
    }
}

}  // namespace
