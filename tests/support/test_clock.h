#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock.h"

// Real time that a test can move on: a run against the simulator then does
// not sit out 90-second limits or the pause before the version check, yet
// every time-out is still taken by the machine's own arithmetic.
class TestClock : public Clock {
public:
    uint32_t GetTickCount() override { return SystemClock::Instance().GetTickCount() + offset; }
    void Skip(uint32_t ms) { offset += ms; }

private:
    std::atomic<uint32_t> offset{0};
};
