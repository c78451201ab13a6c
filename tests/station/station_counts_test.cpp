// The list's counts a station shows: a change while a counts answer is on
// its way is followed by a new question, so what is shown catches up with
// the store without waiting for the next period.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "station/provisioning_station.h"
#include "station/sqlite_claim_store.h"
#include "tests/station/manual_claim_queue.h"
#include "tests/support/fakes.h"
#include "tests/support/temp_dir.h"

namespace {

// A store whose counts are read when asked, and whose answer arrives when
// the test lets it: a server that answered at once, its answer still on
// the way back.
class CountsReadWhenAsked : public ManualClaimQueue {
public:
    explicit CountsReadWhenAsked(ClaimStore& store) : ManualClaimQueue(store), backing(store) {}

    void Counts(std::string list, Answer<ListCounts> answer) override
    {
        const StoreResult<ListCounts> read = backing.Counts(list);
        ManualClaimQueue::Counts(list, [answer, read](const StoreResult<ListCounts>&) { answer(read); });
    }

private:
    ClaimStore& backing;
};

class CountsTold : public StationEvents {
public:
    void SlotLog(const StationSlot&, const std::string&) override {}
    void SlotChanged(const StationSlot&) override {}
    void SlotRunEnded(const StationSlot&, const RunRecord&) override {}
    void ListImported(const StoreResult<ImportReport>& result) override { imported = result.Ok(); }
    void CountsChanged(const ListCounts& now) override { counts = now; }

    bool imported = false;
    std::optional<ListCounts> counts;
};

std::size_t CountsAsked(const ManualClaimQueue& queue)
{
    return static_cast<std::size_t>(std::count(queue.asked.begin(), queue.asked.end(), "counts"));
}

TEST(StationCounts, AChangeWhileACountsAnswerIsOnItsWayIsFollowedByANewQuestion)
{
    TempDir dir{"vz_counts"};
    {
        std::ofstream out(dir.File("list.txt"));
        out << "5550000001\n5550000002\n5550000003\n";
    }
    const CheckedWorkList checked = ReadWorkList(dir.File("list.txt"));
    ASSERT_TRUE(checked.list);
    auto opened = SqliteClaimStore::Open(dir.File("state"));
    ASSERT_TRUE(opened.Ok()) << opened.Error().text;
    std::unique_ptr<SqliteClaimStore> store = std::move(opened.Value());
    CountsReadWhenAsked queue(*store);
    FakeClock clock;
    CountsTold told;
    ProvisioningStation station(*checked.list, queue, clock, dir.File("state"), told, {});

    station.Begin();
    ASSERT_TRUE(queue.AnswerOne());  // the import, which asks the counts
    ASSERT_TRUE(told.imported);
    ASSERT_EQ(CountsAsked(queue), 1u);

    // Another station claims an entry after the store read the counts, and
    // the list changes here too while that answer is on its way.
    ClaimRequest request{checked.list->path, "slot 9", "/dev/serial/by-path/elsewhere", std::string("A9")};
    ASSERT_TRUE(store->ClaimEntry(request).Ok());
    station.ListChanged();
    EXPECT_EQ(CountsAsked(queue), 1u);  // one question at a time

    queue.AnswerAll();
    EXPECT_EQ(CountsAsked(queue), 2u);
    ASSERT_TRUE(told.counts);
    EXPECT_EQ(told.counts->free, 2);
    EXPECT_EQ(told.counts->claimed, 1);

    // Without a change, an answer asks nothing more.
    station.ListChanged();
    queue.AnswerAll();
    EXPECT_EQ(CountsAsked(queue), 3u);
}

}  // namespace
