#pragma once

#include <cstdint>
#include <optional>

// What a driver of the core (the provisioning machine, the baud probe) wants
// after one of its steps, for whatever loop runs it to honour: the next step
// at once, when the port has input, when the port takes output again, after
// a delay at the latest, or (none of these) with the loop's own timers. Nothing in the core waits, so one loop
// can run many drivers and a window stays responsive.
struct NextTick {
    bool now = false;
    bool onInput = false;
    bool onOutput = false;
    std::optional<uint32_t> afterMs;

    static NextTick Now() { return {.now = true}; }
    static NextTick After(uint32_t ms) { return ms == 0 ? Now() : NextTick{.afterMs = ms}; }
    // An answer is awaited: input may end the wait, and so does its limit.
    static NextTick OnInputOrAfter(uint32_t ms) { return ms == 0 ? Now() : NextTick{.onInput = true, .afterMs = ms}; }
    // A command is going out: room in the port's output queue may let the
    // rest follow, and the stall limit ends it.
    static NextTick OnOutputOrAfter(uint32_t ms) { return ms == 0 ? Now() : NextTick{.onOutput = true, .afterMs = ms}; }
    static NextTick AtTimer() { return {}; }

    bool operator==(const NextTick&) const = default;
};
