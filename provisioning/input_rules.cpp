/*
 * Checks and parses what an operator gives from the command line or a file. ReadInputLines removes
 * a byte order mark, comments and surrounding blanks, then splits each line at commas.
 * ReadModemNumbers applies NumberProblem to the MDN and MIN and RateProblem to the rate. Each
 * check returns a message for the first problem it finds, or nothing when the value is good.
 * Values in messages pass through ShownValue, so control bytes are shown as '?' and long input is
 * cut.
 */
#include "provisioning/input_rules.h"

#include <algorithm>
#include <sstream>
#include <string_view>

#include "link/rates.h"
#include "platform/terminal_text.h"
#include "provisioning/run_report.h"

namespace {

std::string Trimmed(const std::string& text)
{
    // '\r' is among the blanks, so a CR line end left by getline is dropped here.
    const auto first = text.find_first_not_of(" \t\r\f\v");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\f\v") - first + 1);
}

std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    for (;;) {
        const auto comma = line.find(',', start);
        // Fields are never dropped: "a,,b" gives three fields with an empty middle one, and "a,"
        // gives a trailing empty field.
        fields.push_back(Trimmed(line.substr(start, comma - start)));
        if (comma == std::string::npos)
            return fields;
        start = comma + 1;
    }
}

}  // namespace

bool AllDigits(const std::string& text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

std::string ShownValue(const std::string& text)
{
    const std::string shown = PrintableText(text);
    // The limit counts characters of the printable form, but the note gives the original's length
    // in bytes.
    if (CharacterCount(shown) <= kLongestShownValue)
        return shown;
    return FirstCharacters(shown, kLongestShownValue) + "\u2026 (" + std::to_string(text.size()) + " bytes)";
}

std::string Quoted(const std::string& text)
{
    return "'" + ShownValue(text) + "'";
}

std::optional<std::string> NumberProblem(const std::string& what, const std::string& text)
{
    if (text.empty())
        return what + " is empty";
    if (!AllDigits(text))
        return what + " " + Quoted(text) + " may hold digits only";
    if (text.size() > static_cast<std::size_t>(kLongestNumber))
        return what + " has " + std::to_string(text.size()) + " digits, more than " +
               std::to_string(kLongestNumber);
    return std::nullopt;
}

std::optional<int> ParseRate(const std::string& text)
{
    // Six digits at most keeps stoi within int range. Leading zeros are accepted: "09600" reads as
    // 9600.
    if (!AllDigits(text) || text.size() > 6)
        return std::nullopt;
    const int rate = std::stoi(text);
    if (ProbeRateIndex(rate) < 0)
        return std::nullopt;
    return rate;
}

std::string RateList()
{
    std::string list;
    for (const int rate : ProbeRates)
        list += (list.empty() ? "" : ", ") + std::to_string(rate);
    return list;
}

std::optional<std::string> RateProblem(const std::string& what, const std::string& text)
{
    if (ParseRate(text))
        return std::nullopt;
    return what + " " + Quoted(text) + " is not a rate (" + RateList() + ")";
}

std::vector<InputLine> ReadInputLines(const std::string& text)
{
    std::vector<InputLine> lines;
    const std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    // A byte order mark is removed only at the very start of the text.
    std::istringstream in(text.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0
                              ? text.substr(kByteOrderMark.size())
                              : text);
    std::string line;
    // Every line counts toward `number`, including blank and comment-only ones, so messages can
    // name the file's own line.
    for (int number = 1; std::getline(in, line); ++number) {
        // A '#' anywhere starts a comment, even in the middle of a field.
        const std::string content = Trimmed(line.substr(0, line.find('#')));
        if (!content.empty())
            lines.push_back(InputLine{number, Fields(content)});
    }
    return lines;
}

std::optional<std::string> FieldCountProblem(const InputLine& line, std::size_t most, const char* form)
{
    if (line.fields.size() <= most)
        return std::nullopt;
    return "too many fields (" + std::to_string(line.fields.size()) + "): " + form;
}

std::optional<std::string> ReadModemNumbers(const std::vector<std::string>& fields, std::size_t first,
                                            const char* form, ModemNumbers& numbers)
{
    if (fields.size() <= first || fields[first].empty())
        return std::string("the MDN is missing: ") + form;
    if (auto problem = NumberProblem("the MDN", fields[first]))
        return problem;
    numbers.mdn = fields[first];
    // An absent or empty MIN takes the MDN's value: "555,,9600" gives 555 for both.
    numbers.min = fields.size() > first + 1 && !fields[first + 1].empty() ? fields[first + 1] : numbers.mdn;
    if (auto problem = NumberProblem("the MIN", numbers.min))
        return problem;
    // A rate field that is present but empty fails, because AllDigits rejects "". So "555,556," is
    // refused.
    if (fields.size() > first + 2) {
        if (auto problem = RateProblem("the rate", fields[first + 2]))
            return problem;
        numbers.rate = ParseRate(fields[first + 2]);
    }
    return std::nullopt;
}

std::optional<std::string> OperatorProblem(const std::string& what, const std::string& text)
{
    // This test looks only at spaces. A name made only of tabs passes here and is refused below,
    // because PrintableText turns a tab into '?'.
    if (text.find_first_not_of(' ') == std::string::npos)
        return what + " wants the operator's name";
    if (text.size() > kLongestOperatorName)
        return what + ": the name is longer than " + std::to_string(kLongestOperatorName) + " bytes";
    // PrintableText changes exactly the control characters and the bytes
    // that are not UTF-8.
    if (PrintableText(text) != text)
        return what + " " + Quoted(text) + ": a name may not hold control characters or bytes that are not UTF-8";
    return std::nullopt;
}
