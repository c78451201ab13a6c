#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/job_thread.h"
#include "station/claim_queue.h"

// A ClaimQueue with a thread of its own: the store is opened and used on
// that thread only (a store object belongs to one thread), the calls are
// made one after another in the order they were asked, and each answer
// waits until the driving thread calls Deliver. Descriptor() becomes
// readable when answers wait, so a poll() loop or a socket notifier wakes
// for them; nothing else is needed to drive it.
//
// A store that cannot be opened answers every call with its error, and is
// tried again at the next call (a database server may come back).
class ClaimWorker final : public ClaimQueue {
public:
    using Opener = std::function<StoreResult<std::unique_ptr<ClaimStore>>()>;

    explicit ClaimWorker(Opener open);
    // The calls asked for are still made (a run's end reaches the store
    // whatever ends the program); answers not delivered by then are dropped.
    ~ClaimWorker() override;
    ClaimWorker(const ClaimWorker&) = delete;
    ClaimWorker& operator=(const ClaimWorker&) = delete;

    // ClaimQueue
    void Import(WorkList list, Answer<ImportReport> answer) override;
    void ClaimEntry(ClaimRequest request, Answer<Claim> answer) override;
    void Provisioned(std::string list, std::string serial, Answer<std::optional<ProvisionedRun>> answer) override;
    void Finish(Entry claim, RunEnd end, Answer<Entry> answer) override;
    void Release(std::string mdn, Answer<Entry> answer) override;
    void Counts(std::string list, Answer<ListCounts> answer) override;
    void Availability(std::string list, Answer<ListAvailability> answer) override;
    void CopyRecords(Answer<RecordCopyReport> answer) override;
    void ReportSlots(std::vector<SlotReport> slots) override;

    // Readable while answers wait to be delivered; -1 when none could be made
    // (Deliver must then be called now and then).
    int Descriptor() const { return thread.Descriptor(); }
    // Runs the answers that wait, oldest first, on the calling thread; how
    // many.
    std::size_t Deliver() { return thread.Deliver(); }
    // Calls asked for whose answers have not been delivered yet.
    std::size_t Outstanding() const { return thread.Outstanding(); }

private:
    template <typename T>
    void Post(std::function<StoreResult<T>(ClaimStore&)> call, Answer<T> answer);
    // On the thread: the store, opened at the first call that finds none.
    ClaimStore* OpenStore(StoreError& openError);

    Opener open;
    std::unique_ptr<ClaimStore> store;  // the thread's only
    // Last, so that it has made its calls and gone before the store goes.
    JobThread thread;
};
