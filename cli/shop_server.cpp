/*
 * Serves the shop page over HTTP: its HTML, script and style, a server-sent event stream fed by
 * the board, metrics text and the run records as CSV. The constructor points the board's onEvent
 * at Broadcast, which writes each event to every stream client, and the destructor unhooks it
 * again. Two loop drivers give the poll loop the HTTP server's descriptor and the job queue's
 * descriptor; both share one interrupted flag and the finished callback. Start returns an empty
 * string once listening, and records are answered later, from a job whose reply comes back through
 * the job driver on the loop's thread.
 */
#include "cli/shop_server.h"

#include <chrono>

#include <unistd.h>

#include "cli/history_query.h"
#include "cli/shop_page.h"
#include "provisioning/input_rules.h"

namespace {

// An event's id is the serving program's start and the board's number, so
// that an id from a program that ran before is never taken for one of this.
std::string EventText(const std::string& epoch, std::uint64_t id, const std::string& line)
{
    // The blank line ends the event, so the browser dispatches it; with epoch "5000", id 7 and
    // line "x" the text is "id: 5000-7\ndata: x\n\n".
    return "id: " + epoch + "-" + std::to_string(id) + "\ndata: " + line + "\n\n";
}

RecordTime Now()
{
    // Wall-clock time cut to milliseconds, the form the board's Snapshot takes.
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

HttpReply Page(const char* type, const std::string& body)
{
    HttpReply reply;
    reply.contentType = type;
    reply.body = body;
    // The static page replies carry a policy that allows only same-origin script, style,
    // connections and images and forbids framing; metrics and CSV replies go without these
    // headers.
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
    // Both drivers read the same interrupted flag, so interrupting either one finishes both.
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
        // Runs the continuations of finished jobs here, on the loop's thread, so replies reach the
        // server from the thread that owns it.
        owner.jobs.Deliver();
        return NextTick{.onInput = true};
    }
    int Descriptor() const override { return owner.jobs.Descriptor(); }
    bool Finished() const override { return owner.interrupted || owner.finished(); }
    void Interrupt() override { owner.interrupted = true; }

private:
    ShopServer& owner;
};

// The server gets two callbacks: Answer for each request, and one that drops a closed connection's
// id from clients so Broadcast and the keep-alive stop writing to it. The epoch is the start time
// in milliseconds since the Unix epoch, as decimal text.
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
    // The board may outlive this server, which is why the destructor clears the hook.
    board.onEvent = [this](std::uint64_t id, const std::string& line) { Broadcast(id, line); };
    // At most 255 bytes are written, so the last zero always ends the string; the machine's name
    // joins the allowed hosts so a request naming it passes HostAllowed, while an empty name is
    // left out.
    char host[256] = {};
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
    // Each deadline is renewed from now before its work runs, so the next one counts from this
    // step.
    const uint32_t now = clock.GetTickCount();
    if (refreshDue.ExpiredAt(now)) {
        refreshDue = Deadline::From(clock, kRefreshMs);
        if (refresh)
            refresh();
    }
    if (keepAlive.ExpiredAt(now)) {
        keepAlive = Deadline::From(clock, kKeepAliveMs);
        // A keep-alive is an event-stream comment line; a client whose send fails is dropped, and
        // erase returns the next iterator so none is skipped.
        for (auto client = clients.begin(); client != clients.end();)
            client = server.Send(*client, ":\n\n") ? std::next(client) : clients.erase(client);
    }
    server.Run();
    // The wait is taken after server.Run, whose work may have used time, and is the nearest of the
    // two timers and the server's own deadline, if it has one.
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
    // The Host header is checked before any path, so a request for another host name gets 421
    // whatever it asks for.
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
    // The retry line asks the browser to reconnect after 2000 ms.
    reply.body = "retry: 2000\n\n";
    std::optional<std::vector<std::pair<std::uint64_t, std::string>>> missed;
    const std::string ours = epoch + "-";
    // Only an id from this run's epoch counts: "5000-12" asks for the events after 12, while
    // "4000-12" from an earlier run, or a missing id, gets a full snapshot under the board's last
    // id. At most 19 digits always fit in 64 bits, so stoull cannot overflow.
    if (request.lastEventId.rfind(ours, 0) == 0) {
        const std::string number = request.lastEventId.substr(ours.size());
        if (!number.empty() && AllDigits(number) && number.size() < 20)
            missed = board.After(std::stoull(number));
    }
    // When After gives a value its events are replayed in order; otherwise the snapshot stands in
    // for everything missed.
    if (missed) {
        for (const auto& [id, line] : *missed)
            reply.body += EventText(epoch, id, line);
    } else {
        reply.body += EventText(epoch, board.LastId(), board.Snapshot(Now()));
    }
    // The client joins the broadcast only after its first body is built, so the events it receives
    // follow what that body held.
    clients.insert(request.id);
    return reply;
}

HttpReply ShopServer::Records(const HttpRequest& request)
{
    HistoryCommandLine line;
    line.csv = true;
    // The since query goes through the same check as the history command, so a bad value gives 400
    // before any job starts.
    if (const auto since = request.query.find("since"); since != request.query.end())
        line.since = since->second;
    HistoryRequest asked;
    if (auto problem = CheckHistoryRequest(line, std::nullopt, std::nullopt, false, asked))
        return HttpReply::Text(400, *problem + "\n");
    HttpReply later;
    later.kind = HttpReply::Kind::Later;
    // The job copies the request, state folder and store, reads the records off the loop's thread,
    // and returns a continuation that Deliver later runs to answer this request's id: 503 with the
    // error text on a nonzero status, the CSV otherwise.
    jobs.Post([this, asked, id = request.id, stateDir = settings.stateDir, store = settings.store] {
        HistoryAnswer answer = AnswerHistory(asked, stateDir, store);
        return [this, id, answer = std::move(answer)] {
            HttpReply reply;
            if (answer.status != 0) {
                reply = HttpReply::Text(503, answer.err + "\n");
            } else {
                reply.contentType = "text/csv; charset=utf-8";
                reply.body = answer.out;
                reply.headers = {{"Content-Disposition", "inline; filename=\"records.csv\""}};
            }
            server.Answer(id, std::move(reply));
        };
    });
    return later;
}
