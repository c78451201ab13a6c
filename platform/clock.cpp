/*
 * Serves the steady clock as a 32-bit millisecond count shifted by the offset.
 */
#include "platform/clock.h"

#include <chrono>

uint32_t SystemClock::GetTickCount()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // Both the truncation and the added offset wrap modulo 2^32.
    return static_cast<uint32_t>(static_cast<uint64_t>(ms)) + offset;
}

SystemClock& SystemClock::Instance()
{
    static SystemClock clock;
    return clock;
}
