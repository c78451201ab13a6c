#pragma once

#include <cstdint>
#include <string>

#include "provisioning/dialog_fields.h"
#include "provisioning/provisioning_state.h"

class Clock;
class LogSink;
class ModemPort;
class ProvisioningView;

// The provisioning state machine: one state, one handler per state, run once
// per tick. Handlers never wait for the modem: a send state writes and arms
// sendTick, an await state reads only what is already waiting.
class ProvisioningMachine {
public:
    ProvisioningMachine(DialogFields& fields, ModemPort& port, Clock& clock, LogSink& log,
                        ProvisioningView& view);

    // One step of the machine: re-opens a closed port, runs the current
    // state's handler once.
    void ProvisioningTick();
    // Start or Stop, by the current state.
    void OnStartStop();
    // Timer 1 expired: the next idle poll may go out.
    void OnPollTimer() { signalPollDue = true; }
    void ResetToIdle();
    void StopWithError();

    bool IsRunning() const { return IsRunState(currentState); }
    // An await state is current: input from the modem is worth a tick.
    bool IsAwaiting() const { return IsAwaitState(currentState); }

    ProvisioningState currentState = ProvisioningState::SendSignalPoll;
    std::string ReplyBuffer;
    uint32_t sendTick = 0;
    bool signalPollDue = false;

    // One command and its answer: a row of the step table.
    struct Step;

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
    void TakeTimeOut(const Step& step);
    bool TokenCounts(const char* token, bool atAnyOffset) const;
    static const Step& StepOf(ProvisioningState state);

    // What some waits do on success, beyond moving to the next state.
    void ShowPolledSignal(const std::string& reply);
    void ChooseAfterSignalCheck(const std::string& reply);
    void CompleteRun(const std::string& reply);
    void ShowSignal(int position, const std::string& text);
    void OpenPortIfClosed();
    void DiscardWaitingInput();

    static const Step kSteps[10];

    DialogFields& fields;
    ModemPort& port;
    Clock& clock;
    LogSink& log;
    ProvisioningView& view;
};

// Log texts of the run's ends.
inline constexpr const char* kInitializingBanner = "\n********** Vavavediza Initializing **********\n";
inline constexpr const char* kStoppedBanner = "\n********** Vavavediza Stopped **********\n";
inline constexpr const char* kStoppedWithErrorBanner = "\n********** Vavavediza Stopped With Error**********\n";
inline constexpr const char* kCompletedBanner = "\n********** Vavavediza Completed Successfully **********\n";
