// vavavediza-cli: the window program's job from the command line, for one
// modem or many at once. The same provisioning machine runs behind a view
// without a window; QtCore is here only for reading the options.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/ioctl.h>
#include <unistd.h>

#include "cli/batch_file.h"
#include "cli/batch_runner.h"
#include "cli/console.h"
#include "cli/options.h"
#include "cli/port_resolver.h"
#include "cli/result_line.h"
#include "platform/clock.h"
#include "platform/standard_streams.h"
#include "cli/history_query.h"
#include "records/record_store.h"
#include "records/run_recorder.h"

namespace {

const char kProgram[] = "vavavediza-cli";

const char kDescription[] =
    "Provisions cellular modems for dataloggers over serial ports, as the window\n"
    "program vavavediza does: finds each modem's rate, then runs the AT-command\n"
    "sequence from the version check to the datalogger settings. The log goes to\n"
    "standard error, the results to standard output.";

const char kEpilogue[] =
    "\n"
    "Ports: COMn as --list-ports shows them (the machine's serial ports, then the\n"
    "devices in VAVAVEDIZA_PORTS), or a device path. --port auto probes every port\n"
    "and uses the one where a modem answers.\n"
    "\n"
    "Batch file: one modem a line, port,mdn[,min[,rate]]; '#' starts a comment,\n"
    "blank lines are skipped, an empty MIN is the MDN. Every line is checked\n"
    "before any modem is touched; then all modems run at the same time.\n"
    "\n"
    "Exit status: 0 every modem succeeded; 1 a step stopped with error (or the\n"
    "history cannot be read); 2 bad usage or input (nothing was sent); 3 a port\n"
    "could not be opened; 4 no modem answered at any rate; 130 stopped by\n"
    "SIGINT, SIGTERM or SIGHUP. A batch ends with the highest status of its\n"
    "modems.\n"
    "\n"
    "Every result is recorded in the state folder (VAVAVEDIZA_STATE_DIR, else\n"
    "$XDG_STATE_HOME/vavavediza or ~/.local/state/vavavediza); --history shows\n"
    "the latest records, --stats what they add up to. Both take --mdn, --serial,\n"
    "--since and --result, which combine.\n";

int UsageError(const std::string& message)
{
    WriteAll(2, std::string(kProgram) + ": " + message + "\nTry '" + kProgram + " --help'.\n");
    return kUsageStatus;
}

int BadInput(const std::vector<std::string>& messages)
{
    std::string text;
    for (const std::string& message : messages)
        text += std::string(kProgram) + ": " + message + "\n";
    WriteAll(2, text);
    return kUsageStatus;
}

std::string Env(const char* name, const char* fallback = "")
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

PortResolver MakeResolver()
{
    // VAVAVEDIZA_SYSFS stands in for /sys, so tests see none of the
    // machine's own serial ports.
    return PortResolver(Env("VAVAVEDIZA_SYSFS", "/sys"), Env("VAVAVEDIZA_PORTS"));
}

Console::Options ConsoleOptions(bool batchOfMany)
{
    Console::Options options;
    options.prefix = batchOfMany;
    options.progress = ::isatty(2) == 1;
    winsize size{};
    if (options.progress && ::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        options.columns = size.ws_col;
        options.rows = size.ws_row;
    }
    return options;
}

int ListPorts()
{
    PortResolver resolver = MakeResolver();
    const std::vector<PortEntry> entries = resolver.Map().List();
    std::size_t nameWidth = 0;
    std::size_t deviceWidth = 0;
    for (const PortEntry& entry : entries) {
        nameWidth = std::max(nameWidth, entry.name.size());
        deviceWidth = std::max(deviceWidth, entry.devicePath.size());
    }
    std::string text;
    for (const PortEntry& entry : entries) {
        std::string line = entry.name + std::string(nameWidth - entry.name.size() + 2, ' ') + entry.devicePath +
                           std::string(deviceWidth - entry.devicePath.size() + 2, ' ') + entry.Description();
        if (!entry.driver.empty())
            line += "  [" + entry.driver + "]";
        text += line + "\n";
    }
    WriteAll(1, text);
    if (entries.empty())
        WriteAll(2, std::string(kProgram) + ": no serial ports found\n");
    return 0;
}

int History(const Request& request)
{
    const HistoryAnswer answer = AnswerHistory(request.history, StateDir());
    WriteAll(1, answer.out);
    if (!answer.err.empty())
        WriteAll(2, std::string(kProgram) + ": " + answer.err + "\n");
    return answer.status;
}

int Provision(PortMap& map, const std::vector<JobOrder>& orders, bool json, bool batch, SignalPipe& stopSignals)
{
    Console console(ConsoleOptions(orders.size() > 1));
    BatchRunner runner(map, SystemClock::Instance(), StateDir(), console,
                       BatchRunner::Options{.json = json, .summary = batch});
    return runner.Run(orders, &stopSignals);
}

// --port auto: the one port where a modem answers.
int RunOnFoundPort(const Request& request, SignalPipe& stopSignals)
{
    PortResolver resolver = MakeResolver();
    PortMap& map = resolver.Map();
    const RecordTime started = RecordNow();
    const uint32_t startTick = SystemClock::Instance().GetTickCount();
    const PortSearch search = SearchPorts(map, SystemClock::Instance(), &stopSignals);
    std::string found;
    for (const std::string& note : search.notes)
        found += "\n  " + note;
    if (search.signal != 0) {
        // Nothing was run: the record says where the search stood.
        RunRecord record{.result = RunOutcome::Interrupted};
        record.mdn = request.modem.mdn;
        record.min = request.modem.min;
        record.desiredRate = request.modem.rate;
        record.startedAt = started;
        record.durationMs = TicksSince(SystemClock::Instance().GetTickCount(), startTick);
        record.programVersion = kProgramVersion;
        if (const std::string problem = RunRecorder(StateDir()).RecordWithoutRun(record, RunPlace{kAutoPort, ""});
            !problem.empty())
            WriteAll(2, std::string(kProgram) + ": " + problem + "\n");
        WriteAll(1, (request.json ? record.ToJson() : "auto: interrupted while searching the ports") +
                        std::string("\n"));
        return ExitStatusOf(RunOutcome::Interrupted);
    }
    if (search.answers.size() != 1) {
        const std::string what = search.answers.empty() ? "no modem answered on any port"
                                                        : "modems answered on more than one port: "
                                                          "choose one with --port";
        return BadInput({"--port auto: " + what + (found.empty() ? "\n  (no ports)" : found)});
    }
    JobOrder order = OrderOf(request.modem, search.answers.front().port);
    order.baud = search.answers.front().baudRate;
    return Provision(map, {order}, request.json, false, stopSignals);
}

int RunOne(const Request& request, SignalPipe& stopSignals)
{
    if (request.modem.port == kAutoPort)
        return RunOnFoundPort(request, stopSignals);
    PortResolver resolver = MakeResolver();
    const std::vector<PortLookup> lookups = resolver.Resolve({request.modem.port});
    if (!lookups.front().port)
        return BadInput({lookups.front().error});
    return Provision(resolver.Map(), {OrderOf(request.modem, *lookups.front().port)}, request.json, false,
                     stopSignals);
}

int RunBatch(const Request& request, SignalPipe& stopSignals)
{
    const std::string& file = request.batchFile;
    // A folder opens and reads as an empty file.
    if (std::error_code error; std::filesystem::is_directory(file, error))
        return BadInput({file + " is a folder, not a batch file"});
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf()) || in.bad()) {
        // An empty file reads as nothing at all, not as a failure.
        if (!(in && in.peek() == std::char_traits<char>::eof()))
            return BadInput({file + ": cannot be read"});
    }
    PortResolver resolver = MakeResolver();
    const CheckedBatch checked = CheckBatch(text.str(), resolver);
    if (!checked.errors.empty()) {
        std::vector<std::string> errors;
        for (const std::string& error : checked.errors)
            errors.push_back(file + ": " + error);
        return BadInput(errors);
    }
    std::vector<JobOrder> orders = checked.orders;
    // The records name the list and the line each modem came from.
    std::error_code ignored;
    for (JobOrder& order : orders)
        order.worklist = std::filesystem::absolute(file, ignored).string();
    if (orders.empty())
        return BadInput({file + ": no modem in it (one a line: port,mdn[,min[,rate]])"});
    return Provision(resolver.Map(), orders, request.json, true, stopSignals);
}

}  // namespace

int main(int argc, char** argv)
{
    KeepStandardStreamsOpen();
    // Before anything else: the stop signals are read in the loop, and a
    // reader of standard output that goes away must not end a run half-way.
    SignalPipe stopSignals{SIGINT, SIGTERM, SIGHUP};
    std::signal(SIGPIPE, SIG_IGN);

    QCoreApplication::setApplicationName(kProgram);
    QCoreApplication::setApplicationVersion(kProgramVersion);
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    QCommandLineParser parser;
    parser.setApplicationDescription(kDescription);
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({"h", "help"}, "Show this help.");
    const QCommandLineOption version("version", "Show the program's version.");
    const QCommandLineOption listPorts("list-ports", "List the serial ports: COMn, device, description.");
    const QCommandLineOption port("port", "Provision the modem on PORT: COMn, a device path, or auto.", "PORT");
    const QCommandLineOption mdn("mdn", "The MDN to store (digits); with --history or --stats, the runs of this MDN.",
                                 "DIGITS");
    const QCommandLineOption min("min", "The MIN to store (digits; default: the MDN).", "DIGITS");
    const QCommandLineOption rate("rate", "The datalogger's rate to set (default: the rate found).", "RATE");
    const QCommandLineOption baud("baud", "Open at RATE without detecting the modem's rate.", "RATE");
    const QCommandLineOption batch("batch", "Provision every modem listed in FILE at the same time.", "FILE");
    const QCommandLineOption json("json", "Results as JSON Lines, one run record a line.");
    const QCommandLineOption history("history", "Show the last N run records (default 20; with --since, all since).");
    const QCommandLineOption stats("stats", "Runs, first-pass yield, modems per hour, step times and failures.");
    const QCommandLineOption serial("serial", "With --history or --stats: the modem with this serial.", "SERIAL");
    const QCommandLineOption since("since", "With --history or --stats: runs from DATE (YYYY-MM-DD) or time on.",
                                   "DATE");
    const QCommandLineOption result("result", "With --history or --stats: runs with this result.", "RESULT");
    const QCommandLineOption csv("csv", "With --history: CSV (RFC 4180) with a header, one row a run.");
    parser.addOptions({help, version, listPorts, port, mdn, min, rate, baud, batch, json, history});
    parser.addOptions({stats, serial, since, result, csv});
    parser.addPositionalArgument("N", "With --history: how many records.", "[N]");

    if (!parser.parse(arguments))
        return UsageError(parser.errorText().toStdString());

    CommandLine line;
    line.help = parser.isSet(help);
    line.version = parser.isSet(version);
    line.listPorts = parser.isSet(listPorts);
    line.history = parser.isSet(history);
    line.json = parser.isSet(json);
    auto value = [&parser](const QCommandLineOption& option) -> std::optional<std::string> {
        if (!parser.isSet(option))
            return std::nullopt;
        return parser.value(option).toStdString();
    };
    line.port = value(port);
    line.mdn = value(mdn);
    line.min = value(min);
    line.rate = value(rate);
    line.baud = value(baud);
    line.batch = value(batch);
    line.query = {.stats = parser.isSet(stats), .csv = parser.isSet(csv), .serial = value(serial),
                  .since = value(since), .result = value(result)};
    for (const QString& argument : parser.positionalArguments())
        line.positional.push_back(argument.toStdString());

    const CheckedRequest checked = CheckCommandLine(line);
    if (!checked.request)
        return UsageError(checked.error);
    const Request& request = *checked.request;
    switch (request.mode) {
    case Mode::Help:
        // Without a QCoreApplication (none is needed) the parser cannot name
        // the program itself.
        WriteAll(1, parser.helpText().replace("<executable_name>", kProgram).toStdString() + kEpilogue);
        return 0;
    case Mode::Version:
        WriteAll(1, std::string(kProgram) + " " + kProgramVersion + "\n");
        return 0;
    case Mode::ListPorts:
        return ListPorts();
    case Mode::History:
        return History(request);
    case Mode::Run:
        return RunOne(request, stopSignals);
    case Mode::Batch:
        return RunBatch(request, stopSignals);
    }
    return 0;
}
