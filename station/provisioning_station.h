#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/next_tick.h"
#include "station/claim_queue.h"
#include "station/slot_host.h"
#include "station/station_slot.h"
#include "station/work_list.h"

// What a station tells its face beyond each slot's doings.
class StationEvents : public SlotEvents {
public:
    // The list is in the store (the import's report), or could not be
    // brought in (the error; the station then stays idle).
    virtual void ListImported(const StoreResult<ImportReport>& result) = 0;
    // The list's counts changed (a claim, a run's end, a release, another
    // station on the same list).
    virtual void CountsChanged(const ListCounts& counts) = 0;
    // A copy of the run records to the store ended (ClaimStore::CopyRecords):
    // what it copied, or why it could not (it is tried again).
    virtual void RecordsCopied(const StoreResult<RecordCopyReport>& /*result*/) {}
};

// A provisioning station: a work list, the claim store behind a ClaimQueue,
// and one slot per port, all stepped from one thread. A face (the command
// line's loop, a window) steps each slot as it asks, delivers the queue's
// answers, steps the station for its own timers, and shows each slot's
// View(); the operator's actions are StopRun on a slot and Release here.
class ProvisioningStation : public SlotHost {
public:
    struct Settings {
        // From a modem's first answer to its run: a modem being plugged in
        // may answer before it is seated.
        uint32_t settleMs = 2000;
        // Who does the runs at the start (--operator); empty: no one yet.
        std::string operatorName;
        // No run starts while no operator is signed in.
        bool requireOperator = false;
        // No run goes past the modem's serial until the operator's scan of
        // it equals it (StationSlot::Scanned).
        bool scanModemFirst = false;
    };

    ProvisioningStation(WorkList list, ClaimQueue& store, Clock& clock, std::string stateDir, StationEvents& events,
                        Settings settings);
    ~ProvisioningStation() override;
    ProvisioningStation(const ProvisioningStation&) = delete;
    ProvisioningStation& operator=(const ProvisioningStation&) = delete;

    // A slot on `port` (which lives as long as the station).
    StationSlot& AddSlot(SlotPlace place, ModemPort& port);
    const std::vector<std::unique_ptr<StationSlot>>& Slots() const { return stationSlots; }

    // Brings the list into the store; the slots claim nothing before.
    void Begin();
    // The station's own timers (the counts looked at again now and then, for
    // another station on the same list); when it wants its next step.
    NextTick Step();

    bool Ready() const override { return imported; }
    // The list's counts as last read; none before the first answer.
    const std::optional<ListCounts>& Counts() const { return counts; }
    // Every entry of the list used, no run going, every record written and copied to
    // the store as far as it answers.
    bool Done() const;
    // A run goes on in some slot.
    bool AnyRun() const;
    // Some slot's record is still being written.
    bool AnyWriting() const;

    // The operator gives a claimed or tied entry back to the list; the slot
    // whose modem held it shows it free again.
    void Release(const std::string& mdn, ClaimQueue::Answer<Entry> answer);
    // A stop signal: every slot's run stopped as Stop does, claims kept.
    void Shutdown();

    // The operator wants the modem with `serial` provisioned again, though
    // it passed on the list before (`--reprovision`): its next run gets a
    // new entry, once.
    void AllowReprovision(const std::string& serial) { reprovisions.insert(serial); }
    bool ReprovisionAllowed(const std::string& serial) const override { return reprovisions.count(serial) != 0; }
    void Reprovisioned(const std::string& serial) override { reprovisions.erase(serial); }

    // An operator signs in (or out, with an empty name): the runs that start
    // from now on are theirs, and a slot that waited for one may start.
    void SetOperator(std::string name);
    std::string Operator() const override { return settings.operatorName; }
    bool OperatorRequired() const override { return settings.requireOperator; }

    // SlotHost: what its slots ask of it.
    const WorkList& List() const override { return list; }
    ClaimQueue& Store() override { return store; }
    Clock& GetClock() override { return clock; }
    const std::string& StateDir() const override { return stateDir; }
    const Settings& GetSettings() const { return settings; }
    uint32_t SettleMs() const override { return settings.settleMs; }
    bool ScanModemFirst() const override { return settings.scanModemFirst; }
    // The window's setting changed: runs that start from now on follow it.
    void SetScanModemFirst(bool scan) { settings.scanModemFirst = scan; }
    StationEvents& Events() override { return events; }
    // A claim or a run's end changed the list: its counts are read again.
    void ListChanged() override;
    // A run's record is in the state folder: it is copied to the store.
    void RecordWritten() override;
    void StoreAnswered(bool reached) override;
    bool HoldsClaim(std::int64_t claimId) const override;
    int ClaimsHeld() const override;

    // How often the counts are read again without a change of our own. It
    // also keeps a server's session alive: after the server restarted, the
    // station's hold on its runs is back within a period, well inside the
    // server's grace for the stations that were connected.
    static constexpr uint32_t kCountsPeriodMs = 5000;

private:
    void AskCounts();
    // The slots as they stand, to the store (ClaimQueue::ReportSlots).
    void ReportSlots();
    // Copies the records the store has not got yet; again while it is behind.
    void CopyRecords();

    WorkList list;
    ClaimQueue& store;
    Clock& clock;
    std::string stateDir;
    StationEvents& events;
    Settings settings;
    std::vector<std::unique_ptr<StationSlot>> stationSlots;
    std::shared_ptr<ProvisioningStation*> alive;
    bool imported = false;
    bool countsAsked = false;
    bool countsAgain = false;  // changed while the last question was out
    std::optional<ListCounts> counts;
    Deadline countsPeriod;
    bool copyAsked = false;
    bool copyAgain = false;   // a record came, or the store was behind, while a copy was out
    bool copyFailed = false;  // tried again at the store's next answer
    std::set<std::string> reprovisions;  // serials the operator wants provisioned again
};
