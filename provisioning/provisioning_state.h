#pragma once

#include <cstdint>

// Steps of the machine: 0 and 1 are the idle signal poll, 2 to 19 a run.
// Even values write a command (or start a wait), odd values wait for it.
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
};

inline bool IsRunState(ProvisioningState state)
{
    return static_cast<int32_t>(state) >= 2 && static_cast<int32_t>(state) <= 19;
}

inline bool IsAwaitState(ProvisioningState state)
{
    const auto value = static_cast<int32_t>(state);
    return value >= 0 && value <= 19 && value % 2 == 1;
}
