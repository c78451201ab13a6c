#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "log/console.h"
#include "station/shop_feed.h"
#include "cli/station_options.h"
#include "platform/clock.h"
#include "platform/signal_pipe.h"
#include "records/labels/station_labels.h"
#include "station/provisioning_station.h"

class PortResolver;
class StationRig;

// The station on the command line: one slot per port, all in one poll loop
// with the claim store's thread answering through it. Each run's result
// goes to standard output as it ends (a readable line, or the run record as
// JSON), the log to standard error, every line after "[SLOT] ".
class StationRunner : private StationEvents {
public:
    struct Options {
        bool json = false;
        uint32_t settleMs = 2000;
        // Standard output gets the runs' events as JSON Lines (event_json.h),
        // the results among them; `t_ms` counts from the clock's tick
        // `eventsStart`.
        bool events = false;
        uint32_t eventsStart = 0;
        // The claim store: a server's URL; empty: the state folder's.
        std::string store;
        // Serials to provision again, though they passed on the list before.
        std::vector<std::string> reprovision;
        // Who does the runs; whether a run needs someone (--require-operator).
        std::string operatorName;
        bool requireOperator = false;
        // A label after each pass, and the scans asked for.
        std::optional<LabelSetup> label;
        bool scanEachLabel = false;
        bool scanModemFirst = false;
        // Where the scans come from ("slotN CODE" lines): standard input, or
        // the FIFO at this path.
        std::string scanFifo;
        // The bench's page is served there (ShopServer).
        std::optional<ServeAddress> serve;
    };

    StationRunner(Clock& clock, std::string stateDir, Console& console, Options options);
    ~StationRunner() override;

    // Runs until every entry of the list is used and no run goes, or until
    // a stop signal (runs stopped as Stop does, claims kept). The exit
    // status: the highest of each modem's latest run, as a batch's; 130
    // after a stop signal; 1 when the list cannot be brought into the store.
    int Run(const WorkList& list, const std::vector<SlotPlace>& places, SignalPipe* stopSignals);

private:
    // StationEvents
    void SlotLog(const StationSlot& slot, const std::string& shown) override;
    void SlotChanged(const StationSlot& slot) override;
    void SlotRunEnded(const StationSlot& slot, const RunRecord& record) override;
    void ListImported(const StoreResult<ImportReport>& result) override;
    void CountsChanged(const ListCounts& counts) override;
    void SlotRunEvent(const StationSlot& slot, const ProvisioningEvent& event) override;
    void RecordsCopied(const StoreResult<RecordCopyReport>& result) override;
    void SlotRecordWritten(const StationSlot& slot, const RunRecord& record, const std::string& problem) override;
    std::vector<StatusLine> StatusLines();
    // An --events line, to standard output and the page as they are asked for.
    // The slot's tile on the page brought up to date.
    void Show(const StationSlot& slot);

public:
    // One scan line from the scanner: to the label the slot waits to have
    // scanned, else to the slot's modem ("scan the modem first").
    void Scan(const std::string& line);

private:

    Clock& clock;
    std::string stateDir;
    Console& console;
    Options options;
    std::string listPath;
    StationRig* rig = nullptr;  // while it runs
    ProvisioningStation* station = nullptr;
    int importFailed = 0;        // the status when the list could not come in
    // Each modem's latest result: a modem is its serial, or its slot and port.
    std::map<std::string, int> modemStatus;
    std::map<std::string, uint32_t> stateSince;  // by slot, for the status lines
    // --events and the page: a run's lines, held until the run has its entry.
    ShopFeed feed;
    bool copyFailing = false;  // the records' copy failure was said
    // The slots whose modem was found provisioned before, and said so.
    std::map<std::string, bool> saidProvisioned;
    StationLabels labels;
};

// --station: reads and checks the work list, looks up the slots' ports and
// runs the station. Bad input is status 2 with nothing touched.
int RunStationCommand(const StationRequest& request, PortResolver& resolver, SignalPipe& stopSignals,
                      uint32_t programStart);

// --release MDN: the operator gives a claimed or tied entry back to its list,
// in the store the request names.
int ReleaseCommand(const StationRequest& request);
