/*
 * Holds what the shop's page shows: a tile per station and slot, list counts per bench, today's
 * run records, and a bounded, numbered log of JSON events. This station's slots come in through
 * Slot, RunEnded and Counts. Other stations come in through Benches and Runs. Each change that
 * differs from what is held goes through Emit, which numbers it, keeps it and passes it to
 * onEvent. A client takes Snapshot for the whole picture, After to catch up from an id, and
 * Metrics for Prometheus text. Begin seeds the day's earlier records before Runs arrive.
 */
#include "station/shop_board.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "records/history_query.h"

namespace {

using nlohmann::ordered_json;

std::string Dump(const ordered_json& object)
{
    // The replace handler swaps invalid UTF-8 in record text for a replacement character instead
    // of throwing.
    return object.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ordered_json Nullable(const std::optional<std::string>& value)
{
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json CountsJson(const ListCounts& counts)
{
    return {{"used", counts.used}, {"claimed", counts.claimed}, {"tied", counts.tied}, {"free", counts.free}};
}

// The figures of the runs that started at or after `since`.
std::string FiguresSince(const std::vector<RunRecord>& runs, RecordTime since)
{
    StatsCounter counter;
    for (const RunRecord& record : runs) {
        if (record.startedAt >= since)
            counter.Add(record);
    }
    return StatsJson(counter.Result());
}

std::string Number(double value)
{
    char text[32];
    // Seventeen significant digits print any double so that it reads back exactly; 0.5 prints as
    // "0.5".
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Every state a slot may show, so that a gauge at 0 is still there.
constexpr SlotState kStates[] = {
    SlotState::NoPort,  SlotState::Empty,   SlotState::Settling,  SlotState::Starting,
    SlotState::Running, SlotState::Passed,  SlotState::Failed,    SlotState::UsedUp,
    SlotState::Refused, SlotState::AlreadyProvisioned, SlotState::StoreUnavailable, SlotState::StoreRefused,
    SlotState::Stopped,
};

}  // namespace

// Escapes backslash, double quote and newline as Prometheus label values need them; a"b becomes
// a\"b.
std::string MetricLabel(const std::string& value)
{
    std::string escaped;
    for (const char c : value) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

ShopBoard::ShopBoard(std::string station) : station(std::move(station)) {}

namespace {

// What makes a run that run, as the store's copy keys it.
std::string RunKey(const RunRecord& record)
{
    // A record without a station keys with an empty one. The newlines keep adjacent fields from
    // running together.
    return record.station.value_or("") + "\n" + record.port + "\n" + FormatUtcTimestamp(record.startedAt) + "\n" +
           record.mdn;
}

}  // namespace

void ShopBoard::Begin(std::vector<RunRecord> earlier)
{
    // Earlier records go into today and heard but not through Count, so metrics cover only runs
    // ended since start while the day's figures include them.
    today = std::move(earlier);
    for (const RunRecord& record : today)
        heard.insert(RunKey(record));
}

std::string ShopBoard::TileJson(const Tile& tile, const char* event) const
{
    ordered_json object;
    if (event != nullptr)
        object["event"] = event;
    object["station"] = tile.station;
    object["slot"] = tile.slot;
    object["state"] = tile.state;
    object["text"] = tile.text;
    object["permille"] = tile.permille;
    object["mdn"] = Nullable(tile.mdn);
    object["serial"] = Nullable(tile.serial);
    object["result"] = Nullable(tile.result);
    object["operator"] = Nullable(tile.operatorName);
    return Dump(object);
}

void ShopBoard::Emit(std::string line)
{
    // Ids start at 1 and only grow. Only the last kKeptEvents stay for After.
    ++lastId;
    events.emplace_back(lastId, std::move(line));
    if (events.size() > kKeptEvents)
        events.pop_front();
    if (onEvent)
        onEvent(lastId, events.back().second);
}

std::vector<std::string> ShopBoard::Stations() const
{
    std::vector<std::string> stations;
    // Stations are listed in the order their first tile came, then benches known only by their
    // counts.
    for (const Key& key : order) {
        if (std::find(stations.begin(), stations.end(), key.first) == stations.end())
            stations.push_back(key.first);
    }
    for (const auto& [bench, listed] : counts) {
        if (std::find(stations.begin(), stations.end(), bench) == stations.end())
            stations.push_back(bench);
    }
    return stations;
}

void ShopBoard::Show(Tile tile)
{
    const Key key{tile.station, tile.slot};
    auto found = tiles.find(key);
    // A new key gets an empty Tile, so a first tile equal to Tile{} is recorded in order but emits
    // nothing.
    if (found == tiles.end()) {
        order.push_back(key);
        found = tiles.emplace(key, Tile{}).first;
    }
    if (tile == found->second)
        return;
    found->second = std::move(tile);
    Emit(TileJson(found->second, "slot"));
}

void ShopBoard::Slot(const std::string& name, const SlotView& view)
{
    const auto found = tiles.find(Key{station, name});
    // Starts from the stored tile, so the result and operator that RunEnded set survive; SlotView
    // carries neither.
    Tile tile = found != tiles.end() ? found->second : Tile{};
    tile.station = station;
    tile.slot = name;
    tile.state = SlotStateName(view.state);
    tile.text = view.text;
    tile.permille = view.permille;
    tile.mdn = view.entry ? std::optional<std::string>(view.entry->mdn) : std::nullopt;
    tile.serial = view.serial;
    Show(std::move(tile));
}

void ShopBoard::Benches(const std::vector<Bench>& benches)
{
    // A bench that stopped reporting leaves the page.
    for (const std::string& bench : Stations()) {
        // Any station not in `benches` is removed with its tiles and counts, this station's own
        // name included.
        const bool reported = std::any_of(benches.begin(), benches.end(),
                                          [&bench](const Bench& b) { return b.station == bench; });
        if (reported)
            continue;
        std::erase_if(order, [&bench](const Key& key) { return key.first == bench; });
        std::erase_if(tiles, [&bench](const auto& tile) { return tile.first.first == bench; });
        counts.erase(bench);
        ordered_json event;
        event["event"] = "bench-gone";
        event["station"] = bench;
        Emit(Dump(event));
    }
    for (const Bench& bench : benches) {
        for (const SlotReport& report : bench.reports) {
            const auto found = tiles.find(Key{bench.station, report.slot});
            Tile tile = found != tiles.end() ? found->second : Tile{};
            tile.station = bench.station;
            tile.slot = report.slot;
            tile.state = report.state;
            tile.text = report.text;
            tile.permille = report.permille;
            tile.mdn = report.mdn;
            tile.serial = report.serial;
            // The result is overwritten only when reported, so a tile keeps the last one it knew.
            if (report.result)
                tile.result = report.result;
            Show(std::move(tile));
        }
        if (bench.counts)
            CountsOf(bench.station, *bench.counts);
    }
}

void ShopBoard::Line(const std::string& line)
{
    Emit(line);
}

void ShopBoard::Count(const std::string& bench, const std::string& slot, const RunRecord& record)
{
    ++runs[{bench, slot, ToString(record.result)}];
    Times& of = times[bench];
    const double seconds = static_cast<double>(record.durationMs) / 1000.0;
    // Buckets are cumulative: with bounds 1, 5 and 10, a 3 s run adds to the 5 and 10 buckets.
    for (std::size_t i = 0; i < std::size(kRunBuckets); ++i) {
        if (seconds <= kRunBuckets[i])
            ++of.buckets[i];
    }
    ++of.count;
    of.sum += seconds;
    const RecordTime ended = record.startedAt + std::chrono::milliseconds(record.durationMs);
    // The last success only moves forward. Its time is the run's start plus its duration.
    if (record.result == RunOutcome::Success && (!of.lastSuccess || *of.lastSuccess < ended))
        of.lastSuccess = ended;
}

void ShopBoard::Figures(const std::string& bench, RecordTime now)
{
    std::vector<RunRecord> mine;
    for (const RunRecord& record : today) {
        // A record without a station is taken as this station's.
        if (record.station.value_or(station) == bench)
            mine.push_back(record);
    }
    ordered_json event;
    event["event"] = "figures";
    event["station"] = bench;
    // FiguresSince returns JSON text, parsed back so it nests as an object rather than a string.
    event["today"] = ordered_json::parse(FiguresSince(mine, LocalDayStart(now)));
    event["hour"] = ordered_json::parse(FiguresSince(mine, now - std::chrono::hours(1)));
    Emit(Dump(event));
}

void ShopBoard::RunEnded(const std::string& slot, const RunRecord& record, RecordTime now)
{
    auto found = tiles.find(Key{station, slot});
    if (found != tiles.end()) {
        Tile tile = found->second;
        tile.result = ToString(record.result);
        tile.operatorName = record.user;
        Show(std::move(tile));
    }
    Count(station, slot, record);
    const RecordTime dayStart = LocalDayStart(now);
    std::erase_if(today, [dayStart](const RunRecord& r) { return r.startedAt < dayStart; });
    // The record is keyed under this station, so the same run coming back later through Runs is
    // skipped. A run from before today's start is still counted in metrics but not kept.
    if (record.startedAt >= dayStart) {
        RunRecord mine = record;
        mine.station = station;
        heard.insert(RunKey(mine));
        today.push_back(std::move(mine));
    }
    Figures(station, now);
}

void ShopBoard::Runs(const std::vector<RunRecord>& given, RecordTime now)
{
    std::set<std::string> changed;
    for (const RunRecord& record : given) {
        // A run already heard, from Begin, RunEnded or an earlier Runs, is skipped entirely.
        if (!heard.insert(RunKey(record)).second)
            continue;
        const std::string bench = record.station.value_or("");
        // The record's port serves as the slot, both for the count and for the tile lookup.
        Count(bench, record.port, record);
        today.push_back(record);
        changed.insert(bench);
        // The tile of the slot the run was in: who ran it, and how it ended.
        const auto found = tiles.find(Key{bench, record.port});
        if (found != tiles.end()) {
            Tile tile = found->second;
            tile.result = ToString(record.result);
            tile.operatorName = record.user;
            Show(std::move(tile));
        }
    }
    const RecordTime dayStart = LocalDayStart(now);
    // A new day: yesterday's runs are asked for no more, nor kept.
    if (std::erase_if(today, [dayStart](const RunRecord& r) { return r.startedAt < dayStart; }) != 0) {
        // Rebuilt from what remains, so heard holds only today's keys and does not grow across
        // days.
        heard.clear();
        for (const RunRecord& record : today)
            heard.insert(RunKey(record));
    }
    // Figures go out only for benches that got a new run.
    for (const std::string& bench : changed)
        Figures(bench, now);
}

void ShopBoard::Counts(const ListCounts& given)
{
    CountsOf(station, given);
}

void ShopBoard::CountsOf(const std::string& bench, const ListCounts& given)
{
    const auto found = counts.find(bench);
    // No event when all four counts equal the last held ones.
    if (found != counts.end() && found->second.used == given.used && found->second.claimed == given.claimed &&
        found->second.tied == given.tied && found->second.free == given.free)
        return;
    counts[bench] = given;
    ordered_json event;
    event["event"] = "counts";
    event["station"] = bench;
    event["counts"] = CountsJson(given);
    Emit(Dump(event));
}

std::string ShopBoard::Snapshot(RecordTime now) const
{
    ordered_json object;
    object["event"] = "snapshot";
    ordered_json benches = ordered_json::array();
    const RecordTime dayStart = LocalDayStart(now);
    for (const std::string& name : Stations()) {
        ordered_json bench;
        bench["station"] = name;
        ordered_json slots = ordered_json::array();
        for (const Key& key : order) {
            if (key.first == name)
                slots.push_back(ordered_json::parse(TileJson(tiles.at(key))));
        }
        bench["slots"] = std::move(slots);
        const auto listed = counts.find(name);
        bench["counts"] = listed != counts.end() ? CountsJson(listed->second) : ordered_json(nullptr);
        std::vector<RunRecord> mine;
        for (const RunRecord& record : today) {
            if (record.station.value_or(station) == name)
                mine.push_back(record);
        }
        bench["today"] = ordered_json::parse(FiguresSince(mine, dayStart));
        bench["hour"] = ordered_json::parse(FiguresSince(mine, now - std::chrono::hours(1)));
        benches.push_back(std::move(bench));
    }
    object["benches"] = std::move(benches);
    return Dump(object);
}

std::string ShopBoard::Metrics() const
{
    auto at = [](const std::string& bench) { return "station=\"" + MetricLabel(bench) + "\""; };
    std::string text;
    text += "# HELP vavavediza_runs_total Runs ended since the program started, by slot and result.\n";
    text += "# TYPE vavavediza_runs_total counter\n";
    for (const auto& [key, count] : runs)
        text += "vavavediza_runs_total{" + at(std::get<0>(key)) + ",slot=\"" + MetricLabel(std::get<1>(key)) +
                "\",result=\"" + MetricLabel(std::get<2>(key)) + "\"} " + std::to_string(count) + "\n";

    text += "# HELP vavavediza_run_duration_seconds How long runs took.\n";
    text += "# TYPE vavavediza_run_duration_seconds histogram\n";
    for (const auto& [bench, of] : times) {
        for (std::size_t i = 0; i < std::size(kRunBuckets); ++i)
            text += "vavavediza_run_duration_seconds_bucket{" + at(bench) + ",le=\"" + Number(kRunBuckets[i]) +
                    "\"} " + std::to_string(of.buckets[i]) + "\n";
        // The +Inf bucket equals the count, as every run falls in it.
        text += "vavavediza_run_duration_seconds_bucket{" + at(bench) + ",le=\"+Inf\"} " + std::to_string(of.count) +
                "\n";
        text += "vavavediza_run_duration_seconds_sum{" + at(bench) + "} " + Number(of.sum) + "\n";
        text += "vavavediza_run_duration_seconds_count{" + at(bench) + "} " + std::to_string(of.count) + "\n";
    }

    const std::vector<std::string> stations = Stations();
    text += "# HELP vavavediza_slots Slots by what they are doing.\n";
    text += "# TYPE vavavediza_slots gauge\n";
    for (const std::string& bench : stations) {
        // Every state is written for every station, zero included, so a gauge does not vanish when
        // no slot is in it.
        for (const SlotState state : kStates) {
            const std::string name = SlotStateName(state);
            const auto n = std::count_if(tiles.begin(), tiles.end(), [&](const auto& tile) {
                return tile.first.first == bench && tile.second.state == name;
            });
            text += "vavavediza_slots{" + at(bench) + ",state=\"" + name + "\"} " + std::to_string(n) + "\n";
        }
    }

    // The list section appears only once some bench's counts are known.
    if (!counts.empty()) {
        text += "# HELP vavavediza_list_entries The work list's entries by state.\n";
        text += "# TYPE vavavediza_list_entries gauge\n";
        for (const auto& [bench, listed] : counts) {
            const std::pair<const char*, int> states[] = {
                {"used", listed.used}, {"claimed", listed.claimed}, {"tied", listed.tied}, {"free", listed.free}};
            for (const auto& [state, n] : states)
                text += "vavavediza_list_entries{" + at(bench) + ",state=\"" + state + "\"} " + std::to_string(n) +
                        "\n";
        }
    }

    bool headed = false;
    for (const auto& [bench, of] : times) {
        if (!of.lastSuccess)
            continue;
        // The help and type lines are written only if some bench has a success.
        if (!headed) {
            text += "# HELP vavavediza_last_success_timestamp_seconds When the latest successful run ended.\n";
            text += "# TYPE vavavediza_last_success_timestamp_seconds gauge\n";
            headed = true;
        }
        const double seconds = static_cast<double>(of.lastSuccess->time_since_epoch().count()) / 1000.0;
        text += "vavavediza_last_success_timestamp_seconds{" + at(bench) + "} " + Number(seconds) + "\n";
    }
    return text;
}

std::optional<std::vector<std::pair<std::uint64_t, std::string>>> ShopBoard::After(std::uint64_t id) const
{
    // An id not yet given out cannot be caught up from.
    if (id > lastId)
        return std::nullopt;
    // If events after `id` have been dropped, the caller gets nullopt and needs a Snapshot. With
    // events 101 to 600 kept, id 99 gives nullopt, id 100 gives 101 onward, and id 600 gives an
    // empty list.
    if (id < lastId && (events.empty() || events.front().first > id + 1))
        return std::nullopt;
    std::vector<std::pair<std::uint64_t, std::string>> after;
    for (const auto& event : events) {
        if (event.first > id)
            after.push_back(event);
    }
    return after;
}
