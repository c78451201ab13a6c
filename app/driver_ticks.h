#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/poll_loop.h"

class Clock;
class TickScheduler;

// Drivers of the core (a station's slots and its claim store) on a window's
// loop, each stepped as it asks, as the command line's poll loop steps them:
// its descriptor watched while it wants input or room for output, a precise
// timer for its delay, a step at once when it wants one or an answer woke
// it, and a step a second when it names none of these. A wake-up only asks
// the idle pump for a tick; the window's tick calls Step, which steps the
// drivers that are due, so ticks never nest and no step waits.
class DriverTicks {
public:
    explicit DriverTicks(Clock& clock);
    ~DriverTicks();
    DriverTicks(const DriverTicks&) = delete;
    DriverTicks& operator=(const DriverTicks&) = delete;

    // Stepped in the order added: a store's answers first, so the slots they
    // wake are stepped in the same tick.
    void Add(LoopDriver& driver);
    void Step();
    // Something outside the driver (the operator's Stop) changed what it
    // wants: it is stepped at the next tick.
    void Poke(const LoopDriver& driver);

private:
    struct Entry {
        LoopDriver* driver;
        NextTick wish;
        uint32_t since;
        bool woken;  // its descriptor or timer went off, or it was poked
        std::unique_ptr<TickScheduler> scheduler;
    };
    bool Due(const Entry& entry, uint32_t now) const;

    Clock& clock;
    std::vector<Entry> entries;
};
