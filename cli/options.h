#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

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
    bool json = false;
    std::optional<std::string> port;
    std::optional<std::string> mdn;
    std::optional<std::string> min;
    std::optional<std::string> rate;
    std::optional<std::string> baud;
    std::optional<std::string> batch;
    std::vector<std::string> positional;
    std::vector<std::string> repeated;  // options given more than once ("--mdn")
};

enum class Mode { Help, Version, ListPorts, Run, Batch, History };

struct Request {
    Mode mode = Mode::Help;
    bool json = false;
    ModemRequest modem;              // Mode::Run
    std::string batchFile;           // Mode::Batch
    std::size_t historyCount = 20;   // Mode::History
};

// A request, or the one-line reason why the command line makes no sense.
struct CheckedRequest {
    std::optional<Request> request;
    std::string error;
};

CheckedRequest CheckCommandLine(const CommandLine& line);

// A value from the command line or a batch file as a message shows it:
// control characters as '?', and a long one cut after kLongestShownValue
// characters, with its length in bytes.
std::string ShownValue(const std::string& text);
inline constexpr std::size_t kLongestShownValue = 200;
// The same between single quotes.
std::string Quoted(const std::string& text);

// Why `text` cannot be an MDN or MIN (`what` names it in the message), or
// nothing when it is one: digits only, one to kLongestNumber of them. Only
// digits may reach an AT command, as in the window's fields.
std::optional<std::string> NumberProblem(const std::string& what, const std::string& text);

// One of ProbeRates written in decimal, or nothing.
std::optional<int> ParseRate(const std::string& text);
// Why `text` is not a rate, naming the option or field, or nothing.
std::optional<std::string> RateProblem(const std::string& what, const std::string& text);
// "300, 1200, ..., 115200", for messages and --help.
std::string RateList();

// "auto": every port of the map is probed and the one with a modem is used.
inline constexpr const char* kAutoPort = "auto";
