#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/port_id.h"

// The most digits an MDN or a MIN may have, in the window and on the
// command line: what goes into one AT command stays a sensible length.
inline constexpr int kLongestNumber = 15;

// The inputs of a run, taken when Start is pressed and used for the whole
// run: a field edited meanwhile does not reach the modem.
struct RunInputs {
    std::string mdn;
    std::string min;
    int desiredRate = 0;  // the datalogger's rate, one of ProbeRates
    PortId port;
    // A station's run: the modem is asked its serial number first, and the
    // numbers above are given once it is known (ProvideInputs).
    bool readSerial = false;

    bool operator==(const RunInputs&) const = default;
};

// How a run ended, for every face and for the records. A run of the machine
// ends in Success, Error or Interrupted; OpenFailed and NoModem end a job
// before its run could start.
enum class RunOutcome {
    Success,
    Error,        // a step answered ERROR, timed out or lost its port
    OpenFailed,   // the port could not be opened
    NoModem,      // nothing answered at any rate
    Interrupted,  // stopped by the user or by a signal
};

// What became of the over-air update step, once it was decided.
enum class OtaOutcome {
    Done,
    Bypassed,  // skipped for a weak signal
};

// How one step of a run ended.
enum class StepEnd {
    Done,
    Failed,    // the modem answered with an error
    TimedOut,
    PortLost,
    Stopped,   // by the user or a signal
};

// One step of a run as it went: for the records' timings.
struct StepTiming {
    std::string step;         // the heading's name, "Unlock Module"
    uint32_t startMs = 0;     // from the run's start
    uint32_t durationMs = 0;
    StepEnd end = StepEnd::Done;
    uint32_t limitMs = 0;     // the limit of its wait; 0 before one began

    bool operator==(const StepTiming&) const = default;
};

// What a run did, as its end leaves it: for the faces' results and the run
// records.
struct RunReport {
    RunOutcome result = RunOutcome::Interrupted;
    // The name of the step that failed or was under way when the run was
    // stopped ("Unlock Module"); empty after a success.
    std::string failedStep;
    // The line of the modem's reply that refused the failed step
    // ("+CME ERROR: 10"); none for any other end.
    std::optional<std::string> errorLine;
    RunInputs inputs;
    int portBaudRate = 0;                // the rate the run talked to the modem at
    std::optional<std::string> serial;   // the modem's answer to AT+GSN, where the run asked
    std::optional<std::string> version;  // the modem's line in answer to the version check
    std::optional<int> signalDbm;        // the run's own signal check
    std::optional<OtaOutcome> ota;       // none: the run never came to decide it
    uint32_t durationMs = 0;
    std::vector<StepTiming> steps;       // the steps begun, in order
    // The step that writes the MDN was begun: the MDN may be in the modem.
    bool mdnSent = false;
};
