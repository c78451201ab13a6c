#pragma once

#include <cstdint>

// Steps of the machine: 0 and 1 are the idle signal poll, 2 to 19 a run.
// Even values write a command (or start a wait), odd values wait for it. A
// station's run begins at 20: it asks the modem who it is, then holds until
// the station gives it the inputs for that modem.
enum class ProvisioningState : int32_t {
    SendSignalPoll = 0,
    AwaitSignalPoll = 1,
    SendCheckVersion = 2,
    AwaitCheckVersion = 3,
    SendUnlockModule = 4,
    AwaitUnlockModule = 5,
    SendEnterMdn = 6,
    AwaitEnterMdn = 7,
    SendEnterMin = 8,
    AwaitEnterMin = 9,
    SendCommitChanges = 10,
    AwaitCommitChanges = 11,
    BeginWaitForReboot = 12,
    AwaitReboot = 13,
    SendCheckSignalStrength = 14,
    AwaitCheckSignalStrength = 15,
    SendOverAirUpdates = 16,
    AwaitOverAirUpdates = 17,
    SendDataloggerSettings = 18,
    AwaitDataloggerSettings = 19,
    SendReadSerial = 20,
    AwaitReadSerial = 21,
    HoldForInputs = 22,
};

inline bool IsRunState(ProvisioningState state)
{
    return static_cast<int32_t>(state) >= 2 && static_cast<int32_t>(state) <= 22;
}

inline bool IsAwaitState(ProvisioningState state)
{
    const auto value = static_cast<int32_t>(state);
    return value >= 0 && value <= 21 && value % 2 == 1;
}
