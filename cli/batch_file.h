#pragma once

#include <string>
#include <vector>

#include "cli/options.h"

// A batch file: one modem a line, "port,mdn[,min[,rate]]". Blank lines are
// skipped, and so is everything from a '#' to the end of its line. Blanks
// around a field do not count. An empty MIN (COM3,5551234567,,9600) is the
// MDN, as a missing one is.
struct BatchParse {
    std::vector<ModemRequest> modems;  // each with its line number
    // "line 4: the MDN '55x' may hold digits only", in line order.
    std::vector<std::string> errors;
};

// Checks every line; ports are only checked for being there: whether they
// exist, and whether two lines name the same one, takes the port map.
BatchParse ParseBatch(const std::string& text);
