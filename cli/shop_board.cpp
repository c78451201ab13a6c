/*
 * Keeps what a station's shop page shows and offers it three ways: a numbered stream of one-line
 * JSON events, a full snapshot, and metrics in the Prometheus text format. Slot, Line, RunEnded
 * and Counts each change the state. Through Emit, each of them appends an event with the next id
 * to a bounded queue and hands that event to onEvent. After lets a reader that saw event n fetch
 * what followed, or learn that it fell too far behind and must take a Snapshot. Begin seeds the
 * day's earlier runs.
 */
#include "cli/shop_board.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "records/history_query.h"

namespace {

using nlohmann::ordered_json;

std::string Dump(const ordered_json& object)
{
    // The JSON is compact and on one line, with non-ASCII kept as UTF-8. Invalid UTF-8 is replaced
    // with U+FFFD instead of making dump throw.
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
    // %.17g gives enough digits to read back the same double: 0.5 becomes "0.5" and 0.1 becomes
    // "0.10000000000000001".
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

// Escapes a label value for the metrics text. Backslash, double quote and newline are escaped, so
// a"b becomes a\"b; every other character passes unchanged.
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

void ShopBoard::Begin(std::vector<RunRecord> earlier)
{
    today = std::move(earlier);
}

std::string ShopBoard::TileJson(const std::string& name, const Tile& tile) const
{
    ordered_json object;
    object["station"] = station;
    object["slot"] = name;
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
    ++lastId;
    events.emplace_back(lastId, std::move(line));
    // Only the newest kKeptEvents stay. The ids keep counting, so a dropped event's id is never
    // reused.
    if (events.size() > kKeptEvents)
        events.pop_front();
    if (onEvent)
        onEvent(lastId, events.back().second);
}

void ShopBoard::Slot(const std::string& name, const SlotView& view)
{
    auto found = tiles.find(name);
    if (found == tiles.end()) {
        // New names are appended, so snapshots list the slots in the order they first appeared.
        order.push_back(name);
        found = tiles.emplace(name, Tile{}).first;
    }
    // Works on a copy, so the result and operator that RunEnded set are kept, and a view that
    // changes nothing emits no event.
    Tile tile = found->second;
    tile.state = SlotStateName(view.state);
    tile.text = view.text;
    tile.permille = view.permille;
    tile.mdn = view.entry ? std::optional<std::string>(view.entry->mdn) : std::nullopt;
    tile.serial = view.serial;
    if (tile == found->second)
        return;
    found->second = std::move(tile);
    // The tile's fields are copied in after "event", which ordered_json keeps as the first key of
    // the line.
    ordered_json line = ordered_json::parse(TileJson(name, found->second));
    ordered_json event;
    event["event"] = "slot";
    for (auto& [key, value] : line.items())
        event[key] = value;
    Emit(Dump(event));
}

void ShopBoard::Line(const std::string& line)
{
    Emit(line);
}

void ShopBoard::RunEnded(const std::string& slot, const RunRecord& record, RecordTime now)
{
    // This may create the tile of a slot that Slot has not reported yet; it is then added to the
    // order here.
    Tile& tile = tiles[slot];
    if (std::find(order.begin(), order.end(), slot) == order.end())
        order.push_back(slot);
    tile.result = ToString(record.result);
    tile.operatorName = record.user;

    ++runs[{slot, ToString(record.result)}];
    const double seconds = static_cast<double>(record.durationMs) / 1000.0;
    // The buckets are cumulative: a 41.2 s run counts in every bucket whose bound is 41.2 or more,
    // as a Prometheus histogram expects.
    for (std::size_t i = 0; i < std::size(kRunBuckets); ++i) {
        if (seconds <= kRunBuckets[i])
            ++buckets[i];
    }
    ++timed;
    timeSum += seconds;
    if (record.result == RunOutcome::Success)
        lastSuccess = record.startedAt + std::chrono::milliseconds(record.durationMs);

    const RecordTime dayStart = LocalDayStart(now);
    // Runs from before the local day's start are dropped, so the figures restart each day. The
    // hour's figures come from the same list, so they never reach back past that start.
    std::erase_if(today, [dayStart](const RunRecord& r) { return r.startedAt < dayStart; });
    if (record.startedAt >= dayStart)
        today.push_back(record);
    ordered_json event;
    event["event"] = "figures";
    event["station"] = station;
    event["today"] = ordered_json::parse(FiguresSince(today, dayStart));
    event["hour"] = ordered_json::parse(FiguresSince(today, now - std::chrono::hours(1)));
    Emit(Dump(event));
}

void ShopBoard::Counts(const ListCounts& given)
{
    // Emits an event only when one of the four counts changed; the first call always emits one.
    if (counts && counts->used == given.used && counts->claimed == given.claimed && counts->tied == given.tied &&
        counts->free == given.free)
        return;
    counts = given;
    ordered_json event;
    event["event"] = "counts";
    event["station"] = station;
    event["counts"] = CountsJson(given);
    Emit(Dump(event));
}

std::string ShopBoard::Snapshot(RecordTime now) const
{
    ordered_json object;
    object["event"] = "snapshot";
    ordered_json bench;
    bench["station"] = station;
    ordered_json slots = ordered_json::array();
    for (const std::string& name : order)
        slots.push_back(ordered_json::parse(TileJson(name, tiles.at(name))));
    bench["slots"] = std::move(slots);
    bench["counts"] = counts ? CountsJson(*counts) : ordered_json(nullptr);
    const RecordTime dayStart = LocalDayStart(now);
    bench["today"] = ordered_json::parse(FiguresSince(today, dayStart));
    bench["hour"] = ordered_json::parse(FiguresSince(today, now - std::chrono::hours(1)));
    // The board knows one station, so the snapshot holds a single bench.
    object["benches"] = ordered_json::array({std::move(bench)});
    return Dump(object);
}

std::string ShopBoard::Metrics() const
{
    const std::string at = "station=\"" + MetricLabel(station) + "\"";
    std::string text;
    text += "# HELP vavavediza_runs_total Runs ended since the program started, by slot and result.\n";
    text += "# TYPE vavavediza_runs_total counter\n";
    // These counters cover the runs since this board was made, with one series for each slot and
    // result met so far.
    for (const auto& [key, count] : runs)
        text += "vavavediza_runs_total{" + at + ",slot=\"" + MetricLabel(key.first) + "\",result=\"" +
                MetricLabel(key.second) + "\"} " + std::to_string(count) + "\n";

    text += "# HELP vavavediza_run_duration_seconds How long runs took.\n";
    text += "# TYPE vavavediza_run_duration_seconds histogram\n";
    for (std::size_t i = 0; i < std::size(kRunBuckets); ++i)
        text += "vavavediza_run_duration_seconds_bucket{" + at + ",le=\"" + Number(kRunBuckets[i]) + "\"} " +
                std::to_string(buckets[i]) + "\n";
    // The +Inf bucket and the count are both equal to the number of timed runs.
    text += "vavavediza_run_duration_seconds_bucket{" + at + ",le=\"+Inf\"} " + std::to_string(timed) + "\n";
    text += "vavavediza_run_duration_seconds_sum{" + at + "} " + Number(timeSum) + "\n";
    text += "vavavediza_run_duration_seconds_count{" + at + "} " + std::to_string(timed) + "\n";

    text += "# HELP vavavediza_slots Slots by what they are doing.\n";
    text += "# TYPE vavavediza_slots gauge\n";
    // Counted by state name, so every state in kStates gets a line, showing 0 when no slot is in
    // it.
    for (const SlotState state : kStates) {
        const std::string name = SlotStateName(state);
        const auto n = std::count_if(tiles.begin(), tiles.end(), [&](const auto& tile) { return tile.second.state == name; });
        text += "vavavediza_slots{" + at + ",state=\"" + name + "\"} " + std::to_string(n) + "\n";
    }

    if (counts) {
        text += "# HELP vavavediza_list_entries The work list's entries by state.\n";
        text += "# TYPE vavavediza_list_entries gauge\n";
        const std::pair<const char*, int> states[] = {
            {"used", counts->used}, {"claimed", counts->claimed}, {"tied", counts->tied}, {"free", counts->free}};
        for (const auto& [state, n] : states)
            text += "vavavediza_list_entries{" + at + ",state=\"" + state + "\"} " + std::to_string(n) + "\n";
    }

    if (lastSuccess) {
        text += "# HELP vavavediza_last_success_timestamp_seconds When the latest successful run ended.\n";
        text += "# TYPE vavavediza_last_success_timestamp_seconds gauge\n";
        const double seconds = static_cast<double>(lastSuccess->time_since_epoch().count()) / 1000.0;
        text += "vavavediza_last_success_timestamp_seconds{" + at + "} " + Number(seconds) + "\n";
    }
    return text;
}

std::optional<std::vector<std::pair<std::uint64_t, std::string>>> ShopBoard::After(std::uint64_t id) const
{
    // An id past the last one was never issued by this board, so the caller gets none and must
    // start over.
    if (id > lastId)
        return std::nullopt;
    // A gap means the events right after id were dropped. With events 101 to 600 kept, id 99 gives
    // none (101 > 100), while id 100 gives 101 to 600. An id equal to lastId gives an empty list.
    if (id < lastId && (events.empty() || events.front().first > id + 1))
        return std::nullopt;
    std::vector<std::pair<std::uint64_t, std::string>> after;
    for (const auto& event : events) {
        if (event.first > id)
            after.push_back(event);
    }
    return after;
}
