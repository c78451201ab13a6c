#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "provisioning/provisioning_events.h"
#include "records/run_record.h"
#include "station/claim_store.h"
#include "station/shop_board.h"
#include "station/station_slot.h"

// A station's events as --events tells them and the shop's page shows them,
// for any face: a run's lines are held until the run has its entry (a run
// the store has nothing for is no run of the list), then told as they come;
// the board, while there is one, gets them with each slot's tile, each
// run's end and the list's counts.
class ShopFeed {
public:
    // `tell` gets each line of a run as it is told (not the result line).
    explicit ShopFeed(std::function<void(const std::string&)> tell = {});

    // Where the lines and tiles go beside `tell`; null: nowhere.
    ShopBoard* board = nullptr;
    // Wanted at all (--events, or a board).
    bool Wanted() const { return tell || board != nullptr; }

    // A slot's state changed: its run's held lines go out, or go.
    void SlotChanged(const StationSlot& slot);
    // A slot's tile as the face sees it now (the face holds the slot).
    void SlotShown(const std::string& slot, const SlotView& view);
    void RunEvent(const std::string& slot, uint32_t tMs, const ProvisioningEvent& event);
    // The result line, told to the board with the run's figures.
    std::string RunEnded(const std::string& slot, uint32_t tMs, const RunRecord& record, RecordTime now);
    void Counts(const ListCounts& counts);

private:
    void Tell(const std::string& line);

    struct RunEvents {
        bool live = false;
        std::vector<std::string> held;
    };
    std::function<void(const std::string&)> tell;
    std::map<std::string, RunEvents> runEvents;  // by slot
};

// The bench's name on the page and in the metrics: the host's, as the run
// records have it.
std::string BenchName();
RecordTime WallNow();
// Today's runs in the state folder, for the page's figures: read once,
// before the station starts.
std::vector<RunRecord> TodaysRuns(const std::string& stateDir);
