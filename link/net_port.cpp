#include "link/net_port.h"

#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char kRfc2217Scheme[] = "rfc2217://";
const char kSocketScheme[] = "socket://";

bool StartsWith(const std::string& text, const char* prefix)
{
    // rfind from position 0 can only match at the start, so a long text is never searched through.
    return text.rfind(prefix, 0) == 0;
}

bool AllDigits(const std::string& text)
{
    // Empty text is no number, so a name that ends in a bare colon is refused.
    if (text.empty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

}  // namespace

std::string NetworkPortName::Address() const
{
    // An IPv6 host has colons, so it gets its brackets back: host ::1 and port 2217 give
    // [::1]:2217.
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

bool IsNetworkPortName(const std::string& name)
{
    return StartsWith(name, kRfc2217Scheme) || StartsWith(name, kSocketScheme);
}

std::optional<NetworkPortName> ParseNetworkPortName(const std::string& name)
{
    // The transport defaults to Rfc2217, so only the socket branch sets it.
    NetworkPortName parsed;
    std::string rest;
    if (StartsWith(name, kRfc2217Scheme)) {
        rest = name.substr(sizeof kRfc2217Scheme - 1);
    } else if (StartsWith(name, kSocketScheme)) {
        parsed.transport = NetworkPortName::Transport::Socket;
        rest = name.substr(sizeof kSocketScheme - 1);
    } else {
        return std::nullopt;
    }
    // A trailing slash is what people paste from a URL.
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    // The last colon splits host from port, so the colons inside a bracketed address stay with the
    // host: [::1]:2217 gives host [::1] and port 2217.
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    parsed.host = rest.substr(0, colon);
    parsed.port = rest.substr(colon + 1);
    // Brackets are removed only when something lies between them (size above 2). An unbracketed
    // host that has a colon is refused, because its split cannot be told.
    if (parsed.host.size() > 2 && parsed.host.front() == '[' && parsed.host.back() == ']')
        parsed.host = parsed.host.substr(1, parsed.host.size() - 2);
    else if (parsed.host.find(':') != std::string::npos)
        return std::nullopt;  // an IPv6 address goes in brackets
    if (parsed.host.empty() || parsed.host.find_first_of("/[] ") != std::string::npos)
        return std::nullopt;
    // Five digits at most keep stoi from overflowing on a long run of digits; 0 and values such as
    // 70000 are then refused by range.
    if (!AllDigits(parsed.port) || parsed.port.size() > 5)
        return std::nullopt;
    const int number = std::stoi(parsed.port);
    if (number < 1 || number > 65535)
        return std::nullopt;
    return parsed;
}

std::string TransportOf(const std::string& name)
{
    // Only the prefix is looked at, so a malformed network name still counts as rfc2217 or socket
    // and never as local.
    if (StartsWith(name, kRfc2217Scheme))
        return "rfc2217";
    if (StartsWith(name, kSocketScheme))
        return "socket";
    return "local";
}

std::string DescribeNetworkFailure(const std::string& name, int error)
{
    // A name that does not parse is shown whole in place of both the address and the host.
    const std::optional<NetworkPortName> parsed = ParseNetworkPortName(name);
    const std::string address = parsed ? parsed->Address() : name;
    const std::string host = parsed ? parsed->host : name;
    switch (error) {
    case kNetBadName:
        return "not a network port's name (rfc2217://HOST:PORT or socket://HOST:PORT)";
    case kNetNameUnresolved:
        return "the name " + host + " does not resolve";
    case ECONNREFUSED:
        return "nothing listens at " + address;
    case ETIMEDOUT:
        return "the connect to " + address + " timed out";
    case EHOSTUNREACH:
    case ENETUNREACH:
        return "no route to " + address;
    case kNetNoComPort:
        return "the server does not speak RFC 2217 (for ser2net: telnet(rfc2217) in the accepter)";
    case kNetRateRefused:
        return "the server refused the rate change";
    case kNetRateUnconfirmed:
        return "the server did not confirm the rate change in time";
    case kNetDropped:
    case ECONNRESET:
    case EPIPE:
        return "the connection to " + address + " dropped";
    case kNetProtocol:
        return "the server at " + address + " broke the Telnet protocol";
    default:
        break;
    }
    // Any other code falls back to the C library's words, after the address.
    return address + ": " + std::strerror(error);
}

NetPort::NetPort(Clock& clock, uint32_t limitMs) : clock(clock), limitMs(limitMs) {}

NetPort::~NetPort()
{
    // Close takes the socket out of the epoll set before closing it.
    Close();
}

bool NetPort::RateSettable() const
{
    return where.transport == NetworkPortName::Transport::Rfc2217;
}

std::optional<RemoteFacts> NetPort::Remote() const
{
    // Facts exist only once Ready. Before that, roundTripMs and signature still hold what Open
    // reset them to.
    if (!open || stage != Stage::Ready)
        return std::nullopt;
    return RemoteFacts{roundTripMs, signature};
}

bool NetPort::Open(const std::string& name, int rate)
{
    // Opening a port that is already open keeps its connection and its rate; the new name and rate
    // are ignored.
    if (open)
        return true;
    const std::optional<NetworkPortName> parsed = ParseNetworkPortName(name);
    if (!parsed) {
        lastError = kNetBadName;
        return false;
    }
    where = *parsed;
    baudRate = rate;
    // Reset on each open, so a reused NetPort carries no Telnet state, queued bytes or facts from
    // its previous connection.
    session = ComPortSession{};
    out.clear();
    held.clear();
    roundTripMs = 0;
    signature.clear();

    // Names in /etc/hosts and numbers answer at once; a name that needs the
    // resolver waits for it, once per open.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is already known to be digits, so no service lookup is made.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &found) != 0 || found == nullptr) {
        lastError = kNetNameUnresolved;
        return false;
    }
    // Only the first address found is kept, and every redial reuses it without another lookup.
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    addressSize = found->ai_addrlen;
    ::freeaddrinfo(found);
    // Close keeps the epoll and eventfd descriptors, so a reopened port keeps the same
    // Descriptor() for its loops. pending joins the epoll set once, when it is created.
    if (!readiness.Valid())
        readiness = ::Descriptor(::epoll_create1(EPOLL_CLOEXEC));
    if (!pending.Valid()) {
        pending = ::Descriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        epoll_event event{.events = EPOLLIN, .data = {.fd = pending.Get()}};
        ::epoll_ctl(readiness.Get(), EPOLL_CTL_ADD, pending.Get(), &event);
    }
    // openLimit bounds the whole open across redials; limit, set in Connect, bounds each stage.
    openLimit = Deadline::From(clock, limitMs);
    lastError = 0;
    // Only an error at once (no socket, or a connect refused without EINPROGRESS) fails Open;
    // later errors come out through Pump.
    if (const int error = Connect(); error != 0) {
        lastError = error;
        return false;
    }
    open = true;
    // Pump may already finish the connect or fail it, so open is returned as it stands afterwards.
    Pump();
    return open;
}

int NetPort::Connect()
{
    // Clearing redialAt marks this attempt as under way; Pump skips reading and sending while it
    // is set.
    redialAt.reset();
    ::Descriptor fd(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid())
        return errno;
    // Each command is a few bytes awaited by a reply: no batching delay;
    // keepalive finds a server that vanished without a word.
    const int on = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // A non-blocking connect normally answers EINPROGRESS; FinishConnect reads the outcome later
    // from SO_ERROR.
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), addressSize) != 0 && errno != EINPROGRESS)
        return errno;
    socket = std::move(fd);
    // Registered for EPOLLOUT alone, which fires when the connect ends. armed records it so that
    // Arm can switch with EPOLL_CTL_MOD.
    epoll_event event{.events = EPOLLOUT, .data = {.fd = socket.Get()}};
    ::epoll_ctl(readiness.Get(), EPOLL_CTL_ADD, socket.Get(), &event);
    armed = EPOLLOUT;
    session = ComPortSession{};
    out.clear();
    // heard is per connection: Pump's silence check counts only from this connect.
    heard = false;
    stage = Stage::Connecting;
    stageStart = clock.GetTickCount();
    limit = Deadline{stageStart, limitMs};
    return 0;
}

void NetPort::Dropped(int error)
{
    // A server still closing the session before (ser2net takes a moment
    // after a disconnect) may turn the next one away: until the port has
    // settled, within the connect's limit, it is asked again.
    if (stage == Stage::Ready || openLimit.ExpiredAt(clock.GetTickCount())) {
        Fail(error);
        return;
    }
    ::epoll_ctl(readiness.Get(), EPOLL_CTL_DEL, socket.Get(), nullptr);
    socket.Close();
    stage = Stage::Connecting;
    redialAt = Deadline::From(clock, kRedialMs);
}

bool NetPort::Close()
{
    if (socket.Valid())
        ::epoll_ctl(readiness.Get(), EPOLL_CTL_DEL, socket.Get(), nullptr);
    socket.Close();
    // Arm then finds open false and drains the eventfd, so the descriptor does not stay readable
    // over a closed port.
    open = false;
    redialAt.reset();
    // Unread input goes with the connection. The rest of the session is reset only by the next
    // Open or Connect.
    session.Received().clear();
    out.clear();
    held.clear();
    Arm();
    return true;
}

void NetPort::Fail(int error)
{
    Close();
    // Recorded after closing; Close itself leaves lastError as it was.
    lastError = error;
}

bool NetPort::Settled()
{
    // Each call moves the machine on, so a loop that polls Settled also drives the connect and the
    // negotiation.
    Pump();
    return open && stage == Stage::Ready;
}

void NetPort::Pump()
{
    if (!open)
        return;
    // While a redial waits, nothing else runs. Once it is due, Connect starts the new attempt, and
    // a failure at once ends the port.
    if (redialAt) {
        if (!redialAt->ExpiredAt(clock.GetTickCount()))
            return;
        if (const int error = Connect(); error != 0) {
            Fail(error);
            return;
        }
    }
    // FinishConnect may change the stage in the same step, so the stage is tested again before
    // reading.
    if (stage == Stage::Connecting)
        FinishConnect();
    if (open && stage != Stage::Connecting)
        ReadSocket();
    // A drop found while reading scheduled a redial; only the epoll interest is brought up to date
    // then.
    if (redialAt) {
        Arm();
        return;
    }
    if (open && !session.ProtocolError().empty())
        Fail(kNetProtocol);
    // The tests run in order: a refusal wins over an acceptance, and a confirmation wins over the
    // deadline. With limitMs 3000, acceptance sends the settings and restarts limit; a
    // confirmation 35 ms later records roundTripMs 35.
    if (open && (stage == Stage::Negotiating || stage == Stage::Setting)) {
        const uint32_t now = clock.GetTickCount();
        if (session.ComPortRefused()) {
            Fail(kNetNoComPort);
        } else if (stage == Stage::Negotiating && session.ComPortAccepted()) {
            session.RequestSettings(baudRate);
            stage = Stage::Setting;
            stageStart = now;
            limit = Deadline{now, limitMs};
        } else if (stage == Stage::Setting && session.Settled() == ComPortSession::Settings::Refused) {
            Fail(kNetRateRefused);
        } else if (stage == Stage::Setting && session.Settled() == ComPortSession::Settings::Confirmed) {
            roundTripMs = TicksSince(now, stageStart);
            signature = session.Signature();
            stage = Stage::Ready;
            // held joins out only now, so the modem sees no byte before the rate is in force.
            out += held;
            held.clear();
        } else if (limit.ExpiredAt(now)) {
            // The stage names the cause: an unanswered negotiation means no COM-PORT support, and
            // an unanswered setting means the rate went unconfirmed.
            Fail(stage == Stage::Negotiating ? kNetNoComPort : kNetRateUnconfirmed);
        } else if (stage == Stage::Negotiating && !heard && TicksSince(now, stageStart) >= kSilentRedialMs &&
                   !openLimit.ExpiredAt(now)) {
            // A Telnet server greets at once; silence is a connection its
            // server has not taken up (ser2net, busy closing the session
            // before, may leave it in the queue): ask again.
            Dropped(kNetNoComPort);
        }
    }
    // The signature may come after the confirmation, so later steps take it up while it is still
    // empty.
    if (open && stage == Stage::Ready && signature.empty())
        signature = session.Signature();
    // The session's own replies join out behind what is already queued, which keeps the bytes in
    // order. Nothing is sent while a redial is pending.
    if (open && !redialAt) {
        out += session.Outgoing();
        session.Outgoing().clear();
        Flush();
    }
    // Each path that reaches the end brings the epoll interest and the eventfd up to date with
    // this step.
    Arm();
}

void NetPort::FinishConnect()
{
    int error = 0;
    socklen_t size = sizeof error;
    // SO_ERROR holds the connect's outcome; 0 or EINPROGRESS with no peer yet means it is still
    // under way.
    if (::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        error = errno;
    if (error != 0 && error != EINPROGRESS) {
        Fail(error);
        return;
    }
    // Connected once the peer's address is known.
    sockaddr_storage peer{};
    socklen_t peerSize = sizeof peer;
    // getpeername failing means not yet connected; the attempt gives up with ETIMEDOUT only once
    // limit has passed.
    if (::getpeername(socket.Get(), reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
        if (limit.ExpiredAt(clock.GetTickCount()))
            Fail(ETIMEDOUT);
        return;
    }
    const uint32_t now = clock.GetTickCount();
    // A raw socket has nothing to negotiate: it is Ready at once, and roundTripMs is the connect's
    // time.
    if (where.transport == NetworkPortName::Transport::Socket) {
        roundTripMs = TicksSince(now, stageStart);
        stage = Stage::Ready;
        out += held;
        held.clear();
        return;
    }
    // For RFC 2217 the session starts the negotiation; its bytes go out in the Flush at the end of
    // this Pump.
    session.Start();
    stage = Stage::Negotiating;
    stageStart = now;
    limit = Deadline{now, limitMs};
}

void NetPort::ReadSocket()
{
    // At most four 16 KiB rounds are taken per call, and none once the session holds kMaxReceived,
    // which leaves the rest in the socket.
    char chunk[16 * 1024];
    // At most a few chunks a call: the loop serves other ports in between.
    for (int round = 0; round < 4 && session.Received().size() < kMaxReceived; ++round) {
        const ssize_t got = ::recv(socket.Get(), chunk, sizeof chunk, 0);
        if (got > 0) {
            heard = true;
            // Acknowledge at once: a server that sends its small answers one
            // by one (Nagle on its side) would otherwise wait for our
            // delayed acknowledgement, 40 ms a time. Linux clears it again
            // after each acknowledgement, so it is set after each read.
            const int on = 1;
            ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
            // Raw bytes go straight into the received buffer; over RFC 2217 they pass through the
            // session's Feed.
            if (where.transport == NetworkPortName::Transport::Socket)
                session.Received().append(chunk, static_cast<std::size_t>(got));
            else
                session.Feed(chunk, static_cast<std::size_t>(got));
            continue;
        }
        // recv returning 0 is the peer closing; it counts as a drop and is redialled if still
        // before Ready.
        if (got == 0) {
            Dropped(kNetDropped);
            return;
        }
        if (errno == EINTR)
            continue;
        // A reset counts as a drop; EAGAIN ends the call quietly, since everything there was has
        // been read.
        if (errno == ECONNRESET)
            Dropped(kNetDropped);
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            Fail(errno);
        return;
    }
}

void NetPort::Flush()
{
    // Sends until out is empty or the socket takes no more. The rest waits for EPOLLOUT, which Arm
    // asks for while out is not empty.
    while (!out.empty()) {
        // MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of a signal.
        const ssize_t sent = ::send(socket.Get(), out.data(), out.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            out.erase(0, static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // EPIPE and ECONNRESET are drops, redialled before Ready; other errors close the port.
        if (sent < 0 && errno != EPIPE && errno != ECONNRESET)
            Fail(errno);
        else
            Dropped(kNetDropped);
        return;
    }
}

void NetPort::Arm()
{
    if (!readiness.Valid())
        return;
    if (socket.Valid()) {
        // Input always; room for output while connecting or sending.
        uint32_t wanted = EPOLLIN | EPOLLRDHUP;
        // EPOLLOUT is wanted while connecting, because the connect's end shows as writable, or
        // while bytes wait. Otherwise a level-triggered writable socket would wake the loop over
        // and over.
        if (stage == Stage::Connecting || !out.empty())
            wanted |= EPOLLOUT;
        // epoll_ctl runs only on a change, tracked in armed.
        if (wanted != armed) {
            epoll_event event{.events = wanted, .data = {.fd = socket.Get()}};
            ::epoll_ctl(readiness.Get(), EPOLL_CTL_MOD, socket.Get(), &event);
            armed = wanted;
        }
    }
    // The eventfd is written once when input starts to wait and drained once when none is left.
    // Its counter stays 0 or 1, and it is readable while Read has bytes to give.
    const bool waiting = open && stage == Stage::Ready && !session.Received().empty();
    if (waiting != pendingSignalled) {
        if (waiting) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(pending.Get(), &one, sizeof one);
        } else {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(pending.Get(), &count, sizeof count);
        }
        pendingSignalled = waiting;
    }
}

int NetPort::Write(const char* data, int length)
{
    if (!open)
        return -1;
    if (length <= 0)
        return 0;
    // Before Ready, writes collect in held: an AT typed during the negotiation waits until the
    // rate is confirmed.
    std::string& queue = stage == Stage::Ready ? out : held;
    // The cap is checked before appending, so one call may push the queue past kMaxOutgoing; the
    // next call then gets 0.
    if (queue.size() >= kMaxOutgoing)
        return 0;
    // Over RFC 2217 the data bytes are escaped for Telnet, but the count returned is still the
    // caller's length, not the escaped size.
    if (where.transport == NetworkPortName::Transport::Rfc2217)
        queue += telnet::Escape(data, static_cast<std::size_t>(length));
    else
        queue.append(data, static_cast<std::size_t>(length));
    // Output only: input read here would be announced to no one.
    if (stage == Stage::Ready) {
        Flush();
        Arm();
    }
    // Flush may have closed the port, and then the write is reported as refused.
    return open ? length : -1;
}

int NetPort::BytesWaiting()
{
    // BytesWaiting and Read run Pump themselves, so a caller that only polls for input still
    // drives the connection.
    Pump();
    if (!open || stage != Stage::Ready)
        return 0;
    const std::size_t waiting = session.Received().size();
    return waiting > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(waiting);
}

int NetPort::Read(char* buffer, int capacity)
{
    if (capacity <= 0)
        return 0;
    // Pump runs only when nothing is buffered, so draining input already received takes no network
    // step.
    if (open && session.Received().empty())
        Pump();
    if (!open || stage != Stage::Ready)
        return 0;
    std::string& received = session.Received();
    const std::size_t n = std::min(received.size(), static_cast<std::size_t>(capacity));
    std::memcpy(buffer, received.data(), n);
    received.erase(0, n);
    // Drains the eventfd once nothing is left to read.
    Arm();
    return static_cast<int>(n);
}
