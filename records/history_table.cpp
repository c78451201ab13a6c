#include "records/history_table.h"

#include <algorithm>
#include <functional>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "platform/terminal_text.h"

namespace {

// Wide enough for every step heading; a longer cell is cut.
constexpr std::size_t kMaxCellWidth = 24;
constexpr const char* kGap = "  ";

// One line, no wider than kMaxCellWidth.
std::string Cell(const std::string& text)
{
    const std::string cell = PrintableText(text);
    if (CharacterCount(cell) <= kMaxCellWidth)
        return cell;
    return FirstCharacters(cell, kMaxCellWidth - 3) + "...";
}

std::string Started(RecordTime time, TableTime zone)
{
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
    if (!detected && !desired)
        return "-";
    return (detected ? std::to_string(*detected) : "-") + "/" +
           (desired ? std::to_string(*desired) : "-");
}

}  // namespace

std::string FormatDuration(std::int64_t ms)
{
    if (ms < 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%lld s", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000 / 100));
    return text;
}

std::string FormatHistoryTable(const std::vector<RunRecord>& records, TableTime time, TableColumns which)
{
    using CellText = std::function<std::string(const RunRecord&)>;
    struct Column {
        const char* title;
        bool rightAligned;
        CellText cell;
    };
    const bool identities = which == TableColumns::WithIdentities;
    std::vector<Column> columns;
    columns.push_back({time == TableTime::Utc ? "STARTED (UTC)" : "STARTED (LOCAL)", false,
                       [time](const RunRecord& r) { return Started(r.startedAt, time); }});
    if (identities) {
        columns.push_back({"STATION", false, [](const RunRecord& r) { return Cell(OrDash(r.station)); }});
        columns.push_back({"USER", false, [](const RunRecord& r) { return Cell(OrDash(r.user)); }});
    }
    columns.push_back({"PORT", false, [](const RunRecord& r) { return Cell(OrDash(r.port)); }});
    columns.push_back({"RESULT", false, [](const RunRecord& r) { return std::string(ToString(r.result)); }});
    columns.push_back({"FAILED STEP", false, [](const RunRecord& r) { return Cell(OrDash(r.failedStep)); }});
    columns.push_back({"MDN", false, [](const RunRecord& r) { return Cell(OrDash(r.mdn)); }});
    columns.push_back({"MIN", false, [](const RunRecord& r) { return Cell(OrDash(r.min)); }});
    if (identities)
        columns.push_back({"SERIAL", false, [](const RunRecord& r) { return Cell(OrDash(r.serial)); }});
    columns.push_back({"RATE (FOUND/SET)", true,
                       [](const RunRecord& r) { return Rate(r.detectedRate, r.desiredRate); }});
    columns.push_back({"SIGNAL", true, [](const RunRecord& r) {
                           return r.signalDbm ? std::to_string(*r.signalDbm) + " dBm" : std::string("-");
                       }});
    columns.push_back({"DURATION", true, [](const RunRecord& r) { return FormatDuration(r.durationMs); }});

    std::vector<std::vector<std::string>> rows;
    rows.reserve(records.size() + 1);
    rows.emplace_back();
    for (const Column& column : columns)
        rows.back().push_back(column.title);
    for (const RunRecord& r : records) {
        rows.emplace_back();
        for (const Column& column : columns)
            rows.back().push_back(column.cell(r));
    }

    std::vector<std::size_t> widths(columns.size(), 0);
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
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        table += line;
        table += '\n';
    }
    return table;
}
