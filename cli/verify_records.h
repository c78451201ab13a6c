#pragma once

#include <string>

// --verify-records: the chain of runs.jsonl checked from its first line to
// its last, and with a server's URL (--store) its end against the latest
// records the server has of it.
struct VerifyAnswer {
    int status = 0;   // 0 the chain holds, 1 it breaks or cannot be read
    std::string out;  // the finding, one line, for standard output
    std::string err;  // why nothing could be said, one line, or empty
};

VerifyAnswer VerifyRecords(const std::string& stateDir, const std::string& storeUrl = std::string());
