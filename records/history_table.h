#pragma once

#include <string>
#include <vector>

#include "records/run_record.h"

enum class TableTime { Local, Utc };

// The records as a fixed-width text table, one header line and one line per
// record, each ending in "\n": started (the header says local time or UTC),
// port, result, failed step, MDN, MIN, rate (detected/desired), signal,
// duration. A missing value shows as "-"; control characters show as "?", and
// over-long cells are cut with "...".
std::string FormatHistoryTable(const std::vector<RunRecord>& records,
                               TableTime time = TableTime::Local);
