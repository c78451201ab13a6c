#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "station/serve_address.h"

// The command line of a station and of --release, checked without Qt:
// main.cpp reads the options with QCommandLineParser into a
// StationCommandLine, and everything said here decides whether it makes
// sense before any port is opened or the store is touched.

struct StationCommandLine {
    bool station = false;
    bool json = false;
    bool events = false;
    std::optional<std::string> store;  // --store URL
    std::optional<std::string> storePasswordFile;
    std::optional<std::string> worklist;
    std::vector<std::string> ports;  // every --port, in order
    std::optional<std::string> settleMs;
    std::optional<std::string> release;
    std::vector<std::string> reprovision;  // every --reprovision SERIAL, in order
    std::optional<std::string> operatorName;  // --operator NAME
    bool requireOperator = false;             // --require-operator
    std::optional<std::string> label;    // --label TEMPLATE
    std::optional<std::string> printer;  // --printer DEST
    bool scanEachLabel = false;          // --scan-each-label
    bool scanModemFirst = false;         // --scan-modem-first
    std::optional<std::string> scanFifo; // --scan-fifo PATH
    std::optional<std::string> serve;      // --serve [ADDR:]PORT
    // Other options given beside these ("--mdn"), which a station does not
    // take.
    std::vector<std::string> others;
    std::vector<std::string> repeated;  // --worklist, --settle-ms or --release given twice
};

struct StationRequest {
    // Serve: the page of every bench that shares the store, without a
    // station of our own.
    enum class Mode { Run, Release, Serve };
    Mode mode = Mode::Run;
    std::string worklist;
    std::vector<std::string> ports;
    uint32_t settleMs = 2000;
    bool json = false;
    bool events = false;  // the runs' events as JSON Lines, each result among them
    // The claim store: a server's URL; empty: the state folder's.
    std::string store;
    std::string storePasswordFile;  // as Request's
    std::string mdn;  // Release
    // Serials of modems that passed on the list before and are to be
    // provisioned again, each once (--reprovision).
    std::vector<std::string> reprovision;
    // Who does the runs (--operator), kept in each record and claim; empty:
    // no one said.
    std::string operatorName;
    // No slot starts a run without an operator (--require-operator).
    bool requireOperator = false;
    // A label after each pass (empty: none), and the scans asked for.
    std::string label;
    std::string printer;
    bool scanEachLabel = false;   // each label printed is scanned back
    bool scanModemFirst = false;  // each modem's serial is scanned before its run
    // Scans as "slotN CODE" lines: standard input, or this FIFO when given.
    std::string scanFifo;
    // --serve: the page is served there.
    std::optional<ServeAddress> serve;
};

struct CheckedStationRequest {
    std::optional<StationRequest> request;
    std::string error;
};

// Whether the command line asks for a station or a release at all.
bool AsksForStation(const StationCommandLine& line);

CheckedStationRequest CheckStationCommandLine(const StationCommandLine& line);

// The longest settle time taken: ten minutes.
inline constexpr uint32_t kLongestSettleMs = 600000;
