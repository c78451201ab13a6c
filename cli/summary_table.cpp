/*
 * Lays out the end-of-batch table as plain text. Each column's lambda renders a record's cell,
 * which is made printable and cut to 24 characters. A column's width is its widest cell, title
 * included. Columns with a nonzero drop rank are then removed in rank order until the joined width
 * fits, and their titles go on a last line cut to `width`.
 */
#include "cli/summary_table.h"

#include <algorithm>
#include <functional>

#include "platform/terminal_text.h"
#include "records/history_table.h"

namespace {

// As wide as the longest step heading; a longer cell is cut.
constexpr std::size_t kWidestCell = 24;

// A column's title, the side it pads on, its drop rank and the lambda that renders one record's
// cell.
struct Column {
    const char* title;
    bool rightAligned;
    int dropOrder;  // 0: always shown; else left out in this order
    std::function<std::string(const RunRecord&)> cell;
};

std::string OrDash(const std::string& text)
{
    return text.empty() ? "-" : text;
}

const std::vector<Column>& Columns()
{
    static const std::vector<Column> columns = {
        {"PORT", false, 0, [](const RunRecord& r) { return r.port; }},
        {"RESULT", false, 0, [](const RunRecord& r) { return std::string(ToString(r.result)); }},
        {"FAILED STEP", false, 0, [](const RunRecord& r) { return r.failedStep.value_or("-"); }},
        {"MDN", false, 5, [](const RunRecord& r) { return OrDash(r.mdn); }},
        {"MIN", false, 1, [](const RunRecord& r) { return OrDash(r.min); }},
        {"RATE (FOUND/SET)", true, 2,
         [](const RunRecord& r) {
             // An absent rate shows as a dash, so a record with only the wanted rate reads
             // "-/115200".
             auto rate = [](const std::optional<int>& value) { return value ? std::to_string(*value) : "-"; };
             return rate(r.detectedRate) + "/" + rate(r.desiredRate);
         }},
        {"SIGNAL", true, 3,
         [](const RunRecord& r) { return r.signalDbm ? std::to_string(*r.signalDbm) + " dBm" : "-"; }},
        {"DURATION", true, 4, [](const RunRecord& r) { return FormatDuration(r.durationMs); }},
    };
    return columns;
}

std::string Cell(const std::string& text)
{
    return Shortened(PrintableText(text), kWidestCell);
}

}  // namespace

std::string FormatSummaryTable(const std::vector<RunRecord>& records, std::size_t width)
{
    const std::vector<Column>& columns = Columns();
    // Row 0 holds the titles and row i+1 holds record i; rows fill column by column, so row.back()
    // is always the cell just added.
    std::vector<std::vector<std::string>> rows(records.size() + 1);
    std::vector<std::size_t> widths;
    for (const Column& column : columns) {
        rows[0].push_back(column.title);
        for (std::size_t i = 0; i < records.size(); ++i)
            rows[i + 1].push_back(Cell(column.cell(records[i])));
        std::size_t widest = 0;
        for (const auto& row : rows)
            widest = std::max(widest, CharacterCount(row.back()));
        widths.push_back(widest);
    }

    // Columns are left out, least needed first, until the rest fits.
    std::vector<bool> shown(columns.size(), true);
    std::string leftOut;
    for (int drop = 1;; ++drop) {
        std::size_t total = 0;
        for (std::size_t c = 0; c < columns.size(); ++c)
            total += shown[c] ? widths[c] + (total > 0 ? 2 : 0) : 0;
        const auto next = std::find_if(columns.begin(), columns.end(),
                                       [drop](const Column& column) { return column.dropOrder == drop; });
        // Once rank 5 is removed, no column has the next rank, so the loop stops there whatever
        // the total.
        if (total <= width || next == columns.end())
            break;
        shown[static_cast<std::size_t>(next - columns.begin())] = false;
        leftOut += std::string(leftOut.empty() ? "" : ", ") + next->title;
    }

    std::string table;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (!shown[c])
                continue;
            // Never negative, since each width is the largest character count in its column.
            const std::string padding(widths[c] - CharacterCount(row[c]), ' ');
            line += (line.empty() ? "" : "  ") + (columns[c].rightAligned ? padding + row[c] : row[c] + padding);
        }
        // A line of only spaces has no non-space, so npos + 1 wraps to 0 and the whole line is
        // erased.
        line.erase(line.find_last_not_of(' ') + 1);
        table += line + "\n";
    }
    if (!leftOut.empty())
        table += FirstCharacters("(not shown: " + leftOut + "; see --history)", width) + "\n";
    return table;
}
