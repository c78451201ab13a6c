#include "cli/batch_file.h"

#include <sstream>

namespace {

std::string Trimmed(const std::string& text)
{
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
        fields.push_back(Trimmed(line.substr(start, comma - start)));
        if (comma == std::string::npos)
            return fields;
        start = comma + 1;
    }
}

// The line's problem, or empty when `modem` is filled in.
std::string ReadLine(const std::string& content, ModemRequest& modem)
{
    const std::vector<std::string> fields = Fields(content);
    if (fields.size() > 4)
        return "too many fields (" + std::to_string(fields.size()) + "): port,mdn[,min[,rate]]";
    if (fields[0].empty())
        return "the port is missing: port,mdn[,min[,rate]]";
    if (fields.size() < 2 || fields[1].empty())
        return "the MDN is missing: port,mdn[,min[,rate]]";
    modem.port = fields[0];
    if (modem.port == kAutoPort)
        return "'auto' is for --port alone: name each port of a batch";
    if (auto problem = NumberProblem("the MDN", fields[1]))
        return *problem;
    modem.mdn = fields[1];
    modem.min = fields.size() > 2 && !fields[2].empty() ? fields[2] : modem.mdn;
    if (auto problem = NumberProblem("the MIN", modem.min))
        return *problem;
    if (fields.size() > 3) {
        if (auto problem = RateProblem("the rate", fields[3]))
            return *problem;
        modem.rate = ParseRate(fields[3]);
    }
    return {};
}

}  // namespace

BatchParse ParseBatch(const std::string& text)
{
    BatchParse parse;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        const std::string content = Trimmed(line.substr(0, line.find('#')));
        if (content.empty())
            continue;
        ModemRequest modem;
        modem.line = number;
        const std::string problem = ReadLine(content, modem);
        if (problem.empty())
            parse.modems.push_back(modem);
        else
            parse.errors.push_back("line " + std::to_string(number) + ": " + problem);
    }
    return parse;
}
