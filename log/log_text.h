#pragma once

#include <string>

// Turns a text for the log into what the log shows: every \n, every \r and
// every tab becomes one line break ("\n"), so a \r\n pair gives an empty
// line. A zero byte becomes a visible placeholder (U+2400) instead of
// silently cutting the text, and bytes above 0x7F (line noise, Latin-1) are
// carried over as their UTF-8 form so the result is always valid UTF-8.
std::string LogDisplayText(const std::string& text);

// What a zero byte from the modem looks like in the log.
inline constexpr const char* kZeroBytePlaceholder = "\xE2\x90\x80";
