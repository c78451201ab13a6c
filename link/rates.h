#pragma once

#include <array>

// The speeds a modem may be set to, slowest first. The main dialog's rate
// list and the command line's --rate and --baud take the same speeds in the
// same order, so an index here is a position there; the baud probe tries
// them from the fastest down.
inline constexpr std::array<int, 9> ProbeRates = {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

// Position of `rate` in ProbeRates, -1 when it is none of them.
constexpr int ProbeRateIndex(int rate)
{
    for (int i = 0; i < static_cast<int>(ProbeRates.size()); ++i) {
        if (ProbeRates[static_cast<size_t>(i)] == rate)
            return i;
    }
    return -1;
}
