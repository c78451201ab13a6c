#pragma once

#include <optional>
#include <string>
#include <vector>

#include "provisioning/input_rules.h"

// A work list: the MDNs a carrier issued, one entry a line, "mdn[,min[,rate]]",
// handed out to modems in file order. Lines are read as batch lines are
// (provisioning/input_rules.h): '#' comments, blank lines, a byte order
// mark and CR line ends are ignored; an empty MIN is the MDN, no rate is the
// rate found.

// What a slot shows when no entry is left for a new modem.
inline constexpr const char* kWorkListUsedUp = "Work list used up";

struct WorkEntry {
    ModemNumbers numbers;
    int line = 0;  // its line in the file, from 1
};

struct WorkList {
    // The file's absolute path with links resolved: the same file reached by
    // two names is one list.
    std::string path;
    std::vector<WorkEntry> entries;  // in file order
};

// A list, or every problem in it ("line 4: the MDN '55x' may hold digits
// only", "line 9: the MDN 5551234567 is on line 2 already"), in line order.
// There is a list only when there is no problem: nothing is handed out from
// a file with a bad line.
struct CheckedWorkList {
    std::optional<WorkList> list;
    std::vector<std::string> errors;
};

// Checks `text`, the contents of the work list at `path` (kept as given).
CheckedWorkList CheckWorkList(const std::string& text, const std::string& path);

// Reads and checks the file at `path`. A file that cannot be read, is no
// regular file or holds no entry is one error naming the path.
CheckedWorkList ReadWorkList(const std::string& path);
