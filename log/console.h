#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "log/status_line.h"
#include "platform/write_all.h"

// Where the program's text goes. Standard error gets the log as the window
// shows it, and messages; standard output the results. In a batch every log
// line is prefixed with "[COMn] " and held until it is complete, so lines of
// different modems never mix. With progress on (standard error is a
// terminal), the status lines stay at the bottom of the terminal, redrawn in
// place, and the log scrolls above them.
//
// Messages and results are shown with '?' for whatever could steer the
// terminal. A write to standard output that fails is remembered, so that
// the program can say so at its end.
class Console {
public:
    struct Options {
        int errFd = 2;
        int outFd = 1;
        bool progress = false;  // status lines at the bottom
        bool prefix = false;    // "[COMn] " before every log line
        // Standard error is a terminal: the log, which carries the modem's
        // own bytes, is shown there with '?' for control characters too.
        bool terminal = false;
        int columns = 80;       // the terminal's size, for the status lines
        int rows = 24;
    };

    // A log line held for its end longer than this goes out in pieces, each
    // a line of its own.
    static constexpr std::size_t kLongestHeldLine = 16 * 1024;

    explicit Console(Options options);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Log text of the modem on `port` ("COM3"), as the log shows it.
    void Log(const std::string& port, const std::string& shown);
    // That modem's log is over: an unfinished line goes out as it is.
    void EndLog(const std::string& port);
    // One line on standard output; one message on standard error.
    void Out(const std::string& line);
    void Err(const std::string& line);
    // Progress only: where the status lines come from (one per modem); they
    // are asked for at every redraw.
    void SetStatusSource(std::function<std::vector<StatusLine>()> source);
    // Progress only: draws the status lines again.
    void Redraw();
    // Progress only: the status lines leave the terminal.
    void ClearStatus();

    bool Progress() const { return options.progress; }
    // The errno of the first write to standard output that failed, or 0.
    int OutError() const { return outError; }

private:
    void WriteLines(const std::string& port, const std::string& text);
    // Writes `text` to standard error with the status lines taken away
    // before and drawn again after.
    void WriteAboveStatus(int fd, const std::string& text);
    std::string StatusBlock();
    std::string EraseBlock() const;

    Options options;
    std::map<std::string, std::string> partial;  // unfinished line per port
    std::function<std::vector<StatusLine>()> statusSource;
    int drawnLines = 0;  // status lines on the terminal now
    int outError = 0;
};

// The status lines as drawn on a terminal of `columns` and `rows`: at most
// half the rows (the last then says "… and N more"), each narrower than the
// terminal, ports, steps and times in columns; a step too long for the width
// is shortened before anything else is.
std::vector<std::string> FormatStatusLines(const std::vector<StatusLine>& lines, int columns, int rows);

// The console for standard error on `fd`: progress where it is a terminal
// that can take it (not TERM=dumb, not one that reports no size), else
// plain lines; "[COMn] " before log lines when `prefix`.
Console::Options TerminalConsoleOptions(int fd, const char* term, bool prefix);
