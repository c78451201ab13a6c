// The claim store on a thread of its own: calls return at once whatever the
// store does, answers come in order and only where they are delivered, a
// store that will not open is said and tried again, and calls made before
// the end still reach the store.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <poll.h>

#include "station/claim_worker.h"
#include "station/sqlite_claim_store.h"
#include "tests/support/temp_dir.h"

namespace {

// True once `fd` is readable, within `ms`: the worker's answer is in.
bool Readable(int fd, int ms = 5000)
{
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, ms) == 1;
}

// What the store in the worker saw, and a gate that holds its claims.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    bool entered = false;
    std::set<std::thread::id> threads;

    void Pass(bool held)
    {
        std::unique_lock<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
        if (!held)
            return;
        entered = true;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
};

// The SQLite store, its calls passing the gate (claims wait at it).
class GatedStore : public ClaimStore {
public:
    GatedStore(std::unique_ptr<ClaimStore> inner, std::shared_ptr<Gate> gate)
        : inner(std::move(inner)), gate(std::move(gate))
    {
    }
    StoreResult<ImportReport> Import(const WorkList& list) override { return Pass(false), inner->Import(list); }
    StoreResult<Claim> ClaimEntry(const ClaimRequest& request) override
    {
        return Pass(true), inner->ClaimEntry(request);
    }
    StoreResult<std::optional<ProvisionedRun>> Provisioned(const std::string& list, const std::string& serial) override
    {
        return Pass(false), inner->Provisioned(list, serial);
    }
    StoreResult<Entry> Finish(const Entry& claim, RunEnd end) override { return Pass(false), inner->Finish(claim, end); }
    StoreResult<Entry> Release(const std::string& mdn) override { return Pass(false), inner->Release(mdn); }
    StoreResult<ListCounts> Counts(const std::string& list) override { return Pass(false), inner->Counts(list); }
    StoreResult<std::vector<Entry>> Claims(const std::string& list) override
    {
        return Pass(false), inner->Claims(list);
    }
    StoreResult<Entry> Find(const std::string& mdn) override { return Pass(false), inner->Find(mdn); }
    StoreResult<RecordCopyReport> CopyRecords() override { return Pass(false), inner->CopyRecords(); }

private:
    void Pass(bool held) { gate->Pass(held); }

    std::unique_ptr<ClaimStore> inner;
    std::shared_ptr<Gate> gate;
};

class Worker : public ::testing::Test {
protected:
    Worker()
    {
        std::ofstream(dir.File("list.txt")) << "5550000001\n5550000002\n";
        list = ReadWorkList(dir.File("list.txt")).list.value_or(WorkList{});
    }

    ClaimWorker::Opener Opener()
    {
        return [this]() -> StoreResult<std::unique_ptr<ClaimStore>> {
            ++opens;
            if (opens <= refusals)
                return StoreError{StoreError::Kind::Unavailable, "could not connect to server"};
            auto opened = SqliteClaimStore::Open(dir.File("state"));
            if (!opened.Ok())
                return opened.Error();
            return std::unique_ptr<ClaimStore>(std::make_unique<GatedStore>(std::move(opened.Value()), gate));
        };
    }

    ClaimRequest Request(const std::string& serial) const { return {list.path, "COM1", "/dev/ttyUSB0", serial}; }

    TempDir dir{"vz_claim_worker"};
    WorkList list;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    int opens = 0;      // on the worker's thread; read once it answered
    int refusals = 0;   // opens that fail first
};

TEST_F(Worker, AnswersComeInTheirOrderOnTheThreadThatDeliversThem)
{
    ClaimWorker worker(Opener());
    std::vector<std::string> answered;
    std::set<std::thread::id> answeredOn;
    auto note = [&](const std::string& what) {
        answered.push_back(what);
        answeredOn.insert(std::this_thread::get_id());
    };
    worker.Import(list, [&](StoreResult<ImportReport> r) { note(r.Ok() ? "import" : r.Error().text); });
    worker.ClaimEntry(Request("A1"), [&](StoreResult<Claim> r) { note(r.Ok() ? r.Value().entry.mdn : "?"); });
    worker.ClaimEntry(Request("A2"), [&](StoreResult<Claim> r) { note(r.Ok() ? r.Value().entry.mdn : "?"); });
    worker.Availability(list.path, [&](StoreResult<ListAvailability> r) {
        note(r.Ok() ? "free " + std::to_string(r.Value().counts.free) : "?");
    });
    // The records' copy too, however long a server takes for it.
    worker.CopyRecords([&](StoreResult<RecordCopyReport> r) {
        note(r.Ok() ? "copied " + std::to_string(r.Value().copied) : "?");
    });
    EXPECT_EQ(worker.Outstanding(), 5u);

    std::size_t delivered = 0;
    while (delivered < 5 && Readable(worker.Descriptor()))
        delivered += worker.Deliver();
    EXPECT_EQ(delivered, 5u);
    EXPECT_EQ(answered, (std::vector<std::string>{"import", "5550000001", "5550000002", "free 0", "copied 0"}));
    EXPECT_EQ(answeredOn, std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(worker.Outstanding(), 0u);
    // The store lives on one thread, not this one.
    std::lock_guard<std::mutex> lock(gate->mutex);
    ASSERT_EQ(gate->threads.size(), 1u);
    EXPECT_NE(*gate->threads.begin(), std::this_thread::get_id());
}

TEST_F(Worker, ACallReturnsWhileTheStoreIsStillAtIt)
{
    ClaimWorker worker(Opener());
    worker.Import(list, nullptr);
    gate->open = false;
    std::optional<StoreResult<Claim>> claim;
    worker.ClaimEntry(Request("A1"), [&](StoreResult<Claim> r) { claim = r; });
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(5), [this] { return gate->entered; }));
    }
    // The store holds the claim; this thread goes on, and nothing is
    // answered yet but the import.
    while (Readable(worker.Descriptor(), 0))
        worker.Deliver();
    EXPECT_FALSE(claim);
    EXPECT_EQ(worker.Outstanding(), 1u);
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->open = true;
    }
    gate->changed.notify_all();
    ASSERT_TRUE(Readable(worker.Descriptor()));
    worker.Deliver();
    ASSERT_TRUE(claim && claim->Ok());
    EXPECT_EQ(claim->Value().entry.mdn, "5550000001");
}

TEST_F(Worker, AStoreThatWillNotOpenAnswersWhyAndIsTriedAgainAtTheNextCall)
{
    refusals = 2;
    ClaimWorker worker(Opener());
    std::vector<std::string> answers;
    for (int i = 0; i < 3; ++i)
        worker.Import(list, [&](StoreResult<ImportReport> r) {
            answers.push_back(r.Ok() ? "imported" : r.Error().text);
        });
    while (answers.size() < 3 && Readable(worker.Descriptor()))
        worker.Deliver();
    EXPECT_EQ(answers, (std::vector<std::string>{"could not connect to server", "could not connect to server",
                                                 "imported"}));
    EXPECT_EQ(opens, 3);
}

TEST_F(Worker, ACallMadeJustBeforeItEndsStillReachesTheStore)
{
    bool finishAnswered = false;
    {
        ClaimWorker worker(Opener());
        worker.Import(list, nullptr);
        std::optional<Entry> claimed;
        worker.ClaimEntry(Request("A1"), [&](StoreResult<Claim> r) {
            if (r.Ok())
                claimed = r.Value().entry;
        });
        while (!claimed && Readable(worker.Descriptor()))
            worker.Deliver();
        ASSERT_TRUE(claimed);
        // The run's end, asked for as the program ends: never delivered.
        worker.Finish(*claimed, RunEnd::Succeeded, [&](StoreResult<Entry>) { finishAnswered = true; });
    }
    EXPECT_FALSE(finishAnswered);
    auto store = SqliteClaimStore::Open(dir.File("state"));
    ASSERT_TRUE(store.Ok());
    EXPECT_EQ(store.Value()->Find("5550000001").Value().state, EntryState::Used);
}

}  // namespace
