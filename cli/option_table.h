#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/station_options.h"

// The command line's options, one row each: main.cpp builds its parser from
// the rows, in their order (--help lists them so), and fills the requests
// through them; the modes say which options a station takes. No Qt here, so
// the table itself is tested.

// The modes an option belongs to, as bits; every row has at least one.
enum OptionMode : unsigned {
    kTelling = 1u << 0,   // --help, --version, --list-ports: an answer, then the end
    kOneModem = 1u << 1,  // --port PORT --mdn DIGITS
    kBatch = 1u << 2,     // --batch FILE
    kRecords = 1u << 3,   // --history and --stats
    kStation = 1u << 4,   // --station
    kRelease = 1u << 5,   // --release MDN
};
using OptionModes = unsigned;

// What the parser found of one option.
struct GivenOption {
    bool given = false;
    std::vector<std::string> values;  // in the order given; none for a switch

    // The last value, as the parser gives one value; none when not given.
    std::optional<std::string> Last() const;
};

struct OptionRow {
    std::vector<std::string> names;  // "h", "help": the last is the one messages name
    std::string valueName;           // "PORT"; empty: a switch
    std::string help;
    OptionModes modes = 0;
    // The field it fills in the command line of one modem, a batch and the
    // records.
    void (*fill)(CommandLine&, const GivenOption&) = nullptr;
    // The field it fills in a station's or a release's command line; null
    // for an option neither takes.
    void (*fillStation)(StationCommandLine&, const GivenOption&) = nullptr;
    // A station keeps every value (a --port for each slot, every
    // --reprovision): given twice is no repetition there.
    bool stationKeepsEvery = false;

    // "--help": how messages name it.
    std::string Shown() const { return "--" + names.back(); }
    // Whether a station or a release takes it.
    bool ForStation() const { return (modes & (kStation | kRelease)) != 0; }
};

// Every option, in the order --help lists them.
const std::vector<OptionRow>& OptionTable();

// The one positional argument: the count of --history.
struct PositionalArgument {
    const char* name;
    const char* help;
    const char* syntax;
};
inline constexpr PositionalArgument kHistoryCount{"N", "With --history: how many records.", "[N]"};

// What the parser found, without Qt.
struct ParsedLine {
    // Every option's name as given, in order, without its dashes ("h",
    // "mdn"); an option given twice is here twice.
    std::vector<std::string> names;
    // Each row's values in the order given, a row of the table each.
    std::vector<std::vector<std::string>> values;
    std::vector<std::string> positional;
};

// The requests as the parser's result fills them, before any check: the
// one for a modem, a batch or the records, and the one for a station or a
// release.
struct CommandLines {
    CommandLine line;
    StationCommandLine station;
};

// Fills both from what was given, row by row. An option with a value given
// more than once is "repeated" (in the table's order); the station's
// `others` are the options given, in their order, that belong to neither a
// station nor a release.
CommandLines ReadCommandLines(const ParsedLine& parsed);
