#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "provisioning/provisioning_events.h"
#include "records/run_record.h"

// The JSON Lines that --events writes for other programs, one object a line
// with "event", "port" and "t_ms" (milliseconds since the program started):
//
//   {"event":"run-started","port":"COM3","t_ms":15}
//   {"event":"step","port":"COM3","t_ms":2031,"index":1,"count":9,"step":"Check Version"}
//   {"event":"wait","port":"COM3","t_ms":2032,"step":"Check Version","limit_ms":3000}
//   {"event":"signal","port":"COM3","t_ms":3120,"dbm":-73}
//   {"event":"port-lost","port":"COM3","t_ms":4100}
//   {"event":"result","port":"COM3","t_ms":9500,"record":{...the run record...}}

// The tick an event happened at: a run's start at the tick the run began,
// which its pause counts from, anything else at `now`, when it is told.
uint32_t EventTick(const ProvisioningEvent& event, uint32_t now);

// The line for one of the machine's events, without its line end; none for
// an event other programs are not told of (the log, the serial number, a
// rate adopted, the port back, the run's end, which is the result line).
std::optional<std::string> EventLine(const std::string& port, uint32_t tMs, const ProvisioningEvent& event);

// The result line: the record as --json prints it, under "record".
std::string ResultEventLine(const std::string& port, uint32_t tMs, const RunRecord& record);
