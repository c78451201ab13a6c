#pragma once

#include <string>

#include "records/run_record.h"

// The program's exit status for one modem's result: 0 success, 1 a step
// stopped with error, 3 the port could not be opened, 4 no modem answered,
// 130 interrupted. A batch ends with the highest of its modems'.
int ExitStatusOf(RunOutcome outcome);

inline constexpr int kUsageStatus = 2;

// One readable line for standard output:
//   COM3 /dev/ttyUSB0: success, MDN 5551234567, 9600 -> 115200 baud, -73 dBm,
//   over-air update done, 41.2 s
// `detail` says more about a result without a run (why the port did not
// open); it goes in brackets after the result.
std::string ResultLine(const RunRecord& record, const std::string& detail = {});
