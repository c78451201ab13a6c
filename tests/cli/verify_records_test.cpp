// --verify-records of the built vavavediza-cli: the chain of runs.jsonl
// checked line by line (exit 0 clean, 1 at the first break), and with
// --store a cut-off end found by the later records the server has, copied
// there by the station's outbox.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <sys/stat.h>

#include "records/record_chain.h"
#include "records/record_store.h"
#include "records/run_recorder.h"
#include "station/postgres_claim_store.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Runs the CLI with --verify-records and any extra arguments against the given state folder. It
// waits up to 60 seconds and captures the exit code and both output streams.
ProgramResult Verify(const std::string& stateDir, const std::vector<std::string>& more = {})
{
    ChildProcess cli;
    std::vector<std::string> argv{VZ_CLI_PROGRAM, "--verify-records"};
    argv.insert(argv.end(), more.begin(), more.end());
    EXPECT_TRUE(cli.Start(argv, {"VAVAVEDIZA_STATE_DIR=" + stateDir}));
    ProgramResult result;
    result.exitCode = cli.Wait(60s);
    result.out = cli.Out();
    result.err = cli.Err();
    return result;
}

// A run of this machine's station (the server's records of an emptied
// file are told apart by the station).
RunRecord RunNumber(int i)
{
    RunRecord record;
    record.port = "COM1";
    record.device = "/dev/ttyUSB0";
    record.result = RunOutcome::Success;
    // The MDN rises by one per run, so no two lines are alike and each line's hash differs.
    record.mdn = std::to_string(5550000300LL + i);
    record.min = record.mdn;
    record.durationMs = 38000;
    record.startedAt = *ParseUtcTimestamp("2026-12-14T07:00:00.000Z") + std::chrono::minutes(i);
    record.station = ThisStation().host;
    record.operatorName = "Ann";
    record.programVersion = "0.1.0";
    return record;
}

// Writes the lines straight to the file, each ended by '\n', replacing what was there. ToJson
// lines written this way are what the verifier reports as written before the chain (no prev);
// tampered lines are saved the same way.
void Rewrite(const std::string& path, const std::vector<std::string>& lines)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines)
        out << line << "\n";
}

// `change`, when set, edits the file's lines before verifying. `status` is the expected exit code,
// and `says` is the text expected after "<path>: ".
struct FileCase {
    const char* name;
    int older;  // lines written before the chain
    int newer;  // lines appended by the store
    void (*change)(std::vector<std::string>&);
    int status;
    const char* says;
};

class CliVerifyRecords : public testing::TestWithParam<FileCase> {};

// Older lines are written first, newer ones are appended through the store so they join the chain,
// and then any change is written back. The answer must be a single stdout line, with nothing on
// stderr.
TEST_P(CliVerifyRecords, SaysWhereTheChainBreaks)
{
    const FileCase& c = GetParam();
    TempDir state("vz_verify");
    const RecordStore store(state.path);
    std::vector<std::string> older;
    for (int i = 0; i < c.older; ++i)
        older.push_back(RunNumber(i).ToJson());
    // With no older and no newer lines nothing is written, so the NoFile case verifies a folder
    // without a records file.
    if (!older.empty())
        Rewrite(store.RecordsPath(), older);
    for (int i = 0; i < c.newer; ++i)
        ASSERT_TRUE(store.Append(RunNumber(c.older + i)).Ok());
    // The change works on the lines as Append wrote them, chain fields included.
    std::vector<std::string> lines = SplitLines(ReadWholeFile(store.RecordsPath()));
    if (c.change != nullptr) {
        c.change(lines);
        Rewrite(store.RecordsPath(), lines);
    }
    const ProgramResult result = Verify(state.path);
    EXPECT_EQ(result.exitCode, c.status) << result.out << result.err;
    EXPECT_EQ(result.out, store.RecordsPath() + ": " + c.says + "\n");
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    RunsFile, CliVerifyRecords,
    testing::Values(
        FileCase{"NoFile", 0, 0, nullptr, 0, "no records yet"},
        FileCase{"Clean", 0, 4, nullptr, 0, "4 lines, the chain holds"},
        FileCase{"OlderRecordsThenNewOnes", 2, 3, nullptr, 0,
                 "5 lines, the chain holds; lines 1-2 were written before the chain (no prev)"},
        FileCase{"OnlyOlderRecords", 3, 0, nullptr, 0, "3 lines, all written before the chain (no prev)"},
        FileCase{"AMiddleLineChanged", 0, 5, [](auto& l) { l[2][l[2].find("55500003") + 9] = '7'; }, 1,
                 "line 3 was changed, or lines after it were removed: line 4 does not hold its hash"},
        FileCase{"ALineDeleted", 0, 5, [](auto& l) { l.erase(l.begin() + 3); }, 1,
                 "line 3 was changed, or lines after it were removed: line 4 does not hold its hash"},
        FileCase{"ALineInserted", 0, 5,
                 [](auto& l) { l.insert(l.begin() + 1, WithPrev(RunNumber(9).ToJson(), Sha256Hex(l[0]))); }, 1,
                 "line 2 was inserted: line 3 holds the hash of line 1"}),
    [](const testing::TestParamInfo<FileCase>& info) { return info.param.name; });

// The records path is made a directory. A file that cannot be read must exit 1, print nothing on
// stdout and say "not verified" on stderr, rather than report no records.
TEST(CliVerifyRecords, ARecordsFileThatCannotBeReadIsNoCleanChain)
{
    TempDir state("vz_verify");
    ASSERT_EQ(::mkdir(RecordStore(state.path).RecordsPath().c_str(), 0700), 0);
    const ProgramResult result = Verify(state.path);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("run records not verified: "), std::string::npos) << result.err;
}

struct CutCase {
    const char* name;
    // Always at most five, since the file holds five lines before the cut.
    std::size_t kept;  // lines left of five
    int status;
    const char* says;
};

// gtest prints only each case's name when showing its parameter.
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class CliVerifyRecordsWithTheServer : public testing::TestWithParam<CutCase> {};

// The station copies every record to the server with its line's hash; a
// file whose end was cut afterwards ends before the records the server has.
TEST_P(CliVerifyRecordsWithTheServer, FindsACutOffEnd)
{
    const CutCase& c = GetParam();
    PgCluster& server = TestServer();
    if (server.Missing())
        GTEST_SKIP() << server.Problem();
    ASSERT_TRUE(server.Problem().empty()) << server.Problem();
    const std::string url = server.CreateDatabase();

    TempDir state("vz_verify");
    const RecordStore store(state.path);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(store.Append(RunNumber(i)).Ok());
    {
        auto station = PostgresClaimStore::Open(url, state.path);
        ASSERT_TRUE(station.Ok()) << station.Error().text;
        const auto copied = station.Value()->CopyRecords();
        ASSERT_TRUE(copied.Ok()) << copied.Error().text;
        ASSERT_EQ(copied.Value().copied, 5);
    }
    std::vector<std::string> lines = SplitLines(ReadWholeFile(store.RecordsPath()));
    ASSERT_EQ(lines.size(), 5u);
    // Keeps the first `kept` lines; with 0 the file is rewritten empty.
    lines.resize(c.kept);
    Rewrite(store.RecordsPath(), lines);

    // Without --store a cut end goes unseen, because the lines left still form a sound chain; only
    // the server's later records reveal the cut.
    const ProgramResult alone = Verify(state.path);
    EXPECT_EQ(alone.exitCode, 0) << alone.out << alone.err;
    const ProgramResult result = Verify(state.path, {"--store", url});
    EXPECT_EQ(result.exitCode, c.status) << result.out << result.err;
    EXPECT_EQ(result.out, store.RecordsPath() + ": " + c.says + "\n");
    // The test server's URL holds its password, which is warned of.
    EXPECT_EQ(result.err.find("not verified"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    RunsFile, CliVerifyRecordsWithTheServer,
    testing::Values(CutCase{"Whole", 5, 0, "5 lines, the chain holds"},
                    CutCase{"TheLastTwoLinesCut", 3, 1,
                            "line 4 is missing: the file ends after line 3, but the server has 2 later records of "
                            "this chain: the end was cut off"},
                    CutCase{"EveryLineCut", 0, 1,
                            "line 1 is missing: the file has no lines, but the server has 5 later records of "
                            "this chain: the end was cut off"}),
    [](const testing::TestParamInfo<CutCase>& info) { return info.param.name; });

}  // namespace
