/*
 * Serves the board over HTTP inside a poll loop. HttpDriver steps the server and its timers, and
 * JobDriver delivers record reads done on the job thread. The board's onEvent feeds Broadcast,
 * which writes each event to every stream in clients; a failed send or the server's close callback
 * removes that stream. Events() opens a stream with the events missed since a Last-Event-ID of
 * this program's epoch, or else a snapshot. Records() answers later, when its job's closure runs
 * on the loop thread. Every request first passes the host check.
 */
#include "station/shop_server.h"

#include <chrono>

#include <unistd.h>

#include "station/shop_page.h"
#include "provisioning/input_rules.h"
#include "records/history_query.h"
#include "station/store_choice.h"

namespace {

// An event's id is the serving program's start and the board's number, so
// that an id from a program that ran before is never taken for one of this.
std::string EventText(const std::string& epoch, std::uint64_t id, const std::string& line)
{
    // One Server-Sent Event: epoch 5000 and id 42 give "id: 5000-42", then the data line and a
    // blank line that ends the event.
    return "id: " + epoch + "-" + std::to_string(id) + "\ndata: " + line + "\n\n";
}

RecordTime Now()
{
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

HttpReply Page(const char* type, const std::string& body)
{
    HttpReply reply;
    reply.contentType = type;
    reply.body = body;
    // Only same-origin scripts, styles, connections and images are allowed, with no frames, forms
    // or base changes, and no Referer leaves the page.
    reply.headers = {{"Content-Security-Policy",
                      "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                      "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
                     {"Referrer-Policy", "no-referrer"}};
    return reply;
}

}  // namespace

class ShopServer::HttpDriver : public LoopDriver {
public:
    explicit HttpDriver(ShopServer& owner) : owner(owner) {}
    NextTick Step() override { return owner.Step(); }
    int Descriptor() const override { return owner.server.Descriptor(); }
    // Both drivers stop together: on an interrupt of either, or once the rest of the loop is
    // finished.
    bool Finished() const override { return owner.interrupted || owner.finished(); }
    void Interrupt() override { owner.interrupted = true; }

private:
    ShopServer& owner;
};

// The records' answers, read on their own thread, wake this.
class ShopServer::JobDriver : public LoopDriver {
public:
    explicit JobDriver(ShopServer& owner) : owner(owner) {}
    NextTick Step() override
    {
        owner.jobs.Deliver();
        return NextTick{.onInput = true};
    }
    int Descriptor() const override { return owner.jobs.Descriptor(); }
    bool Finished() const override { return owner.interrupted || owner.finished(); }
    void Interrupt() override { owner.interrupted = true; }

private:
    ShopServer& owner;
};

ShopServer::ShopServer(Clock& clock, ShopBoard& board, Settings settings, std::function<bool()> finished)
    : clock(clock),
      board(board),
      settings(std::move(settings)),
      finished(std::move(finished)),
      server(clock, [this](const HttpRequest& request) { return Answer(request); },
             [this](std::uint64_t id) { clients.erase(id); }),
      epoch(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count())),
      keepAlive(Deadline::From(clock, kKeepAliveMs)),
      refreshDue(Deadline::From(clock, kRefreshMs)),
      httpDriver(std::make_unique<HttpDriver>(*this)),
      jobDriver(std::make_unique<JobDriver>(*this))
{
    // From here every board event is broadcast; the destructor unhooks this, since the board is
    // held by reference and may outlive the server.
    board.onEvent = [this](std::uint64_t id, const std::string& line) { Broadcast(id, line); };
    char host[256] = {};
    // The machine's own name is accepted as a Host beside the configured ones; an empty name is
    // not added.
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0')
        this->settings.hosts.emplace_back(host);
}

ShopServer::~ShopServer()
{
    board.onEvent = nullptr;
}

std::string ShopServer::Start()
{
    return server.Start(settings.where.address, settings.where.port, settings.limits);
}

std::vector<LoopDriver*> ShopServer::Drivers()
{
    return {httpDriver.get(), jobDriver.get()};
}

NextTick ShopServer::Step()
{
    const uint32_t now = clock.GetTickCount();
    // refresh runs before server.Run, so the events it makes are already sent to the streams in
    // this same step.
    if (refreshDue.ExpiredAt(now)) {
        refreshDue = Deadline::From(clock, kRefreshMs);
        if (refresh)
            refresh();
    }
    if (keepAlive.ExpiredAt(now)) {
        keepAlive = Deadline::From(clock, kKeepAliveMs);
        // An SSE comment line, which EventSource ignores, goes to each stream every kKeepAliveMs;
        // a send that fails means the client is gone, and it is dropped.
        for (auto client = clients.begin(); client != clients.end();)
            client = server.Send(*client, ":\n\n") ? std::next(client) : clients.erase(client);
    }
    server.Run();
    // Sleep until the nearer of the two deadlines or the server's own timer, unless input wakes
    // the loop first.
    uint32_t wait = std::min(refreshDue.RemainingAt(clock.GetTickCount()),
                             keepAlive.RemainingAt(clock.GetTickCount()));
    if (const auto due = server.WaitMs())
        wait = std::min(wait, *due);
    return NextTick::OnInputOrAfter(wait);
}

void ShopServer::Broadcast(std::uint64_t id, const std::string& line)
{
    const std::string text = EventText(epoch, id, line);
    for (auto client = clients.begin(); client != clients.end();)
        client = server.Send(*client, text) ? std::next(client) : clients.erase(client);
}

HttpReply ShopServer::Answer(const HttpRequest& request)
{
    // A Host that HostAllowed rejects for this address, port and name list gets 421, so a page
    // reached through a foreign DNS name cannot read this one.
    if (!HostAllowed(request.host, settings.where.address, server.Port(), settings.hosts))
        return HttpReply::Text(421, "this server does not answer for that host name\n");
    if (request.path == "/")
        return Page("text/html; charset=utf-8", ShopPageHtml());
    if (request.path == "/shop.js")
        return Page("text/javascript; charset=utf-8", ShopPageScript());
    if (request.path == "/shop.css")
        return Page("text/css; charset=utf-8", ShopPageStyle());
    if (request.path == "/events")
        return Events(request);
    if (request.path == "/metrics") {
        HttpReply reply;
        reply.contentType = "text/plain; version=0.0.4; charset=utf-8";
        reply.body = board.Metrics();
        return reply;
    }
    if (request.path == "/records.csv")
        return Records(request);
    return HttpReply::Text(404, "not here: the page is /, with /events, /metrics and /records.csv\n");
}

HttpReply ShopServer::Events(const HttpRequest& request)
{
    HttpReply reply;
    reply.kind = HttpReply::Kind::Stream;
    reply.contentType = "text/event-stream";
    reply.body = "retry: 2000\n\n";
    std::optional<std::vector<std::pair<std::uint64_t, std::string>>> missed;
    const std::string ours = epoch + "-";
    // rfind at 0 is a prefix test: only ids carrying this program's epoch are resumed.
    if (request.lastEventId.rfind(ours, 0) == 0) {
        const std::string number = request.lastEventId.substr(ours.size());
        // Fewer than 20 digits keeps stoull from overflowing, since nineteen nines is still below
        // 2^64. An empty or non-digit id falls through to a snapshot.
        if (!number.empty() && AllDigits(number) && number.size() < 20)
            missed = board.After(std::stoull(number));
    }
    // Events still kept are replayed, nothing at all if the id is the latest. Otherwise a snapshot
    // goes out under LastId, so a later reconnect resumes right after it.
    if (missed) {
        for (const auto& [id, line] : *missed)
            reply.body += EventText(epoch, id, line);
    } else {
        reply.body += EventText(epoch, board.LastId(), board.Snapshot(Now()));
    }
    clients.insert(request.id);
    return reply;
}

HttpReply ShopServer::Records(const HttpRequest& request)
{
    // As --history --csv --since answers: all the runs since, or the last few.
    HistoryFilter filter;
    // Without since, the last kDefaultHistoryCount runs; with since, every run from that time on.
    std::size_t limit = kDefaultHistoryCount;
    if (const auto since = request.query.find("since"); since != request.query.end()) {
        filter.since = ParseHistoryTime(since->second);
        if (!filter.since)
            return HttpReply::Text(400, "since wants a day (2026-12-13, from local midnight) or a time "
                                        "(2026-12-13T08:30 local, 2026-12-13T08:30:00Z UTC), not " +
                                            Quoted(since->second) + "\n");
        limit = SIZE_MAX;
    }
    HttpReply later;
    later.kind = HttpReply::Kind::Later;
    // The store is read on the job thread from copies of the filter, limit, request id and store
    // settings. The closure it returns runs on the loop thread when JobDriver delivers it, and
    // answers the held request by its id.
    jobs.Post([this, filter, limit, id = request.id, stateDir = settings.stateDir, store = settings.store] {
        std::string error;
        auto rows = StoreRecordLines(store, stateDir, filter, limit,
                                     [](const RunRecord& r) { return HistoryCsvRow(r); }, error);
        return [this, id, rows = std::move(rows), error = std::move(error)] {
            HttpReply reply;
            // No rows means the store could not be read: 503 with its error.
            if (!rows) {
                reply = HttpReply::Text(503, error + "\n");
            } else {
                reply.contentType = "text/csv; charset=utf-8";
                reply.body = HistoryCsvHeader() + *rows;
                reply.headers = {{"Content-Disposition", "inline; filename=\"records.csv\""}};
            }
            server.Answer(id, std::move(reply));
        };
    });
    // Later tells the server to keep the request open until server.Answer is called with its id.
    return later;
}
