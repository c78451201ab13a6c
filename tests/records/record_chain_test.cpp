#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "records/record_chain.h"
#include "records/record_store.h"
#include "tests/records/failing_calls.h"
#include "tests/records/record_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

using Break = ChainReport::Break;

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string JoinLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

RunRecord NumberedRecord(int i)
{
    RunRecord record = SuccessRecord();
    record.mdn = "55500000" + std::to_string(10 + i);
    record.operatorName = "Ann";
    return record;
}

ChainReport Verify(const RecordStore& store)
{
    ChainReport report;
    std::string error;
    EXPECT_TRUE(store.VerifyChain(report, &error)) << error;
    EXPECT_EQ(error, "");
    return report;
}

}  // namespace

TEST(Sha256, IsTheStandardDigest)
{
    // FIPS 180-2's example, and the chain's start: the digest of nothing.
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256Hex(""), std::string(kChainStart));
    Sha256 pieces;
    pieces.Add("a");
    pieces.Add("bc");
    EXPECT_EQ(pieces.HexDigest(), Sha256Hex("abc"));
}

TEST(PrevOf, ReadsTheKeyOfAnyObjectAndNothingElse)
{
    EXPECT_EQ(PrevOf(WithPrev(R"({"port":"COM3"})", kChainStart)), std::string(kChainStart));
    EXPECT_EQ(PrevOf(R"({"port":"COM3"})"), std::nullopt);
    EXPECT_EQ(PrevOf(R"({"port":"the \"prev\" key"})"), std::nullopt);
    EXPECT_EQ(PrevOf(R"({"prev":"abc")"), std::nullopt);  // not a whole object
    EXPECT_EQ(PrevOf(R"({"prev":7})"), "");
    EXPECT_EQ(WithPrev(R"({"port":"COM3"})", "ab"), R"({"port":"COM3","prev":"ab"})");
}

// A file of five chained records, changed the way someone covering a run
// up would change it: each change is named at its line.
struct TamperCase {
    const char* name;
    std::function<void(std::vector<std::string>&)> change;
    Break fault;
    std::uint64_t line;
    const char* says;  // a part of the report's text
};

// By name: printed as raw bytes, the case's padding would be read uninitialised.
void PrintTo(const TamperCase& c, std::ostream* os) { *os << c.name; }

class ChainTampering : public testing::TestWithParam<TamperCase> {};

TEST_P(ChainTampering, NamesTheFirstLineThatBreaksTheChain)
{
    const TamperCase& c = GetParam();
    TempDir tmp("vz_chain");
    RecordStore store(tmp.path);
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(store.Append(NumberedRecord(i)).Ok());
    ASSERT_TRUE(Verify(store).Clean()) << Verify(store).Text();

    std::vector<std::string> lines = SplitLines(ReadWholeFile(store.RecordsPath()));
    ASSERT_EQ(lines.size(), 5u);
    c.change(lines);
    WriteFile(store.RecordsPath(), JoinLines(lines));

    const ChainReport report = Verify(store);
    EXPECT_EQ(report.fault, c.fault) << report.Text();
    EXPECT_EQ(report.line, c.line) << report.Text();
    EXPECT_NE(report.Text().find(c.says), std::string::npos) << report.Text();
}

INSTANTIATE_TEST_SUITE_P(
    RunsFile, ChainTampering,
    testing::Values(
        TamperCase{"Untouched", [](auto&) {}, Break::None, 0, "5 lines, the chain holds"},
        // One digit of the MDN: the line still reads as a record.
        TamperCase{"OneCharacterOfAMiddleLine",
                   [](auto& lines) { lines[2][lines[2].find("5550000013") + 9] = '9'; },
                   Break::ChangedOrRemovedAfter, 3, "line 3 was changed, or lines after it were removed"},
        TamperCase{"OneCharacterOfTheFirstLine",
                   [](auto& lines) { lines[0][lines[0].find("COM3") + 3] = '4'; }, Break::ChangedOrRemovedAfter, 1,
                   "line 1 was changed"},
        // A change that leaves no record, its link with it.
        TamperCase{"AMiddleLineNoLongerJson", [](auto& lines) { lines[2].erase(0, 1); }, Break::Unlinked, 3,
                   "line 3 has no prev"},
        TamperCase{"ALinkEdited", [](auto& lines) { lines[3].replace(lines[3].rfind("\"}"), 0, "0"); },
                   Break::BadLink, 4, "line 4 has a prev that is not a SHA-256"},
        TamperCase{"AMiddleLineDeleted", [](auto& lines) { lines.erase(lines.begin() + 2); },
                   Break::ChangedOrRemovedAfter, 2, "lines after it were removed: line 3 does not hold its hash"},
        TamperCase{"TheFirstLineDeleted", [](auto& lines) { lines.erase(lines.begin()); }, Break::HeadRemoved, 1,
                   "lines before it were removed"},
        // Put in with a link that looks right: the line after it gives it away.
        TamperCase{"ALineInsertedWithAForgedLink",
                   [](auto& lines) {
                       RunRecord forged = NumberedRecord(9);
                       lines.insert(lines.begin() + 2, WithPrev(forged.ToJson(), Sha256Hex(lines[1])));
                   },
                   Break::Inserted, 3, "line 3 was inserted: line 4 holds the hash of line 2"},
        TamperCase{"ALineInsertedFirst",
                   [](auto& lines) { lines.insert(lines.begin(), WithPrev(NumberedRecord(9).ToJson(), kChainStart)); },
                   Break::Inserted, 1, "line 1 was inserted: line 2 holds the hash of the chain's start"},
        TamperCase{"ALineInsertedWithoutALink",
                   [](auto& lines) { lines.insert(lines.begin() + 2, NumberedRecord(9).ToJson()); },
                   Break::Unlinked, 3, "line 3 has no prev, though lines before it have"},
        TamperCase{"TwoLinesSwapped", [](auto& lines) { std::swap(lines[1], lines[2]); },
                   Break::ChangedOrRemovedAfter, 1, "line 1 was changed, or lines after it were removed"},
        // Without a server's hash a cut-off end cannot show (see the
        // PostgreSQL test): the chain left holds.
        TamperCase{"TheLastTwoLinesCut", [](auto& lines) { lines.resize(3); }, Break::None, 0,
                   "3 lines, the chain holds"}),
    [](const testing::TestParamInfo<TamperCase>& info) { return info.param.name; });

// Records written before the chain carry no link and are said to be so;
// the first new line links to the last of them.
TEST(ChainOfOlderRecords, ReadsCleanWithTheOlderLinesNamed)
{
    TempDir tmp("vz_chain");
    RecordStore store(tmp.path);
    std::string older;
    for (int i = 1; i <= 3; ++i)
        older += NumberedRecord(i).ToJson() + "\n";
    WriteFile(store.RecordsPath(), older);
    EXPECT_EQ(Verify(store).Text(), "3 lines, all written before the chain (no prev)");

    for (int i = 4; i <= 5; ++i)
        ASSERT_TRUE(store.Append(NumberedRecord(i)).Ok());
    const std::vector<std::string> lines = SplitLines(ReadWholeFile(store.RecordsPath()));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(PrevOf(lines[3]), Sha256Hex(lines[2]));
    const ChainReport report = Verify(store);
    EXPECT_TRUE(report.Clean()) << report.Text();
    EXPECT_EQ(report.beforeChain, 3u);
    EXPECT_EQ(report.Text(), "5 lines, the chain holds; lines 1-3 were written before the chain (no prev)");
    // The records read as before.
    EXPECT_EQ(store.ReadHistory(10).size(), 5u);

    // The last older line is held by the first link.
    std::vector<std::string> changed = lines;
    changed[2][changed[2].find("5550000013") + 9] = '9';
    WriteFile(store.RecordsPath(), JoinLines(changed));
    EXPECT_EQ(Verify(store).line, 3u);
}

// A record the disk refused is cut back and waits; written later, it links
// to the line then last, so the chain holds across the failure, also when
// another writer's record came in between.
TEST(ChainAcrossAFailedWrite, TheRecordCutBackIsNoLink)
{
    TempDir tmp("vz_chain");
    RecordStore store(tmp.path);
    ASSERT_TRUE(store.Append(NumberedRecord(1)).Ok());
    {
        FailCall failing(FailingCall::Write, "/runs.jsonl", ENOSPC, 300);
        EXPECT_FALSE(store.Append(NumberedRecord(2)).Ok());
    }
    ASSERT_TRUE(RecordStore(tmp.path + "/").Append(NumberedRecord(3)).Ok());  // another process's store
    ASSERT_TRUE(store.Append(NumberedRecord(4)).Ok());
    const ChainReport report = Verify(store);
    EXPECT_TRUE(report.Clean()) << report.Text();
    EXPECT_EQ(report.lines, 4u);
    std::vector<std::string> mdns;
    for (const RunRecord& record : store.ReadHistory(10))
        mdns.push_back(record.mdn);
    EXPECT_EQ(mdns, (std::vector<std::string>{"5550000011", "5550000013", "5550000012", "5550000014"}));
}

// A line a crash left unended is linked as it is: the next record links to
// it, and the verifier names it, as it holds no record, and nothing after.
TEST(ChainAfterAnUnendedLine, LinksToTheLineAsItIsAndNamesItAlone)
{
    TempDir tmp("vz_chain");
    RecordStore store(tmp.path);
    ASSERT_TRUE(store.Append(NumberedRecord(1)).Ok());
    const std::string cut = NumberedRecord(2).ToJson().substr(0, 100);
    WriteFile(store.RecordsPath(), ReadWholeFile(store.RecordsPath()) + cut);
    ASSERT_TRUE(store.Append(NumberedRecord(3)).Ok());
    const std::vector<std::string> lines = SplitLines(ReadWholeFile(store.RecordsPath()));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(PrevOf(lines[2]), Sha256Hex(cut));
    const ChainReport report = Verify(store);
    EXPECT_EQ(report.fault, Break::Unlinked);
    EXPECT_EQ(report.line, 2u);
}

// A line longer than any record still counts as a link.
TEST(ChainOfALongLine, IsHashedWhole)
{
    TempDir tmp("vz_chain");
    RecordStore store(tmp.path);
    RunRecord big = NumberedRecord(1);
    big.version = std::string(200 * 1024, 'v');
    ASSERT_TRUE(store.Append(big).Ok());
    ASSERT_TRUE(store.Append(NumberedRecord(2)).Ok());
    EXPECT_TRUE(Verify(store).Clean()) << Verify(store).Text();
}

TEST(ChainOfNoFile, IsEmptyAndClean)
{
    TempDir tmp("vz_chain");
    const ChainReport report = Verify(RecordStore(tmp.path));
    EXPECT_TRUE(report.Clean());
    EXPECT_EQ(report.lastHash, std::string(kChainStart));
    EXPECT_EQ(report.Text(), "no records yet");
}
