#pragma once

#include "platform/overload.h"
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
        return std::visit(Overload{
                              [this](const RunEnded& ended) {
                                  phase = ended.report.result == RunOutcome::Success ? Phase::AfterSuccess
                                                                                     : Phase::Off;
                                  return false;
                              },
                              [this](const RunStarted&) {
                                  phase = Phase::Off;
                                  return false;
                              },
                              [this](const SignalRead& reading) {
                                  if (!reading.dbm && phase == Phase::AfterSuccess)
                                      phase = Phase::Gone;
                                  else if (reading.dbm && phase == Phase::Gone)
                                      return Answered();
                                  return false;
                              },
                              [this](const RateAdopted&) { return phase == Phase::Gone && Answered(); },
                              // A run's inside and the log tell nothing of which modem is there.
                              [](const LogText&) { return false; },
                              [](const StepBegun&) { return false; },
                              [](const WaitBegun&) { return false; },
                              [](const SerialRead&) { return false; },
                              [](const PortLost&) { return false; },
                              [](const PortBack&) { return false; },
                          },
                          event);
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
