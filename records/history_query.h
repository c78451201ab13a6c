#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records/run_record.h"

// Which records a question is about: the one home of the filters the
// command line's --history and --stats and the history window share.
struct HistoryFilter {
    std::string mdn;     // empty: any
    std::string serial;  // the modem's; empty: any
    // The window's boxes match a part of the field as it is typed; the
    // command line matches the whole field.
    bool partial = false;
    std::optional<RunOutcome> result;
    std::optional<RecordTime> since;   // started at or after
    std::optional<RecordTime> before;  // started before

    bool Matches(const RunRecord& record) const;
    // False only for a line that cannot hold a matching record: a look at
    // its bytes, much cheaper than reading it as JSON.
    bool MayMatch(std::string_view line) const;
};

// Lines of a records file a scan met that hold no record: damaged, cut short,
// written by hand, or too long.
struct UnreadLines {
    std::size_t count = 0;
    std::uint64_t firstLine = 0;  // the first of them in the file, from 1
};

// A date or time for --since and the window: "2026-12-13" is that day's
// local midnight; "2026-12-13T08:30", "2026-12-13 08:30:15" are local times;
// "2026-12-13T08:30:15.250Z" (a record's own form) is UTC. None for
// anything else.
std::optional<RecordTime> ParseHistoryTime(std::string_view text);

// Local midnight of the day `time` falls on, and of the day after.
RecordTime LocalDayStart(RecordTime time);
RecordTime LocalNextDayStart(RecordTime time);

// What a set of records says about the work. A modem is its serial where
// the record has one, else its MDN.
struct HistoryStats {
    struct StepFigures {
        std::string step;
        std::size_t timed = 0;  // steps that ended done, and so were timed
        std::optional<std::int64_t> medianMs;
        std::size_t failures = 0;  // runs that stopped with error at this step
    };

    std::size_t runs = 0;
    std::map<RunOutcome, std::size_t> results;
    std::size_t modems = 0;
    std::size_t firstPassModems = 0;  // modems whose first run succeeded
    std::size_t successfulModems = 0;
    std::int64_t workingMs = 0;
    std::optional<std::int64_t> medianRunMs;  // of successful runs
    // In the order the steps run.
    std::vector<StepFigures> steps;
    // Steps by failures, most first.
    std::vector<std::pair<std::string, std::size_t>> failuresByStep;

    std::size_t Successes() const;
    std::optional<double> FirstPassYield() const;  // 0 to 1
    std::optional<double> ModemsPerHour() const;
};

// Runs separated by less than this are one stretch of work: the time
// between them went on changing modems.
inline constexpr std::int64_t kWorkGapMs = 10 * 60 * 1000;

// Takes records one at a time, in any order, keeping only what the figures
// need, so a long history is never held whole.
class StatsCounter {
public:
    void Add(const RunRecord& record);
    HistoryStats Result() const;

private:
    struct Modem {
        RecordTime first{};
        bool firstSucceeded = false;
        bool succeeded = false;
    };
    struct StepTimes {
        std::string step;
        std::size_t position = 0;  // the smallest place it had in a run
        std::vector<std::uint32_t> done;
        std::size_t failures = 0;
    };

    std::size_t runs = 0;
    std::map<RunOutcome, std::size_t> results;
    std::unordered_map<std::string, Modem> modems;
    std::vector<std::pair<std::int64_t, std::int64_t>> busy;  // start and end of each run, ms
    std::vector<std::int64_t> successMs;
    // Few: a list searched is quicker than a hash.
    std::vector<StepTimes> steps;

    StepTimes& Step(const std::string& name, std::size_t position);
};

// A fixed-width text: the counts, the rates, then one line per step.
std::string FormatStatsTable(const HistoryStats& stats);
// One JSON object, one line.
std::string StatsJson(const HistoryStats& stats);

// Where a CSV goes: a file or another program takes every byte; on a
// terminal, control characters would steer it.
enum class CsvTarget { File, Terminal };
// What a cell holds: any text (a modem's serial, a station's name, a port,
// a work list's name), or one of the program's own numbers (a rate, a
// signal of -71 dBm, a duration), which must stay a number.
enum class CsvCellKind { Text, Number };

// One CSV cell, the rule of every CSV the program writes. Text a spreadsheet
// would take for a formula (it begins with '=', '+', '-', '@', a tab or a
// CR) gets a leading ' and stays text; numbers are left as they are. For a
// terminal, control characters and bytes that are not UTF-8 show as '?'. A
// cell with a comma, a quote or a line end is quoted (RFC 4180).
std::string CsvCell(std::string_view text, CsvCellKind kind, CsvTarget target = CsvTarget::File);

// RFC 4180: a header, then one row a run, lines ending in CRLF; cells as
// CsvCell makes them.
std::string FormatHistoryCsv(const std::vector<RunRecord>& records, CsvTarget target = CsvTarget::File);
// Its header line and the row of one record, each with its CRLF.
std::string HistoryCsvHeader();
std::string HistoryCsvRow(const RunRecord& record, CsvTarget target = CsvTarget::File);

// Default count of --history without N or --since (and of the shop page's
// /records.csv without since).
inline constexpr std::size_t kDefaultHistoryCount = 20;
