#pragma once

#include <string>
#include <vector>

#include "cli/modem_job.h"
#include "cli/options.h"

class PortResolver;

// A batch file: one modem a line, "port,mdn[,min[,rate]]". Blank lines are
// skipped, and so is everything from a '#' to the end of its line. Blanks
// around a field do not count. An empty MIN (COM3,5551234567,,9600) is the
// MDN, as a missing one is.
struct BatchLine {
    ModemRequest modem;  // its port is set whenever the line names one
    std::string error;   // empty for a good line
};

// Every line that is not blank or a comment, in order, with what is wrong
// with it as far as the text tells: whether a port exists, and whether two
// lines name the same one, takes the port map.
std::vector<BatchLine> ParseBatch(const std::string& text);

// The modems of a batch file, ready to run, or every problem in it.
struct CheckedBatch {
    std::vector<JobOrder> orders;
    std::vector<int> lines;           // each order's line
    // "line 4: the MDN '55x' may hold digits only", in line order; the
    // batch runs only when there is none.
    std::vector<std::string> errors;
};

// Parses and checks the whole file before anything is opened: the fields,
// then the ports in `resolver` (unknown ones, folders, files, the same port
// on two lines, however named).
CheckedBatch CheckBatch(const std::string& text, PortResolver& resolver);
