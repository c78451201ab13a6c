/*
 * Checks and fills ZPL label templates, and plain text lines, with a run's values. Walk steps
 * through a template command by command and allows ${name}s only inside field data, from ^FD up to
 * the next ^ or ~. ZplTemplateProblem runs it with no output to find the first problem; FillZpl
 * runs it again to copy the template with each value hex-escaped for ^FH. FillText does the same
 * substitution for drawn lines with no escaping, and RunIdOf and LabelValuesOf derive the values
 * from a run record.
 */
#include "records/labels/label_template.h"

#include <cstdio>
#include <vector>

namespace {

// Every name a template may use; LabelValue must answer each of them, since Walk dereferences its
// result for any name found here.
constexpr std::string_view kNames[] = {"mdn", "min", "serial", "station", "slot", "operator", "time", "run"};

// Case-blind on the template side only: `what` must be given in capitals, so "^fd" matches "^FD".
bool Starts(std::string_view text, std::size_t pos, std::string_view what)
{
    if (pos + what.size() > text.size())
        return false;
    for (std::size_t i = 0; i < what.size(); ++i) {
        char c = text[pos + i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != what[i])
            return false;
    }
    return true;
}

// One piece of a field's data: text of the template or a value's name.
struct Piece {
    bool value = false;
    std::string_view text;  // the text, or the name
};

// The field data from `begin` to the next '^' or '~' (the template's own
// commands end it) split at its ${name}s; false, with `problem`, for a ${
// that does not close.
bool SplitData(std::string_view zpl, std::size_t begin, std::size_t end, std::vector<Piece>& pieces,
               std::string& problem)
{
    // "SN ${serial}!" splits into text "SN ", name "serial" and text "!"; names are not checked
    // here.
    std::size_t pos = begin;
    while (pos < end) {
        const std::size_t open = zpl.find("${", pos);
        if (open == std::string_view::npos || open >= end) {
            pieces.push_back({false, zpl.substr(pos, end - pos)});
            break;
        }
        if (open > pos)
            pieces.push_back({false, zpl.substr(pos, open - pos)});
        const std::size_t close = zpl.find('}', open);
        if (close == std::string_view::npos || close >= end) {
            problem = "a ${ that does not close";
            return false;
        }
        pieces.push_back({true, zpl.substr(open + 2, close - open - 2)});
        pos = close + 1;
    }
    return true;
}

bool KnownName(std::string_view name)
{
    for (std::string_view known : kNames) {
        if (known == name)
            return true;
    }
    return false;
}

// Whether the byte may stand as itself in field data read with ^FH and
// `escape`.
bool Plain(unsigned char c, char escape)
{
    // Control bytes, bytes from 0x7f up, the two command prefixes and the escape itself would
    // change how the printer reads the data.
    return c >= 0x20 && c < 0x7f && c != '^' && c != '~' && c != static_cast<unsigned char>(escape);
}

// With '_' as the escape, "A^B" becomes "A_5EB".
void Escaped(std::string_view text, char escape, std::string& out)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (Plain(byte, escape)) {
            out += c;
            continue;
        }
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", byte);
        out += escape;
        out += hex;
    }
}

// Walks the template field by field; fills when `values` is given. The
// problem, or empty.
std::string Walk(std::string_view zpl, const LabelValues* values, std::string* out)
{
    // Reset after each ^XA and ^FS, so the search for ^FH below covers only the current field's
    // commands.
    std::size_t fieldStart = 0;  // where the current field's commands begin
    std::size_t pos = 0;
    while (pos < zpl.size()) {
        const std::size_t caret = zpl.find('^', pos);
        const std::size_t dollar = zpl.find("${", pos);
        // A ${ before the next caret lies outside all field data, since data always ends at a ^ or
        // ~; when no } follows, the name shown runs to the template's end.
        if (dollar != std::string_view::npos && (caret == std::string_view::npos || dollar < caret))
            return "${" + std::string(zpl.substr(dollar + 2, zpl.find('}', dollar) - dollar - 2)) +
                   "} is not in a field's data (^FD…^FS)";
        if (caret == std::string_view::npos) {
            if (out)
                out->append(zpl.substr(pos));
            break;
        }
        if (out)
            out->append(zpl.substr(pos, caret - pos));
        // Only ^FS, ^XA and ^FD are read; any other command is copied one caret at a time, its
        // letters passing as plain text on the next turn.
        if (Starts(zpl, caret, "^FS") || Starts(zpl, caret, "^XA")) {
            fieldStart = caret + 3;
            if (out)
                out->append(zpl.substr(caret, 3));
            pos = caret + 3;
            continue;
        }
        if (!Starts(zpl, caret, "^FD")) {
            if (out)
                out->push_back('^');
            pos = caret + 1;
            continue;
        }
        const std::size_t dataBegin = caret + 3;
        std::size_t dataEnd = zpl.find_first_of("^~", dataBegin);
        if (dataEnd == std::string_view::npos)
            dataEnd = zpl.size();
        std::vector<Piece> pieces;
        std::string problem;
        if (!SplitData(zpl, dataBegin, dataEnd, pieces, problem))
            return problem;
        bool filled = false;
        for (const Piece& piece : pieces) {
            if (!piece.value)
                continue;
            if (!KnownName(piece.text))
                return "${" + std::string(piece.text) + "} is no value a label knows";
            filled = true;
        }
        // Data without ${name}s, and every field during the check-only walk, is copied untouched.
        if (!filled || !out) {
            if (out)
                out->append(zpl.substr(caret, dataEnd - caret));
            pos = dataEnd;
            continue;
        }
        // The field's own ^FH, and its escape character ('_' unless named).
        char escape = '_';
        bool hasFh = false;
        for (std::size_t at = fieldStart; at + 3 <= caret; ++at) {
            if (zpl[at] == '^' && Starts(zpl, at, "^FH")) {
                hasFh = true;
                if (at + 3 < caret && zpl[at + 3] != '^' && zpl[at + 3] != '~')
                    escape = zpl[at + 3];
            }
        }
        // Without a ^FH one is added with '_', so the escaped values are read as hex; the
        // template's own text in that field is then escaped as well.
        if (!hasFh)
            out->append("^FH_");
        out->append("^FD");
        for (const Piece& piece : pieces) {
            // Dereferencing is sound here because every name passed KnownName above.
            if (piece.value)
                Escaped(*LabelValue(*values, piece.text), escape, *out);
            else if (hasFh)
                out->append(piece.text);  // the template's own escapes stand
            else
                Escaped(piece.text, escape, *out);
        }
        pos = dataEnd;
    }
    return {};
}

}  // namespace

// The claim number when the record has one, else the UTC start time with its dashes and colons
// removed.
std::string RunIdOf(const RunRecord& record)
{
    if (record.claim)
        return std::to_string(*record.claim);
    std::string id;
    for (const char c : FormatUtcTimestamp(record.startedAt)) {
        if (c != '-' && c != ':')
            id += c;
    }
    return id;
}

LabelValues LabelValuesOf(const RunRecord& record, const std::string& slot)
{
    LabelValues values;
    values.mdn = record.mdn;
    values.min = record.min;
    values.serial = record.serial.value_or("");
    values.station = record.station.value_or("");
    // An empty slot falls back to the record's port.
    values.slot = slot.empty() ? record.port : slot;
    // The operator comes with the records that name one; until then none.
    values.time = FormatUtcTimestamp(record.startedAt);
    values.run = RunIdOf(record);
    return values;
}

// A name outside the list gives none: FillText then keeps the ${name} as written, while Walk
// refuses it.
std::optional<std::string> LabelValue(const LabelValues& v, std::string_view name)
{
    if (name == "mdn")
        return v.mdn;
    if (name == "min")
        return v.min;
    if (name == "serial")
        return v.serial;
    if (name == "station")
        return v.station;
    if (name == "slot")
        return v.slot;
    if (name == "operator")
        return v.operator_;
    if (name == "time")
        return v.time;
    if (name == "run")
        return v.run;
    return std::nullopt;
}

// A label start in all upper or all lower case is needed; Walk then returns the first problem it
// meets.
std::optional<std::string> ZplTemplateProblem(std::string_view zpl)
{
    if (zpl.find("^XA") == std::string_view::npos && zpl.find("^xa") == std::string_view::npos)
        return "no label in it (^XA … ^XZ)";
    std::string problem = Walk(zpl, nullptr, nullptr);
    if (problem.empty())
        return std::nullopt;
    return problem;
}

std::string FillZpl(std::string_view zpl, const LabelValues& values)
{
    // A template with any problem fills to empty, which MakeLabel turns back into its reason.
    if (ZplTemplateProblem(zpl))
        return {};
    std::string out;
    Walk(zpl, &values, &out);
    return out;
}

// "SN ${serial}" with serial A1 gives "SN A1"; an unknown ${name} stays as written, and a ${ with
// no } after it ends the filling with the rest copied as it is.
std::string FillText(std::string_view text, const LabelValues& values)
{
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find("${", pos);
        const std::size_t close = open == std::string_view::npos ? open : text.find('}', open);
        if (close == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, open - pos));
        if (auto value = LabelValue(values, text.substr(open + 2, close - open - 2)))
            out += *value;
        else
            out.append(text.substr(open, close + 1 - open));
        pos = close + 1;
    }
    return out;
}
