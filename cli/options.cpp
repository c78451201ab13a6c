/*
 * Checks the command line for everything but a station and a release and turns it into a Request,
 * or into one message naming the first problem found. CheckCommandLine takes its steps in a fixed
 * order: --help and --version win over all, then repetitions, then exactly one mode, then the
 * label, reprint, store, events and operator options, and last the fields of the chosen mode, each
 * mode returning as soon as its request is complete. The helpers for the store URL, its password
 * file and the label pair return why a value is refused, or nothing.
 */
#include "cli/options.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

#include "link/net_port.h"
#include "platform/descriptor.h"
#include "platform/write_all.h"
#include "station/store_choice.h"

const char kEventsOrJson[] = "--events and --json go one at a time: --events writes each result as a \"result\" "
                             "event holding the run record";

// An empty URL is refused here first; any other problem is StoreChoiceProblem's reason behind the
// option's name.
std::optional<std::string> StoreOptionProblem(const std::string& store)
{
    if (store.empty())
        return std::string("--store wants a server's URL, postgresql://user@host/database");
    if (auto problem = StoreChoiceProblem(store))
        return "--store: " + *problem;
    return std::nullopt;
}

const char kPasswordInStore[] = "warning: --store holds a password, which anyone on this machine can read (ps) "
                                 "while the program runs: put it in ~/.pgpass (or the file PGPASSFILE names), or "
                                 "give --store-password-file FILE";

// Nothing to check without a file; with one, --store must be given and must name no password of
// its own, so the password comes from a single place.
std::optional<std::string> StorePasswordFileProblem(const std::optional<std::string>& store,
                                                    const std::optional<std::string>& file)
{
    if (!file)
        return std::nullopt;
    if (!store)
        return std::string("--store-password-file goes with --store");
    if (file->empty())
        return std::string("--store-password-file wants a file");
    if (StoreUrlHasPassword(*store))
        return std::string("--store holds a password already: give it in one place, --store-password-file");
    return std::nullopt;
}

// Writes `password` only once the file is opened and read; a file whose first line is empty leaves
// it empty and reports that.
std::optional<std::string> ReadStorePasswordFile(const std::string& file, std::string& password)
{
    const std::string shown = "--store-password-file " + Quoted(file);
    // O_CLOEXEC keeps the descriptor out of programs this one starts, and O_NOCTTY keeps a
    // terminal device from becoming the controlling terminal.
    const Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.Valid())
        return shown + ": cannot be read: " + std::strerror(errno);
    struct stat status {};
    // fstat on the open descriptor rather than stat on the path, so the type and mode checked are
    // those of the file then read.
    if (::fstat(fd.Get(), &status) != 0)
        return shown + ": cannot be read: " + std::strerror(errno);
    // A pipe too, for a script's <(…).
    if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode))
        return shown + " is not a file";
    // Any group or other bit refuses the file: 0600 and 0400 pass, 0640 and 0604 fail.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return shown + " has group or world access: make it u=rw (0600) or less, as libpq wants of ~/.pgpass";
    std::string text;
    if (const int error = ReadAll(fd.Get(), text); error != 0)
        return shown + ": cannot be read: " + std::strerror(error);
    // Only the first line counts: "secret\r\nrest" gives "secret" once the carriage return is
    // dropped below; text without a newline is taken whole.
    password = text.substr(0, text.find('\n'));
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty())
        return shown + ": no password on its first line";
    return std::nullopt;
}

std::optional<std::string> LabelOptionsProblem(const std::optional<std::string>& label,
                                               const std::optional<std::string>& printer)
{
    // Both or neither: --label alone or --printer alone is refused.
    if (label.has_value() != printer.has_value())
        return std::string("--label TEMPLATE and --printer DEST go together");
    if (label && (label->empty() || printer->empty()))
        return std::string("--label wants a template (a file, or drawn) and --printer a printer");
    return std::nullopt;
}

CheckedRequest CheckCommandLine(const CommandLine& line)
{
    // Every refusal carries no request, only its message.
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

    // Each mode option adds one, so e.g. --port with --batch makes 2 and is refused, and a line
    // with none of them is told what to choose.
    const int modes = int(line.listPorts) + int(line.port.has_value()) + int(line.batch.has_value()) +
                      int(line.history) + int(line.query.stats) + int(line.verifyRecords) +
                      int(line.reprint.has_value());
    if (modes == 0)
        return fail("say what to do: --port, --batch, --list-ports, --history, --stats, --verify-records or --reprint (see --help)");
    if (modes > 1)
        return fail("--port, --batch, --list-ports, --history, --stats and --reprint go alone, one at a time");

    if (auto problem = LabelOptionsProblem(line.label, line.printer))
        return fail(*problem);
    if (line.label && !line.port && !line.batch && !line.reprint)
        return fail("--label and --printer go with --port, --batch, --station or --reprint");
    // An absent label or printer becomes an empty string in the request.
    request.label = line.label.value_or("");
    request.printer = line.printer.value_or("");
    if (line.reason && !line.reprint)
        return fail("--reason goes with --reprint");
    // A reprint returns from this branch with its label, printer, reason and mode, so the store,
    // operator and modem checks below do not apply to it.
    if (line.reprint) {
        if (line.reprint->empty())
            return fail("--reprint wants the MDN or the run of the label to print again");
        if (!line.label)
            return fail("--reprint wants --label TEMPLATE and --printer DEST");
        if (!line.reason || line.reason->empty())
            return fail("--reprint wants --reason TEXT: why the label is printed again, for the record");
        if (line.json || line.events)
            return fail("--reprint says what came of it in one line: leave out --json and --events");
        request.mode = Mode::Reprint;
        request.reprint = *line.reprint;
        request.reason = *line.reason;
        return {request, {}};
    }

    // With --history and --stats, --mdn picks the records of that MDN.
    const bool asks = line.history || line.query.stats;
    // --mdn counts as a modem option only outside --history and --stats, where it filters the
    // records instead.
    const bool modemOptions = (line.mdn && !asks) || line.min || line.rate || line.baud;
    if (!line.port && modemOptions)
        return fail("--mdn, --min, --rate and --baud go with --port");
    if (!asks && AnyHistoryOption(line.query))
        return fail("--serial, --since, --result and --csv go with --history or --stats");
    // The store is checked only once its mode is known to use it.
    if (line.store) {
        // The modes that work from a store take it here; a station and
        // --release in station_options.cpp.
        if (!asks && !line.verifyRecords)
            return fail("--store goes with --history, --stats, --verify-records, --station or --release");
        if (auto problem = StoreOptionProblem(*line.store))
            return fail(*problem);
        request.store = *line.store;
    }
    if (auto problem = StorePasswordFileProblem(line.store, line.storePasswordFile))
        return fail(*problem);
    request.storePasswordFile = line.storePasswordFile.value_or("");
    // Positional arguments are the --history count alone; with any other mode the first one is
    // named in the refusal.
    if (!line.history && !line.positional.empty())
        return fail("unexpected argument " + Quoted(line.positional.front()));

    if (line.events && line.json)
        return fail(kEventsOrJson);
    if (line.events && !line.port && !line.batch)
        return fail("--events goes with --port, --batch or --station");
    request.events = line.events;

    if (line.operatorName) {
        if (!line.port && !line.batch)
            return fail("--operator goes with --port, --batch or --station");
        if (auto problem = OperatorProblem("--operator", *line.operatorName))
            return fail(*problem);
        request.operatorName = *line.operatorName;
    }

    // --json is refused here, as it is with --list-ports below.
    if (line.verifyRecords) {
        if (line.json)
            return fail("--json goes with --port, --batch or --history");
        request.mode = Mode::VerifyRecords;
        return {request, {}};
    }

    if (line.listPorts) {
        if (line.json)
            return fail("--json goes with --port, --batch or --history");
        request.mode = Mode::ListPorts;
        return {request, {}};
    }

    if (asks) {
        request.mode = Mode::History;
        if (line.positional.size() > 1)
            return fail("--history takes one count, not " + std::to_string(line.positional.size()));
        std::optional<std::size_t> given;
        if (!line.positional.empty()) {
            const std::string& count = line.positional.front();
            // A count must have 1 to 9 digits and not be zero: "20" gives 20, while "0" or a
            // ten-digit count is refused; nine digits keep std::stoul in range.
            if (!AllDigits(count) || count.size() > 9 || std::stoul(count) == 0)
                return fail("--history N: N must be positive, a count of records, not " + Quoted(count));
            request.historyCount = std::stoul(count);
            given = request.historyCount;
        }
        // CheckHistoryRequest fills request.history from the query, the MDN, the count if given
        // and --json, or says what is wrong.
        if (auto problem = CheckHistoryRequest(line.query, line.mdn, given, line.json, request.history))
            return fail(*problem);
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
    // The MIN defaults to the MDN and is checked either way.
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
        // --baud fixes the rate the port opens at, and --port auto finds the rate itself, so the
        // two are refused together.
        if (modem.port == kAutoPort)
            return fail("--port auto finds the rate itself: leave out --baud");
        modem.baud = ParseRate(*line.baud);
    }
    // A port whose transport is a socket is refused without --baud; this check follows the reading
    // of --baud so modem.baud is set when it was given.
    if (TransportOf(modem.port) == "socket" && !modem.baud)
        return fail(kSocketNeedsBaud);
    return {request, {}};
}
