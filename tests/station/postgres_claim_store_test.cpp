// The workshop's claim store on a real PostgreSQL server the test starts:
// its tables made once however many stations start together, databases not
// ours refused, every wait bounded (a server down, silent or hung, a row
// held by another), connections made again after a restart or a cut with
// the station still alive, and station processes that race for one list
// while one is killed and the server stops for seconds.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "records/record_store.h"
#include "station/postgres_claim_store.h"
#include "station/postgres_schema.h"
#include "station/postgres_shop.h"
#include "tests/station/pg_server.h"
#include "tests/support/pg_test_server.h"
#include "tests/station/station_fixtures.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::unique_ptr<PostgresClaimStore> OpenStore(const std::string& url, const std::string& stateDir,
                                              PostgresClaimStore::Options options = TestStoreOptions())
{
    auto opened = PostgresClaimStore::Open(url, stateDir, options);
    EXPECT_TRUE(opened.Ok()) << opened.Error().text;
    return opened.Ok() ? std::move(opened.Value()) : nullptr;
}

std::string Sql(const std::string& url, const std::string& sql)
{
    return TestServer().Sql(PgCluster::DatabaseOf(url), sql);
}

// Another program's connection to the database, as the superuser: holds
// what it did (an open transaction, its locks) until it goes.
class Session {
public:
    explicit Session(const std::string& url)
        : conn(PQconnectdb(TestServer().SuperuserConninfo(PgCluster::DatabaseOf(url)).c_str()))
    {
    }
    ~Session() { PQfinish(conn); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool Run(const std::string& sql)
    {
        PGresult* result = PQexec(conn, sql.c_str());
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            ADD_FAILURE() << sql << ": " << PQresultErrorMessage(result);
        PQclear(result);
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }

private:
    PGconn* conn;
};

// The server process of the station that claimed `mdn`: the session that
// holds its advisory lock.
pid_t BackendOf(const std::string& url, const std::string& mdn)
{
    const std::string pid = Sql(url, "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 2 "
                                     "AND classid = " + std::to_string(kPgLockSpace) + "::oid AND objid = "
                                     "(SELECT holder FROM vavavediza.claims WHERE mdn = '" + mdn + "')::oid");
    const int found = std::atoi(pid.c_str());
    EXPECT_GT(found, 0) << pid;
    return static_cast<pid_t>(found);
}

ClaimRequest Modem(const WorkList& list, const std::string& serial, const std::string& slot = "slot 1")
{
    return ClaimRequest{list.path, slot, "/dev/serial/by-id/" + slot, serial};
}

std::chrono::milliseconds Since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class PostgresClaimStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NEED_SERVER();
        url = TestServer().CreateDatabase();
        ASSERT_FALSE(url.empty());
        list = WriteList(dir.File("list.txt"), 5);
    }

    TempDir dir{"vz_pg_store"};
    std::string url;
    WorkList list;
};

TEST_F(PostgresClaimStoreTest, TablesAreMadeOnceForStationsThatStartTogether)
{
    constexpr int kStations = 8;
    std::vector<std::unique_ptr<PostgresClaimStore>> stations;
    for (int i = 0; i < kStations; ++i)
        stations.push_back(OpenStore(url, dir.File("state" + std::to_string(i))));
    std::vector<std::string> errors(kStations);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kStations; ++i) {
        threads.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            const auto imported = stations[i]->Import(list);
            if (!imported.Ok())
                errors[i] = imported.Error().text;
        });
    }
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& error : errors)
        EXPECT_EQ(error, "");
    EXPECT_EQ(Sql(url, "SELECT count(*) || ' ' || max(version) FROM vavavediza.schema_version"), "1 5");
    EXPECT_EQ(Sql(url, "SELECT count(*) FROM vavavediza.entries"), "5");
    EXPECT_EQ(Sql(url, "SELECT count(*) FROM pg_tables WHERE schemaname = 'vavavediza'"), "6");
    // The role that made them owns them: the README's setup needs no more.
    EXPECT_EQ(Sql(url, "SELECT DISTINCT tableowner FROM pg_tables WHERE schemaname = 'vavavediza'"), "station");
}

struct NotOurs {
    const char* name;
    const char* sql;    // what another program made in the database
    std::string error;  // a part of the message; empty: the store works beside it
    const char* check;  // a query whose answer must stay "1"
};

void PrintTo(const NotOurs& c, std::ostream* os) { *os << c.name; }

class PostgresDatabaseNotOurs : public PostgresClaimStoreTest, public ::testing::WithParamInterface<NotOurs> {};

TEST_P(PostgresDatabaseNotOurs, IsRefusedOrLeftAlone)
{
    const NotOurs& c = GetParam();
    if (std::string(c.name) == "NewerClaimStore") {
        ASSERT_TRUE(OpenStore(url, dir.File("first"))->Import(list).Ok());
    }
    ASSERT_EQ(Sql(url, c.sql).rfind("ERROR", 0), std::string::npos);

    auto store = OpenStore(url, dir.File("state"));
    ASSERT_TRUE(store);
    const auto imported = store->Import(list);
    if (c.error.empty()) {
        EXPECT_TRUE(imported.Ok()) << imported.Error().text;
    } else {
        ASSERT_FALSE(imported.Ok());
        EXPECT_EQ(imported.Error().kind, StoreError::Kind::Unavailable);
        EXPECT_NE(imported.Error().text.find(c.error), std::string::npos) << imported.Error().text;
        EXPECT_EQ(imported.Error().text.find(TestServer().Password()), std::string::npos);
    }
    EXPECT_EQ(Sql(url, c.check), "1");
}

INSTANTIATE_TEST_SUITE_P(
    Station, PostgresDatabaseNotOurs,
    ::testing::Values(
        NotOurs{"AnotherProgramsSchemaOfOurName",
                "CREATE SCHEMA vavavediza AUTHORIZATION station; "
                "CREATE TABLE vavavediza.contacts (name text); INSERT INTO vavavediza.contacts VALUES ('Ana')",
                "has a schema vavavediza of another program, not a claim store; nothing was written to it",
                "SELECT count(*) FROM pg_tables WHERE schemaname = 'vavavediza'"},
        NotOurs{"NewerClaimStore", "UPDATE vavavediza.schema_version SET version = 6",
                "is a claim store of version 6; this program reads version 5",
                "SELECT count(*) FROM vavavediza.schema_version WHERE version = 6"},
        NotOurs{"AnotherProgramsTablesOfOurNames",
                "CREATE TABLE public.entries (mdn text); INSERT INTO public.entries VALUES ('5550000001')", "",
                "SELECT count(*) FROM public.entries"}),
    [](const testing::TestParamInfo<NotOurs>& info) { return std::string(info.param.name); });

// Tables of the first version, with a modem's success in them, are brought
// up by the next station, and their claims tell as new ones do.
TEST_F(PostgresClaimStoreTest, TablesOfTheFirstVersionAreBroughtUpWithTheirClaims)
{
    {
        auto first = OpenStore(url, dir.File("first"));
        ASSERT_TRUE(first->Import(list).Ok());
        const auto claim = first->ClaimEntry(Modem(list, "A1"));
        ASSERT_TRUE(claim.Ok()) << claim.Error().text;
        ASSERT_TRUE(first->Finish(claim.Value().entry, RunEnd::Succeeded).Ok());
    }
    ASSERT_EQ(Sql(url, "DROP INDEX vavavediza.claims_by_serial; ALTER TABLE vavavediza.claims DROP COLUMN reprovision; "
                       "DROP TABLE vavavediza.slots; "
                       "ALTER TABLE vavavediza.claims DROP COLUMN operator; "
                       "ALTER TABLE vavavediza.records DROP COLUMN line_sha256, DROP COLUMN prev; "
                       "UPDATE vavavediza.schema_version SET version = 1")
                  .rfind("ERROR", 0),
              std::string::npos);

    auto station = OpenStore(url, dir.File("state"));
    const auto found = station->Provisioned(list.path, "A1");
    ASSERT_TRUE(found.Ok()) << found.Error().text;
    ASSERT_TRUE(found.Value());
    EXPECT_EQ(found.Value()->mdn, "5550000001");
    EXPECT_FALSE(found.Value()->reprovision);
    EXPECT_EQ(Sql(url, "SELECT max(version) FROM vavavediza.schema_version"), "5");
    ClaimRequest forced = Modem(list, "A1");
    forced.reprovision = true;
    forced.operatorName = "Zoë O'Brien";
    const auto again = station->ClaimEntry(forced);
    ASSERT_TRUE(again.Ok()) << again.Error().text;
    EXPECT_EQ(again.Value().entry.mdn, "5550000002");
    // Who did the run is kept with its claim, byte for byte; none for the
    // claims made before.
    EXPECT_EQ(Sql(url, "SELECT string_agg(coalesce(operator, '-'), ',' ORDER BY id) FROM vavavediza.claims"),
              "-,Zoë O'Brien");
    EXPECT_EQ(Sql(url, "SELECT reprovision FROM vavavediza.claims WHERE mdn = '5550000002'"), "t");
}

TEST_F(PostgresClaimStoreTest, ServerDownIsUnavailableAtOnceAndTheNextCallConnectsAgain)
{
    auto station = OpenStore(url, dir.File("a"));
    auto other = OpenStore(url, dir.File("b"));
    ASSERT_TRUE(station->Import(list).Ok());
    const auto first = station->ClaimEntry(Modem(list, "A1"));
    ASSERT_TRUE(first.Ok()) << first.Error().text;

    ASSERT_TRUE(TestServer().Stop());
    for (const StoreError& error : {station->ClaimEntry(Modem(list, "A2")).Error(), station->Find("5550000001").Error(),
                                    other->Counts(list.path).Error()}) {
        EXPECT_EQ(error.kind, StoreError::Kind::Unavailable);
        // The slot says which server and why, never the password.
        EXPECT_NE(error.text.find("postgresql://station@127.0.0.1:" + std::to_string(TestServer().Port())),
                  std::string::npos)
            << error.text;
        EXPECT_EQ(error.text.find(TestServer().Password()), std::string::npos) << error.text;
    }
    const auto started = Clock::now();
    EXPECT_FALSE(station->ClaimEntry(Modem(list, "A2")).Ok());
    EXPECT_LT(Since(started), 1s);  // refused, not waited for

    ASSERT_TRUE(TestServer().Start());
    // The restart ended every session: the station's run looks ended until
    // the station is heard from again, and is its own again after that.
    EXPECT_FALSE(other->Find("5550000001").Value().running);
    const auto second = station->ClaimEntry(Modem(list, "A2"));
    ASSERT_TRUE(second.Ok()) << second.Error().text;
    EXPECT_EQ(second.Value().entry.mdn, "5550000002");
    EXPECT_TRUE(other->Find("5550000001").Value().running);
    EXPECT_EQ(other->Release("5550000001").Error().kind, StoreError::Kind::Refused);
    ASSERT_TRUE(station->Finish(first.Value().entry, RunEnd::Succeeded).Ok());
}

TEST_F(PostgresClaimStoreTest, ClaimsOfStationsNotBackYetCountAsRunningForTheGraceAfterARestart)
{
    auto station = OpenStore(url, dir.File("a"));
    ASSERT_TRUE(station->Import(list).Ok());
    ASSERT_TRUE(station->ClaimEntry(Modem(list, "A1")).Ok());
    ASSERT_TRUE(TestServer().Stop());
    ASSERT_TRUE(TestServer().Start());

    PostgresClaimStore::Options patient = TestStoreOptions();
    patient.restartGrace = 60s;
    auto other = OpenStore(url, dir.File("b"), patient);
    EXPECT_TRUE(other->Find("5550000001").Value().running);
    EXPECT_EQ(other->Release("5550000001").Error().kind, StoreError::Kind::Refused);
    // The same modem in another station meanwhile gets nothing.
    EXPECT_EQ(other->ClaimEntry(Modem(list, "A1", "slot 9")).Value().kind, ClaimKind::InRun);
}

TEST_F(PostgresClaimStoreTest, CutConnectionIsMadeAgainWithTheStationStillAlive)
{
    auto station = OpenStore(url, dir.File("a"));
    auto other = OpenStore(url, dir.File("b"));
    ASSERT_TRUE(station->Import(list).Ok());
    const auto claimed = station->ClaimEntry(Modem(list, "A1"));
    ASSERT_TRUE(claimed.Ok());
    ASSERT_TRUE(other->Find("5550000001").Value().running);

    // The server ends the station's session (a network cut noticed, an
    // administrator): the station is told nothing until it calls.
    const pid_t backend = BackendOf(url, "5550000001");
    ASSERT_GT(backend, 0);
    ASSERT_EQ(Sql(url, "SELECT pg_terminate_backend(" + std::to_string(backend) + ")"), "t");
    for (int i = 0; i < 200 && other->Find("5550000001").Value().running; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(other->Find("5550000001").Value().running);
    // Its next call goes through on a new connection, without an error.
    const auto counts = station->Counts(list.path);
    ASSERT_TRUE(counts.Ok()) << counts.Error().text;
    EXPECT_EQ(counts.Value().claimed, 1);
    EXPECT_TRUE(other->Find("5550000001").Value().running);
    EXPECT_TRUE(station->Finish(claimed.Value().entry, RunEnd::Succeeded).Ok());
}

TEST_F(PostgresClaimStoreTest, FinishRepeatedAfterALostAnswerIsAnsweredAsTheFirst)
{
    auto station = OpenStore(url, dir.File("a"));
    ASSERT_TRUE(station->Import(list).Ok());
    const Entry claim = station->ClaimEntry(Modem(list, "A1")).Value().entry;
    for (int i = 0; i < 2; ++i) {
        const auto ended = station->Finish(claim, RunEnd::FailedAfterMdn);
        ASSERT_TRUE(ended.Ok()) << ended.Error().text;
        EXPECT_EQ(ended.Value().state, EntryState::Tied);
    }
    // Another end of the same run is no repeat.
    EXPECT_EQ(station->Finish(claim, RunEnd::Succeeded).Error().kind, StoreError::Kind::Refused);
    EXPECT_EQ(Sql(url, "SELECT count(*) FROM vavavediza.claims"), "1");
}

// A listener that takes connections into its queue and never answers.
class SilentServer {
public:
    SilentServer()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 8) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port = ntohs(address.sin_port);
    }
    ~SilentServer() { ::close(fd); }

    int fd = -1;
    int port = 0;
};

// Every wait a call can meet ends within the store's timeout.
TEST_F(PostgresClaimStoreTest, EveryWaitEndsWithinTheTimeout)
{
    PostgresClaimStore::Options quick = TestStoreOptions();
    quick.timeout = 1s;
    struct Wait {
        const char* name;
        std::function<StoreResult<Claim>()> call;
        std::string error;
        std::chrono::milliseconds least;  // waited at least: no refusal at once
    };
    SilentServer silent;
    ASSERT_NE(silent.port, 0);
    auto nowhere = OpenStore("postgresql://station@127.0.0.1:" + std::to_string(silent.port) + "/vz", dir.File("s"),
                             quick);
    auto station = OpenStore(url, dir.File("a"), quick);
    ASSERT_TRUE(station->Import(list).Ok());
    ASSERT_TRUE(station->ClaimEntry(Modem(list, "A0")).Ok());

    Session holder(url);
    const std::vector<Wait> waits = {
        {"a server that never answers", [&] { return nowhere->ClaimEntry(Modem(list, "A1")); },
         "cannot connect: no answer within 1 s", 900ms},
        {"entries held by another program's transaction",
         [&] {
             holder.Run("BEGIN; LOCK TABLE vavavediza.entries IN ACCESS EXCLUSIVE MODE");
             auto result = station->ClaimEntry(Modem(list, "A1"));
             holder.Run("ROLLBACK");
             return result;
         },
         "busy: another station held the claim store longer than 0.5 s", 400ms},
        {"the station's server process stopped",
         [&] {
             const pid_t backend = BackendOf(url, "5550000001");
             if (backend <= 0)
                 return StoreResult<Claim>(StoreError{StoreError::Kind::NotFound, "no server process"});
             ::kill(backend, SIGSTOP);
             auto result = station->ClaimEntry(Modem(list, "A1"));
             ::kill(backend, SIGCONT);
             return result;
         },
         "no answer within 1 s", 900ms},
    };
    for (const Wait& wait : waits) {
        SCOPED_TRACE(wait.name);
        const auto started = Clock::now();
        const auto result = wait.call();
        const auto waited = Since(started);
        ASSERT_FALSE(result.Ok());
        EXPECT_EQ(result.Error().kind, StoreError::Kind::Unavailable);
        EXPECT_NE(result.Error().text.find(wait.error), std::string::npos) << result.Error().text;
        EXPECT_GE(waited, wait.least);
        EXPECT_LT(waited, 2500ms);
    }
    // Nothing was claimed by the calls that gave up, and the station goes on.
    const auto claimed = station->ClaimEntry(Modem(list, "A1"));
    ASSERT_TRUE(claimed.Ok()) << claimed.Error().text;
    EXPECT_EQ(claimed.Value().kind, ClaimKind::Fresh);
    EXPECT_EQ(claimed.Value().entry.mdn, "5550000002");
    EXPECT_EQ(claimed.Value().entry.attempts, 1);
}

TEST_F(PostgresClaimStoreTest, StationKilledAfterItsClaimKeepsTheEntryForItsModem)
{
    ChildProcess holder;
    ASSERT_TRUE(holder.Start({kClaimWorker, "--store", url, dir.File("a"), list.path, "slot 1", "hold", "MEID-A1"}));
    ASSERT_EQ(holder.ReadLine(30s), "claimed 5550000001") << holder.Err();
    auto store = OpenStore(url, dir.File("b"));
    EXPECT_TRUE(store->Find("5550000001").Value().running);
    ASSERT_TRUE(holder.Signal(SIGKILL));
    ASSERT_EQ(holder.Wait(10s), 128 + SIGKILL);

    // The server sees the socket close: dead within moments, not minutes.
    const auto killed = Clock::now();
    while (store->Find("5550000001").Value().running && Since(killed) < 5s)
        std::this_thread::sleep_for(10ms);
    const Entry held = store->Find("5550000001").Value();
    EXPECT_FALSE(held.running);
    EXPECT_EQ(held.state, EntryState::Claimed);
    EXPECT_EQ(held.serial, "MEID-A1");

    ChildProcess other;
    ASSERT_TRUE(other.Start({kClaimWorker, "--store", url, dir.File("c"), list.path, "slot 2", "drain"}));
    ASSERT_EQ(other.Wait(60s), 0) << other.Err();
    EXPECT_EQ(ClaimedBy(other.Out()),
              (std::vector<std::string>{"5550000002", "5550000003", "5550000004", "5550000005"}));
    ASSERT_TRUE(store->Release("5550000001").Ok());
    EXPECT_EQ(store->ClaimEntry(Modem(list, "B7")).Value().entry.mdn, "5550000001");
}

// Records of a state folder, as Scan reads them.
std::vector<RunRecord> LocalRecords(const std::string& stateDir)
{
    std::vector<RunRecord> records;
    RecordStore(stateDir).Scan(HistoryFilter{}, [&](RunRecord&& record) {
        records.push_back(std::move(record));
        return true;
    });
    return records;
}

// What the server will never take is refused, not "unavailable": a station
// does not ask it again every 5 s. Nothing is claimed by it.
TEST_F(PostgresClaimStoreTest, AValueTheServerCannotTakeIsRefusedAndClaimsNothing)
{
    auto station = OpenStore(url, dir.File("a"));
    ASSERT_TRUE(station->Import(list).Ok());
    struct Bad {
        const char* name;
        ClaimRequest request;
        std::string error;
    };
    const std::vector<Bad> bad = {
        {"a slot name that is not UTF-8", ClaimRequest{list.path, "slot \xff", "/dev/x", "A1"},
         "invalid byte sequence"},
        {"a port with a zero byte", ClaimRequest{list.path, "slot 1", std::string("/dev/\0x", 7), std::nullopt},
         "a value with a zero byte cannot be sent to the server"},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.name);
        const auto refused = station->ClaimEntry(c.request);
        ASSERT_FALSE(refused.Ok());
        EXPECT_EQ(refused.Error().kind, StoreError::Kind::Refused) << refused.Error().text;
        EXPECT_NE(refused.Error().text.find(c.error), std::string::npos) << refused.Error().text;
    }
    const auto claimed = station->ClaimEntry(Modem(list, "A1"));
    ASSERT_TRUE(claimed.Ok()) << claimed.Error().text;
    EXPECT_EQ(claimed.Value().kind, ClaimKind::Fresh);
    EXPECT_EQ(claimed.Value().entry.mdn, "5550000001");
    EXPECT_EQ(claimed.Value().entry.attempts, 1);
}

// A claim never waits for a row another transaction holds while a free one
// is left: it takes the next.
TEST_F(PostgresClaimStoreTest, AClaimPassesOverTheRowAnotherTransactionHoldsAndTakesTheNext)
{
    auto station = OpenStore(url, dir.File("a"));
    ASSERT_TRUE(station->Import(list).Ok());
    Session other(url);
    ASSERT_TRUE(other.Run("BEGIN"));
    ASSERT_TRUE(other.Run("SELECT mdn FROM vavavediza.entries WHERE mdn = '5550000001' FOR UPDATE"));
    const auto claimed = station->ClaimEntry(Modem(list, "A1"));
    ASSERT_TRUE(other.Run("ROLLBACK"));
    ASSERT_TRUE(claimed.Ok()) << claimed.Error().text;
    EXPECT_EQ(claimed.Value().kind, ClaimKind::Fresh);
    EXPECT_EQ(claimed.Value().entry.mdn, "5550000002");
    // Let go, the first is the next one's.
    const auto next = station->ClaimEntry(Modem(list, "A2"));
    ASSERT_TRUE(next.Ok()) << next.Error().text;
    EXPECT_EQ(next.Value().entry.mdn, "5550000001");
}

// The last free entry is being taken by another station: the claim waits
// for it, and once that one commits it is used up, never claimed twice.
TEST_F(PostgresClaimStoreTest, AClaimThatWaitedOnARowAnotherStationTookIsUsedUp)
{
    const WorkList one = WriteList(dir.File("one.txt"), 1);
    auto station = OpenStore(url, dir.File("a"));
    ASSERT_TRUE(station->Import(one).Ok());
    Session other(url);
    ASSERT_TRUE(other.Run("BEGIN"));
    ASSERT_TRUE(other.Run("INSERT INTO vavavediza.claims (id, mdn, slot, port, serial, holder, retry, claimed_at) "
                          "VALUES (nextval('vavavediza.claim_ids'), '5550000001', 'slot 9', 'port 9', 'OTHER', 0, "
                          "false, now())"));
    ASSERT_TRUE(other.Run("UPDATE vavavediza.entries SET state = 'claimed', claim_id = currval('vavavediza.claim_ids'), "
                          "attempts = attempts + 1 WHERE mdn = '5550000001'"));
    std::optional<StoreResult<Claim>> claimed;
    std::thread claiming([&] { claimed.emplace(station->ClaimEntry(Modem(one, "A1"))); });
    // Once the claim waits for the row, the other station commits.
    bool waiting = false;
    for (int look = 0; look < 2000 && !waiting; ++look)
        waiting = Sql(url, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                           "AND application_name LIKE 'vavavediza station%'") == "1";
    EXPECT_TRUE(waiting);
    ASSERT_TRUE(other.Run("COMMIT"));
    claiming.join();
    ASSERT_TRUE(claimed && claimed->Ok()) << (claimed ? claimed->Error().text : "");
    EXPECT_EQ(claimed->Value().kind, ClaimKind::UsedUp);
    const Entry entry = station->Find("5550000001").Value();
    EXPECT_EQ(entry.state, EntryState::Claimed);
    EXPECT_EQ(entry.serial, "OTHER");
    EXPECT_EQ(entry.attempts, 1);
    EXPECT_EQ(Sql(url, "SELECT count(*) FROM vavavediza.claims"), "1");
}

// A store of the previous version kept a serial's text as it came: it is
// brought up to this one, its ties and its records' serials with it.
TEST_F(PostgresClaimStoreTest, StoreOfThePreviousVersionKeepsItsTiesThroughTheSerialsNewForm)
{
    const std::string odd = "A\\B\xC3\x84";  // a backslash and a letter beyond ASCII
    {
        auto station = OpenStore(url, dir.File("a"));
        ASSERT_TRUE(station->Import(list).Ok());
        for (const std::string& serial : {std::string("PLAIN1"), odd}) {
            const auto claimed = station->ClaimEntry(Modem(list, serial));
            ASSERT_TRUE(claimed.Ok()) << claimed.Error().text;
            ASSERT_TRUE(station->Finish(claimed.Value().entry, RunEnd::FailedAfterMdn).Ok());
        }
    }
    // As the previous version wrote them.
    for (const std::string sql :
         {"UPDATE vavavediza.claims SET serial = E'A\\\\B\\xC3\\x84' WHERE mdn = '5550000002'",
          "INSERT INTO vavavediza.records (digest, started_at, mdn, serial, result, record) "
          "VALUES ('\\x00', now(), '5550000002', E'A\\\\B\\xC3\\x84', 'error', '{}')",
          "DROP INDEX vavavediza.claims_by_serial",
          "ALTER TABLE vavavediza.claims DROP COLUMN reprovision",
          "DROP TABLE vavavediza.slots",
          "ALTER TABLE vavavediza.claims DROP COLUMN operator",
          "ALTER TABLE vavavediza.records DROP COLUMN line_sha256, DROP COLUMN prev",
          "UPDATE vavavediza.schema_version SET version = 1"})
        ASSERT_EQ(Sql(url, sql).rfind("ERROR", 0), std::string::npos) << sql;

    auto station = OpenStore(url, dir.File("b"));
    for (const auto& [serial, mdn] : {std::pair{std::string("PLAIN1"), "5550000001"}, std::pair{odd, "5550000002"}}) {
        const auto again = station->ClaimEntry(Modem(list, serial, "slot 2"));
        ASSERT_TRUE(again.Ok()) << again.Error().text;
        EXPECT_EQ(again.Value().kind, ClaimKind::Retry);
        EXPECT_EQ(again.Value().entry.mdn, mdn);
        EXPECT_EQ(again.Value().entry.serial, serial);
    }
    EXPECT_EQ(Sql(url, "SELECT max(version) FROM vavavediza.schema_version"), "5");
    EXPECT_EQ(Sql(url, "SELECT serial FROM vavavediza.claims WHERE mdn = '5550000002' ORDER BY id LIMIT 1"),
              StoredSerial(odd));
    EXPECT_EQ(Sql(url, "SELECT serial FROM vavavediza.records"), "A\\x5CB\\xC3\\x84");
    EXPECT_EQ(Sql(url, "SELECT count(*) FROM pg_proc WHERE proname = 'stored_serial'"), "0");
}

TEST(PostgresClaimStoreProcesses, TwoStationsRaceForFiveHundredThroughAKillAndAServerStop)
{
    NEED_SERVER();
    PgCluster& server = TestServer();
    const std::string url = server.CreateDatabase();
    TempDir dir("vz_pg_race");
    constexpr int kEntries = 500;
    const WorkList list = WriteList(dir.File("list.txt"), kEntries);
    const std::string go = dir.File("go");
    auto start = [&](ChildProcess& worker, const std::string& state, const std::string& slot) {
        return worker.Start({kClaimWorker, "--store", url, "--records", "--run-ms", "5", dir.File(state), list.path,
                             slot, "drain", go});
    };
    ChildProcess a, b, c;
    ASSERT_TRUE(start(a, "a", "slot A"));
    ASSERT_TRUE(start(b, "b", "slot B"));
    std::ofstream(go).close();

    // Counts the claims the running stations say, until `count`.
    int said = 0;
    auto follow = [&](std::vector<ChildProcess*> workers, int count) {
        const auto started = Clock::now();
        while (said < count && Since(started) < 120s) {
            for (ChildProcess* worker : workers) {
                if (worker->ReadLine(5ms).rfind("claimed ", 0) == 0)
                    ++said;
            }
        }
        return said >= count;
    };
    ASSERT_TRUE(follow({&a, &b}, 100)) << a.Err() << b.Err();
    ASSERT_TRUE(a.Signal(SIGKILL));
    ASSERT_EQ(a.Wait(10s), 128 + SIGKILL);
    // The station comes back on its machine (its state folder), another slot.
    ASSERT_TRUE(start(c, "a", "slot C"));
    ASSERT_TRUE(follow({&b, &c}, 250)) << b.Err() << c.Err();
    ASSERT_TRUE(server.Stop());
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(server.Start());
    ASSERT_EQ(b.Wait(300s), 0) << b.Err();
    ASSERT_EQ(c.Wait(300s), 0) << c.Err();
    // What the killed station had not copied goes with the next copy from
    // its folder.
    ChildProcess copy;
    ASSERT_TRUE(copy.Start({kClaimWorker, "--store", url, dir.File("a"), "-", "slot C", "copy"}));
    ASSERT_EQ(copy.Wait(60s), 0) << copy.Err();

    // The stopped server was said, and claims went on after it.
    const std::string afterStop = b.Out() + c.Out();
    EXPECT_NE(afterStop.find("unavailable: "), std::string::npos);
    EXPECT_GT(ClaimedBy(c.Out()).size(), 0u);

    std::map<std::string, int> times;
    for (const ChildProcess* worker : {&a, &b, &c}) {
        for (const std::string& mdn : ClaimedBy(worker->Out()))
            ++times[mdn];
    }
    for (const auto& [mdn, n] : times)
        EXPECT_EQ(n, 1) << mdn << " went to " << n << " modems";
    EXPECT_EQ(Sql(url, "SELECT count(*) FROM (SELECT mdn FROM vavavediza.claims GROUP BY mdn "
                       "HAVING count(*) > 1) twice"),
              "0");

    // None lost: every entry used, but the one the killed station may have
    // held, which stays with its modem.
    auto store = OpenStore(url, dir.File("check"));
    const ListCounts counts = store->Counts(list.path).Value();
    EXPECT_EQ(counts.Total(), kEntries);
    EXPECT_EQ(counts.used + counts.claimed, kEntries);
    EXPECT_LE(counts.claimed, 1);
    EXPECT_GE(static_cast<int>(times.size()), kEntries - 1);
    const auto claims = store->Claims(list.path);
    ASSERT_TRUE(claims.Ok()) << claims.Error().text;
    for (const Entry& held : claims.Value()) {
        EXPECT_EQ(held.slot, "slot A");
        EXPECT_FALSE(held.running);
    }

    // Every record present, once: what the stations wrote in their folders
    // is on the server, and every used entry has its record.
    const std::size_t local = LocalRecords(dir.File("a")).size() + LocalRecords(dir.File("b")).size();
    EXPECT_GE(local, static_cast<std::size_t>(counts.used));
    EXPECT_EQ(Sql(url, "SELECT count(*) FROM vavavediza.records"), std::to_string(local));
    EXPECT_EQ(Sql(url, "SELECT count(DISTINCT mdn) FROM vavavediza.records"), std::to_string(local));
    EXPECT_EQ(Sql(url, "SELECT count(*) FROM vavavediza.entries e WHERE state = 'used' AND NOT EXISTS "
                       "(SELECT 1 FROM vavavediza.records r WHERE r.mdn = e.mdn)"),
              "0");
}

TEST_F(PostgresClaimStoreTest, SlotsReportedAreReadBackForTheShopWhileFresh)
{
    auto station = OpenStore(url, dir.File("state"));
    ASSERT_TRUE(station->Import(list).Ok());
    SlotReport running{"COM1", "running", "Enter MDN", 400, "5550000001", "S1", std::nullopt, list.path};
    SlotReport empty{"COM2", "empty", "Waiting for a modem", 0, std::nullopt, std::nullopt, "Failed", list.path};
    ASSERT_TRUE(station->ReportSlots({running, empty}).Ok());
    // Reported again: the row changes, none is added.
    running.state = "passed";
    running.permille = 1000;
    ASSERT_TRUE(station->ReportSlots({running, empty}).Ok());
    ASSERT_TRUE(station->ClaimEntry(Modem(list, "S1")).Ok());

    std::string error;
    const auto benches = ReadPgBenches(url, std::chrono::seconds(30), error);
    ASSERT_TRUE(benches) << error;
    ASSERT_EQ(benches->size(), 1u);
    const PgBench& bench = benches->front();
    EXPECT_FALSE(bench.station.empty());
    ASSERT_EQ(bench.slots.size(), 2u);
    EXPECT_EQ(bench.slots[0], running);
    EXPECT_EQ(bench.slots[1], empty);
    ASSERT_TRUE(bench.counts);
    EXPECT_EQ(bench.counts->claimed, 1);
    EXPECT_EQ(bench.counts->free, 4);

    // A bench that has not reported lately is gone from the shop.
    ASSERT_EQ(Sql(url, "UPDATE vavavediza.slots SET reported_at = now() - interval '1 minute'").rfind("ERROR", 0),
              std::string::npos);
    const auto later = ReadPgBenches(url, std::chrono::seconds(30), error);
    ASSERT_TRUE(later) << error;
    EXPECT_TRUE(later->empty());
}

}  // namespace
