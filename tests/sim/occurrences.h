#pragma once

#include <cstddef>
#include <string>

// How often `token` occurs in `text`, overlapping occurrences counted.
inline std::size_t Occurrences(const std::string& text, const std::string& token)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 1))
        ++n;
    return n;
}
