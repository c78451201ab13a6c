#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The inputs of a run, taken when Start is pressed and used for the whole
// run: a field edited meanwhile does not reach the modem.
struct RunInputs {
    std::string mdn;
    std::string min;
    std::string desiredBaud;  // one of the rate list's entries
};

enum class RunResult { Success, Error, Interrupted };
enum class OverAirUpdate { NotReached, Done, Bypassed };

// What a run did, as its end leaves it: for the command line's result and
// the run records.
struct RunReport {
    RunResult result = RunResult::Interrupted;
    // The name of the step that failed or was under way when the run was
    // stopped ("Unlock Module"); empty after a success.
    std::string failedStep;
    RunInputs inputs;
    int portBaudRate = 0;                // the rate the run talked to the modem at
    std::optional<std::string> version;  // the modem's line in answer to the version check
    std::optional<int> signalDbm;        // the run's own signal check
    OverAirUpdate overAir = OverAirUpdate::NotReached;
    uint32_t durationMs = 0;
};
