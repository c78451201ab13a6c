// The shop's board without a server: its events and their ids, resumption,
// the metrics' text; the Host check and --serve's address, as tables.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "station/serve_address.h"
#include "station/shop_board.h"
#include "platform/http_server.h"

namespace {

using nlohmann::json;

// A slot view carrying only a state and a text; the other fields keep their defaults.
SlotView View(SlotState state, const std::string& text)
{
    SlotView view;
    view.state = state;
    view.text = text;
    return view;
}

// Every record has the same MDN, serial and user. The snapshot test relies on user "ann" to see
// the operator on a tile. `failedStep` is absent unless a failure passes one.
RunRecord Record(RunOutcome result, std::int64_t durationMs, RecordTime startedAt,
                 std::optional<std::string> failedStep = std::nullopt)
{
    RunRecord record;
    record.result = result;
    record.durationMs = durationMs;
    record.startedAt = startedAt;
    record.mdn = "5550000001";
    record.serial = "S1";
    record.user = "ann";
    record.failedStep = std::move(failedStep);
    return record;
}

RecordTime Noon()
{
    // Today's local noon, so that "today" and "the last hour" hold whatever
    // the time zone.
    const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    // Twelve hours after the local day's start. A run at noon minus two hours is still today but
    // falls outside the hour before a snapshot taken at 12:02.
    return LocalDayStart(now) + std::chrono::hours(12);
}

// Collects each emitted event's id and text in the order the board reports them.
struct Heard {
    std::vector<std::pair<std::uint64_t, std::string>> events;
};

TEST(ShopBoard, EachChangeIsOneEventWithTheNextIdAndAnUnchangedSlotIsNone)
{
    ShopBoard board("bench-1");
    Heard heard;
    board.onEvent = [&heard](std::uint64_t id, const std::string& line) { heard.events.emplace_back(id, line); };

    board.Slot("COM1", View(SlotState::Empty, "Waiting for a modem"));
    // This view is identical to the one just set, so the board emits no event for it.
    board.Slot("COM1", View(SlotState::Empty, "Waiting for a modem"));
    board.Slot("COM1", View(SlotState::Running, "Unlock Module"));
    // A line from a run is passed on as its own event and keeps its own "event" field ("step").
    board.Line(R"({"event":"step","port":"COM1","t_ms":5,"index":3,"count":9,"step":"Unlock Module"})");
    board.Counts(ListCounts{.free = 3, .claimed = 1});
    // The second `Counts` call repeats the first, so six calls produce four events: empty tile,
    // running tile, step, counts. Their ids are 1 to 4.
    board.Counts(ListCounts{.free = 3, .claimed = 1});

    ASSERT_EQ(heard.events.size(), 4u);
    for (std::size_t i = 0; i < heard.events.size(); ++i)
        EXPECT_EQ(heard.events[i].first, i + 1);
    EXPECT_EQ(board.LastId(), 4u);
    // Event index 1 is the change to "running". A slot event carries the station name given to the
    // constructor.
    const json tile = json::parse(heard.events[1].second);
    EXPECT_EQ(tile["event"], "slot");
    EXPECT_EQ(tile["station"], "bench-1");
    EXPECT_EQ(tile["slot"], "COM1");
    EXPECT_EQ(tile["state"], "running");
    EXPECT_EQ(tile["text"], "Unlock Module");
    EXPECT_EQ(json::parse(heard.events[2].second)["event"], "step");
    EXPECT_EQ(json::parse(heard.events[3].second)["counts"]["claimed"], 1);
}

TEST(ShopBoard, ResumesAfterAnIdItKeepsAndWantsASnapshotOtherwise)
{
    ShopBoard board("bench-1");
    // `kKeptEvents + 10` lines push the first ten out of what the board keeps. With K kept, ids
    // run 1 to K+10 and the oldest kept is 11.
    for (std::size_t i = 0; i < ShopBoard::kKeptEvents + 10; ++i)
        board.Line(R"({"event":"port-lost","port":"COM1","t_ms":)" + std::to_string(i) + "}");
    const std::uint64_t last = board.LastId();

    // `After(n)` gives the events with ids above n, so `last - 3` yields the three ids `last - 2`
    // through `last`.
    const auto recent = board.After(last - 3);
    ASSERT_TRUE(recent);
    ASSERT_EQ(recent->size(), 3u);
    EXPECT_EQ(recent->front().first, last - 2);
    EXPECT_EQ(recent->back().first, last);
    // A present but empty list means the client is up to date. This differs from `nullopt`, which
    // means the client needs a snapshot.
    ASSERT_TRUE(board.After(last));
    EXPECT_TRUE(board.After(last)->empty());
    // The oldest kept is still a place to resume from; one before it is gone.
    const std::uint64_t oldest = last - ShopBoard::kKeptEvents + 1;
    ASSERT_TRUE(board.After(oldest - 1));
    EXPECT_EQ(board.After(oldest - 1)->size(), ShopBoard::kKeptEvents);
    // Resuming after `oldest - 2` would need event `oldest - 1`, which is gone; with K kept and
    // last K+10, that is `After(9)`.
    EXPECT_FALSE(board.After(oldest - 2));
    // Id 0 asks for everything from event 1, which was dropped.
    EXPECT_FALSE(board.After(0));
    // An id from a program that ran before (more than this one has said).
    EXPECT_FALSE(board.After(last + 1));
}

TEST(ShopBoard, SnapshotHoldsTheTilesCountsAndTheDaysFigures)
{
    ShopBoard board("bench-1");
    const RecordTime noon = Noon();
    // `Begin` seeds the day with an earlier success that started at 10:00.
    board.Begin({Record(RunOutcome::Success, 20000, noon - std::chrono::hours(2))});
    board.Slot("COM1", View(SlotState::Running, "Enter MDN"));
    board.Slot("COM2", View(SlotState::Empty, "Waiting for a modem"));
    // COM2's run failed at "Unlock Module". It started at noon and was reported ended at 12:01.
    board.RunEnded("COM2", Record(RunOutcome::Error, 5000, noon, "Unlock Module"), noon + std::chrono::minutes(1));
    board.Counts(ListCounts{.free = 7, .claimed = 1, .tied = 1, .used = 2});

    // Taken at 12:02, the snapshot counts both runs for today (10:00 and 12:00). Only the noon run
    // falls in the last hour, and there is one failing step.
    const json snapshot = json::parse(board.Snapshot(noon + std::chrono::minutes(2)));
    EXPECT_EQ(snapshot["event"], "snapshot");
    ASSERT_EQ(snapshot["benches"].size(), 1u);
    const json& bench = snapshot["benches"][0];
    EXPECT_EQ(bench["station"], "bench-1");
    ASSERT_EQ(bench["slots"].size(), 2u);
    EXPECT_EQ(bench["slots"][0]["slot"], "COM1");
    // COM2's tile carries its last run's result and, as operator, the record's user.
    EXPECT_EQ(bench["slots"][1]["result"], "error");
    EXPECT_EQ(bench["slots"][1]["operator"], "ann");
    EXPECT_EQ(bench["counts"]["free"], 7);
    EXPECT_EQ(bench["today"]["runs"], 2);
    EXPECT_EQ(bench["hour"]["runs"], 1);
    ASSERT_EQ(bench["today"]["failures_by_step"].size(), 1u);
    EXPECT_EQ(bench["today"]["failures_by_step"][0]["step"], "Unlock Module");
}

// One sample's value in the metrics' text; none when it is not there.
std::optional<std::string> Sample(const std::string& text, const std::string& name)
{
    // The trailing space in `head` stops a match on a longer name that shares the prefix.
    const std::string head = name + " ";
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        if (line.rfind(head, 0) == 0)
            return line.substr(head.size());
        // The last line may lack a newline. `find` then gives `npos`, `substr` took the rest, and
        // the loop ends.
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return std::nullopt;
}

TEST(ShopBoard, MetricsCountRunsBySlotAndResultWithACumulativeHistogram)
{
    ShopBoard board("bench \"1\"");
    const RecordTime noon = Noon();
    board.Slot("COM1", View(SlotState::Passed, "done"));
    board.Slot("COM2", View(SlotState::Running, "Enter MDN"));
    board.RunEnded("COM1", Record(RunOutcome::Success, 20000, noon), noon);
    board.RunEnded("COM1", Record(RunOutcome::Success, 50000, noon), noon);
    // Durations of 20 s, 50 s and 700 s fill the cumulative buckets as follows: le=15 gets 0,
    // le=30 gets 1, le=60 and le=600 get 2, and +Inf gets 3. The sum is 770.
    board.RunEnded("COM2", Record(RunOutcome::Error, 700000, noon), noon);
    board.Counts(ListCounts{.free = 7, .claimed = 1, .tied = 0, .used = 2});
    const std::string text = board.Metrics();
    const std::string at = R"(station="bench \"1\"")";

    EXPECT_EQ(Sample(text, "vavavediza_runs_total{" + at + R"(,slot="COM1",result="success"})"), "2");
    EXPECT_EQ(Sample(text, "vavavediza_runs_total{" + at + R"(,slot="COM2",result="error"})"), "1");
    EXPECT_EQ(Sample(text, "vavavediza_run_duration_seconds_bucket{" + at + R"(,le="15"})"), "0");
    EXPECT_EQ(Sample(text, "vavavediza_run_duration_seconds_bucket{" + at + R"(,le="30"})"), "1");
    EXPECT_EQ(Sample(text, "vavavediza_run_duration_seconds_bucket{" + at + R"(,le="60"})"), "2");
    EXPECT_EQ(Sample(text, "vavavediza_run_duration_seconds_bucket{" + at + R"(,le="600"})"), "2");
    EXPECT_EQ(Sample(text, "vavavediza_run_duration_seconds_bucket{" + at + R"(,le="+Inf"})"), "3");
    EXPECT_EQ(Sample(text, "vavavediza_run_duration_seconds_count{" + at + "}"), "3");
    EXPECT_EQ(Sample(text, "vavavediza_run_duration_seconds_sum{" + at + "}"), "770");
    // The slot gauge follows the views given to `Slot`, not the run results. COM2's error leaves
    // "failed" at 0 while COM2 is shown running.
    EXPECT_EQ(Sample(text, "vavavediza_slots{" + at + R"(,state="running"})"), "1");
    EXPECT_EQ(Sample(text, "vavavediza_slots{" + at + R"(,state="failed"})"), "0");
    EXPECT_EQ(Sample(text, "vavavediza_list_entries{" + at + R"(,state="free"})"), "7");
    // The expected value is noon plus the 50 s success's duration, in seconds with a millisecond
    // fraction. It is not the noon time passed to `RunEnded`.
    const double lastSuccess = static_cast<double>((noon + std::chrono::seconds(50)).time_since_epoch().count()) / 1000;
    ASSERT_TRUE(Sample(text, "vavavediza_last_success_timestamp_seconds{" + at + "}"));
    EXPECT_DOUBLE_EQ(std::stod(*Sample(text, "vavavediza_last_success_timestamp_seconds{" + at + "}")), lastSuccess);
    EXPECT_NE(text.find("# TYPE vavavediza_runs_total counter\n"), std::string::npos);
    EXPECT_NE(text.find("# TYPE vavavediza_run_duration_seconds histogram\n"), std::string::npos);
}

struct LabelCase {
    const char* given;
    const char* label;
};

TEST(ShopBoard, LabelValuesEscapeWhatTheFormatReserves)
{
    // The three characters the Prometheus text format reserves in label values (quote, backslash,
    // newline) are each escaped with a backslash. Other text passes unchanged.
    const LabelCase cases[] = {
        {"COM1", "COM1"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"a\nb", "a\\nb"},
    };
    for (const LabelCase& c : cases)
        EXPECT_EQ(MetricLabel(c.given), c.label) << c.given;
}

struct HostCase {
    const char* host;
    bool allowed;
};

TEST(HostCheck, OnlyTheServersOwnNamesAreAnswered)
{
    // The names allowed are localhost in any case and with a trailing dot, the loopback addresses,
    // the served address and the configured names. Each is allowed without a port or with port
    // 8080. Any other port, any other name, an empty value or an unclosed bracket is refused.
    const HostCase cases[] = {
        {"localhost:8080", true},
        {"LOCALHOST:8080", true},
        {"localhost.:8080", true},
        {"127.0.0.1:8080", true},
        {"127.0.0.1", true},
        {"[::1]:8080", true},
        {"10.0.0.5:8080", true},       // the address served
        {"bench-1:8080", true},        // a configured name
        {"Bench-1:8080", true},
        {"127.0.0.1:9090", false},     // another port: another server
        {"evil.example:8080", false},  // a name a stranger's DNS points here
        {"evil.example", false},
        {"10.0.0.6:8080", false},
        {"", false},
        {"[::1", false},
        {"localhost.evil.example:8080", false},
    };
    for (const HostCase& c : cases)
        EXPECT_EQ(HostAllowed(c.host, "10.0.0.5", 8080, {"bench-1"}), c.allowed) << c.host;
}

struct AddressCase {
    const char* given;
    const char* address;  // none: refused
    uint16_t port;
    bool loopback;
};

TEST(ServeAddress, PortAloneIsLoopbackAndAnotherAddressIsTheUsersChoice)
{
    // A bare port binds the IPv4 loopback. An IPv6 address needs brackets and a port. Host names,
    // a missing address before the colon and ports above 65535 are refused with an error text.
    const AddressCase cases[] = {
        {"8080", "127.0.0.1", 8080, true},
        {"0", "127.0.0.1", 0, true},
        {"0.0.0.0:8080", "0.0.0.0", 8080, false},
        {"192.168.1.4:80", "192.168.1.4", 80, false},
        {"[::1]:8080", "::1", 8080, true},
        {"[::]:8080", "::", 8080, false},
        {"65536", nullptr, 0, false},
        {"http", nullptr, 0, false},
        {"", nullptr, 0, false},
        {":8080", nullptr, 0, false},
        {"shop.lan:8080", nullptr, 0, false},
        {"::1:8080", nullptr, 0, false},
        {"[::1]", nullptr, 0, false},
    };
    for (const AddressCase& c : cases) {
        std::string error;
        const auto where = ParseServeAddress(c.given, error);
        if (c.address == nullptr) {
            EXPECT_FALSE(where) << c.given;
            EXPECT_FALSE(error.empty()) << c.given;
            continue;
        }
        ASSERT_TRUE(where) << c.given << ": " << error;
        EXPECT_EQ(where->address, c.address) << c.given;
        EXPECT_EQ(where->port, c.port) << c.given;
        EXPECT_EQ(where->Loopback(), c.loopback) << c.given;
        // The notice mentions "other hosts" exactly when the address is not a loopback one.
        const std::string notice = ServeNotice(*where, 8080);
        EXPECT_EQ(notice.find("other hosts") != std::string::npos, !c.loopback) << notice;
    }
}

TEST(ShopBoard, EveryBenchOfAServerCountsEachRunOnceAndABenchNotReportedGoes)
{
    // An empty station name; every bench comes from the `Benches` reports, each under its own
    // name.
    ShopBoard board("");
    std::vector<std::string> kinds;
    board.onEvent = [&kinds](std::uint64_t, const std::string& line) { kinds.push_back(json::parse(line)["event"]); };
    const RecordTime noon = Noon();
    SlotReport north{"COM1", "running", "Enter MDN", 300, "5550000001", "N1", std::nullopt, "list.txt"};
    SlotReport south{"COM1", "passed", "Success", 1000, "5550000002", "S1", "Success", "list.txt"};
    // South reports no list counts, so only north's counts appear in the list metrics checked
    // below.
    board.Benches({{"north", {north}, ListCounts{.free = 8, .claimed = 2}}, {"south", {south}, std::nullopt}});

    RunRecord first = Record(RunOutcome::Success, 30000, noon);
    first.station = "north";
    first.port = "COM1";
    RunRecord second = Record(RunOutcome::Error, 10000, noon + std::chrono::minutes(1), "Unlock Module");
    second.station = "south";
    second.port = "COM1";
    board.Runs({first}, noon + std::chrono::minutes(2));
    // The server gives the day's runs at each look: those heard are not
    // counted again.
    board.Runs({first, second}, noon + std::chrono::minutes(3));
    board.Runs({first, second}, noon + std::chrono::minutes(4));

    const std::string text = board.Metrics();
    EXPECT_EQ(Sample(text, R"(vavavediza_runs_total{station="north",slot="COM1",result="success"})"), "1");
    EXPECT_EQ(Sample(text, R"(vavavediza_runs_total{station="south",slot="COM1",result="error"})"), "1");
    EXPECT_EQ(Sample(text, R"(vavavediza_slots{station="north",state="running"})"), "1");
    EXPECT_EQ(Sample(text, R"(vavavediza_slots{station="south",state="passed"})"), "1");
    EXPECT_EQ(Sample(text, R"(vavavediza_list_entries{station="north",state="claimed"})"), "2");

    json snapshot = json::parse(board.Snapshot(noon + std::chrono::minutes(5)));
    ASSERT_EQ(snapshot["benches"].size(), 2u);
    EXPECT_EQ(snapshot["benches"][0]["station"], "north");
    // North's today holds only its own run; south's failure is kept under south.
    EXPECT_EQ(snapshot["benches"][0]["today"]["runs"], 1);
    EXPECT_EQ(snapshot["benches"][1]["today"]["failures_by_step"][0]["step"], "Unlock Module");
    // South's tile shows "error" from its run record, though its report said Success.
    EXPECT_EQ(snapshot["benches"][1]["slots"][0]["result"], "error");

    // South stops reporting: it leaves the page, north stays.
    board.Benches({{"north", {north}, ListCounts{.free = 8, .claimed = 2}}});
    // Dropping a bench from the report emits a "bench-gone" event.
    EXPECT_EQ(kinds.back(), "bench-gone");
    snapshot = json::parse(board.Snapshot(noon + std::chrono::minutes(5)));
    ASSERT_EQ(snapshot["benches"].size(), 1u);
    EXPECT_EQ(snapshot["benches"][0]["station"], "north");
}

}  // namespace
