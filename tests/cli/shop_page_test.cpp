// vavavediza-cli --station --serve from the outside: a station of simulated
// modems serving its page, read as a browser, an event client, Prometheus
// and a rude client read it, while the runs go on.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/pg_test_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Paths of the CLI, the modem simulator and the page-watch script, supplied as build-time macros.
const std::string kCli = VZ_CLI_PROGRAM;
const std::string kSim = VZ_SIM_PROGRAM;
const std::string kPageWatch = VZ_PAGE_WATCH;

// `id` is the number after the first '-' of `givenId`; `data` is the parsed JSON of the event's
// data line.
struct Event {
    std::string givenId;  // as the stream gives it: the program's start, '-', the number
    std::uint64_t id = 0;
    json data;
};

// An /events client: the stream's events as they come.
class EventClient {
public:
    // Sends the request and reads until the end of the headers. Body bytes that came in the same
    // read are unchunked into `buffer`, so the first event is not lost.
    EventClient(uint16_t port, const std::string& lastEventId = "")
        : fd(Connect(port))
    {
        std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
        if (!lastEventId.empty())
            request += "Last-Event-ID: " + lastEventId + "\r\n";
        SendText(fd.Get(), request + "\r\n");
        // The headers.
        const std::string raw = Receive(fd.Get(), 5s, nullptr, "\r\n\r\n");
        const auto end = raw.find("\r\n\r\n");
        head = raw.substr(0, end);
        if (end != std::string::npos)
            buffer = Unchunk(raw.substr(end + 4));
    }

    // The next event with an id (a comment or the retry line skipped).
    std::optional<Event> Next(std::chrono::milliseconds limit = 30s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto event = Take())
                return event;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms)
                return std::nullopt;
            bool closed = false;
            buffer += Unchunk(Receive(fd.Get(), std::min<std::chrono::milliseconds>(left, 200ms), &closed));
            if (closed)
                return Take();
        }
    }
    // Events until one `stop` says it is the last.
    std::vector<Event> Until(const std::function<bool(const Event&)>& stop, std::chrono::milliseconds limit = 30s)
    {
        std::vector<Event> events;
        while (auto event = Next(limit)) {
            events.push_back(*event);
            if (stop(*event))
                break;
        }
        return events;
    }

    std::string head;

private:
    // The body comes chunked: the chunks' size lines taken out. (Each
    // chunk's size line and text arrive together in these tests' reads, or
    // are joined by the next read.)
    std::string Unchunk(const std::string& raw)
    {
        pending += raw;
        std::string text;
        for (;;) {
            const auto line = pending.find("\r\n");
            if (line == std::string::npos)
                break;
            const std::size_t size = std::stoul(pending.substr(0, line), nullptr, 16);
            if (pending.size() < line + 2 + size + 2)
                break;
            text += pending.substr(line + 2, size);
            pending.erase(0, line + 2 + size + 2);
        }
        return text;
    }
    // Splits the buffer at blank lines. Blocks with no data line, such as comments or the retry
    // line, are dropped, and the loop tries the next block.
    std::optional<Event> Take()
    {
        for (;;) {
            const auto end = buffer.find("\n\n");
            if (end == std::string::npos)
                return std::nullopt;
            const std::string block = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            Event event;
            bool data = false;
            std::size_t at = 0;
            // `<=` lets a final empty line be looked at. The break on `npos` ends the loop after
            // the last line.
            while (at <= block.size()) {
                const auto next = block.find('\n', at);
                const std::string line = block.substr(at, next == std::string::npos ? std::string::npos : next - at);
                if (line.rfind("id: ", 0) == 0)
                {
                    event.givenId = line.substr(4);
                    // When the id has no '-', `find` gives `npos`, adding one wraps to 0, and the
                    // whole id is parsed as the number.
                    event.id = std::stoull(event.givenId.substr(event.givenId.find('-') + 1));
                }
                else if (line.rfind("data: ", 0) == 0) {
                    event.data = json::parse(line.substr(6));
                    data = true;
                }
                if (next == std::string::npos)
                    break;
                at = next + 1;
            }
            if (data)
                return event;
        }
    }

    Descriptor fd;
    std::string buffer;
    std::string pending;
};

struct Answer {
    int status = 0;
    std::string head;
    std::string body;
};

// Uses HTTP/1.0 so the answer ends when the server closes. The status is read from the three
// characters after "HTTP/1.x ".
Answer Fetch(uint16_t port, const std::string& path, const std::string& host = "")
{
    Descriptor fd = Connect(port);
    const std::string shownHost = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
    SendText(fd.Get(), "GET " + path + " HTTP/1.0\r\nHost: " + shownHost + "\r\n\r\n");
    const std::string raw = Receive(fd.Get(), 10s);
    Answer answer;
    const auto end = raw.find("\r\n\r\n");
    answer.head = raw.substr(0, end);
    answer.body = end == std::string::npos ? "" : raw.substr(end + 4);
    if (raw.rfind("HTTP/1.", 0) == 0 && raw.size() > 12)
        answer.status = std::stoi(raw.substr(9, 3));
    return answer;
}

std::string Mdn(int i)
{
    // `Mdn(1)` is "5550000001"; the worklist holds `Mdn(1)` to `Mdn(20)`.
    return std::to_string(5550000000LL + i);
}

class ShopPage : public ::testing::Test {
protected:
    ShopPage()
    {
        // The "sys" folder is given to the programs through `VAVAVEDIZA_SYSFS`. The three slot
        // paths are the links each simulator is started on.
        std::filesystem::create_directory(dir.File("sys"));
        for (int i = 1; i <= 3; ++i)
            slots.push_back(dir.File("slot" + std::to_string(i)));
        std::ofstream out(dir.File("list.txt"));
        for (int i = 1; i <= 20; ++i)
            out << Mdn(i) << "\n";
    }

    // A modem plugged into slot `slot` (1-based); its over-air update takes
    // `otaMs`, so that a run is seen going.
    void Plug(int slot, const std::string& serial, int otaMs = 200)
    {
        // Each simulator keeps its state in a file named after its serial. The test waits for the
        // simulator's ready line naming its link, so the station can open it.
        auto modem = std::make_unique<ChildProcess>();
        const std::string link = slots[static_cast<std::size_t>(slot - 1)];
        EXPECT_TRUE(modem->Start({kSim, "--link", link, "--state-file", dir.File(serial + ".state"), "--serial",
                                  serial, "--baud", "115200", "--restart-ms", "150", "--ota-ms",
                                  std::to_string(otaMs)}));
        const std::string ready = modem->ReadLine(5s);
        EXPECT_EQ(ready.rfind("vavavediza-sim: modem on " + link, 0), 0u) << ready;
        modems.push_back(std::move(modem));
    }

    // The port a program's log says its page is served on; 0 when it does
    // not say so soon.
    static uint16_t ServedPort(ChildProcess& program)
    {
        // Polls standard error for up to 10 s, waiting 20 ms on the program between looks.
        const std::regex served("served at http://127\\.0\\.0\\.1:([0-9]+)/");
        const auto end = std::chrono::steady_clock::now() + 10s;
        std::smatch match;
        while (std::chrono::steady_clock::now() < end) {
            const std::string err = program.Err();
            if (std::regex_search(err, match, served))
                return static_cast<uint16_t>(std::stoi(match[1]));
            program.Wait(20ms);
        }
        ADD_FAILURE() << "the page was not served: " << program.Err();
        return 0;
    }

    // A station on `ports` with its state in `state`.
    std::unique_ptr<ChildProcess> Launch(const std::string& state, const std::vector<std::string>& ports,
                                         const std::vector<std::string>& extra)
    {
        // `VAVAVEDIZA_PORTS` always lists all three slots, while `--port` gives only the ones this
        // station runs. No page is served.
        std::string all;
        for (const std::string& slot : slots)
            all += (all.empty() ? "" : ":") + slot;
        std::vector<std::string> argv{kCli, "--station", "--worklist", dir.File("list.txt"), "--settle-ms", "200",
                                      "--json"};
        for (const std::string& slot : ports) {
            argv.push_back("--port");
            argv.push_back(slot);
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto launched = std::make_unique<ChildProcess>();
        EXPECT_TRUE(launched->Start(argv, {"VAVAVEDIZA_STATE_DIR=" + state, "VAVAVEDIZA_SYSFS=" + dir.File("sys"),
                                           "VAVAVEDIZA_PORTS=" + all, "TERM=dumb"}));
        return launched;
    }

    // The station with its page on a free port; the port.
    uint16_t Serve(const std::vector<std::string>& extra = {})
    {
        std::string ports;
        for (const std::string& slot : slots)
            ports += (ports.empty() ? "" : ":") + slot;
        std::vector<std::string> argv{kCli, "--station", "--worklist", dir.File("list.txt"), "--settle-ms", "200",
                                      "--json", "--serve", "127.0.0.1:0"};
        for (const std::string& slot : slots) {
            argv.push_back("--port");
            argv.push_back(slot);
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        station = std::make_unique<ChildProcess>();
        EXPECT_TRUE(station->Start(argv, {"VAVAVEDIZA_STATE_DIR=" + dir.File("state"),
                                          "VAVAVEDIZA_SYSFS=" + dir.File("sys"), "VAVAVEDIZA_PORTS=" + ports,
                                          "TERM=dumb"}));
        const std::regex served("served at http://127\\.0\\.0\\.1:([0-9]+)/");
        const auto end = std::chrono::steady_clock::now() + 10s;
        std::smatch match;
        while (std::chrono::steady_clock::now() < end) {
            const std::string err = station->Err();
            if (std::regex_search(err, match, served))
                return static_cast<uint16_t>(std::stoi(match[1]));
            station->Wait(20ms);
        }
        ADD_FAILURE() << "the page was not served: " << station->Err();
        return 0;
    }

    // The next run record the station prints.
    json NextRecord(std::chrono::milliseconds limit = 30s)
    {
        // Each `--json` record is one line on standard output. An empty line means none came in
        // time, and an empty object is returned after recording a failure.
        const std::string line = station->ReadLine(limit);
        if (line.empty()) {
            ADD_FAILURE() << "no record; standard error:\n" << station->Err();
            return json::object();
        }
        return json::parse(line);
    }

    // The records in the state folder, once there are `n` (a result is
    // printed as its record goes to the disk).
    std::size_t RecordsWritten(std::size_t n = 0) const
    {
        // Waits up to 10 s for at least `n` records and returns the count even if fewer arrived.
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (Records() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        return Records();
    }
    std::size_t Records() const
    {
        // Counts the non-empty lines of the runs file in the state folder.
        std::ifstream in(dir.File("state/runs.jsonl"));
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.empty() ? 0 : 1;
        return n;
    }

    TempDir dir{"vz_shop_page"};
    std::vector<std::string> slots;
    std::vector<std::unique_ptr<ChildProcess>> modems;
    std::unique_ptr<ChildProcess> station;
};

TEST_F(ShopPage, EventsBeginWithASnapshotComeInOrderAndResumeFromTheLastId)
{
    const uint16_t port = Serve();
    ASSERT_NE(port, 0);
    EventClient client(port);
    EXPECT_NE(client.head.find("Content-Type: text/event-stream"), std::string::npos) << client.head;
    // A new stream opens with a snapshot of the one bench and its three slots.
    const auto snapshot = client.Next();
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->data["event"], "snapshot");
    ASSERT_EQ(snapshot->data["benches"].size(), 1u);
    EXPECT_EQ(snapshot->data["benches"][0]["slots"].size(), 3u);

    Plug(1, "A0000001");
    // Reads events until the plugged modem's run reports its result.
    const std::vector<Event> events = client.Until([](const Event& e) { return e.data["event"] == "result"; });
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back().data["event"], "result");
    // Every event once, in the order it happened.
    for (std::size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(events[i].id, snapshot->id + 1 + i) << events[i].data.dump();
    // `runKinds` keeps each run event kind once per stretch, so repeated steps collapse.
    // `runStarted` keeps the index of the run's start event, the point to resume from.
    std::vector<std::string> runKinds;
    std::size_t runStarted = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const std::string kind = events[i].data["event"];
        if (kind == "run-started")
            runStarted = i;
        if (kind == "run-started" || kind == "step" || kind == "wait" || kind == "signal" || kind == "result") {
            EXPECT_EQ(events[i].data["port"], slots[0]);
            if (runKinds.empty() || runKinds.back() != kind)
                runKinds.push_back(kind);
        }
    }
    ASSERT_GE(runKinds.size(), 3u);
    EXPECT_EQ(runKinds.front(), "run-started");
    EXPECT_EQ(runKinds[1], "step");
    // The result carries the record as --json prints it.
    const json record = NextRecord();
    // The record carried by the result event must equal the line printed on standard output.
    EXPECT_EQ(events.back().data["record"], record);
    EXPECT_EQ(record["result"], "success");

    // A client that lost its stream after the run's start gets the rest, and
    // no snapshot.
    EventClient again(port, events[runStarted].givenId);
    // Every event after the run's start comes back with the same id and data.
    for (std::size_t i = runStarted + 1; i < events.size(); ++i) {
        const auto resumed = again.Next(5s);
        ASSERT_TRUE(resumed);
        EXPECT_EQ(resumed->id, events[i].id);
        EXPECT_EQ(resumed->data, events[i].data);
    }
    // An id it never gave, or one of a program that served before (the same
    // number, another start): a snapshot.
    for (const std::string& stranger : {std::string("999999999"), "1-" + std::to_string(events[runStarted].id),
                                        events[runStarted].givenId + "x"}) {
        EventClient client(port, stranger);
        const auto fresh = client.Next(5s);
        ASSERT_TRUE(fresh) << stranger;
        EXPECT_EQ(fresh->data["event"], "snapshot") << stranger;
    }

    // The metrics and the CSV say the same as the records.
    const Answer metrics = Fetch(port, "/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("vavavediza_runs_total{station=\""), std::string::npos) << metrics.body;
    EXPECT_NE(metrics.body.find("slot=\"" + slots[0] + "\",result=\"success\"} 1\n"), std::string::npos)
        << metrics.body;
    EXPECT_NE(metrics.body.find("vavavediza_list_entries{"), std::string::npos);
    // The first ten characters of `started_at` are sent as the `since` value.
    const std::string today = record["started_at"].get<std::string>().substr(0, 10);
    const Answer csv = Fetch(port, "/records.csv?since=" + today);
    EXPECT_EQ(csv.status, 200) << csv.head;
    EXPECT_EQ(csv.body.rfind("started_at,station,", 0), 0u) << csv.body;
    EXPECT_NE(csv.body.find(",A0000001,"), std::string::npos) << csv.body;
    // Two newlines: the header and the single record.
    EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 2);
    // A `since` value that does not parse is answered with 400.
    EXPECT_EQ(Fetch(port, "/records.csv?since=yesterday-ish").status, 400);
}

struct RudeRequest {
    const char* name;
    std::string request;
    int status;  // 0: refused by closing
};

TEST_F(ShopPage, RudeClientsAreRefusedOrBoundedAndTheRunsGoOn)
{
    const uint16_t port = Serve();
    ASSERT_NE(port, 0);
    // Over-air updates of 2000 ms keep both runs going while the rude requests arrive.
    Plug(1, "B0000001", 2000);
    Plug(2, "B0000002", 2000);
    const std::string at = "127.0.0.1:" + std::to_string(port);
    // A wrong or missing Host gets 421. The state file, a dotted path and an encoded dotted path
    // all get 404. POST gets 405. A 100000-byte header must not get a 200.
    const RudeRequest rude[] = {
        {"WrongHost", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 421},
        {"WrongHostMetrics", "GET /metrics HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n\r\n", 421},
        {"NoHost", "GET / HTTP/1.0\r\n\r\n", 421},
        {"StateFile", "GET /runs.jsonl HTTP/1.1\r\nHost: " + at + "\r\n\r\n", 404},
        {"DotDot", "GET /../state/runs.jsonl HTTP/1.1\r\nHost: " + at + "\r\n\r\n", 404},
        {"Encoded", "GET /%2e%2e/etc/passwd HTTP/1.1\r\nHost: " + at + "\r\n\r\n", 404},
        {"Post", "POST /events HTTP/1.1\r\nHost: " + at + "\r\nContent-Length: 2\r\n\r\nhi", 405},
        {"HugeHeader", "GET / HTTP/1.1\r\nHost: " + at + "\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n", 0},
    };
    for (const RudeRequest& r : rude) {
        Descriptor fd = Connect(port);
        SendText(fd.Get(), r.request);
        bool closed = false;
        // Reads until the end of the headers, or until the server closes.
        const std::string answer = Receive(fd.Get(), 10s, &closed, "\r\n\r\n");
        if (r.status == 0) {
            EXPECT_EQ(answer.find(" 200 "), std::string::npos) << r.name << ": " << answer;
        } else {
            EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(r.status), 0), 0u) << r.name << ": " << answer;
        }
    }

    // Two hundred clients at once, each asking for the events: each is
    // served or waits its turn, and no run notices.
    std::vector<Descriptor> crowd;
    // Two hundred event streams opened at once.
    for (int i = 0; i < 200; ++i) {
        crowd.push_back(Connect(port));
        SendText(crowd.back().Get(), "GET /events HTTP/1.1\r\nHost: " + at + "\r\n\r\n");
    }
    // A client that sends a byte a second: bounded by the request's limit.
    Descriptor slow = Connect(port);
    SendText(slow.Get(), "G");
    const json first = NextRecord();
    // Both runs must still end in success while the crowd and the slow client are connected.
    const json second = NextRecord();
    EXPECT_EQ(first["result"], "success");
    EXPECT_EQ(second["result"], "success");
    int served = 0;
    for (Descriptor& client : crowd) {
        // Each client gets 50 ms to show a snapshot. The test accepts any number of served clients
        // from 1 to 128.
        if (Receive(client.Get(), 50ms, nullptr, "snapshot").find("snapshot") != std::string::npos)
            ++served;
    }
    EXPECT_GT(served, 0);
    EXPECT_LE(served, 128);
    crowd.clear();
    // The page still answers.
    EXPECT_EQ(Fetch(port, "/").status, 200);
    // Both records reach the state file as well.
    EXPECT_EQ(RecordsWritten(2), 2u);
}

TEST_F(ShopPage, ABrowserSeesTheTilesChangeAsRunsGo)
{
    // The browser test needs chromium and is skipped without it.
    if (::access("/usr/bin/chromium", X_OK) != 0)
        GTEST_SKIP() << "chromium is not installed";
    const uint16_t port = Serve();
    ASSERT_NE(port, 0);
    ChildProcess browser;
    // Each tile's slot and state, as the page shows them.
    const std::string tiles =
        "[...document.querySelectorAll('.tile')].map(t => t.dataset.slot + '=' + t.dataset.state).join(' ')";
    ASSERT_TRUE(browser.Start({"/usr/bin/python3", kPageWatch, "/usr/bin/chromium",
                               "http://127.0.0.1:" + std::to_string(port) + "/", tiles, "25"}));
    std::vector<std::string> seen;
    // Bounds, not timings: a browser starting on a loaded machine takes its time.
    auto watchUntil = [&](const std::string& text) {
        // Each call reads lines for up to 60 s and succeeds once the latest one contains `text`.
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            const std::string line = browser.ReadLine(1s);
            if (!line.empty())
                seen.push_back(json::parse(line).get<std::string>());
            if (!seen.empty() && seen.back().find(text) != std::string::npos)
                return true;
        }
        return false;
    };
    const std::string one = slots[0] + "=";
    // The slots have no modem yet: no port behind them.
    ASSERT_TRUE(watchUntil(one + "no port")) << browser.Err();
    Plug(1, "C0000001", 1500);
    EXPECT_TRUE(watchUntil(one + "running"));
    ASSERT_TRUE(watchUntil(one + "passed")) << browser.Err();
    ASSERT_FALSE(seen.empty());
    // After the run passes, the second slot, which has no modem, still shows "no port".
    EXPECT_NE(seen.back().find(slots[1] + "=no port"), std::string::npos) << seen.back();
    browser.Signal(SIGTERM);
    browser.Wait(10s);
}

TEST_F(ShopPage, PrometheusScrapesTheRunCountsTheRecordsHold)
{
    const std::string prometheus = "/usr/bin/prometheus";
    if (::access(prometheus.c_str(), X_OK) != 0)
        GTEST_SKIP() << "prometheus is not installed";
    const uint16_t port = Serve();
    ASSERT_NE(port, 0);
    // A free port for Prometheus's own web server, where its query API is read.
    const uint16_t promPort = FreePort();
    {
        std::ofstream config(dir.File("prometheus.yml"));
        // Prometheus scrapes the station every second.
        config << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
               << "scrape_configs:\n  - job_name: shop\n    static_configs:\n      - targets: ['127.0.0.1:" << port
               << "']\n";
    }
    ChildProcess server;
    ASSERT_TRUE(server.Start({prometheus, "--config.file=" + dir.File("prometheus.yml"),
                              "--storage.tsdb.path=" + dir.File("tsdb"),
                              "--web.listen-address=127.0.0.1:" + std::to_string(promPort)}));
    Plug(1, "D0000001");
    Plug(2, "D0000002");
    EXPECT_EQ(NextRecord()["result"], "success");
    EXPECT_EQ(NextRecord()["result"], "success");
    const std::size_t records = RecordsWritten(2);
    ASSERT_EQ(records, 2u);

    // The counts reach Prometheus at its next scrapes.
    std::string value;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        // The query is `sum(vavavediza_runs_total{result="success"})`, URL-encoded.
        const Answer answer = Fetch(promPort, "/api/v1/query?query=sum(vavavediza_runs_total%7Bresult%3D%22success%22%7D)");
        if (answer.status == 200) {
            // Parses without throwing; a body that is not JSON is discarded and the loop tries
            // again.
            const json reply = json::parse(answer.body, nullptr, false);
            if (!reply.is_discarded() && reply["data"]["result"].size() == 1) {
                value = reply["data"]["result"][0]["value"][1];
                // Stops as soon as the summed value equals the number of records written, "2".
                if (value == std::to_string(records))
                    break;
            }
        }
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(value, std::to_string(records)) << server.Err();
    server.Signal(SIGTERM);
    server.Wait(10s);
}

TEST_F(ShopPage, TheShopsPageShowsEveryBenchSharingTheServer)
{
    NEED_SERVER();
    PgCluster& server = TestServer();
    // A fresh database whose URL both benches and the shop's page share.
    const std::string url = server.CreateDatabase();
    // Two benches sharing the list on the server, and the shop's page alone.
    auto north = Launch(dir.File("north"), {slots[0]}, {"--store", url});
    auto south = Launch(dir.File("south"), {slots[1], slots[2]}, {"--store", url});
    ChildProcess shop;
    // The shop's page is served from the store alone, with no station of its own.
    ASSERT_TRUE(shop.Start({kCli, "--serve", "127.0.0.1:0", "--store", url},
                           {"VAVAVEDIZA_STATE_DIR=" + dir.File("shop")}));
    const uint16_t port = ServedPort(shop);
    ASSERT_NE(port, 0);

    // Every slot of both benches reaches the page, as the stations report
    // them (every few seconds).
    EventClient client(port);
    // The latest state of each slot, from snapshots and slot events.
    std::map<std::string, std::string> states;  // by slot
    auto take = [&states](const Event& e) {
        if (e.data["event"] == "snapshot")
            for (const json& bench : e.data["benches"])
                for (const json& slot : bench["slots"])
                    states[slot["slot"]] = slot["state"];
        if (e.data["event"] == "slot")
            states[e.data["slot"]] = e.data["state"];
    };
    // Reads events one second at a time for up to 30 s, until `done` holds.
    auto until = [&](const std::function<bool()> done) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < end) {
            if (auto e = client.Next(1s))
                take(*e);
        }
        return done();
    };
    // All three slots of both benches must reach the page.
    EXPECT_TRUE(until([&] { return states.size() == 3; })) << shop.Err();

    Plug(1, "N0000001");
    Plug(2, "S0000002");
    // Each station's next standard output line is its run record.
    const std::string northRecord = north->ReadLine(30s);
    const std::string southRecord = south->ReadLine(30s);
    ASSERT_FALSE(northRecord.empty()) << north->Err();
    ASSERT_FALSE(southRecord.empty()) << south->Err();
    EXPECT_TRUE(until([&] { return states[slots[0]] == "passed" && states[slots[1]] == "passed"; }))
        << states[slots[0]] << " " << states[slots[1]];

    // Both runs counted once the records are copied to the server; the
    // list's counts as the server has them.
    std::string metrics;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        metrics = Fetch(port, "/metrics").body;
        // Polls until both successes and two used list entries show in the metrics.
        if (metrics.find("slot=\"" + slots[0] + "\",result=\"success\"} 1") != std::string::npos &&
            metrics.find("slot=\"" + slots[1] + "\",result=\"success\"} 1") != std::string::npos &&
            metrics.find("state=\"used\"} 2") != std::string::npos)
            break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_NE(metrics.find("slot=\"" + slots[0] + "\",result=\"success\"} 1"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("slot=\"" + slots[1] + "\",result=\"success\"} 1"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("vavavediza_list_entries{"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("state=\"used\"} 2"), std::string::npos) << metrics;
    // The records' CSV from the server, and nowhere the server's password.
    const Answer csv = Fetch(port, "/records.csv?since=2000-01-01");
    EXPECT_NE(csv.body.find(",N0000001,"), std::string::npos) << csv.body;
    EXPECT_NE(csv.body.find(",S0000002,"), std::string::npos) << csv.body;
    // The password must appear in none of the metrics, the CSV, the page or the shop's log.
    for (const std::string& body : {metrics, csv.body, Fetch(port, "/").body, shop.Err()})
        EXPECT_EQ(body.find(server.Password()), std::string::npos);
    EventClient fresh(port);
    const auto snapshot = fresh.Next(5s);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->data.dump().find(server.Password()), std::string::npos);

    // A browser sees the slots of both benches.
    if (::access("/usr/bin/chromium", X_OK) == 0) {
        ChildProcess browser;
        ASSERT_TRUE(browser.Start({"/usr/bin/python3", kPageWatch, "/usr/bin/chromium",
                                   "http://127.0.0.1:" + std::to_string(port) + "/",
                                   "[...document.querySelectorAll('.tile')].map(t => t.dataset.slot + '=' + "
                                   "t.dataset.state).join(' ')",
                                   "10"}));
        std::string shown;
        const auto watchEnd = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < watchEnd &&
               !(shown.find(slots[0] + "=passed") != std::string::npos &&
                 shown.find(slots[1] + "=passed") != std::string::npos &&
                 shown.find(slots[2] + "=") != std::string::npos)) {
            const std::string line = browser.ReadLine(1s);
            if (!line.empty())
                shown = json::parse(line).get<std::string>();
        }
        EXPECT_NE(shown.find(slots[0] + "=passed"), std::string::npos) << shown;
        EXPECT_NE(shown.find(slots[1] + "=passed"), std::string::npos) << shown;
        EXPECT_NE(shown.find(slots[2] + "="), std::string::npos) << shown;
        browser.Signal(SIGTERM);
        browser.Wait(10s);
    }

    shop.Signal(SIGTERM);
    // The test expects the shop to exit with 130 after SIGTERM.
    EXPECT_EQ(shop.Wait(10s), 130) << shop.Err();
}

}  // namespace
