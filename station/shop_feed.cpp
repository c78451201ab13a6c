/*
 * Carries a station's run lines to --events and to the board. RunEvent holds each slot's lines
 * until SlotChanged sees that slot Running, then sends the held lines in order and later lines as
 * they come. A run that leaves its run without ever reaching Running drops its held lines.
 * RunEnded clears the slot's entry and gives the result line only to the board, returning it to
 * the caller. The free functions name the bench, read the wall clock in milliseconds and load
 * today's records.
 */
#include "station/shop_feed.h"

#include <chrono>
#include <utility>

#include <unistd.h>

#include "records/history_query.h"
#include "records/record_store.h"
#include "station/event_json.h"

ShopFeed::ShopFeed(std::function<void(const std::string&)> tell) : tell(std::move(tell)) {}

void ShopFeed::Tell(const std::string& line)
{
    if (tell)
        tell(line);
    if (board != nullptr)
        board->Line(line);
}

void ShopFeed::SlotChanged(const StationSlot& slot)
{
    const auto events = runEvents.find(slot.Name());
    // No entry means nothing is held for this slot; a live entry already sends its lines straight
    // out.
    if (events == runEvents.end() || events->second.live)
        return;
    // The run got its entry: what it held goes out, the rest as it comes.
    // A run that ends without one (nothing for this modem, stopped, its port
    // gone) was no run of the list.
    if (slot.State() == SlotState::Running) {
        for (const std::string& line : events->second.held)
            Tell(line);
        events->second.held.clear();
        events->second.live = true;
    } else if (!slot.InRun()) {
        runEvents.erase(events);
    }
}

void ShopFeed::SlotShown(const std::string& slot, const SlotView& view)
{
    if (board != nullptr)
        board->Slot(slot, view);
}

void ShopFeed::RunEvent(const std::string& slot, uint32_t tMs, const ProvisioningEvent& event)
{
    if (!Wanted())
        return;
    const std::optional<std::string> line = EventLine(slot, tMs, event);
    if (!line)
        return;
    // operator[] creates the entry on a run's first line, not live, so that line is held.
    RunEvents& events = runEvents[slot];
    if (events.live)
        Tell(*line);
    else
        events.held.push_back(*line);
}

std::string ShopFeed::RunEnded(const std::string& slot, uint32_t tMs, const RunRecord& record, RecordTime now)
{
    // Erased first, so a next run on this slot starts held again.
    runEvents.erase(slot);
    std::string line = ResultEventLine(slot, tMs, record);
    if (board != nullptr) {
        board->Line(line);
        board->RunEnded(slot, record, now);
    }
    return line;
}

void ShopFeed::Counts(const ListCounts& counts)
{
    if (board != nullptr)
        board->Counts(counts);
}

std::string BenchName()
{
    char host[256] = {};
    // The buffer starts zeroed and gethostname gets one byte less than its size, so a cut name
    // still ends in a zero; if the call fails, the bench is "station".
    return ::gethostname(host, sizeof host - 1) == 0 ? std::string(host) : std::string("station");
}

RecordTime WallNow()
{
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

std::vector<RunRecord> TodaysRuns(const std::string& stateDir)
{
    HistoryFilter today;
    today.since = LocalDayStart(WallNow());
    std::vector<RunRecord> runs;
    RecordStore(stateDir).Scan(today, [&runs](RunRecord&& record) {
        runs.push_back(std::move(record));
        return true;
    });
    return runs;
}
