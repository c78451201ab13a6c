#pragma once

#include <functional>
#include <string>

#include "station/claim_store.h"

// What is left of a list for the next modem: the counts, and how many
// entries wait for a modem of their own (tied ones, and claims whose station
// died in the run, of modems with a serial), which only that modem may get.
struct ListAvailability {
    ListCounts counts;
    int waiting = 0;
    // Runs of this station's own as the store has them (Entry::ownRun),
    // when there is no free entry: one more than the slots hold is a claim
    // whose answer was lost, waiting for its modem.
    int ownRuns = 0;

    // No free entry and none waiting for a modem: a new modem gets nothing.
    bool UsedUp() const { return counts.free == 0 && waiting == 0; }
};

// The claim store as the thread that drives the slots sees it: every call
// returns at once, and its answer comes later, on that thread, in the order
// the calls were made. A store may wait (SQLite's busy timeout, a database
// server over the network); the machines of the slots must not wait with it.
// An answer may refer to a slot that is gone by then: the caller guards it.
class ClaimQueue {
public:
    template <typename T>
    using Answer = std::function<void(StoreResult<T>)>;

    virtual ~ClaimQueue() = default;

    virtual void Import(WorkList list, Answer<ImportReport> answer) = 0;
    virtual void ClaimEntry(ClaimRequest request, Answer<Claim> answer) = 0;
    virtual void Provisioned(std::string list, std::string serial, Answer<std::optional<ProvisionedRun>> answer) = 0;
    virtual void Finish(Entry claim, RunEnd end, Answer<Entry> answer) = 0;
    virtual void Release(std::string mdn, Answer<Entry> answer) = 0;
    virtual void Counts(std::string list, Answer<ListCounts> answer) = 0;
    // The counts, and the entries that wait for a modem (ClaimStore::Claims).
    virtual void Availability(std::string list, Answer<ListAvailability> answer) = 0;
    // ClaimStore::CopyRecords. A queue without a store that keeps records
    // answers at once that there was nothing to copy.
    virtual void CopyRecords(Answer<RecordCopyReport> answer)
    {
        if (answer)
            answer(RecordCopyReport{});
    }
    // ClaimStore::ReportSlots, no answer wanted.
    virtual void ReportSlots(std::vector<SlotReport> /*slots*/) {}
};

// The availability of `list` as `store` tells it, in one go.
StoreResult<ListAvailability> AvailabilityOf(ClaimStore& store, const std::string& list);
