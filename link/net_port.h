#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sys/socket.h>

#include "link/modem_port.h"
#include "link/telnet_codec.h"
#include "platform/clock.h"
#include "platform/descriptor.h"

// A modem's port on another machine: "rfc2217://HOST:PORT" (Telnet with
// COM-PORT-OPTION: the rate is set remotely and confirmed) or
// "socket://HOST:PORT" (raw TCP: the rate is whatever the server's side
// was given).
struct NetworkPortName {
    enum class Transport { Rfc2217, Socket };
    Transport transport = Transport::Rfc2217;
    std::string host;  // without the brackets of an IPv6 address
    std::string port;  // the service, digits

    // "rfc2217" or "socket", as records keep it.
    const char* TransportName() const { return transport == Transport::Rfc2217 ? "rfc2217" : "socket"; }
    // "HOST:PORT" as typed.
    std::string Address() const;
};

// True for any name that starts with one of the two schemes (well formed or
// not), so that a bad one is told as such and never taken for a device.
bool IsNetworkPortName(const std::string& name);
// The parts of a well-formed name; none when it is not one (a missing host
// or port, a port that is not 1..65535).
std::optional<NetworkPortName> ParseNetworkPortName(const std::string& name);
// "local", "rfc2217" or "socket" for any port name.
std::string TransportOf(const std::string& name);

// Why a network port failed (LastError of a NetPort). Chosen far above
// every errno; ECONNREFUSED, ETIMEDOUT and the like are used as they are.
inline constexpr int kNetNameUnresolved = 0x4e01;
inline constexpr int kNetNoComPort = 0x4e02;
inline constexpr int kNetRateRefused = 0x4e03;
inline constexpr int kNetRateUnconfirmed = 0x4e04;
inline constexpr int kNetDropped = 0x4e05;
inline constexpr int kNetProtocol = 0x4e06;
inline constexpr int kNetBadName = 0x4e07;

// The cause in plain words, for "NAME could not be opened: …" and a lost
// port: "nothing listens at HOST:PORT", "the connection dropped", …
std::string DescribeNetworkFailure(const std::string& name, int error);

// The network port: connects without waiting, negotiates and sets the rate
// on the loop's steps (every call moves it on), and is Settled() once the
// server confirmed the rate and purged its buffers. Bytes written before
// that wait in the port and follow the purge. Descriptor() becomes
// readable whenever the port has something to move on (the connect ended,
// input came, output may go), so the loops that watch a serial port's
// descriptor for input need nothing else.
class NetPort : public ModemPort {
public:
    // `limitMs`: for the connect, for the negotiation, and for each
    // setting's confirmation.
    explicit NetPort(Clock& clock = SystemClock::Instance(), uint32_t limitMs = kDefaultLimitMs);
    ~NetPort() override;
    NetPort(const NetPort&) = delete;
    NetPort& operator=(const NetPort&) = delete;

    static constexpr uint32_t kDefaultLimitMs = 3000;
    // Bytes held for the machine before the socket is left unread (the
    // server then waits as a serial line's sender would), and bytes taken
    // for sending before Write answers 0.
    static constexpr std::size_t kMaxReceived = 256 * 1024;
    static constexpr std::size_t kMaxOutgoing = 64 * 1024;
    static constexpr uint32_t kRedialMs = 100;
    static constexpr uint32_t kSilentRedialMs = 500;

    bool IsOpen() const override { return open; }
    // False when the name is no network port's, the name does not resolve,
    // or the connect failed at once; a failure found later closes the port
    // with LastError() saying why.
    bool Open(const std::string& name, int baudRate) override;
    bool Close() override;
    int Write(const char* data, int length) override;
    int BytesWaiting() override;
    int Read(char* buffer, int capacity) override;
    int Descriptor() const override { return open ? readiness.Get() : -1; }
    int LastError() const override { return lastError; }
    bool Settled() override;
    bool RateSettable() const override;
    std::optional<RemoteFacts> Remote() const override;

    // Milliseconds from the settings' request to their confirmation (the
    // connect's time over a raw socket); 0 before.
    uint32_t RoundTripMs() const { return roundTripMs; }
    // The rate the server confirmed (a raw socket: the one opened with),
    // 0 before the port settled or when closed.
    int CurrentBaudRate() const { return open && stage == Stage::Ready ? baudRate : 0; }
    // What the server calls itself, when it said so.
    const std::string& ServerSignature() const { return signature; }

private:
    enum class Stage { Connecting, Negotiating, Setting, Ready };

    int Connect();
    void Dropped(int error);
    void Pump();
    void FinishConnect();
    void ReadSocket();
    void Flush();
    void Fail(int error);
    void Arm();

    Clock& clock;
    uint32_t limitMs;
    bool open = false;
    Stage stage = Stage::Connecting;
    NetworkPortName where;
    int baudRate = 0;
    ::Descriptor socket;
    // epoll over the socket and `pending`: one descriptor for the loops.
    ::Descriptor readiness;
    // An eventfd that stays readable while received bytes wait unread, so
    // a loop that waits for input is not left asleep over them.
    ::Descriptor pending;
    uint32_t armed = 0;
    bool pendingSignalled = false;
    Deadline limit;
    // From Open: how long a connection turned away before it settled is
    // asked again, and when the next try goes.
    Deadline openLimit;
    std::optional<Deadline> redialAt;
    bool heard = false;  // the server said something on this connection
    sockaddr_storage address{};
    socklen_t addressSize = 0;
    uint32_t stageStart = 0;
    ComPortSession session;
    // Telnet's own bytes and the modem's, in order, still to send; the
    // modem's wait in `held` until the port is settled.
    std::string out;
    std::string held;
    int lastError = 0;
    uint32_t roundTripMs = 0;
    std::string signature;
};
