#pragma once

#include <cstdint>

// The program's notion of time: a 32-bit millisecond counter that wraps to 0
// after 2^32 - 1, and a blocking pause. Injected everywhere time matters, so
// tests can run a whole exchange on a fake clock, including across the wrap.
class Clock {
public:
    virtual ~Clock() = default;
    virtual uint32_t GetTickCount() = 0;
    virtual void Sleep(uint32_t milliseconds) = 0;
};

// Monotonic wall time; the offset lets a test or a soak start just before the
// counter wraps.
class SystemClock : public Clock {
public:
    explicit SystemClock(uint32_t offset = 0) : offset(offset) {}
    uint32_t GetTickCount() override;
    void Sleep(uint32_t milliseconds) override;

    static SystemClock& Instance();

private:
    uint32_t offset;
};

// Elapsed milliseconds since `since`, correct across the counter's wrap.
inline uint32_t TicksSince(uint32_t now, uint32_t since)
{
    return now - since;
}
