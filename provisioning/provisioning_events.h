#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "provisioning/run_report.h"

// What the provisioning machine tells the face that holds it: each thing
// once, as it happens. The window turns these into its fields, captions,
// meter and log; the command line, the station and the tests take them as
// they are. Everything an event refers to lives until the call returns.

// Text for the log, exactly as the machine writes it (line ends as the
// modem and the headings have them).
struct LogText {
    std::string_view text;
};

// A run begins with these inputs; nothing of it has been logged yet. `tick`
// is the clock's tick it began at, the one its pause counts from: a face
// that tells of the start after doing something about it (a record opened
// on a slow disk) stamps it with this, not with the time it got round to it.
struct RunStarted {
    const RunInputs& inputs;
    uint32_t tick;
};

// A step of the run begins: its heading's name ("Wait For Reboot"), its
// place among the run's steps (1-based) and their count.
struct StepBegun {
    std::string_view step;
    int index;
    int count;
    bool isUpdate = false;  // the over-air update: the modem must stay plugged in
};

// The step's command is out (or, for the restart, the wait has begun): its
// answer is awaited for at most `limitMs`.
struct WaitBegun {
    std::string_view step;
    uint32_t limitMs;
};

// A signal reading: dBm and the meter's position 0..31, for every answered
// idle poll and for the run's own check; or none, once, when the poll goes
// unanswered or the port is gone.
struct SignalRead {
    std::optional<int> dbm;
    int meterPosition;
};

// A station's run has asked the modem its serial number: the answer, or
// none (ERROR, or nothing within the limit). The run holds until the face
// gives it the inputs for this modem (ProvideInputs) or stops it.
struct SerialRead {
    std::optional<std::string_view> serial;
};

// The idle search found the modem answering at another rate: the port is
// now opened at it.
struct RateAdopted {
    int rate;
};

// The run's port went away. In the restart wait it is waited for (a modem
// on USB goes away while it restarts) and PortBack follows when it is open
// again; anywhere else the run ends with it.
struct PortLost {};
struct PortBack {};

// The run has ended, whichever way; everything of it has been logged.
struct RunEnded {
    const RunReport& report;
};

using ProvisioningEvent =
    std::variant<LogText, RunStarted, StepBegun, WaitBegun, SerialRead, SignalRead, RateAdopted, PortLost, PortBack,
                 RunEnded>;

class ProvisioningEvents {
public:
    virtual ~ProvisioningEvents() = default;
    virtual void OnEvent(const ProvisioningEvent& event) = 0;
};
