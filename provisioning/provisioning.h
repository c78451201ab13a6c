#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "link/baud_probe.h"
#include "platform/clock.h"
#include "platform/next_tick.h"
#include "provisioning/dialog_fields.h"
#include "provisioning/provisioning_state.h"
#include "provisioning/reply.h"
#include "provisioning/run_report.h"

class LogSink;
class ModemPort;
class ProvisioningView;

// The provisioning state machine: one state, one handler per state, run once
// per tick. Handlers never wait: a send state writes and arms sendTick, an
// await state reads only what is already waiting, and every tick ends by
// saying when the next one is worth running (NextTick), so any loop (the
// window's, the command line's) can drive it, and one loop many of them.
class ProvisioningMachine {
public:
    ProvisioningMachine(DialogFields& fields, ModemPort& port, Clock& clock, LogSink& log,
                        ProvisioningView& view);

    // One step of the machine: re-opens a closed port, runs the current
    // state's handler once, and says when to run the next step.
    NextTick ProvisioningTick();
    // When the next step is worth running, as the machine stands now (after
    // Start, Stop or the poll timer).
    NextTick Wanted();

    // Start or Stop, by the current state.
    void OnStartStop();
    // Stops a run in progress as the Stop button does; false when idle.
    bool Stop();
    // Timer 1 expired: the next idle poll may go out.
    void OnPollTimer() { signalPollDue = true; }
    void ResetToIdle();
    // Ends the run as failed; `after` (if any) is logged below the stop line.
    void StopWithError(const std::string& after = {});

    bool IsRunning() const { return IsRunState(currentState); }
    // An await state is current: input from the modem is worth a tick.
    bool IsAwaiting() const { return IsAwaitState(currentState); }
    // The latest run's report; complete once it has ended.
    const RunReport& Report() const { return report; }
    // Milliseconds left of the limit of the answer being awaited; 0 when
    // none is. For a display of progress.
    uint32_t WaitLeftMs();

    ProvisioningState currentState = ProvisioningState::SendSignalPoll;
    std::string ReplyBuffer;
    uint32_t sendTick = 0;
    bool signalPollDue = false;

    // A reply longer than this keeps only its latest bytes: a modem that
    // streams without end must not take the program's memory with it.
    static constexpr std::size_t kMaxReplyBytes = 1024 * 1024;
    // Idle polls unanswered in a row after which the modem is looked for at
    // the other rates (another modem, still at its factory rate, may have
    // taken the last one's place).
    static constexpr int kPollsBeforeSearch = 3;
    // Unanswered idle polls in a row; 0 once one is answered.
    int UnansweredPolls() const { return unansweredPolls; }
    bool IsSearching() const { return unansweredPolls >= kPollsBeforeSearch; }

    // One command and its answer: a row of the step table.
    struct Step;
    enum class Then;

private:
    // The 20 handlers, named after their states.
    void SendSignalPoll();
    void AwaitSignalPoll();
    void SendCheckVersion();
    void AwaitCheckVersion();
    void SendUnlockModule();
    void AwaitUnlockModule();
    void SendEnterMdn();
    void AwaitEnterMdn();
    void SendEnterMin();
    void AwaitEnterMin();
    void SendCommitChanges();
    void AwaitCommitChanges();
    void BeginWaitForReboot();
    void AwaitReboot();
    void SendCheckSignalStrength();
    void AwaitCheckSignalStrength();
    void SendOverAirUpdates();
    void AwaitOverAirUpdates();
    void SendDataloggerSettings();
    void AwaitDataloggerSettings();

    // The one generic send and the one generic wait.
    void CommandSend(const Step& step);
    void ResponseWait(const Step& step);
    void BeginWait(const Step& step);
    void TakeTimeOut(const Step& step);
    void KeepReplyBounded();
    static const Step& StepOf(ProvisioningState state);

    // What some waits do on success, beyond moving to the next state.
    void OnSuccess(Then then, const std::string& reply);
    void ShowPolledSignal(const std::string& reply);
    void ChooseAfterSignalCheck(const std::string& reply);
    void CompleteRun();
    void ShowSignal(int position, const std::string& text);
    void ShowNoSignal();
    // One rate of the search for a modem that no longer answers the poll.
    void SearchStep();

    // The port as a run needs it: false (and the run ended) when it is gone.
    bool PortHeld();
    void EndRunOnWriteFailure(int written, int length);
    std::string PortName() const;
    void OpenPortIfClosed();

    DialogFields& fields;
    ModemPort& port;
    Clock& clock;
    LogSink& log;
    ProvisioningView& view;

    RunReport report;                // its inputs are what Start took for this run
    bool runActive = false;
    uint32_t runStart = 0;
    std::string currentStep;         // name of the step under way
    std::optional<Deadline> pause;   // the pause before the version check
    // The current wait's view of the ReplyBuffer, made by the wait's first
    // tick for the state it belongs to.
    ReplyScan scan;
    std::optional<ProvisioningState> scanOf;
    bool replyTrimmed = false;       // the current wait has dropped bytes

    int unansweredPolls = 0;
    RateCheck search;                // the rate being tried while searching
    int searchIndex = static_cast<int>(ProbeRates.size()) - 1;  // next rate to try
    int searchRate = 0;              // the rate being tried
    int meterShown = -1;             // the meter's position as last shown; -1 before any
};

// Log texts of the run's ends.
inline constexpr const char* kInitializingBanner = "\n********** Vavavediza Initializing **********\n";
inline constexpr const char* kStoppedBanner = "\n********** Vavavediza Stopped **********\n";
inline constexpr const char* kStoppedWithErrorBanner = "\n********** Vavavediza Stopped With Error**********\n";
inline constexpr const char* kCompletedBanner = "\n********** Vavavediza Completed Successfully **********\n";
