// The copy of the run records to a workshop's server: the outbox that reads
// runs.jsonl from its cursor (whole lines only, another file started over,
// links never followed), records copied once however often they are sent,
// those written while the server was down copied when it is back, and the
// server's records answering the history's questions as the stations' own
// folders would.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "records/record_store.h"
#include "station/postgres_claim_store.h"
#include "station/record_outbox.h"
#include "station/store_choice.h"
#include "station/store_failure.h"
#include "tests/station/pg_server.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A run's record: started `minute` minutes after a fixed hour.
RunRecord RecordOf(const std::string& mdn, std::optional<std::string> serial, RunOutcome result, int minute,
                   const std::string& station)
{
    // Every record gets the same port and device, and differs by MDN, serial, result, minute and
    // station; MIN repeats the MDN.
    RunRecord record;
    record.port = "COM3";
    record.device = "/dev/ttyUSB0";
    record.result = result;
    // Only an Error run names a failed step, and its second step then ends Failed, so the step
    // list matches the result.
    if (result == RunOutcome::Error)
        record.failedStep = "Unlock Module";
    record.mdn = mdn;
    record.min = mdn;
    record.serial = std::move(serial);
    // The duration follows the minute as well as the start time, so no two records with different
    // minutes are alike: minute 3 gives 40003 ms and a start three minutes after the fixed hour.
    record.durationMs = 40000 + minute;
    record.startedAt = *ParseUtcTimestamp("2026-12-13T08:00:00.000Z") + std::chrono::minutes(minute);
    record.station = station;
    record.programVersion = "0.1.0";
    record.steps = {StepTiming{"Check Version", 2000, 80, StepEnd::Done},
                    StepTiming{"Unlock Module", 2100, 90, result == RunOutcome::Error ? StepEnd::Failed : StepEnd::Done}};
    return record;
}

// A failed append stops only this helper; the calling test carries on and is marked failed.
void Append(const std::string& stateDir, const std::vector<RunRecord>& records)
{
    const RecordStore store(stateDir);
    for (const RunRecord& record : records)
        ASSERT_TRUE(store.Append(record).Ok());
}

// Writes raw bytes past the store, in binary append mode, to put lines into runs.jsonl that are
// not records or not yet finished.
void AppendText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

std::vector<std::string> MdnsOf(const std::vector<RunRecord>& records)
{
    std::vector<std::string> mdns;
    for (const RunRecord& record : records)
        mdns.push_back(record.mdn);
    return mdns;
}

// File size in bytes, the same unit as a batch's end and the outbox cursor.
std::uint64_t SizeOf(const std::string& path)
{
    return static_cast<std::uint64_t>(std::filesystem::file_size(path));
}

TEST(RecordOutbox, TakesWholeRecordLinesFromItsCursor)
{
    TempDir dir("vz_outbox");
    const RecordStore store(dir.path);
    Append(dir.path, {RecordOf("5550000001", "A1", RunOutcome::Success, 1, "bench 1")});
    AppendText(store.RecordsPath(), "not a record\n");
    Append(dir.path, {RecordOf("5550000002", "A2", RunOutcome::Success, 2, "bench 1"),
                      RecordOf("5550000003", "A3", RunOutcome::Error, 3, "bench 1")});
    const RecordOutbox outbox(dir.path, "store-1");
    // An outbox with no saved cursor for its store starts at byte 0.
    EXPECT_EQ(outbox.Cursor(), 0u);

    // At most two at a time, in file order; the line that is no record is
    // passed over.
    RecordOutbox::Batch batch = outbox.Next(2);
    // The junk line lies between the first two records but does not count against the limit of
    // two.
    EXPECT_EQ(MdnsOf(batch.records), (std::vector<std::string>{"5550000001", "5550000002"}));
    // Without Done the cursor stays put and the next call returns the same records again.
    outbox.Done(batch.end);
    batch = outbox.Next(2);
    EXPECT_EQ(MdnsOf(batch.records), std::vector<std::string>{"5550000003"});
    // Once the last whole line is taken, the batch ends at the file's size.
    EXPECT_EQ(batch.end, SizeOf(store.RecordsPath()));
    outbox.Done(batch.end);
    EXPECT_TRUE(outbox.Next(2).records.empty());

    // A line still being written waits for its end.
    Append(dir.path, {RecordOf("5550000004", "A4", RunOutcome::Success, 4, "bench 1")});
    // The size before the half-written line, where the next batch must stop.
    const std::uint64_t whole = SizeOf(store.RecordsPath());
    const std::string next = RecordOf("5550000005", "A5", RunOutcome::Success, 5, "bench 1").ToJson();
    // The first 30 bytes of a record with no newline, as if its writer were still busy.
    AppendText(store.RecordsPath(), next.substr(0, 30));
    batch = outbox.Next(10);
    EXPECT_EQ(MdnsOf(batch.records), std::vector<std::string>{"5550000004"});
    // The end stops before the unfinished bytes, so committing it cannot skip part of a line.
    EXPECT_EQ(batch.end, whole);
    outbox.Done(batch.end);
    // Only the newline makes the record whole and readable.
    AppendText(store.RecordsPath(), next.substr(30) + "\n");
    EXPECT_EQ(MdnsOf(outbox.Next(10).records), std::vector<std::string>{"5550000005"});

    // Each store has its own cursor.
    EXPECT_EQ(RecordOutbox(dir.path, "store-2").Next(10).records.size(), 5u);
    // The cursor file keeps only store-1's line, at `whole`, because the batch read just before
    // was never passed to Done and store-2 only read.
    EXPECT_EQ(ReadWholeFile(RecordOutbox::CursorPath(dir.path)), "store-1 " + std::to_string(whole) + "\n");
}

// One case of a cursor that cannot belong to the current file; the name also names the test.
struct OtherFile {
    const char* name;
    std::uint64_t cursor;  // what the cursor file says of the new file
};

// Makes gtest print the case by its name, not as raw bytes.
void PrintTo(const OtherFile& c, std::ostream* os) { *os << c.name; }

class RecordOutboxOnAnotherFile : public ::testing::TestWithParam<OtherFile> {};

TEST_P(RecordOutboxOnAnotherFile, StartsFromItsFirstLine)
{
    TempDir dir("vz_outbox");
    Append(dir.path, {RecordOf("5550000001", "A1", RunOutcome::Success, 1, "bench 1"),
                      RecordOf("5550000002", "A2", RunOutcome::Success, 2, "bench 1")});
    // Writes the cursor file directly, in the same "store offset" form the outbox uses.
    std::ofstream(RecordOutbox::CursorPath(dir.path)) << "store-1 " << GetParam().cursor << "\n";
    // Both records come back, so a cursor that does not fit the file sends the outbox back to the
    // first line.
    EXPECT_EQ(MdnsOf(RecordOutbox(dir.path, "store-1").Next(10).records),
              (std::vector<std::string>{"5550000001", "5550000002"}));
}

// 1 << 20 is 1048576 bytes, far past two records; 17 falls inside the first record's line.
INSTANTIATE_TEST_SUITE_P(Station, RecordOutboxOnAnotherFile,
                         ::testing::Values(OtherFile{"CursorPastTheEnd", 1u << 20},
                                           OtherFile{"CursorInsideALine", 17}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecordOutbox, NeverReadsOrWritesThroughALink)
{
    TempDir dir("vz_outbox");
    TempDir elsewhere("vz_outbox_elsewhere");
    Append(elsewhere.path, {RecordOf("5550000001", "A1", RunOutcome::Success, 1, "bench 1")});
    // runs.jsonl in dir is a link to another folder's real records file.
    std::filesystem::create_symlink(RecordStore(elsewhere.path).RecordsPath(), RecordStore(dir.path).RecordsPath());
    try {
        RecordOutbox(dir.path, "store-1").Next(10);
        // Reached only if Next read through the link without throwing.
        ADD_FAILURE() << "a linked runs.jsonl was read";
    } catch (const StoreFailure& failure) {
        EXPECT_NE(failure.error.text.find("a symbolic link, not a regular file"), std::string::npos)
            << failure.error.text;
    }

    TempDir own("vz_outbox");
    std::ofstream(own.File("precious.txt")) << "the user's own\n";
    std::filesystem::create_symlink(own.File("precious.txt"), RecordOutbox::CursorPath(own.path));
    // The cursor path is a link to a user file; Done must replace the link, not write into its
    // target.
    RecordOutbox(own.path, "store-1").Done(42);
    EXPECT_EQ(ReadWholeFile(own.File("precious.txt")), "the user's own\n");
    // The cursor path now holds its own line while the linked file is unchanged, so the link was
    // replaced.
    EXPECT_EQ(ReadWholeFile(RecordOutbox::CursorPath(own.path)), "store-1 42\n");
}

class RecordCopy : public ::testing::Test {
protected:
    // Skips when no test server is available, fails when it reports a problem, and gives each test
    // a fresh database.
    void SetUp() override
    {
        if (TestServer().Missing())
            GTEST_SKIP() << TestServer().Problem();
        ASSERT_TRUE(TestServer().Problem().empty()) << TestServer().Problem();
        url = TestServer().CreateDatabase();
    }

    // Opens a station on the test database with its own batch size and cap per call; on failure
    // the EXPECT records why and null is returned.
    std::unique_ptr<PostgresClaimStore> Station(const std::string& stateDir, std::size_t batch = 500,
                                                std::size_t perCall = 5000)
    {
        PostgresClaimStore::Options options = TestStoreOptions();
        options.recordBatch = batch;
        options.recordsPerCall = perCall;
        auto opened = PostgresClaimStore::Open(url, stateDir, options);
        EXPECT_TRUE(opened.Ok()) << opened.Error().text;
        return opened.Ok() ? std::move(opened.Value()) : nullptr;
    }

    // Runs SQL on this test's database and returns its text output.
    std::string OnServer(const std::string& sql) { return TestServer().Sql(PgCluster::DatabaseOf(url), sql); }

    std::string url;
};

TEST_F(RecordCopy, RecordsAreCopiedOnceAndThoseWrittenWhileTheServerWasDownLater)
{
    TempDir state("vz_station");
    auto station = Station(state.path);
    Append(state.path, {RecordOf("5550000001", "A1", RunOutcome::Success, 1, "bench 1"),
                        RecordOf("5550000002", "A2", RunOutcome::Error, 2, "bench 1"),
                        RecordOf("5550000003", std::nullopt, RunOutcome::NoModem, 3, "bench 1")});
    auto copied = station->CopyRecords();
    ASSERT_TRUE(copied.Ok()) << copied.Error().text;
    // All three go in one call, so nothing is left behind.
    EXPECT_EQ(copied.Value().copied, 3);
    EXPECT_FALSE(copied.Value().behind);
    // A second call finds nothing past the cursor.
    EXPECT_EQ(station->CopyRecords().Value().copied, 0);

    // Written while the server is away: locally first, copied once back.
    ASSERT_TRUE(TestServer().Stop());
    Append(state.path, {RecordOf("5550000004", "A4", RunOutcome::Success, 4, "bench 1"),
                        RecordOf("5550000005", "A5", RunOutcome::Success, 5, "bench 1")});
    const auto away = station->CopyRecords();
    ASSERT_FALSE(away.Ok());
    // A stopped server is reported as Unavailable, not as a bad record; the two new records stay
    // in the local file.
    EXPECT_EQ(away.Error().kind, StoreError::Kind::Unavailable);
    ASSERT_TRUE(TestServer().Start());
    copied = station->CopyRecords();
    ASSERT_TRUE(copied.Ok()) << copied.Error().text;
    // Only the two written while the server was away are copied; the first three are not sent
    // again.
    EXPECT_EQ(copied.Value().copied, 2);

    // A lost cursor sends everything again, and the server keeps each once,
    // also a run whose record another version of the program wrote.
    std::filesystem::remove(RecordOutbox::CursorPath(state.path));
    // With the cursor gone all five are sent again, yet 0 means the server newly kept none of
    // them.
    EXPECT_EQ(station->CopyRecords().Value().copied, 0);
    RunRecord again = RecordOf("5550000001", "A1", RunOutcome::Success, 1, "bench 1");
    again.programVersion = "0.2.0";
    again.user = "tech";
    Append(state.path, {again});
    // The same run written by another program version and user is still not kept twice.
    EXPECT_EQ(station->CopyRecords().Value().copied, 0);
    // Five rows and five distinct MDNs: every run is on the server exactly once.
    EXPECT_EQ(OnServer("SELECT count(*) || ' ' || count(DISTINCT mdn) FROM vavavediza.records"), "5 5");
    EXPECT_EQ(OnServer("SELECT station || ' ' || result FROM vavavediza.records WHERE mdn = '5550000002'"),
              "bench 1 error");
}

TEST_F(RecordCopy, ALongBacklogGoesInBoundedCalls)
{
    TempDir state("vz_station");
    std::vector<RunRecord> records;
    for (int i = 1; i <= 7; ++i)
        records.push_back(RecordOf(std::to_string(5550000000LL + i), "A" + std::to_string(i), RunOutcome::Success, i,
                                   "bench 1"));
    Append(state.path, records);
    // Batches of 2 and at most 4 records per call: the first call sends two batches of two and
    // stops with three left.
    auto station = Station(state.path, 2, 4);
    const auto first = station->CopyRecords();
    ASSERT_TRUE(first.Ok()) << first.Error().text;
    EXPECT_EQ(first.Value().copied, 4);
    // behind says records were left for a later call.
    EXPECT_TRUE(first.Value().behind);
    const auto second = station->CopyRecords();
    EXPECT_EQ(second.Value().copied, 3);
    EXPECT_FALSE(second.Value().behind);
}

// The records of two benches, and the one folder they would make together.
struct Workshop {
    TempDir bench1{"vz_bench1"};
    TempDir bench2{"vz_bench2"};
    TempDir together{"vz_together"};

    Workshop()
    {
        std::vector<RunRecord> all;
        // Twenty-four runs over nine MDNs (i % 9). Error when i % 5 == 0 (0, 5, 10, 15, 20), else
        // NoModem when i % 7 == 0 (7, 14, 21), else Success. NoModem runs have no serial; the rest
        // get IMEI-(i % 11). Starts are 3 minutes apart; even i go to bench 1, odd i to bench 2.
        for (int i = 0; i < 24; ++i) {
            const std::string mdn = std::to_string(5550000100LL + i % 9);
            const RunOutcome result = i % 5 == 0 ? RunOutcome::Error : i % 7 == 0 ? RunOutcome::NoModem : RunOutcome::Success;
            std::optional<std::string> serial;
            if (result != RunOutcome::NoModem)
                serial = "IMEI-" + std::to_string(i % 11);
            all.push_back(RecordOf(mdn, serial, result, i * 3, i % 2 == 0 ? "bench 1" : "bench 2"));
        }
        for (const RunRecord& record : all) {
            Append(record.station == "bench 1" ? bench1.path : bench2.path, {record});
            // Every record also goes, in the same order, to the one folder the two benches would
            // make together.
            Append(together.path, {record});
        }
    }
};

std::vector<std::string> Answer(const std::string& store, const std::string& stateDir, const HistoryFilter& filter)
{
    std::vector<std::string> lines;
    std::string error;
    // An empty store name reads the local folder; a server URL with an empty folder reads the
    // server. Answers are compared as JSON lines, so order and every field must match.
    EXPECT_TRUE(ScanStoreRecords(store, stateDir, filter, [&](RunRecord&& record) {
        lines.push_back(record.ToJson());
        return true;
    }, &error)) << error;
    return lines;
}

TEST_F(RecordCopy, ServerAnswersForTheWorkshopAsOneFolderOfAllItsRecordsWould)
{
    Workshop workshop;
    for (const std::string& bench : {workshop.bench1.path, workshop.bench2.path}) {
        auto station = Station(bench);
        // Both benches copy into the same database.
        ASSERT_TRUE(station->CopyRecords().Ok());
    }
    struct Question {
        const char* name;
        HistoryFilter filter;
    };
    auto at = [](const char* time) { return ParseUtcTimestamp(time); };
    const std::vector<Question> questions = {
        {"every record", {}},
        {"one MDN", {.mdn = "5550000103"}},
        {"one serial", {.serial = "IMEI-4"}},
        {"a part of a serial, as the window asks", {.serial = "EI-1", .partial = true}},
        {"errors", {.result = RunOutcome::Error}},
        {"since a time", {.since = at("2026-12-13T09:00:00Z")}},
        {"a day's span", {.since = at("2026-12-13T08:30:00Z"), .before = at("2026-12-13T09:10:00Z")}},
        {"nothing matches", {.mdn = "5559999999"}},
    };
    for (const Question& question : questions) {
        SCOPED_TRACE(question.name);
        const std::vector<std::string> local = Answer("", workshop.together.path, question.filter);
        EXPECT_EQ(Answer(url, "", question.filter), local);
        // Every question except the last must find records, so matching empty answers cannot pass
        // by themselves.
        EXPECT_EQ(local.empty(), std::string(question.name) == "nothing matches");
    }
    // A server whose database has no store yet has no records.
    EXPECT_TRUE(Answer(TestServer().CreateDatabase(), "", HistoryFilter{}).empty());
}

TEST(RecordCopyServer, ServerDownIsAnErrorThatNamesItWithoutItsPassword)
{
    if (TestServer().Missing())
        GTEST_SKIP() << TestServer().Problem();
    const std::string url = TestServer().CreateDatabase();
    ASSERT_TRUE(TestServer().Stop());
    std::string error;
    EXPECT_FALSE(ScanStoreRecords(url, "", HistoryFilter{}, [](RunRecord&&) { return true; }, &error));
    // The error names the server by user and host.
    EXPECT_NE(error.find("postgresql://station@127.0.0.1:"), std::string::npos) << error;
    EXPECT_NE(error.find("cannot connect"), std::string::npos) << error;
    // The password must not appear in the error text.
    EXPECT_EQ(error.find(TestServer().Password()), std::string::npos) << error;
    // Restarts the server so that later tests can reach it.
    ASSERT_TRUE(TestServer().Start());
}

}  // namespace
