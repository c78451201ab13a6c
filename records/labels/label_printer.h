#pragma once

#include <optional>
#include <string>
#include <vector>

// Where labels go:
//   raw://HOST[:PORT]  the raw TCP port label printers listen on (9100)
//   lp[:QUEUE]         a CUPS queue through lp (the default queue without one)
//   exec:PROGRAM       a program given the label file's path
struct PrinterDestination {
    enum class Kind { Raw, Lp, Command };
    Kind kind = Kind::Raw;
    std::string host;     // Raw
    std::string port;     // Raw: "9100"
    std::string queue;    // Lp: empty for the default queue
    std::string program;  // Command
    std::string text;     // as given

    bool NeedsFile() const { return kind != Kind::Raw; }
};

// The destination `text` names, or none with the reason in `problem`.
std::optional<PrinterDestination> ParsePrinter(const std::string& text, std::string& problem);

// The lp command line that prints `file`: raw (a printer language such as
// ZPL, passed through untouched) or a document CUPS converts (PNG, PDF).
std::vector<std::string> LpCommandLine(const std::string& queue, const std::string& file, bool raw,
                                       const std::string& title);

// One label to send: its bytes, and for lp and a program the file that holds
// them.
struct LabelJob {
    std::string bytes;
    std::string file;   // written before SendLabel
    bool raw = true;    // ZPL: lp passes it through
    std::string title;  // the print job's name
};

// Sends the label and waits, at most `limitMs`: for a raw printer until it
// has taken the whole label and closed its end, for lp or a program until it
// has ended with status 0. Empty when printed, else why not (one line).
// It waits: a worker thread's call, never the loop's.
std::string SendLabel(const PrinterDestination& printer, const LabelJob& job, int limitMs);

// How long a print may take unless the environment says
// (VAVAVEDIZA_PRINT_LIMIT_MS, for tests).
int PrintLimitMs();
