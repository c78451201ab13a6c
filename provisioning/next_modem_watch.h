#pragma once

#include "provisioning/provisioning_events.h"

// Tells, from a machine's events, when another modem has taken the place of
// the one a run just provisioned: after a successful run the modem stopped
// answering (a poll unanswered, the port gone) and then a modem answered
// again (a reading, or a rate found by the search). The numbers that run
// stored are in use from then on: a face must not offer them to the next
// modem. After a failed or stopped run nothing is told: that is most often
// the same modem tried again.
class NextModemWatch {
public:
    // Feeds one event; true when it is the answer of the next modem.
    bool NextModemAnswers(const ProvisioningEvent& event)
    {
        if (const auto* ended = std::get_if<RunEnded>(&event)) {
            phase = ended->report.result == RunOutcome::Success ? Phase::AfterSuccess : Phase::Off;
        } else if (std::holds_alternative<RunStarted>(event)) {
            phase = Phase::Off;
        } else if (const auto* reading = std::get_if<SignalRead>(&event)) {
            if (!reading->dbm && phase == Phase::AfterSuccess)
                phase = Phase::Gone;
            else if (reading->dbm && phase == Phase::Gone)
                return Answered();
        } else if (std::holds_alternative<RateAdopted>(event) && phase == Phase::Gone) {
            return Answered();
        }
        return false;
    }

private:
    enum class Phase { Off, AfterSuccess, Gone };

    bool Answered()
    {
        phase = Phase::Off;
        return true;
    }

    Phase phase = Phase::Off;
};
