#pragma once

#include <cstdint>

// The program's notion of time: a 32-bit millisecond counter that wraps to 0
// after 2^32 - 1. Injected everywhere time matters, so tests can run a whole
// exchange on a fake clock, including across the wrap. There is no sleep:
// nothing in the core waits; it says when it wants to run again.
class Clock {
public:
    virtual ~Clock() = default;
    virtual uint32_t GetTickCount() = 0;
};

// Monotonic wall time; the offset lets a test or a soak start just before the
// counter wraps.
class SystemClock : public Clock {
public:
    explicit SystemClock(uint32_t offset = 0) : offset(offset) {}
    uint32_t GetTickCount() override;

    static SystemClock& Instance();

private:
    uint32_t offset;
};

// Elapsed milliseconds since `since`, correct across the counter's wrap.
inline uint32_t TicksSince(uint32_t now, uint32_t since)
{
    return now - since;
}

// A limit counted from a start tick, right across the counter's wrap.
struct Deadline {
    uint32_t start = 0;
    uint32_t limitMs = 0;

    static Deadline From(Clock& clock, uint32_t limitMs) { return {clock.GetTickCount(), limitMs}; }

    bool ExpiredAt(uint32_t now) const { return TicksSince(now, start) >= limitMs; }
    // Milliseconds left at `now`; 0 once expired.
    uint32_t RemainingAt(uint32_t now) const
    {
        const uint32_t elapsed = TicksSince(now, start);
        return elapsed >= limitMs ? 0 : limitMs - elapsed;
    }
};
