/*
 * Holds the command line's option rows and turns a parse into the two request structs. OptionTable
 * builds the rows once, each naming the option, its help text, its modes and the functions that
 * copy its value into the one-modem or the station command line. ReadCommandLines walks the rows
 * in order, pairing row i with the parser's value list i, and calls each row's fill functions
 * whether or not the option was given. It also notes options given with more than one value, and
 * lists for the station every option given that neither a station nor a release takes.
 */
#include "cli/option_table.h"

#include <algorithm>

// Values alone do not make an option given: with `given` false this is empty even when values are
// present.
std::optional<std::string> GivenOption::Last() const
{
    if (!given || values.empty())
        return std::nullopt;
    // The last value wins, e.g. --mdn 1 --mdn 2 gives "2"; ReadCommandLines also flags that line
    // as repeated.
    return values.back();
}

namespace {

using Line = CommandLine;
using Station = StationCommandLine;
using Given = GivenOption;

}  // namespace

const std::vector<OptionRow>& OptionTable()
{
    // The vector's order is load-bearing: ReadCommandLines reads parsed.values by a row's index
    // here, so the parser must be built from the rows in this same order or rows get each other's
    // values. Rows for a station only (--station, --worklist, --serve and the like) have no fill,
    // the telling and records rows have no fillStation, and the two with stationKeepsEvery
    // (--port, --reprovision) hand the station every value where the one-modem line keeps only the
    // last.
    static const std::vector<OptionRow> rows{
        {.names = {"h", "help"},
         .help = "Show this help.",
         .modes = kTelling,
         .fill = [](Line& l, const Given& g) { l.help = g.given; }},
        {.names = {"version"},
         .help = "Show the program's version.",
         .modes = kTelling,
         .fill = [](Line& l, const Given& g) { l.version = g.given; }},
        {.names = {"list-ports"},
         .help = "List the serial ports: COMn, device, description, by-id and by-path names.",
         .modes = kTelling,
         .fill = [](Line& l, const Given& g) { l.listPorts = g.given; }},
        {.names = {"port"},
         .valueName = "PORT",
         .help = "Provision the modem on PORT: COMn, a device path, a by-id or by-path name, or auto.",
         .modes = kOneModem | kStation,
         .fill = [](Line& l, const Given& g) { l.port = g.Last(); },
         .fillStation = [](Station& s, const Given& g) { s.ports = g.values; },
         .stationKeepsEvery = true},
        {.names = {"mdn"},
         .valueName = "DIGITS",
         .help = "The MDN to store (digits); with --history or --stats, the runs of this MDN.",
         .modes = kOneModem | kRecords,
         .fill = [](Line& l, const Given& g) { l.mdn = g.Last(); }},
        {.names = {"min"},
         .valueName = "DIGITS",
         .help = "The MIN to store (digits; default: the MDN).",
         .modes = kOneModem,
         .fill = [](Line& l, const Given& g) { l.min = g.Last(); }},
        {.names = {"rate"},
         .valueName = "RATE",
         .help = "The datalogger's rate to set (default: the rate found).",
         .modes = kOneModem,
         .fill = [](Line& l, const Given& g) { l.rate = g.Last(); }},
        {.names = {"baud"},
         .valueName = "RATE",
         .help = "Open at RATE without detecting the modem's rate.",
         .modes = kOneModem,
         .fill = [](Line& l, const Given& g) { l.baud = g.Last(); }},
        {.names = {"batch"},
         .valueName = "FILE",
         .help = "Provision every modem listed in FILE at the same time.",
         .modes = kBatch,
         .fill = [](Line& l, const Given& g) { l.batch = g.Last(); }},
        {.names = {"json"},
         .help = "Results as JSON Lines, one run record a line.",
         .modes = kOneModem | kBatch | kRecords | kStation,
         .fill = [](Line& l, const Given& g) { l.json = g.given; },
         .fillStation = [](Station& s, const Given& g) { s.json = g.given; }},
        {.names = {"events"},
         .help = "The runs' events as JSON Lines as they go, each result among them.",
         .modes = kOneModem | kBatch | kStation,
         .fill = [](Line& l, const Given& g) { l.events = g.given; },
         .fillStation = [](Station& s, const Given& g) { s.events = g.given; }},
        {.names = {"history"},
         .help = "Show the last N run records (default 20; with --since, all since).",
         .modes = kRecords,
         .fill = [](Line& l, const Given& g) { l.history = g.given; }},
        {.names = {"stats"},
         .help = "Runs, first-pass yield, modems per hour, step times and failures.",
         .modes = kRecords,
         .fill = [](Line& l, const Given& g) { l.query.stats = g.given; }},
        {.names = {"serial"},
         .valueName = "SERIAL",
         .help = "With --history or --stats: the modem with this serial.",
         .modes = kRecords,
         .fill = [](Line& l, const Given& g) { l.query.serial = g.Last(); }},
        {.names = {"since"},
         .valueName = "DATE",
         .help = "With --history or --stats: runs from DATE (YYYY-MM-DD) or time on.",
         .modes = kRecords,
         .fill = [](Line& l, const Given& g) { l.query.since = g.Last(); }},
        {.names = {"result"},
         .valueName = "RESULT",
         .help = "With --history or --stats: runs with this result.",
         .modes = kRecords,
         .fill = [](Line& l, const Given& g) { l.query.result = g.Last(); }},
        {.names = {"verify-records"},
         .help = "Check the chain of the run records (each line holds the SHA-256 of the one before): names the "
                 "first line changed, removed or inserted; with --store also a cut-off end.",
         .modes = kRecords,
         .fill = [](Line& l, const Given& g) { l.verifyRecords = g.given; }},
        {.names = {"operator"},
         .valueName = "NAME",
         .help = "Who does the runs: kept in every record (and claim).",
         .modes = kOneModem | kBatch | kStation,
         .fill = [](Line& l, const Given& g) { l.operatorName = g.Last(); },
         .fillStation = [](Station& s, const Given& g) { s.operatorName = g.Last(); }},
        {.names = {"require-operator"},
         .help = "With --station: start no slot without --operator.",
         .modes = kStation,
         .fillStation = [](Station& s, const Given& g) { s.requireOperator = g.given; }},
        {.names = {"csv"},
         .help = "With --history: CSV (RFC 4180) with a header, one row a run.",
         .modes = kRecords,
         .fill = [](Line& l, const Given& g) { l.query.csv = g.given; }},
        {.names = {"store"},
         .valueName = "URL",
         .help = "The workshop's server URL (postgresql://user@host/database): with --history or --stats the "
                 "records of every station there; with --station and --release the claims. Its password belongs "
                 "in ~/.pgpass (or PGPASSFILE), where ps does not show it.",
         .modes = kRecords | kStation | kRelease,
         .fill = [](Line& l, const Given& g) { l.store = g.Last(); },
         .fillStation = [](Station& s, const Given& g) { s.store = g.Last(); }},
        {.names = {"store-password-file"},
         .valueName = "FILE",
         .help = "With --store: the server's password, alone on the first line of FILE (mode 0600).",
         .modes = kRecords | kStation | kRelease,
         .fill = [](Line& l, const Given& g) { l.storePasswordFile = g.Last(); },
         .fillStation = [](Station& s, const Given& g) { s.storePasswordFile = g.Last(); }},
        {.names = {"station"},
         .help = "Run a provisioning station: one slot per --port, each modem plugged in gets the next entry of "
                 "--worklist.",
         .modes = kStation,
         .fillStation = [](Station& s, const Given& g) { s.station = g.given; }},
        {.names = {"worklist"},
         .valueName = "FILE",
         .help = "With --station: the work list, one mdn[,min[,rate]] a line.",
         .modes = kStation,
         .fillStation = [](Station& s, const Given& g) { s.worklist = g.Last(); }},
        {.names = {"settle-ms"},
         .valueName = "N",
         .help = "With --station: from a modem's first answer to its run (default 2000).",
         .modes = kStation,
         .fillStation = [](Station& s, const Given& g) { s.settleMs = g.Last(); }},
        {.names = {"release"},
         .valueName = "MDN",
         .help = "Give the claimed or tied entry of MDN back to its work list.",
         .modes = kRelease,
         .fillStation = [](Station& s, const Given& g) { s.release = g.Last(); }},
        {.names = {"reprovision"},
         .valueName = "SERIAL",
         .help = "With --station: provision the modem with SERIAL again, once, though it passed on the list "
                 "before.",
         .modes = kStation,
         .fillStation = [](Station& s, const Given& g) { s.reprovision = g.values; },
         .stationKeepsEvery = true},
        {.names = {"label"},
         .valueName = "TEMPLATE",
         .help = "Print a label after each success whose record is on disk: a ZPL template file (${mdn} ${min} "
                 "${serial} ${station} ${slot} ${operator} ${time} ${run} in its fields), a file of lines for a "
                 "drawn label, or drawn (a PNG with a QR code of the serial and MDN). With --printer.",
         .modes = kOneModem | kBatch | kStation,
         .fill = [](Line& l, const Given& g) { l.label = g.Last(); },
         .fillStation = [](Station& s, const Given& g) { s.label = g.Last(); }},
        {.names = {"printer"},
         .valueName = "DEST",
         .help = "Where labels go: raw://HOST[:PORT] (a label printer's raw port, 9100), lp[:QUEUE] (a CUPS "
                 "queue), or exec:PROGRAM (given the label file's path).",
         .modes = kOneModem | kBatch | kStation,
         .fill = [](Line& l, const Given& g) { l.printer = g.Last(); },
         .fillStation = [](Station& s, const Given& g) { s.printer = g.Last(); }},
        {.names = {"reprint"},
         .valueName = "MDN|RUN",
         .help = "Print the label of the last success of MDN, or of the run its label names, again (with "
                 "--label, --printer and --reason); the reprint is recorded.",
         .modes = kOneModem,
         .fill = [](Line& l, const Given& g) { l.reprint = g.Last(); }},
        {.names = {"reason"},
         .valueName = "TEXT",
         .help = "With --reprint: why the label is printed again, kept with the reprint.",
         .modes = kOneModem,
         .fill = [](Line& l, const Given& g) { l.reason = g.Last(); }},
        {.names = {"scan-each-label"},
         .help = "With --station and --label: each label printed is scanned back (a line \"slotN CODE\") and "
                 "compared with what was printed.",
         .modes = kStation,
         .fillStation = [](Station& s, const Given& g) { s.scanEachLabel = g.given; }},
        {.names = {"scan-modem-first"},
         .help = "With --station: each modem's serial is scanned (\"slotN SERIAL\") before its run, and must be "
                 "the one the modem reports.",
         .modes = kStation,
         .fillStation = [](Station& s, const Given& g) { s.scanModemFirst = g.given; }},
        {.names = {"scan-fifo"},
         .valueName = "PATH",
         .help = "With --station: read the scans from the FIFO at PATH instead of standard input.",
         .modes = kStation,
         .fillStation = [](Station& s, const Given& g) { s.scanFifo = g.Last(); }},
        {.names = {"serve"},
         .valueName = "[ADDR:]PORT",
         .help = "With --station: serve the bench's read-only page (/, /events, /metrics, /records.csv) on PORT "
                 "of ADDR (default 127.0.0.1). Alone with a postgresql:// --store: every bench sharing it.",
         .modes = kStation,
         .fillStation = [](Station& s, const Given& g) { s.serve = g.Last(); }},
    };
    // A reference to the one static vector, built on the first call, so the row pointers taken in
    // ReadCommandLines stay valid for the program's life.
    return rows;
}

// Checks nothing itself: it only copies what the parser found, and flags repetitions and options
// foreign to a station for the checks that follow.
CommandLines ReadCommandLines(const ParsedLine& parsed)
{
    const std::vector<OptionRow>& table = OptionTable();
    // The row a name given belongs to; the parser knows no other names.
    auto rowOf = [&table](const std::string& name) -> const OptionRow* {
        // A linear search over every row's names for each lookup; short and long names both match,
        // so "h" and "help" find the same row, and a name no row has gives null.
        for (const OptionRow& row : table) {
            if (std::find(row.names.begin(), row.names.end(), name) != row.names.end())
                return &row;
        }
        return nullptr;
    };

    CommandLines lines;
    // Every row is visited, given or not, so each field the fills write is set from this pass: an
    // option left out sets its flag false or its value empty.
    for (std::size_t i = 0; i < table.size(); ++i) {
        const OptionRow& row = table[i];
        // Starts fresh for each row, so nothing carries over from the row before.
        GivenOption given;
        // Given when any name on the line maps to this row, matched by row address, so -h and
        // --help both mark the help row; a switch counts as given this way with no values at all.
        given.given = std::any_of(parsed.names.begin(), parsed.names.end(),
                                  [&](const std::string& name) { return rowOf(name) == &row; });
        // A row past the end of parsed.values keeps no values.
        if (i < parsed.values.size())
            given.values = parsed.values[i];
        // Rows for a station only have no fill and leave the one-modem line untouched.
        if (row.fill != nullptr)
            row.fill(lines.line, given);
        // A row with both functions fills both structs from the same GivenOption, e.g. --json sets
        // json in each.
        if (row.fillStation != nullptr)
            row.fillStation(lines.station, given);
        // Which of two values was meant cannot be guessed.
        if (!row.valueName.empty() && given.values.size() > 1) {
            // A switch (no valueName) given twice is not flagged. E.g. --port a --port b: the
            // one-modem line gets "b" and lists "--port" as repeated, while the station gets both
            // ports and no repetition.
            lines.line.repeated.push_back(row.Shown());
            if (!row.stationKeepsEvery)
                lines.station.repeated.push_back(row.Shown());
        }
    }
    // Only the one-modem line receives the positional arguments here.
    lines.line.positional = parsed.positional;

    // This second pass goes by the names in the order given, so `others` keeps the command line's
    // order rather than the table's.
    for (const std::string& name : parsed.names) {
        // A name with no row yields null and is treated as an option a station does not take.
        const OptionRow* row = rowOf(name);
        // One-letter names take one dash, others two, as typed: "h" becomes "-h", "mdn" becomes
        // "--mdn".
        const std::string option = (name.size() == 1 ? "-" : "--") + name;
        // Unknown names and rows without kStation or kRelease are kept, each once: --mdn 1 --mdn 2
        // beside --station adds "--mdn" a single time.
        if ((row == nullptr || !row->ForStation()) &&
            std::find(lines.station.others.begin(), lines.station.others.end(), option) ==
                lines.station.others.end())
            lines.station.others.push_back(option);
    }
    return lines;
}
