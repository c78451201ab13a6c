#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"

struct MHD_Daemon;
struct MHD_Connection;

// A small HTTP server (libmicrohttpd) that runs from a loop we own and never
// from a thread of its own: Descriptor() is one descriptor to watch for
// input, WaitMs() the longest sleep before Run() is due, and Run() does what
// is ready without waiting, so the loop that drives the modems is never held
// by a client. Read-only: GET and HEAD only.
//
// A reply is whole, goes on as a stream (Send adds to it, a client that
// reads too slowly for its backlog is dropped), or comes later from another
// thread's answer (Answer, once it is there).

struct HttpRequest {
    std::uint64_t id = 0;  // the connection's request: a stream's or a later answer's handle
    std::string method;
    std::string path;  // without the query
    std::map<std::string, std::string> query;
    std::string host;  // the Host header, as given
    std::string lastEventId;
};

struct HttpReply {
    enum class Kind { Whole, Stream, Later };
    Kind kind = Kind::Whole;
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;  // a stream's first text
    std::vector<std::pair<std::string, std::string>> headers;

    static HttpReply Text(int status, std::string body)
    {
        HttpReply reply;
        reply.status = status;
        reply.body = std::move(body);
        return reply;
    }
};

class HttpServer {
public:
    struct Limits {
        // Clients at once; one more is refused as it connects.
        unsigned connections = 128;
        // A connection quiet this long is closed.
        unsigned idleSeconds = 30;
        // A request must have arrived whole (line and headers) this long
        // after its connection opened or its last answer ended: a client
        // that sends a byte a second is cut off.
        uint32_t requestMs = 10000;
        // Each connection's buffer for its request; a larger header is
        // refused.
        std::size_t requestBytes = 16 * 1024;
        // A stream's text not yet taken by its client; more and it is
        // dropped.
        std::size_t backlogBytes = 256 * 1024;
    };

    using Handler = std::function<HttpReply(const HttpRequest&)>;
    // A stream ended: its client went, or it was dropped.
    using StreamEnded = std::function<void(std::uint64_t id)>;

    HttpServer(Clock& clock, Handler handler, StreamEnded streamEnded = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on `address` (an IPv4 or IPv6 literal) and `port` (0: any
    // free one). Empty, or why it could not.
    std::string Start(const std::string& address, uint16_t port, Limits limits);
    // The port listened on.
    uint16_t Port() const { return port; }

    int Descriptor() const;
    // The longest wait before Run is due again; none: only input makes it so.
    std::optional<uint32_t> WaitMs();
    void Run();

    // Adds text to a stream; false when it has ended (or was dropped now
    // because its backlog is over the limit).
    bool Send(std::uint64_t id, const std::string& text);
    std::size_t Streams() const { return streams.size(); }
    // Connections open now; never more than the limit (the rest wait to be
    // accepted).
    std::size_t Connections() const { return pending.size(); }
    // A Later request's answer; ignored when its client has gone.
    void Answer(std::uint64_t id, HttpReply reply);

    struct Stream;
    struct Pending;
    struct Request;

private:
    friend struct HttpServerCalls;
    void Close(Stream& stream);

    Clock& clock;
    Handler handler;
    StreamEnded streamEnded;
    Limits limits;
    MHD_Daemon* daemon = nullptr;
    uint16_t port = 0;
    std::uint64_t nextId = 1;
    bool stopping = false;
    std::map<std::uint64_t, Stream*> streams;
    std::map<std::uint64_t, Request*> later;
    // Connections whose request has not arrived whole yet, by their start.
    std::map<MHD_Connection*, Pending*> pending;
};

// Whether a Host header names this server: "localhost", a loopback
// address, the address listened on or one of `names`, with or without the
// port. A page read by a name a stranger's DNS points here is refused.
bool HostAllowed(const std::string& host, const std::string& address, uint16_t port,
                 const std::vector<std::string>& names);
