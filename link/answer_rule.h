#pragma once

#include <cstddef>

// The one rule for every token a reply is searched for, by the probe and by
// the provisioning machine alike: its first occurrence counts only after
// the reply's first byte (a reply that starts with it is line noise that
// happens to decode, not an echoed exchange).
constexpr bool CountsAt(std::size_t firstOccurrence)
{
    return firstOccurrence != static_cast<std::size_t>(-1) && firstOccurrence > 0;
}
