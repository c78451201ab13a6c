#pragma once

#include <string>
#include <vector>

#include "cli/modem_job.h"
#include "cli/options.h"

class PortResolver;

// The order for one modem of a request, on the port it names.
JobOrder OrderOf(const ModemRequest& modem, const PortId& port);

// A batch file: one modem a line, "port,mdn[,min[,rate]]". Blank lines are
// skipped, and so is everything from a '#' to the end of its line. Blanks
// around a field do not count. An empty MIN (COM3,5551234567,,9600) is the
// MDN, as a missing one is.
// The modems of a batch file, ready to run, or every problem in it.
struct CheckedBatch {
    std::vector<JobOrder> orders;  // in line order
    // "line 4: the MDN '55x' may hold digits only", in line order; the
    // batch runs only when there is none.
    std::vector<std::string> errors;
};

// Parses and checks the whole file before anything is opened: the fields,
// then the ports in `resolver` (unknown ones, folders, files, the same port
// on two lines, however named).
CheckedBatch CheckBatch(const std::string& text, PortResolver& resolver);
