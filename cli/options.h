#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "provisioning/input_rules.h"
#include "cli/history_query.h"

// The command line's checks that need no Qt: main.cpp reads the options with
// QCommandLineParser into a CommandLine, and everything said here decides
// whether it makes sense before any port is opened.

// One modem to provision, as the command line or a batch line names it.
struct ModemRequest {
    std::string port;         // "COM3", a device path, or "auto"
    std::string mdn;
    std::string min;          // the MDN when none was given
    std::optional<int> rate;  // the datalogger's rate; none: the rate found
    std::optional<int> baud;  // open at this rate, without detection
    int line = 0;             // its line in a batch file; 0 on the command line
};

// What the parser found, before any check. An option given without its
// value cannot come from QCommandLineParser, so every value is a string.
struct CommandLine {
    bool help = false;
    bool version = false;
    bool listPorts = false;
    bool history = false;
    bool verifyRecords = false;  // --verify-records
    bool json = false;
    bool events = false;
    std::optional<std::string> port;
    std::optional<std::string> mdn;
    std::optional<std::string> min;
    std::optional<std::string> rate;
    std::optional<std::string> baud;
    std::optional<std::string> batch;
    std::optional<std::string> store;  // --store: the claim store, and the records asked
    std::optional<std::string> storePasswordFile;  // --store-password-file
    std::optional<std::string> operatorName;  // --operator
    std::optional<std::string> label;    // --label TEMPLATE
    std::optional<std::string> printer;  // --printer DEST
    std::optional<std::string> reprint;  // --reprint MDN|RUN
    std::optional<std::string> reason;   // --reason TEXT
    std::vector<std::string> positional;
    std::vector<std::string> repeated;  // options given more than once ("--mdn")
    HistoryCommandLine query;  // --stats and the filters of --history
};

enum class Mode { Help, Version, ListPorts, Run, Batch, History, VerifyRecords, Reprint };

struct Request {
    Mode mode = Mode::Help;
    bool json = false;
    bool events = false;             // Mode::Run and Mode::Batch: JSON Lines as the runs go
    ModemRequest modem;              // Mode::Run
    std::string batchFile;           // Mode::Batch
    std::size_t historyCount = 20;   // Mode::History
    HistoryRequest history;          // Mode::History, also for --stats
    // --store: a server's URL (the records of every station there); empty:
    // the state folder's store.
    std::string store;
    // --operator: who does the runs (Mode::Run and Mode::Batch); empty when
    // not given.
    std::string operatorName;
    // --store-password-file: read once the line is checked, its password
    // joined to `store` for the connection alone (StoreUrlWithPassword).
    std::string storePasswordFile;
    // --label and --printer: a label after each success (Mode::Run,
    // Mode::Batch) or the one reprinted (Mode::Reprint); empty: none.
    std::string label;
    std::string printer;
    std::string reprint;  // Mode::Reprint: the MDN or the run (as its label names it)
    std::string reason;   // Mode::Reprint: why, for the record
};

// A request, or the one-line reason why the command line makes no sense.
struct CheckedRequest {
    std::optional<Request> request;
    std::string error;
};

CheckedRequest CheckCommandLine(const CommandLine& line);

// Why --store's value names no store; none when it does.
std::optional<std::string> StoreOptionProblem(const std::string& store);

// Why --store-password-file makes no sense beside --store; none when it
// does (or is not given).
std::optional<std::string> StorePasswordFileProblem(const std::optional<std::string>& store,
                                                    const std::optional<std::string>& file);
// The password alone on the first line of `file`, as --store-password-file
// names it, into `password`; or why not: a file that others may read is
// refused, as libpq refuses such a ~/.pgpass.
std::optional<std::string> ReadStorePasswordFile(const std::string& file, std::string& password);
// Said once on standard error when --store holds a password.
extern const char kPasswordInStore[];

// Why --label and --printer make no sense as given (one without the
// other, or an empty value); none when they do or neither is given.
std::optional<std::string> LabelOptionsProblem(const std::optional<std::string>& label,
                                               const std::optional<std::string>& printer);

// --events with --json: two kinds of JSON Lines on one standard output would
// only confuse a reader.
extern const char kEventsOrJson[];

// ShownValue, Quoted, NumberProblem, RateProblem, ParseRate and RateList
// are the input rules the batch file and the work list share
// (provisioning/input_rules.h).

// "auto": every port of the map is probed and the one with a modem is used.
inline constexpr const char* kAutoPort = "auto";
// A raw TCP port carries no settings: the modem's rate must be given.
inline constexpr const char* kSocketNeedsBaud =
    "the rate cannot be set over socket:// (raw TCP): give the modem's rate with --baud";
