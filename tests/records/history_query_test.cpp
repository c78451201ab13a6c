/*
 * Tests the query side of the run records. HistoryFilter is checked both as an exact test on a
 * parsed record (Matches) and as a quick test on a raw JSON line (MayMatch). RecordStore's
 * ReadHistory and Scan are checked over runs.jsonl, including how they count damaged lines. The
 * file also covers history date parsing, the StatsCounter figures with their table and JSON forms,
 * and CSV output with its cell rules. Records are built from the shared fixtures by RunOf at fixed
 * UTC times from At. Tests that set TZ call tzset again once the ScopedEnv scope has ended, so
 * later tests see the restored zone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "records/history_query.h"
#include "records/record_store.h"
#include "tests/records/record_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono;

// 2026-12-13 at hh:mm:ss UTC.
RecordTime At(int h, int m, int s = 0)
{
    // The parts are added, not range-checked. At(8, 49), the last time used by the 50-record test,
    // is 08:49, and minutes over 59 would carry into the next hour.
    return sys_days(year(2026) / December / 13) + hours(h) + minutes(m) + seconds(s);
}

// Starts from FirstReleaseRecord, so every field not set here keeps the fixture's value. mdn and
// min always get the same text.
RunRecord RunOf(const std::string& mdn, std::optional<std::string> serial, RunOutcome result, RecordTime start,
              std::int64_t durationMs)
{
    RunRecord r = FirstReleaseRecord();
    r.mdn = mdn;
    r.min = mdn;
    r.serial = std::move(serial);
    r.result = result;
    r.startedAt = start;
    r.durationMs = durationMs;
    return r;
}

// ---- filters ----

std::vector<RunRecord> FilterRecords()
{
    // Records 0 and 2 share an MDN and a serial, record 1 has no serial, and only record 3 lacks
    // the 555123 prefix. The start times are whole hours from 08:00 to 11:00, so the since and
    // before cases cut exactly at a record.
    return {
        RunOf("5551230001", "IMEI-A", RunOutcome::Success, At(8, 0), 1000),
        RunOf("5551230002", std::nullopt, RunOutcome::Error, At(9, 0), 1000),
        RunOf("5551230001", "IMEI-A", RunOutcome::Interrupted, At(10, 0), 1000),
        RunOf("5559990001", "IMEI-B", RunOutcome::Success, At(11, 0), 1000),
    };
}

struct FilterCase {
    const char* name;
    HistoryFilter filter;
    std::vector<int> matching;  // indexes into FilterRecords()
};

// gtest prints the case's name rather than the struct's bytes.
void PrintTo(const FilterCase& c, std::ostream* out)
{
    *out << c.name;
}

std::vector<FilterCase> FilterCases()
{
    // Starts from a default HistoryFilter and applies one change, so each case lists only the
    // fields it sets. The comma operator inside the lambdas sets several fields in one expression.
    auto filter = [](auto change) {
        HistoryFilter f;
        change(f);
        return f;
    };
    // Traced against FilterRecords. A whole mdn "555123" matches nothing; with partial set it
    // matches 0, 1 and 2, but not 5559990001. A partial "IMEI" skips record 1, which has no
    // serial. Since 09:00 keeps record 1 at exactly 09:00, and before 10:00 drops record 2 at
    // 10:00. Combined leaves only record 2 (that MDN, Interrupted, at or after 09:30).
    return {
        {"Nothing", {}, {0, 1, 2, 3}},
        {"WholeMdn", filter([](auto& f) { f.mdn = "5551230001"; }), {0, 2}},
        {"PartOfAnMdnIsNoMatch", filter([](auto& f) { f.mdn = "555123"; }), {}},
        {"PartOfAnMdnInTheWindow", filter([](auto& f) { f.mdn = "555123", f.partial = true; }), {0, 1, 2}},
        {"Serial", filter([](auto& f) { f.serial = "IMEI-B"; }), {3}},
        {"PartOfASerialInTheWindow", filter([](auto& f) { f.serial = "IMEI", f.partial = true; }), {0, 2, 3}},
        {"Result", filter([](auto& f) { f.result = RunOutcome::Success; }), {0, 3}},
        {"SinceIsInclusive", filter([](auto& f) { f.since = At(9, 0); }), {1, 2, 3}},
        {"BeforeIsExclusive", filter([](auto& f) { f.before = At(10, 0); }), {0, 1}},
        {"Combined",
         filter([](auto& f) { f.mdn = "5551230001", f.result = RunOutcome::Interrupted, f.since = At(9, 30); }),
         {2}},
        {"CombinedToNothing", filter([](auto& f) { f.serial = "IMEI-B", f.result = RunOutcome::Error; }), {}},
    };
}

class Filter : public testing::TestWithParam<FilterCase> {};

// The look at a line's bytes never rules out a record the filter takes, and
// rules out the others where a whole field is asked for.
TEST_P(Filter, TakesTheRecordsItNames)
{
    const FilterCase& c = GetParam();
    const auto records = FilterRecords();
    std::vector<int> matching;
    for (int i = 0; i < static_cast<int>(records.size()); ++i) {
        const bool matches = c.filter.Matches(records[i]);
        if (matches)
            matching.push_back(i);
        // MayMatch sees only the serialized line. Matches gives the answer that MayMatch is
        // measured against.
        const bool may = c.filter.MayMatch(records[i].ToJson());
        // A part of a field may be found anywhere in the line.
        if (matches || !c.filter.partial) {
            // For whole-field filters the byte check must agree both ways: true for every match
            // and false for every non-match.
            EXPECT_EQ(may, matches) << "record " << i;
        }
    }
    // This also pins Matches itself to the expected indexes, in record order.
    EXPECT_EQ(matching, c.matching);
}

// The case name becomes the test's suffix, so each name must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(History, Filter, testing::ValuesIn(FilterCases()),
                         [](const testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

// Lines written by another hand: the look at the bytes must let them through
// to the parse, which decides.
TEST(FilterLook, LinesSpelledOtherwiseGoToTheParse)
{
    HistoryFilter filter;
    filter.mdn = "5551230001";
    filter.result = RunOutcome::Success;
    filter.since = At(9, 0);
    // The record at 10:00 passes all three conditions, so every variant below must still pass both
    // checks.
    const std::string line = RunOf("5551230001", std::nullopt, RunOutcome::Success, At(10, 0), 1).ToJson();

    std::string escaped = line;
    escaped.replace(escaped.find("\"5551230001\""), 12, "\"\\u0035551230001\"");
    std::string spaced = line;
    // Whitespace around the colon is legal JSON, but the 13-byte key-and-colon text no longer
    // appears as written.
    spaced.replace(spaced.find("\"started_at\":"), 13, "\"started_at\" : ");
    // A key given twice counts with its last value.
    std::string twice = spaced;
    // Puts an earlier started_at from 2000 right after the opening brace. The byte check must not
    // rule the line out on that older first value.
    twice.insert(1, R"("started_at":"2000-01-01T00:00:00.000Z",)");
    for (const std::string& text : {escaped, spaced, twice}) {
        const auto record = RunRecord::FromJson(text);
        ASSERT_TRUE(record.has_value()) << text;
        EXPECT_TRUE(filter.Matches(*record)) << text;
        EXPECT_TRUE(filter.MayMatch(text)) << text;
    }
}

// "\/" is another way to write '/'.
TEST(FilterLook, ASlashMayBeEscaped)
{
    HistoryFilter filter;
    filter.serial = "SN/42";
    std::string line = RunOf("5551230001", "SN/42", RunOutcome::Success, At(10, 0), 1).ToJson();
    // The 5 bytes SN/42 become SN\/42, so the raw text no longer holds the serial as the filter
    // spells it.
    line.replace(line.find("SN/42"), 5, "SN\\/42");
    const auto record = RunRecord::FromJson(line);
    ASSERT_TRUE(record.has_value()) << line;
    EXPECT_TRUE(filter.Matches(*record));
    EXPECT_TRUE(filter.MayMatch(line)) << line;
}

TEST(HistoryStore, FiltersTheFileAndKeepsTheLastMatches)
{
    TempDir tmp("vz_records");
    RecordStore store(tmp.path);
    std::vector<RunRecord> written;
    // Fifty records from 08:00 to 08:49. Even i gets MDN ...0000 and a multiple of 3 gets Error,
    // so both hold only for multiples of 6: nine records, 0 to 48.
    for (int i = 0; i < 50; ++i) {
        written.push_back(RunOf(i % 2 == 0 ? "5551230000" : "5551239999", std::nullopt,
                              i % 3 == 0 ? RunOutcome::Error : RunOutcome::Success, At(8, i), 1000));
        ASSERT_TRUE(store.Append(written.back()).Ok());
    }
    HistoryFilter filter;
    filter.mdn = "5551230000";
    filter.result = RunOutcome::Error;  // i = 0, 6, 12, ..., 48
    std::string error;
    // A limit of 3 keeps the last three matches in file order, oldest first: 36, 42, 48.
    const auto last3 = store.ReadHistory(filter, 3, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(last3, (std::vector<RunRecord>{written[36], written[42], written[48]}));
    // A limit above the number of matches returns all 9.
    EXPECT_EQ(store.ReadHistory(filter, 100).size(), 9u);

    std::size_t seen = 0;
    // The callback's false return stops the scan. It returns false on its fifth call, so exactly 5
    // records are seen and Scan still reports success.
    EXPECT_TRUE(store.Scan({}, [&](RunRecord&&) { return ++seen < 5; }, &error));
    EXPECT_EQ(seen, 5u);
}

TEST(HistoryStore, ALinkInPlaceOfTheFileIsNotRead)
{
    TempDir tmp("vz_records");
    // The link's target holds a valid record, so an empty result shows the link was refused rather
    // than the file being empty.
    std::ofstream(tmp.File("elsewhere")) << SuccessRecord().ToJson() << "\n";
    ASSERT_EQ(::symlink(tmp.File("elsewhere").c_str(), tmp.File("runs.jsonl").c_str()), 0);
    std::string error;
    EXPECT_TRUE(RecordStore(tmp.path).ReadHistory(10, &error).empty());
    EXPECT_NE(error.find("/runs.jsonl: a symbolic link, not a regular file"), std::string::npos) << error;
}

// ---- dates ----

TEST(HistoryTime, DatesAreLocalMidnightTimestampsAsWritten)
{
    {
    ScopedEnv tz("TZ", "EST5");  // five hours behind UTC all year
    ::tzset();
    // Text without Z is local time: "2026-12-13" is local midnight, which is 05:00 UTC. Text with
    // Z is UTC. An impossible date, an hour of 25, a missing minute, a one-digit second, another
    // format or an empty string gives nullopt.
    const std::pair<const char*, std::optional<RecordTime>> cases[] = {
        {"2026-12-13", At(5, 0)},
        {"2026-12-13T08:30", At(13, 30)},
        {"2026-12-13 08:30:15", At(13, 30, 15)},
        {"2026-12-13T08:30:15.250Z", At(8, 30, 15) + milliseconds(250)},
        {"2026-12-13T08:30:15Z", At(8, 30, 15)},
        {"2026-02-30", std::nullopt},
        {"2026-13-01", std::nullopt},
        {"2026-12-13T25:00", std::nullopt},
        {"2026-12-13T08", std::nullopt},
        {"2026-12-13T08:30:1", std::nullopt},
        {"13.12.2026", std::nullopt},
        {"today", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ParseHistoryTime(text), expected) << text;
    // 03:00 UTC is 22:00 on 12 December locally, so that day began at 05:00 UTC on the 12th.
    EXPECT_EQ(LocalDayStart(At(3, 0)), At(5, 0) - hours(24));
    EXPECT_EQ(LocalNextDayStart(At(3, 0)), At(5, 0));
    // At exactly local midnight the next start is a full day later, so a day runs from its start,
    // inclusive, to the next start, exclusive.
    EXPECT_EQ(LocalNextDayStart(At(5, 0)), At(5, 0) + hours(24));
    }
    ::tzset();
}

// ---- the figures ----

// Four modems over two stretches of work (see the expectations below).
std::vector<RunRecord> WorkshopDay()
{
    // Each step is a name, a start offset, a length in ms and how it ended. A1 fails at Unlock
    // Module on a time-out and A2, with the same serial, then succeeds, so A counts as successful
    // but not first-pass.
    RunRecord a1 = RunOf("5550000001", "IMEI-A", RunOutcome::Error, At(8, 0), 10000);
    a1.failedStep = "Unlock Module";
    a1.steps = {{"Begin Check Version", 0, 400, StepEnd::Done}, {"Unlock Module", 400, 10000, StepEnd::TimedOut}};
    RunRecord a2 = RunOf("5550000001", "IMEI-A", RunOutcome::Success, At(8, 5), 60000);
    a2.steps = {{"Begin Check Version", 0, 100, StepEnd::Done}, {"Unlock Module", 100, 1000, StepEnd::Done}};
    RunRecord b = RunOf("5550000002", std::nullopt, RunOutcome::Success, At(8, 10), 40000);
    b.steps = {{"Begin Check Version", 0, 200, StepEnd::Done}, {"Unlock Module", 200, 3000, StepEnd::Done}};
    RunRecord c = RunOf("5550000003", "IMEI-C", RunOutcome::Success, At(8, 20), 50000);
    c.steps = {{"Begin Check Version", 0, 300, StepEnd::Done}, {"Unlock Module", 300, 2000, StepEnd::Done}};
    // D's two runs share an MDN and have no serial. Neither succeeds, so D is one modem with no
    // success.
    RunRecord d1 = RunOf("5550000004", std::nullopt, RunOutcome::OpenFailed, At(9, 0), 0);
    RunRecord d2 = RunOf("5550000004", std::nullopt, RunOutcome::Error, At(9, 1), 5000);
    d2.failedStep = "Set MDN";  // a first-release record: no steps
    return {a1, a2, b, c, d1, d2};
}

// Feeds the records to one StatsCounter in the given order, then takes its result once.
HistoryStats StatsOf(const std::vector<RunRecord>& records)
{
    StatsCounter counter;
    for (const RunRecord& record : records)
        counter.Add(record);
    return counter.Result();
}

TEST(HistoryStats, FiguresOfAWorkshopDay)
{
    const HistoryStats stats = StatsOf(WorkshopDay());
    EXPECT_EQ(stats.runs, 6u);
    EXPECT_EQ(stats.Successes(), 3u);
    EXPECT_EQ(stats.modems, 4u);            // IMEI-A, 5550000002, IMEI-C, 5550000004
    EXPECT_EQ(stats.firstPassModems, 2u);   // B and C
    EXPECT_EQ(stats.successfulModems, 3u);  // A, B, C
    // 08:00:00 to 08:20:50 (every pause under 10 min), then 09:00:00 to
    // 09:01:05.
    EXPECT_EQ(stats.workingMs, 1250000 + 65000);
    EXPECT_DOUBLE_EQ(*stats.FirstPassYield(), 0.5);
    // Three successful modems over 1,315,000 ms of work give 3 × 3,600,000 / 1,315,000 ≈ 8.21 per
    // hour.
    EXPECT_DOUBLE_EQ(*stats.ModemsPerHour(), 3 * 3600000.0 / 1315000);
    // The successful runs last 60,000, 40,000 and 50,000 ms, so the median is 50,000.
    EXPECT_EQ(stats.medianRunMs, 50000);
    ASSERT_EQ(stats.steps.size(), 3u);
    EXPECT_EQ(stats.steps[0].step, "Begin Check Version");
    EXPECT_EQ(stats.steps[0].timed, 4u);
    EXPECT_EQ(stats.steps[0].medianMs, 250);  // 100 200 | 300 400
    EXPECT_EQ(stats.steps[1].step, "Unlock Module");
    EXPECT_EQ(stats.steps[1].timed, 3u);      // the time-out is no time of the step
    // The timed lengths are 1000, 3000 and 2000 ms, so the median is 2000.
    EXPECT_EQ(stats.steps[1].medianMs, 2000);
    EXPECT_EQ(stats.steps[1].failures, 1u);
    EXPECT_EQ(stats.steps[2].step, "Set MDN");
    EXPECT_EQ(stats.steps[2].medianMs, std::nullopt);
    EXPECT_EQ(stats.failuresByStep,
              (std::vector<std::pair<std::string, std::size_t>>{{"Set MDN", 1}, {"Unlock Module", 1}}));

    // The order the records come in changes nothing.
    std::vector<RunRecord> shuffled = WorkshopDay();
    // The fixed seed gives the same order on every run. Comparing StatsJson compares every figure
    // at once.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    const HistoryStats again = StatsOf(shuffled);
    EXPECT_EQ(StatsJson(again), StatsJson(stats));
}

TEST(HistoryStats, AsTableAndAsJson)
{
    const HistoryStats stats = StatsOf(WorkshopDay());
    // The figures are shown rounded to one decimal: 250 ms is 0.2 s and 8.21 per hour is 8.2. The
    // 1315 s of work show as 21 min. A step with no timed run shows "-" as its median.
    EXPECT_EQ(FormatStatsTable(stats),
              "runs                6  (success 3, error 2, open-failed 1)\n"
              "successes           3\n"
              "modems              4\n"
              "first-pass yield    50.0 %  (2 of 4 modems passed on their first run)\n"
              "modems per hour     8.2  (3 modems in 21 min of work)\n"
              "median run time     50.0 s  (successful runs)\n"
              "\n"
              "STEP                     MEDIAN     TIMED    FAILED\n"
              "Begin Check Version       0.2 s         4         0\n"
              "Unlock Module             2.0 s         3         1\n"
              "Set MDN                       -         0         1\n"
              "\n"
              "failures by step, most first:\n"
              "  1  Set MDN\n"
              "  1  Unlock Module\n");
    // results lists only the outcomes that occurred. median_ms is null for Set MDN, which was
    // never timed.
    EXPECT_EQ(StatsJson(stats),
              R"({"runs":6,"successes":3,"results":{"success":3,"error":2,"open-failed":1},"modems":4,)"
              R"("first_pass_modems":2,"first_pass_yield":0.5,"successful_modems":3,"working_ms":1315000,)"
              R"("modems_per_hour":8.212927756653992,"median_run_ms":50000,)"
              R"("steps":[{"step":"Begin Check Version","timed":4,"median_ms":250,"failures":0},)"
              R"({"step":"Unlock Module","timed":3,"median_ms":2000,"failures":1},)"
              R"({"step":"Set MDN","timed":0,"median_ms":null,"failures":1}],)"
              R"("failures_by_step":[{"step":"Set MDN","failures":1},{"step":"Unlock Module","failures":1}]})");
}

// A record may claim any time: the sums stay sums (UBSan watches).
TEST(HistoryStats, RecordsAtTheEndsOfTimeCountAsAYearAtMost)
{
    const RecordTime first = sys_days(year(1) / January / 1);
    const RecordTime last = sys_days(year(9999) / December / 31);
    const HistoryStats stats = StatsOf({RunOf("1", std::nullopt, RunOutcome::Success, first, INT64_MAX),
                                        RunOf("2", std::nullopt, RunOutcome::Success, last, INT64_MAX)});
    // Each run here counts 366 days of work, so the two give 2 × 366 days in ms rather than a sum
    // of INT64_MAX values.
    EXPECT_EQ(stats.workingMs, 2 * 366LL * 24 * 3600 * 1000);
    // The median of two INT64_MAX durations must come back as INT64_MAX, so combining the middle
    // pair may not overflow.
    EXPECT_EQ(stats.medianRunMs, INT64_MAX);
}

// A modem is its serial: given another MDN on its second run, it is still
// one modem, and its first run failed.
TEST(HistoryStats, OneSerialOnTwoMdnsIsOneModem)
{
    const HistoryStats stats = StatsOf({RunOf("5550000001", "IMEI-A", RunOutcome::Error, At(8, 0), 1000),
                                        RunOf("5550000002", "IMEI-A", RunOutcome::Success, At(8, 5), 1000)});
    EXPECT_EQ(stats.modems, 1u);
    EXPECT_EQ(stats.firstPassModems, 0u);
    EXPECT_EQ(stats.successfulModems, 1u);
    // Yield is 0.0 here, not nullopt: there is one modem, and none passed first.
    EXPECT_EQ(stats.FirstPassYield(), 0.0);
    EXPECT_NE(FormatStatsTable(stats).find("first-pass yield    0.0 %  (0 of 1 modems passed on their first run)\n"),
              std::string::npos)
        << FormatStatsTable(stats);
}

TEST(HistoryStats, NoRecordsNoFigures)
{
    // With no records the ratios are nullopt, shown as "-" in the table and null in JSON. The step
    // sections are left out of the table.
    const HistoryStats stats = StatsOf({});
    EXPECT_EQ(stats.FirstPassYield(), std::nullopt);
    EXPECT_EQ(stats.ModemsPerHour(), std::nullopt);
    EXPECT_EQ(FormatStatsTable(stats),
              "runs                0\n"
              "successes           0\n"
              "modems              0\n"
              "first-pass yield    -\n"
              "modems per hour     -\n"
              "median run time     -\n");
    EXPECT_EQ(StatsJson(stats),
              R"({"runs":0,"successes":0,"results":{},"modems":0,"first_pass_modems":0,"first_pass_yield":null,)"
              R"("successful_modems":0,"working_ms":0,"modems_per_hour":null,"median_run_ms":null,"steps":[],)"
              R"("failures_by_step":[]})");
}

// ---- CSV ----

TEST(HistoryCsv, HeaderAndQuotedCells)
{
    // The version holds a quote, a comma and CRLF. It comes out quoted, with the quotes doubled
    // and the line break kept inside the quotes.
    RunRecord awkward = SuccessRecord();
    awkward.version = "REV \"4\", build\r\n9";
    awkward.failedStep = "Set, MDN";
    // A name is text as typed: never a formula, quoted like any cell.
    awkward.operatorName = "=Ann, \"A\"";
    // The reset fields, along with the station, user and serial this fixture lacks, become empty
    // cells in the second row.
    RunRecord bare = FirstReleaseRecord();
    bare.result = RunOutcome::NoModem;
    bare.version.reset();
    bare.ota.reset();
    bare.logFile.reset();
    const std::string csv = FormatHistoryCsv({awkward, bare});
    EXPECT_EQ(csv,
              "started_at,station,user,port,device,by_id,by_path,adapter_serial,result,failed_step,mdn,min,serial,"
              "detected_rate,desired_rate,version,signal_dbm,ota,duration_ms,worklist,entry,program_version,"
              "log_file,operator\r\n"
              "2026-12-13T03:32:09.123Z,bench-3,tech,COM3,/dev/ttyUSB0,"
              "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0,"
              "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0,A50285BI,success,\"Set, MDN\","
              "5551234567,5551234567,990000862471854,115200,9600,\"REV \"\"4\"\", build\r\n9\",-71,done,93412,"
              "/home/tech/van.txt,12,0.1.0,runs/20261213T033209.123Z-5551234567.log,\"'=Ann, \"\"A\"\"\"\r\n"
              "2026-12-13T03:32:09.123Z,,,COM3,/dev/ttyUSB0,,,,no-modem,,5551234567,5551234567,,115200,9600,,-71,,"
              "93412,,,0.1.0,,\r\n");
    // With no records the header still comes first and ends with CRLF at the same place.
    EXPECT_EQ(FormatHistoryCsv({}).find("\r\n"), csv.find("\r\n"));
}

// ---- CSV cells: nothing a spreadsheet runs, nothing that steers a terminal ----

struct CsvCellCase {
    const char* name;
    std::string text;
    CsvCellKind kind;
    CsvTarget target;
    std::string expected;
};

void PrintTo(const CsvCellCase& c, std::ostream* out)
{
    *out << c.name;
}

class CsvCellRule : public testing::TestWithParam<CsvCellCase> {};

TEST_P(CsvCellRule, MakesTheCell)
{
    const CsvCellCase& c = GetParam();
    EXPECT_EQ(CsvCell(c.text, c.kind, c.target), c.expected);
}

// Short names keep each case row below on one line.
constexpr auto kText = CsvCellKind::Text;
constexpr auto kNumber = CsvCellKind::Number;
constexpr auto kFile = CsvTarget::File;
constexpr auto kTerminal = CsvTarget::Terminal;

// Text beginning with =, +, -, @, a tab or CR gets a leading apostrophe; = later in the text
// changes nothing. Quotes are added only for a comma, quote or CR, so the tab case stays unquoted.
// For a terminal, control bytes and invalid UTF-8 each become '?' after the apostrophe is decided.
// Number cells keep their minus sign.
INSTANTIATE_TEST_SUITE_P(
    History, CsvCellRule,
    testing::Values(
        CsvCellCase{"PlainText", "990000862471854", kText, kFile, "990000862471854"},
        CsvCellCase{"Formula", "=HYPERLINK(\"http://x.example/\";\"y\")", kText, kFile,
                    "\"'=HYPERLINK(\"\"http://x.example/\"\";\"\"y\"\")\""},
        CsvCellCase{"FormulaWithAComma", "=1+2,3", kText, kFile, "\"'=1+2,3\""},
        CsvCellCase{"Plus", "+15551234567", kText, kFile, "'+15551234567"},
        CsvCellCase{"MinusInText", "-71", kText, kFile, "'-71"},
        CsvCellCase{"At", "@SUM(A1:A9)", kText, kFile, "'@SUM(A1:A9)"},
        CsvCellCase{"Tab", "\t=1", kText, kFile, "'\t=1"},
        CsvCellCase{"CarriageReturn", "\r=1", kText, kFile, "\"'\r=1\""},
        CsvCellCase{"EqualsInside", "a=b", kText, kFile, "a=b"},
        CsvCellCase{"NegativeNumber", "-71", kNumber, kFile, "-71"},
        CsvCellCase{"Empty", "", kText, kFile, ""},
        CsvCellCase{"EscapeKeptForAFile", "\x1b]0;owned\a" "bench", kText, kFile, "\x1b]0;owned\a" "bench"},
        CsvCellCase{"EscapeShownForATerminal", "\x1b]0;owned\a" "bench", kText, kTerminal, "?]0;owned?bench"},
        CsvCellCase{"NotUtf8ForATerminal", "A\xff", kText, kTerminal, "A?"},
        CsvCellCase{"LineEndForATerminal", "a\r\nb", kText, kTerminal, "a??b"},
        CsvCellCase{"FormulaForATerminal", "\t=1", kText, kTerminal, "'?=1"},
        CsvCellCase{"NegativeNumberForATerminal", "-71", kNumber, kTerminal, "-71"}),
    [](const testing::TestParamInfo<CsvCellCase>& info) { return info.param.name; });

// The rows of an RFC 4180 text, as a spreadsheet reads them.
std::vector<std::vector<std::string>> ReadCsv(const std::string& text)
{
    // Starts with one row holding one empty cell. A doubled quote inside quotes adds one quote to
    // the cell.
    std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        std::string& cell = rows.back().back();
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                cell += text[++i];
            else if (c == '"')
                quoted = false;
            else
                cell += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().emplace_back();
        } else if (c == '\r' || c == '\n') {
            // Spreadsheets end a row at any of CR, LF and CRLF.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            // A new row opens only if more text follows, so a final line end adds no empty row.
            if (i + 1 < text.size())
                rows.emplace_back(1);
        } else {
            cell += c;
        }
    }
    return rows;
}

// Whatever a field holds, the row reads back whole: one row, every cell in
// its column.
TEST(HistoryCsv, AFieldWithALineBreakReadsBackAsOneRow)
{
    const std::string header = HistoryCsvHeader();
    // The header's cell count is the width that every data row must keep.
    const std::size_t columns = ReadCsv(header).at(0).size();
    for (const std::string version : {"REV 4\nBUILD 9", "REV 4\rBUILD 9", "REV 4\r\nBUILD 9", "REV \"4\", 9"}) {
        SCOPED_TRACE(version);
        RunRecord record = SuccessRecord();
        record.version = version;
        const auto rows = ReadCsv(FormatHistoryCsv({record}));
        ASSERT_EQ(rows.size(), 2u);
        ASSERT_EQ(rows[1].size(), columns);
        EXPECT_EQ(rows[1][15], version);
        // Serial is column 12, after version's column 15 in no way, but before it; checking it
        // shows no earlier cell shifted, and column 15 shows the version came back whole.
        EXPECT_EQ(rows[1][12], *record.serial);
    }
}

// The text fields are neutralised; the program's own numbers stay numbers.
TEST(HistoryCsv, TextCellsAreNeutralisedNumbersStayNumbers)
{
    RunRecord record = SuccessRecord();
    record.serial = "=HYPERLINK(\"http://x.example/\")";
    record.station = "\x1b]0;owned\a" "bench";
    record.port = "-COM3";
    record.signalDbm = -71;
    for (const CsvTarget target : {CsvTarget::File, CsvTarget::Terminal}) {
        const auto rows = ReadCsv(FormatHistoryCsv({record}, target));
        ASSERT_EQ(rows.size(), 2u);
        const auto& cells = rows[1];
        // The serial starts with '=', so it gains an apostrophe for both targets.
        EXPECT_EQ(cells[12], "'=HYPERLINK(\"http://x.example/\")");
        // The port is text, so its leading '-' is neutralised, while the number in column 16 keeps
        // its '-'.
        EXPECT_EQ(cells[3], "'-COM3");
        EXPECT_EQ(cells[16], "-71");
        EXPECT_EQ(cells[1], target == CsvTarget::Terminal ? "?]0;owned?bench" : "\x1b]0;owned\a" "bench");
    }
}

// ---- lines that hold no record ----

struct UnreadCase {
    const char* name;
    std::string text;  // runs.jsonl; {R} stands for a record
    std::size_t records;
    UnreadLines unread;
};

void PrintTo(const UnreadCase& c, std::ostream* out)
{
    *out << c.name;
}

class HistoryUnreadLines : public testing::TestWithParam<UnreadCase> {};

TEST_P(HistoryUnreadLines, AreCountedWithTheFirstLineNumber)
{
    const UnreadCase& c = GetParam();
    TempDir tmp("vz_history");
    std::string text = c.text;
    for (std::size_t at; (at = text.find("{R}")) != std::string::npos;)
        text.replace(at, 3, SuccessRecord().ToJson());
    std::ofstream(tmp.File("runs.jsonl"), std::ios::binary) << text;
    // Starting at 99 proves Scan writes both counts, even when no line is damaged.
    UnreadLines unread{99, 99};
    std::size_t records = 0;
    ASSERT_TRUE(RecordStore(tmp.path).Scan(HistoryFilter{}, [&](RunRecord&&) {
        ++records;
        return true;
    }, nullptr, &unread));
    EXPECT_EQ(records, c.records);
    EXPECT_EQ(unread.count, c.unread.count);
    EXPECT_EQ(unread.firstLine, c.unread.firstLine);
}

INSTANTIATE_TEST_SUITE_P(
    History, HistoryUnreadLines,
    testing::Values(UnreadCase{"AllRecords", "{R}\n{R}\n", 2, {0, 0}},
                    UnreadCase{"BlankLinesAreNoDamage", "\n{R}\n\n  \n{R}\n", 2, {0, 0}},
                    UnreadCase{"DamagedLines", "{R}\ngarbage\n{R}\n{\"port\":\"COM1\"\n{R}\n", 3, {2, 2}},
                    UnreadCase{"FirstLineDamaged", "{\n{R}\n", 1, {1, 1}},
                    UnreadCase{"LastLineCutShort", "{R}\n{R}\n{\"port\":\"CO", 2, {1, 3}},
                    UnreadCase{"CutRecordWithTheNextAfterIt", "{R}\n{\"port\":\"CO{R}\n", 2, {0, 0}}),
    [](const testing::TestParamInfo<UnreadCase>& info) { return info.param.name; });

}  // namespace
