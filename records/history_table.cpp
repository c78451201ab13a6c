/*
 * Renders run records as a fixed-width text table. Each record becomes a row of nine strings, and
 * the local helpers put "-" for missing values and cut long text. The width of every column,
 * header included, is measured in characters before any line is padded.
 */
#include "records/history_table.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <optional>

#include "platform/terminal_text.h"

namespace {

// Wide enough for every step heading; a longer cell is cut.
constexpr std::size_t kMaxCellWidth = 24;
constexpr const char* kGap = "  ";

struct Column {
    const char* title;
    bool rightAligned;
};

// One line, no wider than kMaxCellWidth.
std::string Cell(const std::string& text)
{
    // The count is taken on the printable form, so it measures what shows. A 30-character cell
    // keeps its first 21 characters plus "...", exactly kMaxCellWidth.
    const std::string cell = PrintableText(text);
    if (CharacterCount(cell) <= kMaxCellWidth)
        return cell;
    return FirstCharacters(cell, kMaxCellWidth - 3) + "...";
}

std::string Started(RecordTime time, TableTime zone)
{
    // Flooring to whole seconds means 08:30:15.999 shows as 08:30:15. A time the C library cannot
    // split into fields shows as "?".
    const std::time_t seconds =
        static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count());
    std::tm parts{};
    const bool ok = zone == TableTime::Utc ? ::gmtime_r(&seconds, &parts) != nullptr
                                           : ::localtime_r(&seconds, &parts) != nullptr;
    char text[64];
    if (!ok || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0)
        return "?";
    return text;
}

std::string OrDash(const std::optional<std::string>& text)
{
    return text && !text->empty() ? *text : "-";
}

std::string OrDash(const std::string& text)
{
    return text.empty() ? "-" : text;
}

std::string Rate(const std::optional<int>& detected, const std::optional<int>& desired)
{
    // Either half may be missing on its own: only a detected 115200 gives "115200/-". A bare "-"
    // appears only when both are missing.
    if (!detected && !desired)
        return "-";
    return (detected ? std::to_string(*detected) : "-") + "/" +
           (desired ? std::to_string(*desired) : "-");
}

}  // namespace

std::string FormatDuration(std::int64_t ms)
{
    // Negative values stop here, so the remainder below is never negative. For example, 12034 ms
    // gives 12 and 34 / 100 = 0, so "12.0 s".
    if (ms < 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%lld s", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000 / 100));
    return text;
}

std::string FormatHistoryTable(const std::vector<RunRecord>& records, TableTime time)
{
    const std::array<Column, 9> columns = {{
        {time == TableTime::Utc ? "STARTED (UTC)" : "STARTED (LOCAL)", false},
        {"PORT", false},
        {"RESULT", false},
        {"FAILED STEP", false},
        {"MDN", false},
        {"MIN", false},
        {"RATE (FOUND/SET)", true},
        {"SIGNAL", true},
        {"DURATION", true},
    }};

    std::vector<std::array<std::string, 9>> rows;
    rows.reserve(records.size() + 1);
    std::array<std::string, 9> header;
    for (std::size_t i = 0; i < columns.size(); ++i)
        header[i] = columns[i].title;
    // The titles go through the same width pass as the data, so every column is at least as wide
    // as its title.
    rows.push_back(header);
    for (const RunRecord& r : records) {
        rows.push_back({
            Started(r.startedAt, time),
            Cell(OrDash(r.port)),
            ToString(r.result),
            Cell(OrDash(r.failedStep)),
            Cell(OrDash(r.mdn)),
            Cell(OrDash(r.min)),
            Rate(r.detectedRate, r.desiredRate),
            r.signalDbm ? std::to_string(*r.signalDbm) + " dBm" : "-",
            FormatDuration(r.durationMs),
        });
    }

    // Widths count characters, not bytes, so a cell with multi-byte characters pads to the same
    // visual width as plain ASCII.
    std::array<std::size_t, 9> widths{};
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], CharacterCount(row[i]));
    }

    std::string table;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            const std::string padding(widths[i] - CharacterCount(row[i]), ' ');
            if (i > 0)
                line += kGap;
            line += columns[i].rightAligned ? padding + row[i] : row[i] + padding;
        }
        // Drops any trailing spaces so that no line ends in padding.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        table += line;
        table += '\n';
    }
    return table;
}
