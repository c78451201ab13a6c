#include "station/claim_worker.h"

#include <cerrno>
#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

StoreResult<ListAvailability> AvailabilityOf(ClaimStore& store, const std::string& list)
{
    StoreResult<ListCounts> counts = store.Counts(list);
    if (!counts.Ok())
        return counts.Error();
    ListAvailability availability{counts.Value()};
    // Only an empty list needs to know who the rest wait for.
    if (availability.counts.free > 0)
        return availability;
    StoreResult<std::vector<Entry>> claims = store.Claims(list);
    if (!claims.Ok())
        return claims.Error();
    for (const Entry& entry : claims.Value()) {
        if (entry.state == EntryState::Tied || (entry.state == EntryState::Claimed && !entry.running))
            ++availability.waiting;
        if (entry.ownRun)
            ++availability.ownRuns;
    }
    return availability;
}

ClaimWorker::ClaimWorker(Opener open) : open(std::move(open))
{
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread = std::thread([this] { Run(); });
}

ClaimWorker::~ClaimWorker()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    thread.join();
    if (wakeFd >= 0)
        ::close(wakeFd);
}

template <typename T>
void ClaimWorker::Post(std::function<StoreResult<T>(ClaimStore&)> call, Answer<T> answer)
{
    Job job = [call = std::move(call), answer = std::move(answer)](ClaimStore* store,
                                                                  const StoreError& openError) {
        StoreResult<T> result = store != nullptr ? call(*store) : StoreResult<T>(openError);
        return std::function<void()>([answer, result]() {
            if (answer)
                answer(result);
        });
    };
    {
        std::lock_guard<std::mutex> lock(mutex);
        jobs.push_back(std::move(job));
        ++outstanding;
    }
    wake.notify_one();
}

void ClaimWorker::Run()
{
    std::unique_ptr<ClaimStore> store;
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return stopping || !jobs.empty(); });
            // Stopping still makes the calls asked for: a run's end must
            // reach the store.
            if (jobs.empty())
                return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        StoreError openError;
        if (!store) {
            StoreResult<std::unique_ptr<ClaimStore>> opened = open();
            if (opened.Ok())
                store = std::move(opened.Value());
            else
                openError = opened.Error();
        }
        std::function<void()> done = job(store.get(), openError);
        {
            std::lock_guard<std::mutex> lock(mutex);
            answers.push_back(std::move(done));
        }
        if (wakeFd >= 0) {
            const uint64_t one = 1;
            // A full counter still wakes the reader; nothing else can fail.
            [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
        }
    }
}

std::size_t ClaimWorker::Deliver()
{
    if (wakeFd >= 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(wakeFd, &count, sizeof count);
    }
    std::deque<std::function<void()>> ready;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ready.swap(answers);
        outstanding -= ready.size();
    }
    for (auto& answer : ready)
        answer();
    return ready.size();
}

std::size_t ClaimWorker::Outstanding() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return outstanding;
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

void ClaimWorker::CopyRecords(Answer<RecordCopyReport> answer)
{
    Post<RecordCopyReport>([](ClaimStore& store) { return store.CopyRecords(); }, std::move(answer));
}
