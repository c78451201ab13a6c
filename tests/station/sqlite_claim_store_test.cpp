// The SQLite claim store's own promises: its files are the user's alone, a
// path that is not its store is refused with nothing written through it, a
// busy store is an error rather than a wait, and station processes that race
// for one list, or die at any moment, never get an entry twice nor lose one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <sqlite3.h>
#include <sys/stat.h>

#include "records/record_store.h"
#include "station/sqlite_claim_store.h"
#include "station/work_list.h"
#include "tests/records/failing_calls.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/station/station_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The worker program the process tests start, race and kill; each is given the state folder, the
// list, a slot, a mode such as "drain" or "hold", and sometimes one more argument.
const std::string& kWorker = kClaimWorker;

// Gives the permission bits, including the setuid, setgid and sticky bits kept by the 07777 mask,
// or -1 when nothing is there. It uses lstat, so a symbolic link reports its own mode and not its
// target's. This lets the refusal tests see that the link itself was left unchanged.
int ModeOf(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A failed open is recorded as a non-fatal expectation with the store's own message, and null is
// returned. ASSERT cannot be used in a function that returns a value, so callers follow with
// ASSERT_TRUE(store).
std::unique_ptr<SqliteClaimStore> OpenStore(const std::string& dir,
                                            SqliteClaimStore::Options options = SqliteClaimStore::Options{})
{
    auto opened = SqliteClaimStore::Open(dir, options);
    EXPECT_TRUE(opened.Ok()) << opened.Error().text;
    return opened.Ok() ? std::move(opened.Value()) : nullptr;
}

// Runs `sql` on the database at `path` with a connection of its own.
void RunSql(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    // SQLite's message, if any, is added to the failure output. sqlite3_free accepts null, so it
    // is called whether or not there was an error.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// The first value `pragma` gives on the database at `path`, read with a
// connection of its own.
std::string Pragma(const std::string& path, const std::string& pragma)
{
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    std::string value;
    // Each step runs only if the one before it succeeded, so any failure leaves `value` empty.
    // Finalizing a null statement and closing a null handle are no-ops in SQLite, so the cleanup
    // below runs on every path.
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, ("PRAGMA " + pragma).c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
}

// The first value of `sql`'s first row on the database at `path`, read with
// a connection of its own.
std::string FirstText(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    std::string value;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW &&
        sqlite3_column_text(stmt, 0) != nullptr)
        value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
}

// The store is opened, used and closed in an inner scope. The same folder is then opened again to
// check that the claim was kept on disk.
TEST(SqliteClaimStore, FilesAreTheUsersAloneAndClaimsOutliveTheProcess)
{
    TempDir dir("vz_claims");
    // The state folder sits under folders that do not exist yet, so Open has to create the whole
    // path.
    const std::string state = dir.File("home/.local/state/vavavediza");
    const WorkList list = WriteList(dir.File("list.txt"), 3);
    std::int64_t claimId = 0;
    {
        auto store = OpenStore(state);
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->Import(list).Ok());
        // The fourth field is the modem's serial; it comes back as the entry's serial after the
        // reopen below.
        const auto claimed = store->ClaimEntry(ClaimRequest{list.path, "slot 1", "/dev/ttyUSB0", "A1"});
        ASSERT_TRUE(claimed.Ok());
        claimId = claimed.Value().entry.claimId;
        EXPECT_EQ(ModeOf(state), 0700);
        const std::string path = SqliteClaimStore::StorePath(state);
        EXPECT_EQ(path, state + "/station.sqlite");
        // The -wal and -shm files exist only while a connection is open, so their modes are
        // checked inside the scope that holds the store.
        for (const std::string& file : {path, path + "-wal", path + "-shm", state + "/station.holders"})
            EXPECT_EQ(ModeOf(file), 0600) << file;
    }
    // Checked with a separate connection once the store is closed: WAL mode is recorded in the
    // database file itself, so it outlasts the process that set it.
    EXPECT_EQ(Pragma(SqliteClaimStore::StorePath(state), "journal_mode"), "wal");

    auto again = OpenStore(state);
    ASSERT_TRUE(again);
    // After the reopen the claim keeps its id and serial. It is no longer running, because the
    // store that made it has been closed.
    const auto entry = again->Find("5550000001");
    ASSERT_TRUE(entry.Ok());
    EXPECT_EQ(entry.Value().state, EntryState::Claimed);
    EXPECT_EQ(entry.Value().claimId, claimId);
    EXPECT_EQ(entry.Value().serial, "A1");
    EXPECT_FALSE(entry.Value().running);
}

// ---- links above the store's own files ----

struct LinkedState {
    const char* name;
    // Makes the links in `dir`; returns the state folder as the user names
    // it and the folder the files are to land in.
    std::function<std::pair<std::string, std::string>(const TempDir& dir)> make;
};

// gtest uses this to name the parameter in its output, so a failure shows the case name and not
// raw bytes.
void PrintTo(const LinkedState& c, std::ostream* os) { *os << c.name; }

class StateFolderThroughALink : public ::testing::TestWithParam<LinkedState> {};

// A home on another disk, a state folder given through a link: the store
// and the records work there, their files in the folder the links lead to.
TEST_P(StateFolderThroughALink, HoldsTheStoreAndTheRecords)
{
    TempDir dir("vz_claims");
    // `state` is the path as the user gives it, and it goes through links; `real` is the folder
    // those links lead to.
    const auto [state, real] = GetParam().make(dir);
    const WorkList list = WriteList(dir.File("list.txt"), 2);
    {
        auto store = OpenStore(state);
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->Import(list).Ok());
        const auto claimed = store->ClaimEntry(ClaimRequest{list.path, "slot 1", "/dev/ttyUSB0", "A1"});
        ASSERT_TRUE(claimed.Ok()) << claimed.Error().text;
    }
    auto again = OpenStore(state);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Find("5550000001").Value().state, EntryState::Claimed);
    // symlink_status checks the entry at the real path itself, so a regular file there shows the
    // store landed in the folder behind the links.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(real + "/station.sqlite")));

    // The run records share the state folder with the store, so they must also work through the
    // links.
    const RecordStore records(state);
    RunRecord record;
    record.port = "COM1";
    record.mdn = "5550000001";
    record.programVersion = "0.1.0";
    const RecordWriteResult written = records.Append(record);
    EXPECT_TRUE(written.Ok()) << written.message;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(real + "/runs.jsonl")));
    EXPECT_EQ(records.ReadHistory(5).size(), 1u);
}

// Three ways of reaching the state folder through links: the folder itself is a link, a folder
// above it is a link, or a link leads to a path that passes through another link.
INSTANTIATE_TEST_SUITE_P(
    Station, StateFolderThroughALink,
    ::testing::Values(
        LinkedState{"TheStateFolderItself",
                    [](const TempDir& dir) {
                        std::filesystem::create_directories(dir.File("disk/state"));
                        std::filesystem::create_directory_symlink(dir.File("disk/state"), dir.File("state"));
                        return std::pair{dir.File("state"), dir.File("disk/state")};
                    }},
        LinkedState{"TheHomeAboveIt",
                    [](const TempDir& dir) {
                        std::filesystem::create_directories(dir.File("disk/home"));
                        std::filesystem::create_directory_symlink(dir.File("disk/home"), dir.File("home"));
                        return std::pair{dir.File("home/.local/state/vavavediza"),
                                         dir.File("disk/home/.local/state/vavavediza")};
                    }},
        LinkedState{"ALinkToALink",
                    [](const TempDir& dir) {
                        std::filesystem::create_directories(dir.File("disk/state"));
                        std::filesystem::create_directory_symlink(dir.File("disk"), dir.File("mnt"));
                        std::filesystem::create_directory_symlink(dir.File("mnt/state"), dir.File("state"));
                        // The trailing slash checks that a state path ending in a separator is
                        // accepted too.
                        return std::pair{dir.File("state") + "/", dir.File("disk/state")};
                    }}),
    [](const ::testing::TestParamInfo<LinkedState>& info) { return info.param.name; });

// The store could not be opened after its file was made: no empty file is
// left to stand in the way, and the message names the store.
TEST(SqliteClaimStore, AStoreThatWouldNotOpenLeavesNothingBehind)
{
    TempDir dir("vz_claims");
    const std::string store = SqliteClaimStore::StorePath(dir.path);
    int opens = 0;
    // It starts as an error so that it can be declared outside the scope where BeforeOpen is
    // active.
    StoreResult<std::unique_ptr<SqliteClaimStore>> opened = StoreError{};
    {
        // The first open makes the file; SQLite's own finds no descriptor.
        BeforeOpen tooMany("/station.sqlite", [&] { return ++opens >= 2 ? EMFILE : 0; });
        // BeforeOpen is confined to this block, so the failure it injects ends before the retry at
        // the end of the test. The first matching open is let through and makes the file; the
        // second and later ones get EMFILE.
        opened = SqliteClaimStore::Open(dir.path);
    }
    ASSERT_FALSE(opened.Ok());
    // At least two opens show that the failure happened after the file had been created, which is
    // the case under test.
    EXPECT_GE(opens, 2);
    EXPECT_EQ(opened.Error().kind, StoreError::Kind::Unavailable);
    // rfind(store, 0) == 0 checks that the message begins with the store's path.
    EXPECT_EQ(opened.Error().text.rfind(store, 0), 0u) << opened.Error().text;
    // The empty suffix checks the store path itself. The other suffixes check the files SQLite
    // keeps next to it.
    for (const char* beside : {"", "-wal", "-shm", "-journal"})
        EXPECT_FALSE(LinkExists(store + beside)) << beside;
    // And the next try makes it.
    EXPECT_TRUE(OpenStore(dir.path));
}

struct NotOurs {
    const char* name;
    // Puts something at `store` (the store's path) in folder `dir`; returns
    // the path whose bytes must not change (empty: nothing to compare).
    std::function<std::string(const TempDir& dir, const std::string& store)> make;
    std::string error;  // a part of the message
};

void PrintTo(const NotOurs& c, std::ostream* os) { *os << c.name; }

// The fixed seed gives the same bytes on every run. Each 32-bit draw is cut down to one char.
std::string Garbage(std::size_t size)
{
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

class StorePathNotOurs : public ::testing::TestWithParam<NotOurs> {};

TEST_P(StorePathNotOurs, IsRefusedWithNothingWrittenThroughIt)
{
    TempDir dir("vz_claims");
    const std::string store = SqliteClaimStore::StorePath(dir.path);
    // The path returned here must keep its bytes; an empty path means there is nothing to compare.
    const std::string guarded = GetParam().make(dir, store);
    const std::string before = guarded.empty() ? "" : ReadWholeFile(guarded);
    // For a link this is the link's own mode, and -1 if nothing is there. The open must not chmod
    // the path, as it does to its own files.
    const int modeBefore = ModeOf(store);

    const auto opened = SqliteClaimStore::Open(dir.path);
    ASSERT_FALSE(opened.Ok());
    EXPECT_EQ(opened.Error().kind, StoreError::Kind::Unavailable);
    // The message must name the store path and contain this case's expected fragment.
    EXPECT_NE(opened.Error().text.find(store), std::string::npos) << opened.Error().text;
    EXPECT_NE(opened.Error().text.find(GetParam().error), std::string::npos) << opened.Error().text;

    EXPECT_EQ(ModeOf(store), modeBefore);
    if (!guarded.empty()) {
        EXPECT_EQ(ReadWholeFile(guarded), before);
        for (const char* beside : {"-wal", "-shm", "-journal"})
            EXPECT_FALSE(LinkExists(guarded + beside)) << beside;
    }
    // This is the target of the dangling link. Following the link would create it, so it must
    // still be absent.
    EXPECT_FALSE(LinkExists(dir.File("nowhere.sqlite")));
}

// Each case puts something at the store path that is not this store. Each case also gives the part
// of the message that must appear in the refusal.
INSTANTIATE_TEST_SUITE_P(
    Station, StorePathNotOurs,
    ::testing::Values(
        NotOurs{"LinkToAFile",
                [](const TempDir& dir, const std::string& store) {
                    std::ofstream(dir.File("precious.txt")) << "the user's own file\n";
                    // The store path becomes a link to the user's file. That file's bytes are the
                    // ones guarded.
                    std::filesystem::create_symlink(dir.File("precious.txt"), store);
                    return dir.File("precious.txt");
                },
                "is a symbolic link, not a claim store; nothing was written to it"},
        NotOurs{"LinkToNothing",
                [](const TempDir& dir, const std::string& store) {
                    // A dangling link: writing through it would create nowhere.sqlite.
                    std::filesystem::create_symlink(dir.File("nowhere.sqlite"), store);
                    return std::string();
                },
                "is a symbolic link"},
        NotOurs{"Folder",
                [](const TempDir&, const std::string& store) {
                    std::filesystem::create_directory(store);
                    return std::string();
                },
                "is a folder, not a claim store"},
        NotOurs{"Fifo",
                [](const TempDir&, const std::string& store) {
                    ::mkfifo(store.c_str(), 0600);
                    return std::string();
                },
                "is a special file, not a claim store"},
        NotOurs{"Text",
                [](const TempDir&, const std::string& store) {
                    // Plain text with no SQLite header. The expected message includes SQLite's own
                    // "file is not a database" text.
                    std::ofstream out(store);
                    for (int i = 0; i < 200; ++i)
                        out << "5550000001,5550000001,9600\n";
                    return store;
                },
                "is not a claim store (file is not a database)"},
        NotOurs{"RandomBytes",
                [](const TempDir&, const std::string& store) {
                    // 8192 bytes from Garbage, so the same file on every run.
                    std::ofstream(store, std::ios::binary) << Garbage(8192);
                    return store;
                },
                "is not a claim store"},
        NotOurs{"AnotherProgramsDatabase",
                [](const TempDir&, const std::string& store) {
                    // A valid SQLite database with a table of its own and none of the store's
                    // tables.
                    RunSql(store, "CREATE TABLE contacts (name TEXT); INSERT INTO contacts VALUES ('Ana');");
                    return store;
                },
                "is a database of another program, not a claim store"},
        NotOurs{"NewerClaimStore",
                [](const TempDir& dir, const std::string& store) {
                    // A real store is made first. Switching the journal mode to DELETE leaves no
                    // -wal file behind from this setup, so the later -wal check only catches files
                    // made by the refused open. The version is then set one past what this code
                    // reads.
                    OpenStore(dir.path);
                    RunSql(store, "PRAGMA journal_mode=DELETE; UPDATE schema_version SET version = 5;");
                    return store;
                },
                "is a claim store of version 5; this program reads version 4"}),
    [](const testing::TestParamInfo<NotOurs>& info) { return std::string(info.param.name); });

// A store of the first version, with a modem's success in it, is brought
// up at the next open, and its claims tell as a new store's do.
TEST(SqliteClaimStore, AStoreOfTheFirstVersionIsBroughtUpWithItsClaims)
{
    // A store is built at the current version. It is then cut back to version 1 by hand, so that
    // the next open has to bring it up again.
    TempDir dir("vz_claims");
    const WorkList list = WriteList(dir.File("list.txt"), 2);
    {
        auto store = OpenStore(dir.path);
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->Import(list).Ok());
        const auto claim = store->ClaimEntry(ClaimRequest{list.path, "slot 1", "port", "A1"});
        ASSERT_TRUE(claim.Ok());
        // The success ties entry 5550000001 to serial A1, and Provisioned looks for that tie after
        // the upgrade.
        ASSERT_TRUE(store->Finish(claim.Value().entry, RunEnd::Succeeded).Ok());
    }
    // This removes what later versions added (the serial index and the reprovision and operator
    // columns) and marks the store as version 1.
    RunSql(SqliteClaimStore::StorePath(dir.path),
           "DROP INDEX claims_by_serial; ALTER TABLE claims DROP COLUMN reprovision; "
           "ALTER TABLE claims DROP COLUMN operator; "
           "UPDATE schema_version SET version = 1;");

    auto store = OpenStore(dir.path);
    ASSERT_TRUE(store);
    const auto found = store->Provisioned(list.path, "A1");
    ASSERT_TRUE(found.Ok()) << found.Error().text;
    ASSERT_TRUE(found.Value());
    EXPECT_EQ(found.Value()->mdn, "5550000001");
    // Rows from before the upgrade read as not reprovisioned.
    EXPECT_FALSE(found.Value()->reprovision);
    // A forced reprovision for a modem that already succeeded takes the next free entry. The
    // operator's name has a non-ASCII letter and an apostrophe, so it tests that the value is kept
    // byte for byte and quoted correctly.
    ClaimRequest forced{list.path, "slot 1", "port", "A1"};
    forced.reprovision = true;
    forced.operatorName = "Zoë O'Brien";
    const auto again = store->ClaimEntry(forced);
    ASSERT_TRUE(again.Ok()) << again.Error().text;
    EXPECT_EQ(again.Value().entry.mdn, "5550000002");
    // Who did the run is kept with its claim, byte for byte; none for the
    // claims made before.
    EXPECT_EQ(FirstText(SqliteClaimStore::StorePath(dir.path),
                        "SELECT group_concat(coalesce(operator, '-'), ',') FROM (SELECT operator FROM claims ORDER BY id)"),
              "-,Zoë O'Brien");
    // The store is closed before the reopen, so the claim is read back from disk.
    store.reset();
    auto reopened = OpenStore(dir.path);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->Find("5550000002").Value().state, EntryState::Claimed);
}

// The state path is an existing regular file. The error text must match exactly, and the file must
// be left as it was.
TEST(SqliteClaimStore, StateFolderThatIsAFileIsAnError)
{
    TempDir dir("vz_claims");
    std::ofstream(dir.File("state")) << "x\n";
    const auto opened = SqliteClaimStore::Open(dir.File("state"));
    ASSERT_FALSE(opened.Ok());
    EXPECT_EQ(opened.Error().text, dir.File("state") + " is not a folder");
    EXPECT_EQ(ReadWholeFile(dir.File("state")), "x\n");
}

// The 200ms option bounds how long a claim waits on a locked store.
TEST(SqliteClaimStore, BusyStoreIsAnErrorAfterTheTimeoutAndClaimsNothing)
{
    TempDir dir("vz_claims");
    const WorkList list = WriteList(dir.File("list.txt"), 2);
    auto store = OpenStore(dir.path, SqliteClaimStore::Options{200ms});
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Import(list).Ok());

    // Another station in the middle of a long transaction.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(SqliteClaimStore::StorePath(dir.path).c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once and holds it until COMMIT, so every write from
    // the store is blocked.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto started = std::chrono::steady_clock::now();
    const auto busy = store->ClaimEntry(ClaimRequest{list.path, "slot 1", "port", "A1"});
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(busy.Ok());
    EXPECT_EQ(busy.Error().kind, StoreError::Kind::Unavailable);
    EXPECT_NE(busy.Error().text.find("busy"), std::string::npos) << busy.Error().text;
    // The lower bound leaves room for timer slack. The upper bound shows that the claim gave up
    // instead of waiting for the other transaction to end.
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 5s);
    // Reading goes on meanwhile: the write-ahead log keeps readers apart.
    EXPECT_EQ(store->Counts(list.path).Value().free, 2);

    // The commit releases the lock, and the next claim goes through.
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    const auto claimed = store->ClaimEntry(ClaimRequest{list.path, "slot 1", "port", "A1"});
    ASSERT_TRUE(claimed.Ok()) << claimed.Error().text;
    EXPECT_EQ(claimed.Value().entry.mdn, "5550000001");
    // The claim gets the first entry with one attempt, so the busy try left nothing behind.
    EXPECT_EQ(claimed.Value().entry.attempts, 1);
}

// A store of the previous version kept serials as the modem sent them: it
// is brought up to this one, and a modem whose entry it tied still gets it.
TEST(SqliteClaimStore, StoreOfThePreviousVersionKeepsItsTiesThroughTheSerialsNewForm)
{
    // Serials are now stored in an escaped form. A store written with raw serials has to be
    // converted while keeping each modem's tie to its entry.
    TempDir dir("vz_claims");
    const WorkList list = WriteList(dir.File("list.txt"), 3);
    const std::string odd = std::string("A\\B\x01\xE9", 5);  // a backslash, a control byte, not UTF-8
    {
        auto store = OpenStore(dir.path);
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->Import(list).Ok());
        // Each serial claims an entry and ends it with FailedAfterMdn, so the entry stays tied to
        // that serial for a retry.
        for (const std::string& serial : {std::string("PLAIN1"), odd}) {
            const auto claimed = store->ClaimEntry(ClaimRequest{list.path, "slot 1", "port", serial});
            ASSERT_TRUE(claimed.Ok()) << claimed.Error().text;
            ASSERT_TRUE(store->Finish(claimed.Value().entry, RunEnd::FailedAfterMdn).Ok());
        }
    }
    // The SQL below rewrites the second claim's serial in its raw form, then removes what later
    // versions added and marks the store as version 1.
    const std::string path = SqliteClaimStore::StorePath(dir.path);
    // As the previous version wrote them.
    RunSql(path, "UPDATE claims SET serial = CAST(X'415C4201E9' AS TEXT) WHERE mdn = '5550000002'; "
                 "DROP INDEX claims_by_serial; ALTER TABLE claims DROP COLUMN reprovision; "
           "ALTER TABLE claims DROP COLUMN operator; "
                 "UPDATE schema_version SET version = 1;");

    auto store = OpenStore(dir.path);
    ASSERT_TRUE(store);
    // From a different slot and port, each serial still gets its own entry back as a Retry. The
    // serial comes back in the form the modem sent.
    for (const auto& [serial, mdn] : {std::pair{std::string("PLAIN1"), "5550000001"}, std::pair{odd, "5550000002"}}) {
        const auto again = store->ClaimEntry(ClaimRequest{list.path, "slot 2", "port 2", serial});
        ASSERT_TRUE(again.Ok()) << again.Error().text;
        EXPECT_EQ(again.Value().kind, ClaimKind::Retry);
        EXPECT_EQ(again.Value().entry.mdn, mdn);
        EXPECT_EQ(again.Value().entry.serial, serial);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT (SELECT max(version) FROM schema_version), "
                                     "(SELECT serial FROM claims WHERE mdn = '5550000002' ORDER BY id LIMIT 1)",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // The upgrade runs all the way up to version 4.
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 4);
    // The expected stored text is built from `odd` as follows: A and B stay as they are, while the
    // backslash becomes \x5C, the control byte becomes \x01 and the non-UTF-8 byte becomes \xE9.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))), "A\\x5CB\\x01\\xE9");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

// Two worker processes drain one 1000-entry list at the same time. Together they must hand out
// every entry, with none handed out twice.
TEST(SqliteClaimStoreProcesses, TwoStationsRaceForAThousandEntries)
{
    TempDir dir("vz_claims");
    constexpr int kEntries = 1000;
    WriteList(dir.File("list.txt"), kEntries);
    const std::string go = dir.File("go");
    ChildProcess a;
    ChildProcess b;
    ASSERT_TRUE(a.Start({kWorker, dir.path, dir.File("list.txt"), "slot A", "drain", go}));
    ASSERT_TRUE(b.Start({kWorker, dir.path, dir.File("list.txt"), "slot B", "drain", go}));
    // The go file is created only after both children have started, and both were given its path.
    std::ofstream(go).close();
    ASSERT_EQ(a.Wait(300s), 0) << a.Err();
    ASSERT_EQ(b.Wait(300s), 0) << b.Err();

    // ClaimedBy keeps the "claimed " lines of a worker's output, in the order it printed them.
    const std::vector<std::string> byA = ClaimedBy(a.Out());
    const std::vector<std::string> byB = ClaimedBy(b.Out());
    EXPECT_GT(byA.size(), 0u);
    EXPECT_GT(byB.size(), 0u);
    std::map<std::string, int> times;
    for (const auto* mdns : {&byA, &byB}) {
        for (const std::string& mdn : *mdns)
            ++times[mdn];
    }
    // The two outputs together cover all 1000 entries, and the loop below checks that each was
    // claimed exactly once.
    EXPECT_EQ(times.size(), static_cast<std::size_t>(kEntries));
    for (const auto& [mdn, n] : times)
        EXPECT_EQ(n, 1) << mdn << " went to " << n << " modems";
    // Entries 5550000001 to 5550001000 all have ten digits, so string order is the same as numeric
    // order, which is file order.
    EXPECT_TRUE(std::is_sorted(byA.begin(), byA.end()));  // file order within a station
    EXPECT_EQ(SplitLines(a.Out()).back(), kWorkListUsedUp);

    auto store = OpenStore(dir.path);
    ASSERT_TRUE(store);
    // The list is looked up by the canonical form of its path.
    const auto counts = store->Counts(std::filesystem::canonical(dir.File("list.txt")).string());
    ASSERT_TRUE(counts.Ok());
    EXPECT_EQ(counts.Value().used, kEntries);
    EXPECT_EQ(counts.Value().Total(), kEntries);
}

TEST(SqliteClaimStoreProcesses, StationKilledAfterItsClaimKeepsTheEntryForItsModem)
{
    TempDir dir("vz_claims");
    const WorkList list = WriteList(dir.File("list.txt"), 5);
    ChildProcess holder;
    // In "hold" mode the worker claims an entry for the given serial.
    ASSERT_TRUE(holder.Start({kWorker, dir.path, list.path, "slot 1", "hold", "MEID-A100001"}));
    const std::string said = holder.ReadLine(30s);
    ASSERT_EQ(said, "claimed 5550000001") << holder.Err();
    ASSERT_TRUE(holder.Signal(SIGKILL));
    // A child killed by SIGKILL is reported as 128 + 9, which is 137.
    ASSERT_EQ(holder.Wait(10s), 128 + SIGKILL);

    auto store = OpenStore(dir.path);
    ASSERT_TRUE(store);
    // The killed station's claim outlives it: the entry is still claimed for the same slot and
    // serial, and it is not running.
    const Entry held = store->Find("5550000001").Value();
    EXPECT_EQ(held.state, EntryState::Claimed);
    EXPECT_FALSE(held.running);
    EXPECT_EQ(held.slot, "slot 1");
    EXPECT_EQ(held.serial, "MEID-A100001");

    // Another station takes everything else, and not that one.
    ChildProcess other;
    // With no go file, this worker drains the list straight away.
    ASSERT_TRUE(other.Start({kWorker, dir.path, list.path, "slot 2", "drain"}));
    ASSERT_EQ(other.Wait(60s), 0) << other.Err();
    // It gets the other four entries in file order, and the held entry is left alone.
    EXPECT_EQ(ClaimedBy(other.Out()),
              (std::vector<std::string>{"5550000002", "5550000003", "5550000004", "5550000005"}));
    EXPECT_EQ(store->Find("5550000001").Value().state, EntryState::Claimed);

    // Released by the operator, it goes to the next modem.
    ASSERT_TRUE(store->Release("5550000001").Ok());
    ChildProcess next;
    ASSERT_TRUE(next.Start({kWorker, dir.path, list.path, "slot 3", "drain"}));
    ASSERT_EQ(next.Wait(60s), 0) << next.Err();
    EXPECT_EQ(ClaimedBy(next.Out()), std::vector<std::string>{"5550000001"});
}

// Eight stations are each killed at a random moment while claiming. Over all the runs, no entry
// may be reported twice or go back to free.
TEST(SqliteClaimStoreProcesses, StationsKilledAtAnyMomentNeverGiveAnEntryTwice)
{
    TempDir dir("vz_claims");
    const WorkList list = WriteList(dir.File("list.txt"), 3000);
    // The fixed seed makes the kill delays the same on every run.
    std::mt19937 random(22);
    std::map<std::string, int> times;
    for (int round = 0; round < 8; ++round) {
        ChildProcess worker;
        ASSERT_TRUE(worker.Start({kWorker, dir.path, list.path, "slot " + std::to_string(round), "drain"}));
        // Into its claims: past its start and import, then at a moment of
        // chance, in or between transactions.
        ASSERT_EQ(worker.ReadLine(30s).rfind("claimed ", 0), 0u) << worker.Err();
        // The delay is 0 to 199 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
        // SIGKILL allows no cleanup, so the store must cope with a transaction that was cut off.
        worker.Signal(SIGKILL);
        ASSERT_EQ(worker.Wait(10s), 128 + SIGKILL);
        // Only the claims a station managed to print are counted.
        for (const std::string& mdn : ClaimedBy(worker.Out()))
            ++times[mdn];
    }
    auto store = OpenStore(dir.path);
    ASSERT_TRUE(store);
    // Each reported entry was handed out once and is no longer free.
    for (const auto& [mdn, n] : times) {
        EXPECT_EQ(n, 1) << mdn;
        EXPECT_NE(store->Find(mdn).Value().state, EntryState::Free) << mdn;
    }
    // A claim the killed station made but could not say is held, not lost.
    const auto claims = store->Claims(list.path);
    ASSERT_TRUE(claims.Ok());
    // Each of the eight killed stations can leave at most one claim held.
    EXPECT_LE(claims.Value().size(), 8u);
    const ListCounts counts = store->Counts(list.path).Value();
    EXPECT_EQ(counts.Total(), 3000);
    // Claims a station made but did not print still count. With 500 reported claims, used plus
    // claimed must be between 500 and 508.
    EXPECT_GE(counts.used + counts.claimed, static_cast<int>(times.size()));
    EXPECT_LE(counts.used + counts.claimed - static_cast<int>(times.size()), 8);
    // The database is still intact after eight kills.
    EXPECT_EQ(Pragma(SqliteClaimStore::StorePath(dir.path), "integrity_check"), "ok");
}

}  // namespace
