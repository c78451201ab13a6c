#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "link/baud_probe.h"
#include "platform/clock.h"
#include "platform/next_tick.h"
#include "provisioning/provisioning_events.h"
#include "provisioning/provisioning_state.h"
#include "provisioning/reply.h"
#include "provisioning/run_report.h"

class ModemPort;

// The provisioning state machine: one table row per step, one generic send
// and one generic wait, run once per tick. Nothing in it waits: a send
// writes what the port takes and arms sendTick, a wait reads only what is
// already there, and every tick ends by saying when the next one is worth
// running (NextTick). Values go in (Attach, Start) and events come out, so
// any face (the window, the command line, a station of many) can hold as
// many machines as it has ports and drive them from one loop.
class ProvisioningMachine {
public:
    ProvisioningMachine(ModemPort& port, Clock& clock, ProvisioningEvents& events);

    // The port to idle on and the rate its modem answers at: the idle poll
    // reads the signal there every second, and a run talks at that rate.
    // Nothing happens before the first Attach. While idle, the watch starts
    // over: a poll under way, the polls missed and a search are dropped.
    void Attach(const PortId& where, int rate);
    // Begins a run with these inputs on inputs.port, at the attached rate.
    // False, with nothing done, while a run goes on.
    bool Start(const RunInputs& inputs);
    // A station's run (inputs.readSerial) holds once the modem's serial
    // number is read (SerialRead): these are the MDN, MIN and rate for that
    // modem, and the run goes on to the version check. False, with nothing
    // done, when no run holds.
    bool ProvideInputs(const RunInputs& inputs);
    // Stops a run in progress as the Stop button does; false when idle.
    bool Stop();

    // One step of the machine: re-opens a closed port, runs the current
    // state's row once, and says when to run the next step.
    NextTick ProvisioningTick();
    // When the next step is worth running, as the machine stands now.
    NextTick Wanted();

    bool IsRunning() const { return IsRunState(currentState); }
    // The latest run's report; complete once RunEnded was sent.
    const RunReport& Report() const { return report; }
    const PortId& Port() const { return where; }
    // The rate the port is opened at: the attached one, the one a search
    // found, or the one a successful run stored in the modem.
    int PortRate() const { return portRate; }

    // A reply longer than this keeps only its latest bytes: a modem that
    // streams without end must not take the program's memory with it.
    static constexpr std::size_t kMaxReplyBytes = 1024 * 1024;
    // Idle polls unanswered in a row after which the modem is looked for at
    // the other rates (another modem, still at its factory rate, may have
    // taken the last one's place).
    static constexpr int kPollsBeforeSearch = 3;
    // The idle poll's period: one reading a second.
    static constexpr uint32_t kPollPeriodMs = 1000;
    // A command whose output makes no progress for this long is written
    // only in part.
    static constexpr uint32_t kWriteStallMs = 1000;
    // How often a port that went away in the restart wait is looked for.
    static constexpr uint32_t kReopenPeriodMs = 250;
    // The steps of a run, from the version check to the datalogger settings.
    static constexpr int kRunSteps = 9;

    // One command and its answer: a row of the step table.
    struct Step;
    enum class Then;

private:
    // The one generic send and the one generic wait.
    void CommandSend(const Step& step);
    void ResponseWait(const Step& step);
    void ResetToIdle();
    // Ends the run as failed; `after` (if any) is logged below the stop line.
    void StopWithError(StepEnd how, const std::string& after = {});

    void SendSignalPoll();
    bool PutOut();
    void BeginStep(const Step& step);
    void EndStep(StepEnd how);
    void BeginWait(const Step& step);
    void TakeTimeOut(const Step& step);
    void GoOnWithout(const Step& step, StepEnd how);
    void KeepReplyBounded();
    static const Step& StepOf(ProvisioningState state);
    uint32_t WaitLeftMs();

    // What some waits do on success, beyond moving to the next state.
    void OnSuccess(Then then, const std::string& reply);
    void ShowPolledSignal(const std::string& reply);
    void ChooseAfterSignalCheck(const std::string& reply);
    void CompleteRun();
    void NoteSerial(const std::string& reply);
    void ShowSignal(std::optional<int> dbm, int position);
    void ShowNoSignal();
    // One rate of the search for a modem that no longer answers the poll.
    void SearchStep();

    // The port as a run needs it: false (and the run ended, or the port
    // awaited in the restart wait) when it is not open.
    bool PortHeld();
    bool AwaitPortBack();
    void EndRunOnWriteFailure(int written, int length);
    std::string PortName() const;
    // A line of the log about the port: "\n", its name, then `what`.
    void LogAboutPort(const std::string& what);
    void OpenPortIfClosed();
    void Log(const std::string& text);

    ModemPort& port;
    Clock& clock;
    ProvisioningEvents& events;

    PortId where;
    int portRate = 0;

    ProvisioningState currentState = ProvisioningState::SendSignalPoll;
    std::string ReplyBuffer;
    uint32_t sendTick = 0;
    bool signalPollDue = false;
    Deadline pollPeriod;             // the idle poll is due when it is over

    RunReport report;                // its inputs are what Start took for this run
    bool runActive = false;
    bool stepOpen = false;           // the last of report.steps is under way
    uint32_t runStart = 0;
    std::string currentStep;         // name of the step under way
    std::optional<Deadline> pause;   // the pause before the run's first command
    bool pausedThisRun = false;
    // A command going out as the port takes it; the stall limit restarts
    // with every byte taken.
    struct Output {
        std::string bytes;
        std::size_t sent = 0;
        Deadline stall;
    };
    std::optional<Output> output;
    bool portAway = false;           // the port went away in the restart wait
    // The current wait's view of the ReplyBuffer, made by the wait's first
    // tick for the state it belongs to.
    ReplyScan scan;
    std::optional<ProvisioningState> scanOf;
    bool replyTrimmed = false;       // the current wait has dropped bytes

    int unansweredPolls = 0;
    RateCheck search;                // the rate being tried while searching
    RateWalk searchRates{RateWalk::RoundAndRound};
    int searchRate = 0;              // the rate being tried
    // The reading as last shown: none for an empty display; -1 before any.
    std::optional<int> shownDbm;
    int meterShown = -1;
};

// Log texts of the run's ends.
inline constexpr const char* kInitializingBanner = "\n********** Vavavediza Initializing **********\n";
inline constexpr const char* kStoppedBanner = "\n********** Vavavediza Stopped **********\n";
inline constexpr const char* kStoppedWithErrorBanner = "\n********** Vavavediza Stopped With Error**********\n";
inline constexpr const char* kCompletedBanner = "\n********** Vavavediza Completed Successfully **********\n";
