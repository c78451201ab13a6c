#include "cli/batch_file.h"

#include <filesystem>
#include <map>

#include "cli/port_resolver.h"
#include "link/net_port.h"

namespace {

const char kForm[] = "port,mdn[,min[,rate]]";

struct BatchLine {
    ModemRequest modem;  // its port is set whenever the line names one
    std::string error;   // empty for a good line
};

// The line's problem, or empty when `modem` is filled in.
std::string ReadLine(const InputLine& line, ModemRequest& modem)
{
    const std::vector<std::string>& fields = line.fields;
    modem.port = fields[0];
    if (auto problem = FieldCountProblem(line, 4, kForm))
        return *problem;
    if (fields[0].empty())
        return std::string("the port is missing: ") + kForm;
    if (modem.port == kAutoPort)
        return "'auto' is for --port alone: name each port of a batch";
    ModemNumbers numbers;
    if (auto problem = ReadModemNumbers(fields, 1, kForm, numbers))
        return *problem;
    modem.mdn = numbers.mdn;
    modem.min = numbers.min;
    modem.rate = numbers.rate;
    return {};
}

std::vector<BatchLine> ParseBatch(const std::string& text)
{
    std::vector<BatchLine> lines;
    for (const InputLine& input : ReadInputLines(text)) {
        BatchLine read;
        read.modem.line = input.number;
        read.error = ReadLine(input, read.modem);
        lines.push_back(read);
    }
    return lines;
}

}  // namespace

JobOrder OrderOf(const ModemRequest& modem, const PortId& port)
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
    std::map<const BatchLine*, PortId> portOf;
    // By the device a path leads to: a link and its target, or a by-id name
    // beside the ttyUSB one, are one modem.
    std::map<std::string, int> firstLineOf;
    for (std::size_t i = 0; i < named.size(); ++i) {
        const int number = named[i]->modem.line;
        if (!lookups[i].port) {
            problems[number].push_back(lookups[i].error);
            continue;
        }
        const PortId& port = *lookups[i].port;
        if (port.transport == "socket") {
            problems[number].push_back(port.name + ": " + kSocketNeedsBaud + " (run it alone with --port)");
            continue;
        }
        // A port on another machine is one modem by its host and port,
        // whichever the scheme.
        std::error_code unresolved;
        const std::optional<NetworkPortName> remote = ParseNetworkPortName(port.device);
        const std::filesystem::path device =
            remote ? std::filesystem::path() : std::filesystem::canonical(port.device, unresolved);
        const std::string key = remote ? "net:" + remote->Address() : unresolved ? port.device : device.string();
        const auto [first, fresh] = firstLineOf.emplace(key, number);
        if (!fresh) {
            problems[number].push_back((port.name == port.device ? port.name : port.name + " (" + port.device + ")") +
                                       " is on line " +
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
