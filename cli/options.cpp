#include "cli/options.h"

#include <algorithm>
#include <cctype>

#include "link/rates.h"
#include "platform/terminal_text.h"
#include "provisioning/run_report.h"

namespace {

bool AllDigits(const std::string& text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string ShownValue(const std::string& text)
{
    const std::string shown = PrintableText(text);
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

CheckedRequest CheckCommandLine(const CommandLine& line)
{
    auto fail = [](std::string error) { return CheckedRequest{std::nullopt, std::move(error)}; };
    Request request;
    request.json = line.json;

    // --help and --version answer whatever else is on the line.
    if (line.help) {
        request.mode = Mode::Help;
        return {request, {}};
    }
    if (line.version) {
        request.mode = Mode::Version;
        return {request, {}};
    }

    // Which of two values was meant cannot be guessed.
    if (!line.repeated.empty())
        return fail(line.repeated.front() + " is given more than once");

    const int modes = int(line.listPorts) + int(line.port.has_value()) + int(line.batch.has_value()) +
                      int(line.history);
    if (modes == 0)
        return fail("say what to do: --port, --batch, --list-ports or --history (see --help)");
    if (modes > 1)
        return fail("--port, --batch, --list-ports and --history go alone, one at a time");

    const bool modemOptions = line.mdn || line.min || line.rate || line.baud;
    if (!line.port && modemOptions)
        return fail("--mdn, --min, --rate and --baud go with --port");
    if (!line.history && !line.positional.empty())
        return fail("unexpected argument " + Quoted(line.positional.front()));

    if (line.listPorts) {
        if (line.json)
            return fail("--json goes with --port, --batch or --history");
        request.mode = Mode::ListPorts;
        return {request, {}};
    }

    if (line.history) {
        request.mode = Mode::History;
        if (line.positional.size() > 1)
            return fail("--history takes one count, not " + std::to_string(line.positional.size()));
        if (!line.positional.empty()) {
            const std::string& count = line.positional.front();
            if (!AllDigits(count) || count.size() > 9 || std::stoul(count) == 0)
                return fail("--history N: N must be positive, a count of records, not " + Quoted(count));
            request.historyCount = std::stoul(count);
        }
        return {request, {}};
    }

    if (line.batch) {
        if (line.batch->empty())
            return fail("--batch wants a file");
        request.mode = Mode::Batch;
        request.batchFile = *line.batch;
        return {request, {}};
    }

    request.mode = Mode::Run;
    ModemRequest& modem = request.modem;
    modem.port = *line.port;
    if (modem.port.empty())
        return fail("--port wants a port: COMn, a device path or auto");
    if (!line.mdn)
        return fail("--port wants --mdn too");
    if (auto problem = NumberProblem("the MDN", *line.mdn))
        return fail(*problem);
    modem.mdn = *line.mdn;
    modem.min = line.min.value_or(modem.mdn);
    if (auto problem = NumberProblem("the MIN", modem.min))
        return fail(*problem);
    if (line.rate) {
        if (auto problem = RateProblem("--rate", *line.rate))
            return fail(*problem);
        modem.rate = ParseRate(*line.rate);
    }
    if (line.baud) {
        if (auto problem = RateProblem("--baud", *line.baud))
            return fail(*problem);
        if (modem.port == kAutoPort)
            return fail("--port auto finds the rate itself: leave out --baud");
        modem.baud = ParseRate(*line.baud);
    }
    return {request, {}};
}
