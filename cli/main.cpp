// vavavediza-cli: the window program's job from the command line, for one
// modem or many at once. The same provisioning machine runs behind a view
// without a window; QtCore is here only for reading the options.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "cli/batch_file.h"
#include "cli/batch_runner.h"
#include "log/console.h"
#include "station/event_json.h"
#include "cli/open_files.h"
#include "cli/option_table.h"
#include "cli/options.h"
#include "cli/port_resolver.h"
#include "cli/result_line.h"
#include "cli/say.h"
#include "cli/station_options.h"
#include "cli/shop_command.h"
#include "cli/station_runner.h"
#include "records/labels/label_service.h"
#include "link/modem_manager_dbus.h"
#include "link/port_diagnosis.h"
#include "platform/terminal_text.h"
#include "platform/clock.h"
#include "platform/descriptor.h"
#include "platform/standard_streams.h"
#include "cli/history_query.h"
#include "cli/verify_records.h"
#include "records/record_store.h"
#include "records/run_recorder.h"
#include "station/store_url.h"

namespace {

const char kDescription[] =
    "Provisions cellular modems for dataloggers over serial ports, as the window\n"
    "program vavavediza does: finds each modem's rate, then runs the AT-command\n"
    "sequence from the version check to the datalogger settings. The log goes to\n"
    "standard error, the results to standard output.";

const char kEpilogue[] =
    "\n"
    "Ports: COMn as --list-ports shows them (the machine's serial ports, then the\n"
    "devices in VAVAVEDIZA_PORTS), a device path, or a name that stays put across\n"
    "reboots: /dev/serial/by-id/NAME (the adapter) or /dev/serial/by-path/NAME (its\n"
    "socket). --port auto probes every port and uses the one where a modem answers.\n"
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
    "--since and --result, which combine. With --store URL they answer from the\n"
    "workshop's server, for every station whose records are copied there.\n"
    "\n"
    "Station: --station gives each modem plugged into one of its --port slots\n"
    "the next MDN of --worklist (one mdn[,min[,rate]] a line) and provisions it.\n"
    "The claims live in the state folder's store, or with --store URL on the\n"
    "workshop's server, shared by every bench, which also gets a copy of each\n"
    "run record. --release MDN gives a claimed or tied entry back to its list.\n"
    "A modem that passed on the list before is left alone (\"already provisioned\n"
    "with MDN N at T (run R)\"); --reprovision SERIAL runs it again, once, with the\n"
    "next MDN, and the run is recorded as provisioned again.\n"
    "\n"
    "Labels: --label TEMPLATE --printer DEST prints a label after each success\n"
    "whose record is on disk; what came of it is said on standard error and\n"
    "kept in labels.jsonl in the state folder, and never changes a result.\n"
    "A station's scans (--scan-each-label, --scan-modem-first) are lines on\n"
    "standard input or --scan-fifo PATH, the slot first: slot2 990000862471851.\n"
    "\n"
    "A server's password goes in ~/.pgpass (host:port:database:user:password,\n"
    "mode 0600; or the file PGPASSFILE names), or alone on the first line of\n"
    "--store-password-file FILE: in the URL, ps shows it to every user.\n";

// The tick the program started at: --events counts its t_ms from it.
uint32_t programStart = 0;

int UsageError(const std::string& message)
{
    Say({message + "\nTry '" + kProgram + " --help'."});
    return kUsageStatus;
}

int BadInput(const std::vector<std::string>& messages)
{
    Say(messages);
    return kUsageStatus;
}

// What a listing mode (--help, --list-ports, --history, ...) ends with: a
// listing that did not reach standard output (a full disk, a closed pipe)
// is no success. `writeError` is WriteAll's result.
int Listed(int writeError, int status = 0)
{
    if (writeError == 0)
        return status;
    Say({std::string("standard output: ") + std::strerror(writeError)});
    return kUsageStatus;
}

// After a run: its status stands, but results that did not reach standard
// output are said on standard error.
void TellLostResults(int writeError)
{
    if (writeError != 0)
        Say({std::string("the results could not be written to standard output: ") + std::strerror(writeError)});
}

std::string Env(const char* name, const char* fallback = "")
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

PortResolver MakeResolver()
{
    // VAVAVEDIZA_SYSFS stands in for /sys and VAVAVEDIZA_DEVROOT for /dev,
    // so tests see none of the machine's own serial ports.
    return PortResolver(Env("VAVAVEDIZA_SYSFS", "/sys"), Env("VAVAVEDIZA_PORTS"), Env("VAVAVEDIZA_DEVROOT", "/dev"));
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
        text += PrintableText(line) + "\n";
        // The names that stay put, under the device.
        const std::string indent(nameWidth + 2, ' ');
        if (!entry.byId.empty())
            text += indent + "by-id    " + PrintableText(entry.byId) + "\n";
        if (!entry.byPath.empty())
            text += indent + "by-path  " + PrintableText(entry.byPath) + "\n";
    }
    const std::string note = BrlttyNote(SystemPlaces::FromEnvironment());
    if (entries.empty())
        Say({"no serial ports found" + (note.empty() ? "" : ": " + note)});
    else if (!note.empty())
        Say({note});
    return Listed(WriteAll(1, text));
}

int History(const Request& request)
{
    HistoryRequest asked = request.history;
    asked.terminal = ::isatty(1) == 1;
    const HistoryAnswer answer = AnswerHistory(asked, StateDir(), request.store);
    const int writeError = WriteAll(1, answer.out);
    if (!answer.note.empty())
        Say({answer.note});
    if (!answer.err.empty())
        Say({answer.err});
    return Listed(writeError, answer.status);
}

// The printer of --label and --printer; none without them. Read before any
// port is looked up.
std::unique_ptr<LabelPrinter> labels;

// Reads --label and --printer into `labels`; the problem when they make no
// label.
std::optional<std::string> LoadLabels(const std::string& label, const std::string& printer)
{
    if (label.empty())
        return std::nullopt;
    std::string problem;
    auto setup = LoadLabelSetup(label, printer, problem);
    if (!setup)
        return problem;
    labels = std::make_unique<LabelPrinter>(std::move(*setup), StateDir());
    return std::nullopt;
}

int Provision(std::vector<JobOrder> orders, const Request& request, bool batch, SignalPipe& stopSignals)
{
    for (JobOrder& order : orders)
        order.operatorName = request.operatorName;
    // Before any modem is touched: a batch that cannot have all its ports
    // and logs open at once would fail part-way, modem by modem.
    if (auto problem = OpenFileProblem(orders.size(), OpenDescriptors(), RaiseOpenFileLimit()))
        return BadInput({*problem});
    // ModemManager lets go of its modems on these ports for the run: asked
    // before the loop, given back after it (bounded calls).
    DBusModemManagerLink modemManager(DBusModemManagerLink::Mode::Blocking);
    std::vector<std::unique_ptr<ModemManagerHold>> holds;
    for (const JobOrder& order : orders) {
        if (order.port.transport != "local")
            continue;  // ModemManager holds only the modems of this machine
        holds.push_back(std::make_unique<ModemManagerHold>(modemManager, [](const std::string& line) { Say({line}); }));
        holds.back()->Begin(order.port.device);
    }
    Console console(TerminalConsoleOptions(2, std::getenv("TERM"), orders.size() > 1));
    BatchRunner runner(SystemClock::Instance(), StateDir(), console,
                       BatchRunner::Options{.json = request.json, .summary = batch, .events = request.events,
                                            .eventsStart = programStart, .labels = labels.get()});
    const int status = runner.Run(orders, &stopSignals);
    holds.clear();
    TellLostResults(console.OutError());
    return status;
}

// The search's own result, when no run follows it: recorded and told as a
// run's result is.
int SearchEnded(const Request& request, RunOutcome outcome, RecordTime started, uint32_t startTick,
                const std::string& line)
{
    const RunReport report{.result = outcome,
                           .inputs = {request.modem.mdn, request.modem.min, request.modem.rate.value_or(0), {}},
                           .durationMs = TicksSince(SystemClock::Instance().GetTickCount(), startTick)};
    std::string problem;
    RunRecorder recorder(StateDir());
    recorder.SetOperator(request.operatorName);
    const RunRecord record = recorder.EndWithoutRun(report, RunPlace{.port = PortId{"", kAutoPort}}, started, problem);
    if (!problem.empty())
        Say({problem});
    const uint32_t now = SystemClock::Instance().GetTickCount();
    const std::string result = request.events ? ResultEventLine(kAutoPort, TicksSince(now, programStart), record)
                               : request.json ? record.ToJson()
                                              : line;
    TellLostResults(WriteAll(1, PrintableText(result) + "\n"));
    return ExitStatusOf(record.result);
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
    // Nothing was run: the record says where the search stood.
    if (search.signal != 0) {
        return SearchEnded(request, RunOutcome::Interrupted, started, startTick,
                           "auto: interrupted while searching the ports");
    }
    std::string unopened;
    for (const PortSearch::Refusal& refusal : search.unopened)
        unopened += (unopened.empty() ? "" : "; ") + refusal.port.name + " " + refusal.port.device + ": " +
                    DiagnoseOpenFailure(refusal.port.device, refusal.error);
    // A modem may well be behind a port that would not open: that is no
    // usage error, and the port is named.
    if (search.answers.empty() && !unopened.empty()) {
        Say({"--port auto: no modem answered, and a port could not be opened" + found});
        return SearchEnded(request, RunOutcome::OpenFailed, started, startTick, "auto: open-failed (" + unopened + ")");
    }
    if (search.answers.size() == 1 && !unopened.empty())
        Say({"--port auto: not searched: " + unopened});
    if (search.answers.size() != 1) {
        const std::string what = search.answers.empty() ? "no modem answered on any port"
                                                        : "modems answered on more than one port: "
                                                          "choose one with --port";
        return BadInput({"--port auto: " + what + (found.empty() ? "\n  (no ports)" : found)});
    }
    JobOrder order = OrderOf(request.modem, search.answers.front().port);
    order.baud = search.answers.front().baudRate;
    return Provision({order}, request, false, stopSignals);
}

int RunOne(const Request& request, SignalPipe& stopSignals)
{
    if (request.modem.port == kAutoPort)
        return RunOnFoundPort(request, stopSignals);
    PortResolver resolver = MakeResolver();
    const std::vector<PortLookup> lookups = resolver.Resolve({request.modem.port});
    if (!lookups.front().port)
        return BadInput({lookups.front().error});
    return Provision({OrderOf(request.modem, *lookups.front().port)}, request, false, stopSignals);
}

// --reprint: the label of a run already recorded, printed again and the
// reprint kept with its reason. 0 printed, 1 not printed, 2 no such run.
int Reprint(const Request& request)
{
    std::string problem;
    const std::optional<RunRecord> run = FindLabelledRun(RecordStore(StateDir()), request.reprint, problem);
    if (!run)
        return BadInput({"--reprint: " + problem});
    LabelOutcome outcome;
    labels->Print(*run, {}, [&outcome](const LabelOutcome& printed) { outcome = printed; }, request.reason);
    labels->Flush();
    if (!outcome.recordProblem.empty())
        Say({outcome.recordProblem});
    const std::string line = "run " + outcome.values.run + " MDN " + run->mdn + ": reprint: " + outcome.text;
    TellLostResults(WriteAll(1, PrintableText(line) + "\n"));
    return outcome.printed ? 0 : 1;
}

// Reads the whole file into `text`; the errno that stopped it, or 0.
int ReadBatchFile(const std::string& file, std::string& text)
{
    const Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.Valid() ? ReadAll(fd.Get(), text) : errno;
}

int RunBatch(const Request& request, SignalPipe& stopSignals)
{
    const std::string file = ShownValue(request.batchFile);
    std::string text;
    // A folder opens, and says so only when it is read.
    if (const int error = ReadBatchFile(request.batchFile, text); error == EISDIR)
        return BadInput({file + " is a folder, not a batch file"});
    else if (error != 0)
        return BadInput({file + ": cannot be read: " + std::strerror(error)});
    PortResolver resolver = MakeResolver();
    const CheckedBatch checked = CheckBatch(text, resolver);
    if (!checked.errors.empty()) {
        std::vector<std::string> errors;
        for (const std::string& error : checked.errors) {
            if (errors.size() == kMostProblemsListed) {
                errors.push_back(file + ": " + std::to_string(checked.errors.size() - kMostProblemsListed) +
                                 " more problems not listed");
                break;
            }
            errors.push_back(file + ": " + error);
        }
        return BadInput(errors);
    }
    std::vector<JobOrder> orders = checked.orders;
    // The records name the list and the line each modem came from.
    std::error_code ignored;
    for (JobOrder& order : orders)
        order.worklist = std::filesystem::absolute(file, ignored).string();
    if (orders.empty())
        return BadInput({file + ": no modem in it (one a line: port,mdn[,min[,rate]])"});
    return Provision(orders, request, true, stopSignals);
}

// --store-password-file's password joined to the store's URL, for the
// connection alone: every message names the store without it.
std::optional<std::string> JoinPasswordFile(std::string& store, const std::string& file)
{
    if (file.empty())
        return std::nullopt;
    std::string password;
    if (auto problem = ReadStorePasswordFile(file, password))
        return problem;
    store = StoreUrlWithPassword(store, password);
    return std::nullopt;
}

std::string Bytes(const QString& text)
{
    return text.toLatin1().toStdString();
}

// Reads the arguments with a parser built from the option table, a
// QCommandLineOption a row in the table's order (--help lists them so);
// the parser's complaint when they make no command line.
std::optional<std::string> Parse(QCommandLineParser& parser, const QStringList& arguments, ParsedLine& parsed)
{
    parser.setApplicationDescription(kDescription);
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    std::vector<QCommandLineOption> options;
    for (const OptionRow& row : OptionTable()) {
        QStringList names;
        for (const std::string& name : row.names)
            names << QString::fromStdString(name);
        options.emplace_back(names, QString::fromStdString(row.help), QString::fromStdString(row.valueName));
        parser.addOption(options.back());
    }
    parser.addPositionalArgument(kHistoryCount.name, kHistoryCount.help, kHistoryCount.syntax);

    if (!parser.parse(arguments)) {
        // "--history -1" reads as an unknown option "1": it is a count that
        // is not positive, and is checked as one.
        const QStringList unknown = parser.unknownOptionNames();
        bool count = parser.isSet("history") && unknown.size() == 1 && parser.positionalArguments().isEmpty();
        for (const QChar c : count ? unknown.front() : QString())
            count = count && c.isDigit();
        if (!count)
            return Bytes(parser.errorText());
        parsed.positional.push_back("-" + Bytes(unknown.front()));
    }
    for (const QString& name : parser.optionNames())
        parsed.names.push_back(Bytes(name));
    for (const QCommandLineOption& option : options) {
        std::vector<std::string>& values = parsed.values.emplace_back();
        for (const QString& value : parser.values(option))
            values.push_back(Bytes(value));
    }
    for (const QString& argument : parser.positionalArguments())
        parsed.positional.push_back(Bytes(argument));
    return std::nullopt;
}

// A station, or a release of its entry: checked, then run.
int StationCommand(const CommandLines& lines, SignalPipe& stopSignals)
{
    if (!lines.line.positional.empty())
        return UsageError("unexpected argument " + Quoted(lines.line.positional.front()));
    CheckedStationRequest checked = CheckStationCommandLine(lines.station);
    if (!checked.request)
        return UsageError(checked.error);
    StationRequest& request = *checked.request;
    if (auto problem = JoinPasswordFile(request.store, request.storePasswordFile))
        return BadInput({*problem});
    if (request.mode == StationRequest::Mode::Release)
        return ReleaseCommand(request);
    if (request.mode == StationRequest::Mode::Serve)
        return ServeShopCommand(request, stopSignals);
    PortResolver resolver = MakeResolver();
    return RunStationCommand(request, resolver, stopSignals, programStart);
}

// One modem, a batch, the records or an answer: checked, then done.
int Command(const CommandLine& line, const QCommandLineParser& parser, SignalPipe& stopSignals)
{
    CheckedRequest checked = CheckCommandLine(line);
    if (!checked.request)
        return UsageError(checked.error);
    if (auto problem = JoinPasswordFile(checked.request->store, checked.request->storePasswordFile))
        return BadInput({*problem});
    const Request& request = *checked.request;
    if (auto problem = LoadLabels(request.label, request.printer))
        return BadInput({*problem});
    switch (request.mode) {
    case Mode::Help:
        // Without a QCoreApplication (none is needed) the parser cannot name
        // the program itself.
        return Listed(WriteAll(1, parser.helpText().replace("<executable_name>", kProgram).toStdString() + kEpilogue));
    case Mode::Version:
        return Listed(WriteAll(1, std::string(kProgram) + " " + kProgramVersion + "\n"));
    case Mode::ListPorts:
        return ListPorts();
    case Mode::History:
        return History(request);
    case Mode::VerifyRecords: {
        const VerifyAnswer answer = VerifyRecords(StateDir(), request.store);
        const int writeError = WriteAll(1, answer.out);
        if (!answer.err.empty())
            Say({answer.err});
        return Listed(writeError, answer.status);
    }
    case Mode::Run:
        return RunOne(request, stopSignals);
    case Mode::Batch:
        return RunBatch(request, stopSignals);
    case Mode::Reprint:
        return Reprint(request);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    programStart = SystemClock::Instance().GetTickCount();
    KeepStandardStreamsOpen();
    // Before anything else: the stop signals are read in the loop, and a
    // reader of standard output that goes away must not end a run half-way.
    SignalPipe stopSignals{SIGINT, SIGTERM, SIGHUP};
    std::signal(SIGPIPE, SIG_IGN);
    // Every modem of a batch holds files open; a low soft limit is no
    // reason to fail part-way when the hard limit allows more.
    RaiseOpenFileLimit();

    QCoreApplication::setApplicationName(kProgram);
    QCoreApplication::setApplicationVersion(kProgramVersion);
    // Byte for byte, so that a path that is not UTF-8 still names its file;
    // the options are ASCII and read the same.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLatin1(argv[i]);

    QCommandLineParser parser;
    ParsedLine parsed;
    if (auto problem = Parse(parser, arguments, parsed))
        return UsageError(*problem);
    const CommandLines lines = ReadCommandLines(parsed);
    // Said before anything else, whatever follows: the password is in
    // every listing of the processes for as long as this one runs.
    if (lines.line.store && StoreUrlHasPassword(*lines.line.store))
        Say({kPasswordInStore});
    if (!lines.line.help && !lines.line.version && AsksForStation(lines.station))
        return StationCommand(lines, stopSignals);
    return Command(lines.line, parser, stopSignals);
}
