#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "station/serve_address.h"
#include "station/shop_board.h"
#include "platform/clock.h"
#include "platform/http_server.h"
#include "platform/job_thread.h"
#include "platform/poll_loop.h"

// The shop's read-only page over HTTP, from a board: "/" the page, "/events"
// the board's events as Server-Sent Events (a snapshot, then each change;
// Last-Event-ID resumes), "/metrics" for Prometheus, "/records.csv" the run
// records as --history --csv gives them (read on a thread of its own).
// A request that names another host is refused, so a page of a stranger's
// site cannot reach it through a name of its own (DNS rebinding). Nothing
// on it acts on the station; no secret is in it.
//
// Run in a poll loop through Drivers(): the server's and the records' reader.
class ShopServer {
public:
    struct Settings {
        ServeAddress where;
        // Other names the page is read by, beside localhost, the address
        // itself and the host's own name.
        std::vector<std::string> hosts;
        HttpServer::Limits limits;
        // Where /records.csv reads: the state folder, or a server's URL.
        std::string stateDir;
        std::string store;
    };

    // `finished` says when the loop's other drivers are done, and this too.
    ShopServer(Clock& clock, ShopBoard& board, Settings settings, std::function<bool()> finished);
    ~ShopServer();
    ShopServer(const ShopServer&) = delete;
    ShopServer& operator=(const ShopServer&) = delete;

    // Listens; empty, or why not.
    std::string Start();
    uint16_t Port() const { return server.Port(); }
    std::size_t Clients() const { return clients.size(); }

    std::vector<LoopDriver*> Drivers();

    // Called each second while it serves: the face brings the board up to
    // date (a run's time left).
    std::function<void()> refresh;

    // A comment on every event stream this often, so that a client gone
    // without a word is found out.
    static constexpr uint32_t kKeepAliveMs = 15000;
    static constexpr uint32_t kRefreshMs = 1000;

private:
    class HttpDriver;
    class JobDriver;
    HttpReply Answer(const HttpRequest& request);
    HttpReply Events(const HttpRequest& request);
    HttpReply Records(const HttpRequest& request);
    void Broadcast(std::uint64_t id, const std::string& line);
    NextTick Step();

    Clock& clock;
    ShopBoard& board;
    Settings settings;
    std::function<bool()> finished;
    HttpServer server;
    JobThread jobs;
    std::set<std::uint64_t> clients;  // the event streams
    std::string epoch;                // the first part of every event's id
    Deadline keepAlive;
    Deadline refreshDue;
    bool interrupted = false;
    std::unique_ptr<HttpDriver> httpDriver;
    std::unique_ptr<JobDriver> jobDriver;
};
