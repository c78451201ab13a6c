#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/clock.h"
#include "platform/next_tick.h"
#include "platform/signal_pipe.h"

// Something the loop runs step by step: a modem's job, a probe of one port.
// A step never waits; it says when the next one is worth running.
class LoopDriver {
public:
    virtual ~LoopDriver() = default;

    virtual NextTick Step() = 0;
    // What to watch while the driver wants input or room for output; -1 for
    // nothing.
    virtual int Descriptor() const = 0;
    virtual bool Finished() const = 0;
    // A stop signal came: end now, closing what is open.
    virtual void Interrupt() = 0;
    // Something outside the driver's own wish (an answer another driver
    // delivered) makes a step worth running now.
    virtual bool Woken() const { return false; }
};

// One poll() for every driver: each driver's NextTick is honoured (its
// descriptor watched while it wants input or room for output, a wake-up by
// afterMs, another step at once on now, and a step a second when it wants
// none of these).
// Drivers are stepped in turn, so one that floods or hangs never holds up
// another.
class PollLoop {
public:
    explicit PollLoop(Clock& clock, SignalPipe* stopSignals = nullptr);

    void Add(LoopDriver& driver);
    // Called every `periodMs` while the loop runs (the progress display).
    void SetPeriodic(uint32_t periodMs, std::function<void()> action);

    // Runs until every driver has finished. Returns the stop signal that
    // ended the drivers early, or 0.
    int Run();

    static constexpr uint32_t kTimerMs = 1000;

    // The rule every loop that steps drivers keeps: milliseconds until a
    // driver whose wish was made at `since` is due at `now`. 0 when it wants
    // a step at once or was woken; with no time named, a step a second, as a
    // window's timer would give it.
    static uint32_t WaitOf(const NextTick& wish, bool woken, uint32_t since, uint32_t now);

private:
    struct Entry {
        LoopDriver* driver;
        NextTick wish;
        uint32_t since = 0;  // when the wish was made
    };
    bool Due(const Entry& entry, uint32_t now, bool ready) const;
    uint32_t WaitOf(const Entry& entry, uint32_t now) const;
    void InterruptAll();

    Clock& clock;
    SignalPipe* stopSignals;
    std::vector<Entry> entries;
    uint32_t periodMs = 0;
    uint32_t periodStart = 0;
    std::function<void()> periodic;
};
