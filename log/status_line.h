#pragma once

#include <cstdint>
#include <optional>
#include <string>

// One modem's line in the progress display, in parts, so that the display
// can line them up and shorten the step first when the terminal is narrow.
struct StatusLine {
    std::string port;                   // "COM3"
    std::string what;                   // the step, or what is going on
    uint32_t elapsedS = 0;              // time so far
    std::optional<uint32_t> leftS;      // in the long waits: the time left of their limit
};
