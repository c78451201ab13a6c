#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "records/run_record.h"

// The table that ends a batch: one line per modem (port, result, failed
// step, MDN, MIN, rates, signal, duration), no wider than `width`. Where
// that is too narrow for all of it, the least needed columns (MIN, then the
// rates, the signal, the duration, the MDN) are left out and a last line
// names them; --history shows every column. Each line ends in "\n".
std::string FormatSummaryTable(const std::vector<RunRecord>& records, std::size_t width = 80);
