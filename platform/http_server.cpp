/*
 * Serves read-only HTTP over libmicrohttpd in epoll mode, driven from the caller's loop:
 * Descriptor gives the epoll descriptor to watch, WaitMs when to look again, and Run lets the
 * library work and then cuts requests that outlast their limit. Access builds each request and
 * hands it to the handler, whose reply is sent whole, suspended until Answer supplies it, or
 * opened as a stream that Send feeds. Notify tracks each connection in `pending` from open to
 * close and Completed restarts its clock after each answer; streams and Later requests are found
 * by request id, so callers never hold library pointers.
 */
#include "platform/http_server.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

// A stream's text, handed to libmicrohttpd as its client takes it. With
// nothing to hand, its connection is suspended until Send brings more, so
// an idle stream costs the loop nothing.
struct HttpServer::Stream {
    // Lets StreamGone reach Close, which erases the stream from the server's map.
    HttpServer* server = nullptr;
    std::uint64_t id = 0;
    MHD_Connection* connection = nullptr;
    // Text queued but not yet handed to the library; emptied once fully taken, so it does not grow
    // over a long stream.
    std::string backlog;
    std::size_t taken = 0;  // of backlog, by the client
    // True while the connection is suspended for want of text; whoever resumes it clears the flag
    // first, so each suspension is resumed once.
    bool suspended = false;
    // Set when the backlog would pass its bound or the server stops: Read then ends the response
    // with an error and Send refuses more.
    bool dropped = false;
};

// A connection whose request has not arrived whole, since `start`.
struct HttpServer::Pending {
    // -1 when the library gave no descriptor; such a connection is never shut at its limit.
    int fd = -1;
    uint32_t start = 0;
    bool answering = false;  // its request has arrived; no limit while it is answered
    // Already shut: not shut again and no longer counted in WaitMs.
    bool cut = false;
};

// One request, from its headers to its answer's end.
struct HttpServer::Request {
    std::uint64_t id = 0;
    MHD_Connection* connection = nullptr;
    bool waiting = false;  // suspended for a Later answer
    // Set by Answer while the connection is suspended; Access queues and clears it once resumed.
    std::optional<HttpReply> answer;
};

struct HttpServerCalls {
    static ssize_t Read(void* cls, uint64_t /*pos*/, char* buffer, size_t max)
    {
        auto* stream = static_cast<HttpServer::Stream*>(cls);
        // A dropped stream ends its response with an error, so the library closes the connection.
        if (stream->dropped)
            return MHD_CONTENT_READER_END_WITH_ERROR;
        const std::size_t left = stream->backlog.size() - stream->taken;
        // Nothing to give: the connection is suspended so the library stops asking until Send
        // resumes it, and no bytes are handed this round.
        if (left == 0) {
            MHD_suspend_connection(stream->connection);
            stream->suspended = true;
            return 0;
        }
        // Example: 10,000 bytes backlogged with max 4096 are handed as 4096, 4096, then 1808,
        // after which the backlog is emptied.
        const std::size_t n = std::min(left, max);
        std::memcpy(buffer, stream->backlog.data() + stream->taken, n);
        stream->taken += n;
        if (stream->taken == stream->backlog.size()) {
            stream->backlog.clear();
            stream->taken = 0;
        }
        return static_cast<ssize_t>(n);
    }

    static void StreamGone(void* cls)
    {
        auto* stream = static_cast<HttpServer::Stream*>(cls);
        // Called when the library frees the response; Close deletes the stream.
        stream->server->Close(*stream);
    }

    static void Notify(void* cls, MHD_Connection* connection, void** context, MHD_ConnectionNotificationCode code)
    {
        auto* server = static_cast<HttpServer*>(cls);
        // Each connection is timed from its start, before any request, so one that never finishes
        // its headers is still cut.
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* pending = new HttpServer::Pending;
            const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            // Kept for the shutdown in Run.
            pending->fd = info != nullptr ? info->connect_fd : -1;
            pending->start = server->clock.GetTickCount();
            *context = pending;
            server->pending[connection] = pending;
        } else {
            // The closing notification: the connection's record goes with it.
            server->pending.erase(connection);
            delete static_cast<HttpServer::Pending*>(*context);
            *context = nullptr;
        }
    }

    static void Completed(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode)
    {
        auto* server = static_cast<HttpServer*>(cls);
        auto* request = static_cast<HttpServer::Request*>(*context);
        if (request != nullptr) {
            // Erased from `later` before the delete, so Answer can never reach a freed request.
            server->later.erase(request->id);
            delete request;
            *context = nullptr;
        }
        // A connection kept alive waits for its next request within the limit.
        if (auto found = server->pending.find(connection); found != server->pending.end()) {
            found->second->answering = false;
            found->second->start = server->clock.GetTickCount();
        }
    }

    static MHD_Result Queue(MHD_Connection* connection, const HttpReply& reply)
    {
        // MUST_COPY lets the reply go out of scope right after queuing.
        MHD_Response* response =
            MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()),
                                            MHD_RESPMEM_MUST_COPY);
        if (response == nullptr)
            return MHD_NO;
        AddHeaders(response, reply);
        const MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
        // Once queued the library holds its own reference, so ours is released here.
        MHD_destroy_response(response);
        return result;
    }

    static void AddHeaders(MHD_Response* response, const HttpReply& reply)
    {
        MHD_add_response_header(response, "Content-Type", reply.contentType.c_str());
        MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
        MHD_add_response_header(response, "Cache-Control", "no-store");
        // The reply's own headers come after the fixed three, which every answer therefore
        // carries.
        for (const auto& [name, value] : reply.headers)
            MHD_add_response_header(response, name.c_str(), value.c_str());
    }

    static MHD_Result Argument(void* cls, MHD_ValueKind, const char* key, const char* value)
    {
        // A key without a value ("?flag") is stored as an empty string; a repeated key keeps its
        // last value.
        if (key != nullptr)
            (*static_cast<std::map<std::string, std::string>*>(cls))[key] = value != nullptr ? value : "";
        return MHD_YES;
    }

    static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                             const char* /*version*/, const char* /*upload*/, size_t* uploadSize, void** context)
    {
        auto* server = static_cast<HttpServer*>(cls);
        auto* request = static_cast<HttpServer::Request*>(*context);
        // A later call for the same request: first the upload chunks, then a call after a resume.
        if (request != nullptr) {
            // A body nobody asked for is read and left.
            if (*uploadSize != 0) {
                *uploadSize = 0;
                return MHD_YES;
            }
            // Present only after Answer resumed a Later request; moved out and reset so it is
            // queued once.
            if (request->answer) {
                const HttpReply answer = std::move(*request->answer);
                request->answer.reset();
                return Queue(connection, answer);
            }
            // Nothing to queue yet, or already queued.
            return MHD_YES;
        }
        request = new HttpServer::Request;
        // Ids only grow, so Send or Answer with an old id finds nothing rather than a newer
        // request.
        request->id = server->nextId++;
        request->connection = connection;
        *context = request;
        if (auto found = server->pending.find(connection); found != server->pending.end())
            found->second->answering = true;

        const std::string verb = method != nullptr ? method : "";
        // Any other method is refused before the handler sees it, with an Allow header naming what
        // is served.
        if (verb != "GET" && verb != "HEAD") {
            HttpReply refused = HttpReply::Text(405, "read only: GET and HEAD\n");
            refused.headers.emplace_back("Allow", "GET, HEAD");
            return Queue(connection, refused);
        }
        HttpRequest asked;
        asked.id = request->id;
        asked.method = verb;
        asked.path = url != nullptr ? url : "";
        // The query and the two headers are copied out, so the handler never sees library memory.
        MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &Argument, &asked.query);
        if (const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host"))
            asked.host = host;
        if (const char* last = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Last-Event-ID"))
            asked.lastEventId = last;

        HttpReply reply = server->handler(asked);
        switch (reply.kind) {
        case HttpReply::Kind::Whole:
            return Queue(connection, reply);
        case HttpReply::Kind::Later:
            // The connection waits suspended, costing the loop nothing, until Answer resumes it
            // and Access runs again to queue the answer.
            request->waiting = true;
            server->later[request->id] = request;
            MHD_suspend_connection(connection);
            return MHD_YES;
        case HttpReply::Kind::Stream: {
            auto* stream = new HttpServer::Stream;
            stream->server = server;
            stream->id = request->id;
            stream->connection = connection;
            // The reply's body is the stream's first text, sent before anything Send adds.
            stream->backlog = std::move(reply.body);
            // Unknown length: the library asks Read for up to 4096 bytes at a time and calls
            // StreamGone when it frees the response.
            MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &Read, stream,
                                                                        &StreamGone);
            if (response == nullptr) {
                delete stream;
                return MHD_NO;
            }
            // Registered only once the response exists; after a failed creation the stream is
            // deleted before Send can find it.
            server->streams[stream->id] = stream;
            AddHeaders(response, reply);
            const MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
            MHD_destroy_response(response);
            return result;
        }
        }
        // Not reached for the three kinds; MHD_NO ends the connection for anything else.
        return MHD_NO;
    }
};

HttpServer::HttpServer(Clock& clock, Handler handler, StreamEnded streamEnded)
    : clock(clock), handler(std::move(handler)), streamEnded(std::move(streamEnded))
{
}

HttpServer::~HttpServer()
{
    if (daemon == nullptr)
        return;
    // Keeps Close from calling streamEnded while the daemon is torn down.
    stopping = true;
    // Suspended connections are resumed to be closed with the rest.
    for (auto& [id, stream] : streams) {
        // Dropped, so each resumed stream's Read ends it with an error and the stop closes it.
        stream->dropped = true;
        if (std::exchange(stream->suspended, false))
            MHD_resume_connection(stream->connection);
    }
    for (auto& [id, request] : later) {
        if (std::exchange(request->waiting, false))
            MHD_resume_connection(request->connection);
    }
    MHD_stop_daemon(daemon);
}

std::string HttpServer::Start(const std::string& address, uint16_t wanted, Limits given)
{
    limits = given;
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    const sockaddr* where = nullptr;
    // Epoll mode gives one descriptor for the caller's loop; suspend and resume serve the streams
    // and Later answers.
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    // The address is tried as IPv4, then IPv6; a host name is refused, not resolved.
    if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(wanted);
        where = reinterpret_cast<const sockaddr*>(&v4);
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(wanted);
        where = reinterpret_cast<const sockaddr*>(&v6);
        flags |= MHD_USE_IPv6;
    } else {
        return "not an IP address: " + address;
    }
    // The sockaddr option decides where to listen; the limits become the library's connection cap,
    // idle timeout and per-connection memory.
    daemon = MHD_start_daemon(flags, wanted, nullptr, nullptr, &HttpServerCalls::Access, this,
                              MHD_OPTION_SOCK_ADDR, where,
                              MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(limits.connections),
                              MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits.idleSeconds),
                              MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(limits.requestBytes),
                              MHD_OPTION_NOTIFY_CONNECTION, &HttpServerCalls::Notify, this,
                              MHD_OPTION_NOTIFY_COMPLETED, &HttpServerCalls::Completed, this, MHD_OPTION_END);
    if (daemon == nullptr)
        return "cannot listen on " + address + " port " + std::to_string(wanted) + " (in use, or not this host's)";
    const MHD_DaemonInfo* bound = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    // With wanted 0 the system's chosen port is read back; if the library cannot tell, the wanted
    // port is assumed.
    port = bound != nullptr ? bound->port : wanted;
    return {};
}

int HttpServer::Descriptor() const
{
    if (daemon == nullptr)
        return -1;
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
    // -1 when no daemon runs or the library reports no epoll descriptor.
    return info != nullptr ? info->epoll_fd : -1;
}

std::optional<uint32_t> HttpServer::WaitMs()
{
    if (daemon == nullptr)
        return std::nullopt;
    // Empty means nothing to wait for: no library timeout and no request being timed.
    std::optional<uint32_t> wait;
    auto sooner = [&wait](uint32_t ms) { wait = wait ? std::min(*wait, ms) : ms; };
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    if (MHD_get_timeout(daemon, &timeout) == MHD_YES)
        sooner(static_cast<uint32_t>(std::min<MHD_UNSIGNED_LONG_LONG>(timeout, UINT32_MAX)));
    const uint32_t now = clock.GetTickCount();
    for (const auto& [connection, waiting] : pending) {
        if (!waiting->answering && !waiting->cut)
            sooner(Deadline{waiting->start, limits.requestMs}.RemainingAt(now));
    }
    return wait;
}

void HttpServer::Run()
{
    if (daemon == nullptr)
        return;
    MHD_run(daemon);
    // A request still not whole at its limit: its socket is shut, so that
    // the server closes it at its next look.
    const uint32_t now = clock.GetTickCount();
    bool cut = false;
    for (auto& [connection, waiting] : pending) {
        // Skips requests being answered, those already cut and those within their limit; the
        // Deadline check holds across the counter's wrap.
        if (waiting->answering || waiting->cut || !Deadline{waiting->start, limits.requestMs}.ExpiredAt(now))
            continue;
        waiting->cut = true;
        if (waiting->fd >= 0)
            ::shutdown(waiting->fd, SHUT_RDWR);
        cut = true;
    }
    // A second pass lets the library see the shut sockets now rather than at its next wake.
    if (cut)
        MHD_run(daemon);
}

bool HttpServer::Send(std::uint64_t id, const std::string& text)
{
    const auto found = streams.find(id);
    if (found == streams.end())
        return false;
    Stream& stream = *found->second;
    // A dropped stream takes no more text; its connection is ending.
    if (stream.dropped)
        return false;
    // Unsent text plus the new would pass backlogBytes, so the stream is dropped rather than
    // trimmed: 900 unsent and 200 new against a bound of 1000 drops it.
    if (stream.backlog.size() - stream.taken + text.size() > limits.backlogBytes)
        stream.dropped = true;
    else
        stream.backlog += text;
    // A drop also resumes, so Read runs and ends the response with an error.
    if (std::exchange(stream.suspended, false))
        MHD_resume_connection(stream.connection);
    // False tells the caller the stream is gone or has just been dropped.
    return !stream.dropped;
}

void HttpServer::Answer(std::uint64_t id, HttpReply reply)
{
    const auto found = later.find(id);
    // An unknown id (finished, never Later, or closed) is ignored.
    if (found == later.end())
        return;
    Request& request = *found->second;
    request.answer = std::move(reply);
    // Resumed once; a second Answer before Access runs replaces the stored reply.
    if (std::exchange(request.waiting, false))
        MHD_resume_connection(request.connection);
}

void HttpServer::Close(Stream& stream)
{
    streams.erase(stream.id);
    // The id is copied because the stream is freed before streamEnded runs; streamEnded is not
    // called while the server is being destroyed.
    const std::uint64_t id = stream.id;
    delete &stream;
    if (!stopping && streamEnded)
        streamEnded(id);
}

namespace {

// "host", "host:port", "[v6]", "[v6]:port": the host part, lowercase.
std::string HostPart(const std::string& host, std::optional<std::string>& portPart)
{
    std::string name;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        // An unclosed bracket gives an empty name, which HostAllowed refuses.
        if (close == std::string::npos)
            return {};
        name = host.substr(1, close - 1);
        if (close + 1 < host.size()) {
            // Anything but a colon after the bracket is refused the same way.
            if (host[close + 1] != ':')
                return {};
            portPart = host.substr(close + 2);
        }
    } else {
        // An unbracketed host splits at its first colon: "name:8080" gives "name" and port "8080".
        const auto colon = host.find(':');
        name = host.substr(0, colon);
        if (colon != std::string::npos)
            portPart = host.substr(colon + 1);
    }
    // Lowercased so names compare without regard to case.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
}

}  // namespace

bool HostAllowed(const std::string& host, const std::string& address, uint16_t port,
                 const std::vector<std::string>& names)
{
    std::optional<std::string> portPart;
    std::string name = HostPart(host, portPart);
    if (name.empty())
        return false;
    // A given port must equal the bound one as decimal text: "localhost:08080" or "localhost:" is
    // refused for 8080.
    if (portPart && *portPart != std::to_string(port))
        return false;
    // One trailing dot of a fully qualified name is dropped, so "localhost." matches.
    if (name.back() == '.')
        name.pop_back();
    // Loopback names and the listening address are accepted without the list.
    if (name == "localhost" || name == "127.0.0.1" || name == "::1" || name == address)
        return true;
    // Each list entry is lowercased in its own copy before the comparison.
    return std::any_of(names.begin(), names.end(), [&name](std::string allowed) {
        std::transform(allowed.begin(), allowed.end(), allowed.begin(), [](unsigned char c) { return std::tolower(c); });
        return allowed == name;
    });
}
