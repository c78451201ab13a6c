#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/run_record.h"

enum class TableTime { Local, Utc };
// WithIdentities adds who and what: the station and user after the start,
// the modem's serial after the MIN.
enum class TableColumns { Runs, WithIdentities };

// The records as a fixed-width text table, one header line and one line per
// record, each ending in "\n": started (the header says local time or UTC),
// port, result, failed step, MDN, MIN, rate (detected/desired), signal,
// duration. A missing value shows as "-"; control characters show as "?", and
// over-long cells are cut with "...".
std::string FormatHistoryTable(const std::vector<RunRecord>& records, TableTime time = TableTime::Local,
                               TableColumns which = TableColumns::Runs);

// A run's duration in seconds with one decimal, cut rather than rounded
// ("5.9 s" for 5985 ms), as the table and the result lines show it; "-" when
// negative.
std::string FormatDuration(std::int64_t ms);
