// The built vavavediza-cli asking the workshop's server (a PostgreSQL
// server the test starts) about the records two stations copied there: the
// answer is the one their records would give in one state folder, and a
// server that is down is said without its password.

#include <gtest/gtest.h>

#include <chrono>

#include "records/record_store.h"
#include "station/postgres_claim_store.h"
#include "tests/support/child_process.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Path of the built CLI, taken from the VZ_CLI_PROGRAM definition; each run below passes it as
// argv[0] ahead of the question's arguments.
const std::string kCli = VZ_CLI_PROGRAM;

// Starts the CLI once with VAVAVEDIZA_STATE_DIR set to stateDir, waits up to 60 seconds and
// returns the exit code with everything written to stdout and stderr. A failed start is a
// non-fatal expectation, so the result is still read.
ProgramResult RunCli(const std::vector<std::string>& args, const std::string& stateDir)
{
    ChildProcess cli;
    std::vector<std::string> argv{kCli};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_TRUE(cli.Start(argv, {"VAVAVEDIZA_STATE_DIR=" + stateDir}));
    ProgramResult result;
    result.exitCode = cli.Wait(60s);
    result.out = cli.Out();
    result.err = cli.Err();
    return result;
}

// Run i varies but repeats, so filters match several runs. Ports cycle over four, one run in six
// is an error at "Set MDN", and MDN and serial cycle over 13. Example, i = 6: COM3, /dev/ttyUSB2,
// error, MDN 5550000206, MEID-6, 39500 ms, bench-north.
RunRecord RunNumber(int i)
{
    RunRecord record;
    record.port = "COM" + std::to_string(1 + i % 4);
    record.device = "/dev/ttyUSB" + std::to_string(i % 4);
    record.result = i % 6 == 0 ? RunOutcome::Error : RunOutcome::Success;
    if (record.result == RunOutcome::Error)
        record.failedStep = "Set MDN";
    record.mdn = std::to_string(5550000200LL + i % 13);
    record.min = record.mdn;
    record.serial = "MEID-" + std::to_string(i % 13);
    record.durationMs = 38000 + 250 * i;
    // Starts are two minutes apart, so the --since question below keeps only the later runs.
    record.startedAt = *ParseUtcTimestamp("2026-12-14T07:00:00.000Z") + std::chrono::minutes(2 * i);
    // Even runs are bench-north's and odd ones bench-south's, which is why each bench folder ends
    // up with 20 of the 40 records.
    record.station = i % 2 == 0 ? "bench-north" : "bench-south";
    record.user = "tech";
    record.programVersion = "0.1.0";
    // The third timing value grows with i. The second step's end follows the run's result, so
    // error runs carry a failed step.
    record.steps = {StepTiming{"Check Version", 2000, static_cast<std::uint32_t>(70 + i), StepEnd::Done},
                    StepTiming{"Set MDN", 2100, static_cast<std::uint32_t>(120 + i),
                               record.result == RunOutcome::Error ? StepEnd::Failed : StepEnd::Done}};
    return record;
}

TEST(CliStoreQuery, StatsAndHistoryFromTheServerAnswerForTheWholeWorkshop)
{
    // One server is shared by the tests. With no PostgreSQL at hand the test is skipped; any other
    // problem fails it.
    PgCluster& server = TestServer();
    if (server.Missing())
        GTEST_SKIP() << server.Problem();
    ASSERT_TRUE(server.Problem().empty()) << server.Problem();
    // A database of this test's own. Its URL, which holds the password, is what --store takes.
    const std::string url = server.CreateDatabase();

    // Two benches, each its own folder, copied to the server; and the one
    // folder all their records would make.
    TempDir north("vz_north"), south("vz_south"), together("vz_together"), empty("vz_empty");
    // Every record goes both to its bench's folder and to the combined folder. `together`
    // therefore holds exactly what the two benches hold between them.
    for (int i = 0; i < 40; ++i) {
        const RunRecord record = RunNumber(i);
        ASSERT_TRUE(RecordStore(i % 2 == 0 ? north.path : south.path).Append(record).Ok());
        ASSERT_TRUE(RecordStore(together.path).Append(record).Ok());
    }
    // Each bench's station copies its own folder. A count of 20 per bench shows both halves
    // reached the server.
    for (const std::string& bench : {north.path, south.path}) {
        auto station = PostgresClaimStore::Open(url, bench);
        ASSERT_TRUE(station.Ok());
        const auto copied = station.Value()->CopyRecords();
        ASSERT_TRUE(copied.Ok()) << copied.Error().text;
        EXPECT_EQ(copied.Value().copied, 20);
    }

    // Each question is asked of the combined folder and of the server. Together they cover stats
    // and history, JSON, CSV and plain output, and filters by time, result, MDN and serial; runs
    // 3, 16 and 29 share MDN 5550000203.
    const std::vector<std::vector<std::string>> questions = {
        {"--stats", "--json"},
        {"--stats"},
        {"--stats", "--since", "2026-12-14T07:30:00Z", "--result", "success", "--json"},
        {"--history", "7", "--json"},
        {"--history", "--mdn", "5550000203", "--csv"},
        {"--history", "--serial", "MEID-4"},
    };
    for (const auto& question : questions) {
        SCOPED_TRACE(question[0] + " " + (question.size() > 1 ? question[1] : ""));
        const ProgramResult local = RunCli(question, together.path);
        // The local answer must succeed and be non-empty; otherwise matching it would show
        // nothing.
        ASSERT_EQ(local.exitCode, 0) << local.err;
        ASSERT_FALSE(local.out.empty());
        std::vector<std::string> asked = question;
        asked.insert(asked.end(), {"--store", url});
        // The asking machine's own folder has nothing: the answer is the
        // server's.
        const ProgramResult shared = RunCli(asked, empty.path);
        EXPECT_EQ(shared.exitCode, 0) << shared.err;
        // Byte-for-byte equal: the server's records of both benches answer as the one folder of
        // all 40 does.
        EXPECT_EQ(shared.out, local.out);
    }

    // A second new database holds no runs. History still exits 0 and says so on stderr, naming the
    // server by user and host.
    const ProgramResult nothing = RunCli({"--history", "--store", server.CreateDatabase()}, empty.path);
    EXPECT_EQ(nothing.exitCode, 0);
    EXPECT_NE(nothing.err.find("no runs recorded on postgresql://station@127.0.0.1:"), std::string::npos)
        << nothing.err;

    // Stopping the server tests a failed connection. The Start at the end brings it back for the
    // other tests that share it.
    ASSERT_TRUE(server.Stop());
    const ProgramResult down = RunCli({"--stats", "--store", url}, together.path);
    EXPECT_EQ(down.exitCode, 1);
    EXPECT_EQ(down.out, "");
    // The error names the server as user, host, port and database, then "cannot connect".
    EXPECT_NE(down.err.find("vavavediza-cli: postgresql://station@127.0.0.1:" + std::to_string(server.Port()) +
                            "/" + PgCluster::DatabaseOf(url) + ": cannot connect: "),
              std::string::npos)
        << down.err;
    // The password, part of the URL given to --store, must appear nowhere in stderr.
    EXPECT_EQ(down.err.find(server.Password()), std::string::npos) << down.err;
    ASSERT_TRUE(server.Start());
}

}  // namespace
