#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "records/run_record.h"
#include "station/claim_store.h"
#include "station/station_slot.h"

// What the shop's page, its event stream and its metrics show of a bench,
// or of every bench sharing a server: each slot's tile, the list's counts,
// the runs of today, and the events of --events in order with an id each,
// so that a client that lost its stream resumes where it was. A station's
// face hands over what its station tells it; the shop's server what the
// stations reported to the store. Nothing here reaches into a slot. No Qt,
// no I/O.
class ShopBoard {
public:
    // `station` is the bench's name on the page and in the metrics (the
    // host's, as the run records have it).
    explicit ShopBoard(std::string station);

    // Today's earlier runs, for the day's figures (oldest first or not).
    void Begin(std::vector<RunRecord> today);

    // A slot of this bench as it shows now; an event when its tile changed.
    void Slot(const std::string& name, const SlotView& view);
    // Every bench as the stations reported it: each slot's tile and the
    // counts of its list; a bench no longer reported goes.
    struct Bench {
        std::string station;
        std::vector<SlotReport> reports;
        std::optional<ListCounts> counts;
    };
    void Benches(const std::vector<Bench>& benches);
    // Today's runs of every bench as the store has them: those not heard
    // before are counted.
    void Runs(const std::vector<RunRecord>& today, RecordTime now);
    // One line as --events writes it (a run's start, step, wait, signal,
    // port lost, result).
    void Line(const std::string& line);
    // A run's record, as it ended: the figures and counters. `now` is when
    // the record was heard, for the day and the hour.
    void RunEnded(const std::string& slot, const RunRecord& record, RecordTime now);
    void Counts(const ListCounts& counts);

    // Everything the page shows, as one JSON object ("event":"snapshot").
    std::string Snapshot(RecordTime now) const;
    // Prometheus's text format.
    std::string Metrics() const;

    // The events after `id`, oldest first: none when `id` is older than the
    // oldest kept (or newer than the latest), and a snapshot is due.
    std::optional<std::vector<std::pair<std::uint64_t, std::string>>> After(std::uint64_t id) const;
    std::uint64_t LastId() const { return lastId; }
    // Called with each new event's id and JSON line.
    std::function<void(std::uint64_t id, const std::string& line)> onEvent;

    // Events kept for resumption.
    static constexpr std::size_t kKeptEvents = 4096;
    // Upper bounds of the run time histogram, seconds.
    static constexpr double kRunBuckets[] = {15, 30, 45, 60, 90, 120, 180, 300, 600};

private:
    struct Tile {
        std::string station;
        std::string slot;
        std::string state;
        std::string text;
        int permille = 0;
        std::optional<std::string> mdn;
        std::optional<std::string> serial;
        std::optional<std::string> result;    // of the latest run
        std::optional<std::string> operatorName;  // who ran the latest run
        bool operator==(const Tile&) const = default;
    };
    using Key = std::pair<std::string, std::string>;  // station, slot
    struct Times {
        std::vector<std::uint64_t> buckets = std::vector<std::uint64_t>(std::size(kRunBuckets), 0);
        std::uint64_t count = 0;
        double sum = 0;
        std::optional<RecordTime> lastSuccess;
    };
    // The tile as JSON; with `event`, as that event.
    std::string TileJson(const Tile& tile, const char* event = nullptr) const;
    void Emit(std::string line);
    void Show(Tile tile);
    void CountsOf(const std::string& bench, const ListCounts& given);
    void Count(const std::string& bench, const std::string& slot, const RunRecord& record);
    void Figures(const std::string& bench, RecordTime now);
    std::vector<std::string> Stations() const;

    std::string station;
    std::map<Key, Tile> tiles;
    std::vector<Key> order;  // the slots as they were first heard
    std::map<std::string, ListCounts> counts;
    std::vector<RunRecord> today;  // runs started today (local), trimmed at the day's change
    std::set<std::string> heard;   // of `today`, by RunKey
    // Since the program started: runs by station, slot and result, run times.
    std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t> runs;
    std::map<std::string, Times> times;
    std::deque<std::pair<std::uint64_t, std::string>> events;
    std::uint64_t lastId = 0;
};

// "a\"b" for a Prometheus label: backslash, quote and line end escaped.
std::string MetricLabel(const std::string& value);
