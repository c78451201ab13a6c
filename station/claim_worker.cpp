/*
 * Runs each queue call as a job on the worker's own thread. Post wraps a store call, opens the
 * store there on demand through OpenStore, and returns a closure that hands the result to the
 * answer when the driving thread delivers it. When the store cannot be opened, the job answers
 * with the opener's error instead of calling the store, and the next job tries opening again.
 * AvailabilityOf adds to a list's counts, only when no entry is free, how many held entries wait
 * on something other than a person and how many are own runs.
 */
#include "station/claim_worker.h"

StoreResult<ListAvailability> AvailabilityOf(ClaimStore& store, const std::string& list)
{
    StoreResult<ListCounts> counts = store.Counts(list);
    if (!counts.Ok())
        return counts.Error();
    ListAvailability availability{counts.Value()};
    // Only an empty list needs to know who the rest wait for.
    if (availability.counts.free > 0)
        return availability;
    // Reached only when no entry is free, so a list with 3 free entries costs one store read, not
    // two.
    StoreResult<std::vector<Entry>> claims = store.Claims(list);
    if (!claims.Ok())
        return claims.Error();
    for (const Entry& entry : claims.Value()) {
        // One that waits for a person is no modem's to get.
        const bool held = entry.state == EntryState::Tied || (entry.state == EntryState::Claimed && !entry.running);
        // Held means tied, or claimed with no run going: a claimed entry with running false that
        // does not wait for a person adds 1 to waiting.
        if (held && !WaitsForAPerson(entry))
            ++availability.waiting;
        if (entry.ownRun)
            ++availability.ownRuns;
    }
    return availability;
}

ClaimWorker::ClaimWorker(Opener open) : open(std::move(open)) {}

ClaimWorker::~ClaimWorker()
{
    // The store is closed where it was used, after the calls asked for.
    thread.Post([this] {
        // Runs as the thread's last job, so the store is destroyed on the thread that used it; the
        // empty function returned leaves nothing to answer.
        store.reset();
        return std::function<void()>();
    });
}

ClaimStore* ClaimWorker::OpenStore(StoreError& openError)
{
    // A failed open leaves store null, so each later call tries the opener again.
    if (!store) {
        StoreResult<std::unique_ptr<ClaimStore>> opened = open();
        if (opened.Ok())
            store = std::move(opened.Value());
        else
            openError = opened.Error();
    }
    return store.get();
}

template <typename T>
void ClaimWorker::Post(std::function<StoreResult<T>(ClaimStore&)> call, Answer<T> answer)
{
    thread.Post([this, call = std::move(call), answer = std::move(answer)]() {
        StoreError openError;
        ClaimStore* const opened = OpenStore(openError);
        // Without a store the call is skipped, and the answer gets the open error.
        StoreResult<T> result = opened != nullptr ? call(*opened) : StoreResult<T>(openError);
        // The result is copied into the closure run at Deliver; an empty answer, such as
        // ReportSlots passes, drops it there.
        return std::function<void()>([answer, result]() {
            if (answer)
                answer(result);
        });
    });
}

void ClaimWorker::Import(WorkList list, Answer<ImportReport> answer)
{
    Post<ImportReport>([list = std::move(list)](ClaimStore& store) { return store.Import(list); },
                       std::move(answer));
}

void ClaimWorker::ClaimEntry(ClaimRequest request, Answer<Claim> answer)
{
    Post<Claim>([request = std::move(request)](ClaimStore& store) { return store.ClaimEntry(request); },
                std::move(answer));
}

void ClaimWorker::Provisioned(std::string list, std::string serial, Answer<std::optional<ProvisionedRun>> answer)
{
    Post<std::optional<ProvisionedRun>>([list = std::move(list), serial = std::move(serial)](
                                            ClaimStore& store) { return store.Provisioned(list, serial); },
                                        std::move(answer));
}

void ClaimWorker::Finish(Entry claim, RunEnd end, Answer<Entry> answer)
{
    Post<Entry>([claim = std::move(claim), end](ClaimStore& store) { return store.Finish(claim, end); },
                std::move(answer));
}

void ClaimWorker::Release(std::string mdn, Answer<Entry> answer)
{
    Post<Entry>([mdn = std::move(mdn)](ClaimStore& store) { return store.Release(mdn); }, std::move(answer));
}

void ClaimWorker::Counts(std::string list, Answer<ListCounts> answer)
{
    Post<ListCounts>([list = std::move(list)](ClaimStore& store) { return store.Counts(list); },
                     std::move(answer));
}

void ClaimWorker::Availability(std::string list, Answer<ListAvailability> answer)
{
    Post<ListAvailability>([list = std::move(list)](ClaimStore& store) { return AvailabilityOf(store, list); },
                           std::move(answer));
}

void ClaimWorker::ReportSlots(std::vector<SlotReport> slots)
{
    // No answer is given, so the bool the store returns is dropped at delivery.
    Post<bool>([slots = std::move(slots)](ClaimStore& store) { return store.ReportSlots(slots); }, nullptr);
}

void ClaimWorker::CopyRecords(Answer<RecordCopyReport> answer)
{
    Post<RecordCopyReport>([](ClaimStore& store) { return store.CopyRecords(); }, std::move(answer));
}
