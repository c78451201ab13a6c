#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// What an operator types or lists for a modem, checked the same way wherever
// it comes from: the command line, a batch file, a work list. Only digits
// may reach an AT command, as in the window's fields.

// Whether `text` is one or more of 0-9 and nothing else.
bool AllDigits(const std::string& text);

// A value from the command line or a file as a message shows it: control
// characters as '?', and a long one cut after kLongestShownValue
// characters, with its length in bytes.
std::string ShownValue(const std::string& text);
inline constexpr std::size_t kLongestShownValue = 200;
// The same between single quotes.
std::string Quoted(const std::string& text);

// Why `text` cannot be an MDN or MIN (`what` names it in the message), or
// nothing when it is one: digits only, one to kLongestNumber of them.
std::optional<std::string> NumberProblem(const std::string& what, const std::string& text);

// One of ProbeRates written in decimal, or nothing.
std::optional<int> ParseRate(const std::string& text);
// Why `text` is not a rate, naming the option or field, or nothing.
std::optional<std::string> RateProblem(const std::string& what, const std::string& text);
// "300, 1200, ..., 115200", for messages and --help.
std::string RateList();

// A line of an input file that holds something: its number (from 1) and its
// comma-separated fields, each without the blanks around it.
struct InputLine {
    int number = 0;
    std::vector<std::string> fields;  // at least one, maybe empty
};

// The lines of a file of one item a line, in order. A UTF-8 byte order mark
// (editors that save "with signature" put one first) and CR line ends are
// ignored, everything from a '#' to the end of its line is a comment, and
// lines with nothing left are skipped.
std::vector<InputLine> ReadInputLines(const std::string& text);

// "too many fields (5): <form>" when `line` has more than `most` fields.
std::optional<std::string> FieldCountProblem(const InputLine& line, std::size_t most, const char* form);

// The numbers of a modem from "mdn[,min[,rate]]", as a batch line or a work
// list entry gives them.
struct ModemNumbers {
    std::string mdn;
    std::string min;          // the MDN when empty or missing
    std::optional<int> rate;  // the datalogger's rate; none: the rate found
};

// Reads the MDN, MIN and rate from `fields` starting at `first`: the
// problem ("the MDN is missing: <form>", "the MIN '5x' may hold digits
// only", ...) or nothing when `numbers` is filled in.
std::optional<std::string> ReadModemNumbers(const std::vector<std::string>& fields, std::size_t first,
                                            const char* form, ModemNumbers& numbers);

// The longest operator's name taken, in bytes.
inline constexpr std::size_t kLongestOperatorName = 200;
// Why `text` cannot be the operator's name (`what` names the option or
// field), or nothing when it can: one to kLongestOperatorName bytes of UTF-8
// text without control characters, kept as given. A name that could steer
// a terminal, or that JSON cannot hold byte for byte, is refused where it is
// given rather than altered on the way into the records.
std::optional<std::string> OperatorProblem(const std::string& what, const std::string& text);
