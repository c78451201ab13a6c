#include "cli/batch_file.h"

#include <filesystem>
#include <map>
#include <sstream>
#include <string_view>

#include "cli/port_resolver.h"

namespace {

const char kForm[] = "port,mdn[,min[,rate]]";

struct BatchLine {
    ModemRequest modem;  // its port is set whenever the line names one
    std::string error;   // empty for a good line
};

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
    modem.port = fields[0];
    if (fields.size() > 4)
        return "too many fields (" + std::to_string(fields.size()) + "): " + kForm;
    if (fields[0].empty())
        return std::string("the port is missing: ") + kForm;
    if (modem.port == kAutoPort)
        return "'auto' is for --port alone: name each port of a batch";
    if (fields.size() < 2 || fields[1].empty())
        return std::string("the MDN is missing: ") + kForm;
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

std::vector<BatchLine> ParseBatch(const std::string& text)
{
    std::vector<BatchLine> lines;
    // Editors that save UTF-8 "with signature" put a byte order mark first.
    const std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    std::istringstream in(text.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0
                              ? text.substr(kByteOrderMark.size())
                              : text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string content = Trimmed(line.substr(0, line.find('#')));
        if (content.empty())
            continue;
        BatchLine read;
        read.modem.line = number;
        read.error = ReadLine(content, read.modem);
        lines.push_back(read);
    }
    return lines;
}

}  // namespace

JobOrder OrderOf(const ModemRequest& modem, const ResolvedPort& port)
{
    return JobOrder{port, modem.mdn, modem.min, modem.rate, modem.baud, {}, modem.line};
}

CheckedBatch CheckBatch(const std::string& text, PortResolver& resolver)
{
    const std::vector<BatchLine> lines = ParseBatch(text);
    // A port is looked up on every line that names one, so a port named
    // twice is found even when one of its lines has another fault.
    std::vector<std::string> names;
    std::vector<const BatchLine*> named;
    for (const BatchLine& line : lines) {
        if (!line.modem.port.empty() && line.modem.port != kAutoPort) {
            names.push_back(line.modem.port);
            named.push_back(&line);
        }
    }
    const std::vector<PortLookup> lookups = resolver.Resolve(names);

    std::map<int, std::vector<std::string>> problems;  // by line
    std::map<const BatchLine*, ResolvedPort> portOf;
    // By the device a path leads to: a link and its target, or a by-id name
    // beside the ttyUSB one, get numbers of their own but are one modem.
    std::map<std::string, int> firstLineOf;
    for (std::size_t i = 0; i < named.size(); ++i) {
        const int number = named[i]->modem.line;
        if (!lookups[i].port) {
            problems[number].push_back(lookups[i].error);
            continue;
        }
        const ResolvedPort& port = *lookups[i].port;
        std::error_code unresolved;
        const std::filesystem::path device = std::filesystem::canonical(port.device, unresolved);
        const auto [first, fresh] = firstLineOf.emplace(unresolved ? port.device : device.string(), number);
        if (!fresh) {
            problems[number].push_back(port.name + " (" + port.device + ") is on line " +
                                       std::to_string(first->second) + " already");
            continue;
        }
        portOf[named[i]] = port;
    }
    for (const BatchLine& line : lines) {
        if (!line.error.empty())
            problems[line.modem.line].insert(problems[line.modem.line].begin(), line.error);
    }

    CheckedBatch checked;
    for (const auto& [number, texts] : problems) {
        for (const std::string& problem : texts)
            checked.errors.push_back("line " + std::to_string(number) + ": " + problem);
    }
    if (!checked.errors.empty())
        return checked;
    for (const BatchLine& line : lines)
        checked.orders.push_back(OrderOf(line.modem, portOf.at(&line)));
    return checked;
}
