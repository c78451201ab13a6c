/*
 * Filters, summarizes and exports run records. HistoryFilter::MayMatch screens a raw JSON line
 * cheaply and says false only when the line surely fails, so the caller parses only the rest and
 * settles them with Matches. ParseHistoryTime and the day-start helpers give the filters their
 * bounds. StatsCounter takes records one at a time through Add and builds the figures only in
 * Result, which FormatStatsTable and StatsJson render. The CSV functions write records as
 * comma-separated rows with CRLF line ends.
 */
#include "records/history_query.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <limits>
#include <type_traits>

#include <string.h>

#include <nlohmann/json.hpp>

#include "platform/terminal_text.h"
#include "records/history_table.h"

namespace {

using namespace std::chrono;

bool FieldMatches(const std::string& wanted, const std::string& value, bool partial)
{
    // An empty wanted value filters nothing. Otherwise a partial filter takes any substring and a
    // full one only equal text.
    if (wanted.empty())
        return true;
    return partial ? value.find(wanted) != std::string::npos : value == wanted;
}

// Text that a JSON line can spell only as it is: nothing to escape, nothing
// outside ASCII, and no '/', which may also be written "\/".
bool Plain(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '/'; });
}

// memmem: many times quicker than a search that stops at every quote.
std::size_t Find(std::string_view line, std::string_view part, std::size_t from = 0)
{
    // A start past the end finds nothing. The result is an offset into the whole line, not into
    // the part searched.
    if (from > line.size())
        return std::string_view::npos;
    const void* found = ::memmem(line.data() + from, line.size() - from, part.data(), part.size());
    return found == nullptr ? std::string_view::npos : static_cast<const char*>(found) - line.data();
}

bool Contains(std::string_view line, std::string_view part)
{
    return Find(line, part) != std::string_view::npos;
}

std::string Quoted(std::string_view text)
{
    // MayMatch looks for a full value inside its quotes, so mdn 555 is not taken as present in a
    // line holding 5551234.
    return "\"" + std::string(text) + "\"";
}

// A local time from its parts; none when it does not exist.
std::optional<RecordTime> LocalTime(int y, int mo, int d, int h, int mi, int s)
{
    std::tm parts{};
    parts.tm_year = y - 1900;
    parts.tm_mon = mo - 1;
    parts.tm_mday = d;
    parts.tm_hour = h;
    parts.tm_min = mi;
    parts.tm_sec = s;
    // The -1 lets mktime decide daylight saving. mktime normalizes out-of-range fields, so a day
    // that does not exist, such as the 31st of a 30-day month, comes back with a different day and
    // month and is refused. Only day and month are compared, so an hour that mktime moves within
    // the same day is kept as moved.
    parts.tm_isdst = -1;
    const std::tm asked = parts;
    const std::time_t t = std::mktime(&parts);
    if (t == static_cast<std::time_t>(-1) || parts.tm_mday != asked.tm_mday || parts.tm_mon != asked.tm_mon)
        return std::nullopt;
    return RecordTime(seconds(t));
}

std::optional<std::int64_t> Median(std::vector<std::int64_t> values)
{
    if (values.empty())
        return std::nullopt;
    // nth_element puts the middle value in place with smaller ones before it; for an even count,
    // the lower middle is the largest of those. {10, 20, 30, 41} gives 20 and 30, so 25. Halving
    // the difference never forms a sum, and it rounds toward the lower: {1, 2} gives 1.
    const std::size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + middle, values.end());
    if (values.size() % 2 == 1)
        return values[middle];
    const std::int64_t upper = values[middle];
    const std::int64_t lower = *std::max_element(values.begin(), values.begin() + middle);
    return lower + (upper - lower) / 2;
}

std::string Percent(double share)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%", share * 100.0);
    return text;
}

std::string OneDecimal(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// "4 h 05 min", "12 min", "40 s".
std::string WorkingTime(std::int64_t ms)
{
    // Whole minutes decide the form. Under one minute, seconds are shown; under sixty, minutes;
    // otherwise hours and two-digit minutes. For example, 14 700 000 ms is 245 min.
    const std::int64_t minutesTotal = ms / 60000;
    char text[48];
    if (minutesTotal == 0)
        std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(ms / 1000));
    else if (minutesTotal < 60)
        std::snprintf(text, sizeof text, "%lld min", static_cast<long long>(minutesTotal));
    else
        std::snprintf(text, sizeof text, "%lld h %02lld min", static_cast<long long>(minutesTotal / 60),
                      static_cast<long long>(minutesTotal % 60));
    return text;
}

template <typename Value>
std::string OrEmpty(const std::optional<Value>& value)
{
    if (!value)
        return std::string();
    // Strings are kept as they are, numbers go through to_string, and none gives an empty cell.
    if constexpr (std::is_same_v<Value, std::string>)
        return *value;
    else
        return std::to_string(*value);
}

}  // namespace

bool HistoryFilter::Matches(const RunRecord& record) const
{
    // A serial filter refuses records without a serial. The time bounds form a half-open range:
    // since is included, before is excluded.
    return FieldMatches(mdn, record.mdn, partial) &&
           (serial.empty() || (record.serial && FieldMatches(serial, *record.serial, partial))) &&
           (!result || record.result == *result) && (!since || record.startedAt >= *since) &&
           (!before || record.startedAt < *before);
}

bool HistoryFilter::MayMatch(std::string_view line) const
{
    // An escape may spell any text another way: only the parse can tell.
    if (Contains(line, "\\u"))
        return true;
    // A value that needs escaping may be spelled differently in the line, so it is left to the
    // parse. A partial filter searches for the bare text, a full one for the text in quotes.
    if (!mdn.empty() && Plain(mdn) && !Contains(line, partial ? mdn : Quoted(mdn)))
        return false;
    if (!serial.empty() && Plain(serial) && !Contains(line, partial ? serial : Quoted(serial)))
        return false;
    // The outcome is written as its quoted name, so its absence rules the line out.
    if (result && !Contains(line, Quoted(ToString(*result))))
        return false;
    if (since || before) {
        // The start, when the line names it once: with the key twice the
        // last one counts, which only the parse can tell.
        constexpr std::string_view key = "\"started_at\"";
        const std::size_t at = Find(line, key);
        if (at == std::string_view::npos || Find(line, key, at + 1) != std::string_view::npos)
            return true;
        // Reads the value by hand: JSON blanks, a colon, blanks, then a quoted string up to the
        // next quote. Any other shape is left to the parse.
        std::size_t pos = at + key.size();
        auto blanks = [&] {
            while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r' || line[pos] == '\n'))
                ++pos;
        };
        blanks();
        if (pos >= line.size() || line[pos] != ':')
            return true;
        ++pos;
        blanks();
        if (pos >= line.size() || line[pos] != '"')
            return true;
        const std::size_t end = line.find('"', pos + 1);
        if (end == std::string_view::npos)
            return true;
        const auto started = ParseUtcTimestamp(line.substr(pos + 1, end - pos - 1));
        if (!started)
            return true;
        // Only a timestamp that parses can exclude the line, and it uses the same half-open range
        // as Matches.
        if ((since && *started < *since) || (before && *started >= *before))
            return false;
    }
    return true;
}

std::optional<RecordTime> ParseHistoryTime(std::string_view text)
{
    if (!text.empty() && text.back() == 'Z')
        return ParseUtcTimestamp(text);
    // A local day or time: read as if it were UTC, which checks it, then
    // taken apart into the local time it names.
    std::string whole(text);
    // A 10-character day gets midnight and a 16-character time gets seconds. Only the 19-character
    // form goes on, and a space between day and time is taken as the T.
    if (whole.size() == 10)
        whole += "T00:00:00";
    else if (whole.size() == 16)
        whole += ":00";
    if (whole.size() != 19)
        return std::nullopt;
    if (whole[10] == ' ')
        whole[10] = 'T';
    // Parsing as UTC checks the fields. Their numbers are then taken apart and rebuilt by
    // LocalTime as the same wall-clock time in the local zone, which refuses a day that does not
    // exist there.
    const auto parts = ParseUtcTimestamp(whole + "Z");
    if (!parts)
        return std::nullopt;
    const auto day = floor<days>(*parts);
    const year_month_day date(day);
    const hh_mm_ss<milliseconds> clock(*parts - day);
    return LocalTime(static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
                     static_cast<int>(static_cast<unsigned>(date.day())), static_cast<int>(clock.hours().count()),
                     static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
}

RecordTime LocalDayStart(RecordTime time)
{
    // Fractions of a second are dropped. If the local breakdown fails, or that day's local
    // midnight does not exist, the time comes back unchanged.
    const std::time_t t = static_cast<std::time_t>(floor<seconds>(time).time_since_epoch().count());
    std::tm parts{};
    if (::localtime_r(&t, &parts) == nullptr)
        return time;
    return LocalTime(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, 0, 0, 0).value_or(time);
}

RecordTime LocalNextDayStart(RecordTime time)
{
    // A day is 23 to 25 hours long: noon of the day after is always in it.
    return LocalDayStart(LocalDayStart(time) + hours(36));
}

std::size_t HistoryStats::Successes() const
{
    const auto it = results.find(RunOutcome::Success);
    return it == results.end() ? 0 : it->second;
}

std::optional<double> HistoryStats::FirstPassYield() const
{
    if (modems == 0)
        return std::nullopt;
    // The share of distinct modems whose earliest run succeeded: 45 of 50 gives 0.9. None without
    // modems.
    return static_cast<double>(firstPassModems) / static_cast<double>(modems);
}

std::optional<double> HistoryStats::ModemsPerHour() const
{
    if (workingMs <= 0)
        return std::nullopt;
    // Successful modems per hour of merged working time: 30 modems in 7 200 000 ms gives 15.0.
    // None without working time.
    return static_cast<double>(successfulModems) * 3600000.0 / static_cast<double>(workingMs);
}

void StatsCounter::Add(const RunRecord& record)
{
    ++runs;
    ++results[record.result];
    const bool success = record.result == RunOutcome::Success;

    // A modem is known by its serial, or else by its MDN. A record with neither counts as a run
    // but not as a modem.
    const std::string& key = record.serial && !record.serial->empty() ? *record.serial : record.mdn;
    if (!key.empty()) {
        auto [it, added] = modems.try_emplace(key);
        Modem& modem = it->second;
        // The earliest run decides first-pass success, whatever order records arrive in. With
        // equal start times, the one added first stays.
        if (added || record.startedAt < modem.first) {
            modem.first = record.startedAt;
            modem.firstSucceeded = success;
        }
        modem.succeeded = modem.succeeded || success;
    }

    const std::int64_t start = record.startedAt.time_since_epoch().count();
    // No run lasts a year; a record that says so counts as one, which keeps
    // the sums of times far from overflowing.
    constexpr std::int64_t kLongestRunMs = 366LL * 24 * 3600 * 1000;
    // Busy spans use the clamped duration, on the same count as startedAt. The median takes each
    // success's duration as recorded.
    busy.emplace_back(start, start + std::clamp<std::int64_t>(record.durationMs, 0, kLongestRunMs));
    if (success)
        successMs.push_back(record.durationMs);

    for (std::size_t i = 0; i < record.steps.size(); ++i) {
        const StepTiming& step = record.steps[i];
        // A step's position is the smallest index it ever had in a run. Only steps that ended Done
        // add a time.
        StepTimes& times = Step(step.step, i);
        if (step.end == StepEnd::Done)
            times.done.push_back(step.durationMs);
    }
    // A failure counts against the record's failed step, or "-" without one. Its maximal position
    // sorts such a step after the others, unless it also appeared among a run's steps.
    if (record.result == RunOutcome::Error)
        ++Step(record.failedStep.value_or("-"), std::numeric_limits<std::size_t>::max()).failures;
}

StatsCounter::StepTimes& StatsCounter::Step(const std::string& name, std::size_t position)
{
    // A linear search by name. The returned reference lasts only until the next new name is
    // appended.
    for (StepTimes& times : steps) {
        if (times.step == name) {
            times.position = std::min(times.position, position);
            return times;
        }
    }
    steps.push_back(StepTimes{name, position, {}, 0});
    return steps.back();
}

HistoryStats StatsCounter::Result() const
{
    HistoryStats stats;
    stats.runs = runs;
    stats.results = results;
    stats.modems = modems.size();
    for (const auto& [key, modem] : modems) {
        stats.firstPassModems += modem.firstSucceeded ? 1 : 0;
        stats.successfulModems += modem.succeeded ? 1 : 0;
    }

    // The union of the runs, with short pauses counted as work.
    std::vector<std::pair<std::int64_t, std::int64_t>> spans = busy;
    // Spans are sorted by start and merge while the next one starts less than kWorkGapMs after the
    // merged end. Runs 0–60 000 and 90 000–150 000 give 150 000 ms when 30 000 is under the gap,
    // and 120 000 otherwise.
    std::sort(spans.begin(), spans.end());
    std::int64_t spanStart = 0;
    std::int64_t spanEnd = 0;
    bool open = false;
    for (const auto& [start, end] : spans) {
        if (open && start - spanEnd < kWorkGapMs) {
            spanEnd = std::max(spanEnd, end);
            continue;
        }
        if (open)
            stats.workingMs += spanEnd - spanStart;
        spanStart = start;
        spanEnd = end;
        open = true;
    }
    if (open)
        stats.workingMs += spanEnd - spanStart;

    stats.medianRunMs = Median(successMs);

    std::vector<const StepTimes*> inOrder;
    for (const StepTimes& times : steps)
        inOrder.push_back(&times);
    // Steps come in the order they appear in runs, with ties broken by name. Every step gets a
    // row, even one with no timings.
    std::stable_sort(inOrder.begin(), inOrder.end(), [](const StepTimes* a, const StepTimes* b) {
        return a->position != b->position ? a->position < b->position : a->step < b->step;
    });
    for (const StepTimes* step : inOrder) {
        const StepTimes& times = *step;
        const std::string& name = times.step;
        HistoryStats::StepFigures figures;
        figures.step = name;
        figures.timed = times.done.size();
        figures.medianMs = Median(std::vector<std::int64_t>(times.done.begin(), times.done.end()));
        figures.failures = times.failures;
        stats.steps.push_back(std::move(figures));
        if (times.failures > 0)
            stats.failuresByStep.emplace_back(name, times.failures);
    }
    // Most failures first; ties by name.
    std::sort(stats.failuresByStep.begin(), stats.failuresByStep.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return stats;
}

std::string FormatStatsTable(const HistoryStats& stats)
{
    std::string text;
    auto line = [&text](const char* label, const std::string& value) {
        std::string padded = label;
        // Labels are padded to 20 characters, or to two spaces past a longer label.
        padded.resize(std::max<std::size_t>(padded.size() + 2, 20), ' ');
        text += padded + value + "\n";
    };

    std::string results;
    for (const auto& [outcome, count] : stats.results)
        results += std::string(results.empty() ? "" : ", ") + ToString(outcome) + " " + std::to_string(count);
    line("runs", std::to_string(stats.runs) + (results.empty() ? "" : "  (" + results + ")"));
    line("successes", std::to_string(stats.Successes()));
    line("modems", std::to_string(stats.modems));
    const auto yield = stats.FirstPassYield();
    line("first-pass yield", yield ? Percent(*yield) + "  (" + std::to_string(stats.firstPassModems) + " of " +
                                         std::to_string(stats.modems) + " modems passed on their first run)"
                                   : "-");
    const auto perHour = stats.ModemsPerHour();
    line("modems per hour", perHour ? OneDecimal(*perHour) + "  (" + std::to_string(stats.successfulModems) +
                                          " modems in " + WorkingTime(stats.workingMs) + " of work)"
                                    : "-");
    line("median run time", stats.medianRunMs ? FormatDuration(*stats.medianRunMs) + "  (successful runs)" : "-");

    if (!stats.steps.empty()) {
        // The step column is as wide as the longest name, and at least as wide as "STEP".
        std::size_t width = 4;
        for (const auto& step : stats.steps)
            width = std::max(width, step.step.size());
        auto row = [&](const std::string& step, const std::string& median, const std::string& timed,
                       const std::string& failed) {
            std::string cells = step + std::string(width - step.size(), ' ');
            // Each cell is right-aligned in 10, 8 or 8 columns after two spaces. A longer cell
            // just gets the two spaces and is not cut.
            for (const auto& [cell, w] : {std::pair{median, 10}, std::pair{timed, 8}, std::pair{failed, 8}})
                cells += std::string(w - std::min<std::size_t>(cell.size(), w) + 2, ' ') + cell;
            text += cells + "\n";
        };
        text += "\n";
        row("STEP", "MEDIAN", "TIMED", "FAILED");
        for (const auto& step : stats.steps)
            row(step.step, step.medianMs ? FormatDuration(*step.medianMs) : "-", std::to_string(step.timed),
                std::to_string(step.failures));
    }
    if (!stats.failuresByStep.empty()) {
        text += "\nfailures by step, most first:\n";
        for (const auto& [step, count] : stats.failuresByStep)
            text += "  " + std::to_string(count) + "  " + step + "\n";
    }
    return text;
}

std::string StatsJson(const HistoryStats& stats)
{
    using nlohmann::ordered_json;
    // An empty optional becomes null. ordered_json keeps keys in insertion order.
    auto nullable = [](const auto& value) { return value ? ordered_json(*value) : ordered_json(nullptr); };
    ordered_json object;
    object["runs"] = stats.runs;
    object["successes"] = stats.Successes();
    ordered_json results = ordered_json::object();
    for (const auto& [outcome, count] : stats.results)
        results[ToString(outcome)] = count;
    object["results"] = std::move(results);
    object["modems"] = stats.modems;
    object["first_pass_modems"] = stats.firstPassModems;
    object["first_pass_yield"] = nullable(stats.FirstPassYield());
    object["successful_modems"] = stats.successfulModems;
    object["working_ms"] = stats.workingMs;
    object["modems_per_hour"] = nullable(stats.ModemsPerHour());
    object["median_run_ms"] = nullable(stats.medianRunMs);
    ordered_json steps = ordered_json::array();
    for (const auto& step : stats.steps) {
        ordered_json item;
        item["step"] = step.step;
        item["timed"] = step.timed;
        item["median_ms"] = nullable(step.medianMs);
        item["failures"] = step.failures;
        steps.push_back(std::move(item));
    }
    object["steps"] = std::move(steps);
    ordered_json failures = ordered_json::array();
    for (const auto& [step, count] : stats.failuresByStep)
        failures.push_back({{"step", step}, {"failures", count}});
    object["failures_by_step"] = std::move(failures);
    // Compact output. Invalid UTF-8 in a step name is replaced rather than making dump throw.
    return object.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string HistoryCsvHeader()
{
    // The 24 columns in the order HistoryCsvRow writes its cells; changing one needs the same
    // change in the other.
    return "started_at,station,user,port,device,by_id,by_path,adapter_serial,result,failed_step,mdn,min,serial,"
           "detected_rate,desired_rate,version,signal_dbm,ota,duration_ms,worklist,entry,program_version,log_file,"
           "operator\r\n";
}

std::string CsvCell(std::string_view text, CsvCellKind kind, CsvTarget target)
{
    std::string cell;
    // A formula would run when the file is opened: =HYPERLINK(…) sends
    // whoever clicks it elsewhere, =cmd|… starts programs.
    constexpr std::string_view kFormulaStarts = "=+-@\t\r";
    // Only Text cells get the apostrophe. Number cells never do, so a signal of -85 stays a
    // number.
    if (kind == CsvCellKind::Text && !text.empty() && kFormulaStarts.find(text[0]) != std::string_view::npos)
        cell += '\'';
    cell += text;
    // The terminal form goes through PrintableText after the prefix and before quoting.
    if (target == CsvTarget::Terminal)
        cell = PrintableText(cell);
    // The cell is quoted only when it holds a comma, quote or line end. Inner quotes are doubled,
    // so a"b becomes "a""b".
    if (cell.find_first_of(",\"\r\n") == std::string::npos)
        return cell;
    std::string quoted = "\"";
    for (const char c : cell) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string HistoryCsvRow(const RunRecord& r, CsvTarget target)
{
    using enum CsvCellKind;
    // Each optional field that is absent writes an empty cell. Rates, dBm, duration and entry are
    // the only Number cells.
    const std::pair<std::string, CsvCellKind> cells[] = {
        {FormatUtcTimestamp(r.startedAt), Text},
        {OrEmpty(r.station), Text},
        {OrEmpty(r.user), Text},
        {r.port, Text},
        {r.device, Text},
        {OrEmpty(r.byId), Text},
        {OrEmpty(r.byPath), Text},
        {OrEmpty(r.adapterSerial), Text},
        {ToString(r.result), Text},
        {OrEmpty(r.failedStep), Text},
        {r.mdn, Text},
        {r.min, Text},
        {OrEmpty(r.serial), Text},
        {OrEmpty(r.detectedRate), Number},
        {OrEmpty(r.desiredRate), Number},
        {OrEmpty(r.version), Text},
        {OrEmpty(r.signalDbm), Number},
        {r.ota ? ToString(*r.ota) : "", Text},
        {std::to_string(r.durationMs), Number},
        {OrEmpty(r.worklist), Text},
        {OrEmpty(r.entry), Number},
        {r.programVersion, Text},
        {OrEmpty(r.logFile), Text},
        {OrEmpty(r.operatorName), Text},
    };
    std::string row;
    for (std::size_t i = 0; i < std::size(cells); ++i)
        row += (i == 0 ? "" : ",") + CsvCell(cells[i].first, cells[i].second, target);
    return row + "\r\n";
}

std::string FormatHistoryCsv(const std::vector<RunRecord>& records, CsvTarget target)
{
    std::string text = HistoryCsvHeader();
    // Rows follow the records' order, after the header.
    for (const RunRecord& record : records)
        text += HistoryCsvRow(record, target);
    return text;
}
