#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "records/history_query.h"

// The questions --history and --stats ask of the run records: the options
// as the parser found them, their checks, and the answer as text. The
// filtering and the figures themselves are records/history_query's, shared
// with the history window.

struct HistoryCommandLine {
    bool stats = false;
    bool csv = false;
    std::optional<std::string> serial;
    std::optional<std::string> since;
    std::optional<std::string> result;
};

enum class HistoryFormat { Table, Json, Csv };

struct HistoryRequest {
    bool stats = false;
    HistoryFilter filter;
    // The last this many records that match; none: all of them (the default
    // with --since, which bounds them already).
    std::optional<std::size_t> count;
    HistoryFormat format = HistoryFormat::Table;
    // Standard output is a terminal: CSV cells show control characters as
    // '?' (a table always does; JSON escapes them).
    bool terminal = false;
};

// True when an option that only --history or --stats take is given.
bool AnyHistoryOption(const HistoryCommandLine& line);

// Fills `request` from the options (`mdn` is --mdn, `count` the N given
// after --history), or says why they make no sense.
std::optional<std::string> CheckHistoryRequest(const HistoryCommandLine& line, const std::optional<std::string>& mdn,
                                               std::optional<std::size_t> count, bool json,
                                               HistoryRequest& request);

// The answer for standard output, or what went wrong for standard error
// with the exit status.
struct HistoryAnswer {
    int status = 0;
    std::string out;
    std::string err;  // one line without the program's name, or empty
    // A line for standard error beside the answer, or empty: how many lines
    // of the records could not be read.
    std::string note;
};

// From the records of `stateDir`, or with a server's URL in `storeUrl`
// (--store) from every station's records copied there.
HistoryAnswer AnswerHistory(const HistoryRequest& request, const std::string& stateDir,
                            const std::string& storeUrl = std::string());
