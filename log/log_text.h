#pragma once

#include <cstddef>
#include <string>

// Turns a text for the log into what the log shows: every \n, every \r and
// every tab becomes one line break ("\n"), so a \r\n pair gives an empty
// line. A zero byte becomes a visible placeholder (U+2400) instead of
// silently cutting the text, and bytes above 0x7F (line noise, Latin-1) are
// carried over as their UTF-8 form so the result is always valid UTF-8.
std::string LogDisplayText(const std::string& text);

// Text for a terminal line: control characters (C0, DEL and C1) and bytes
// that are not well-formed UTF-8 become '?', so that text from a modem, a
// file or the command line cannot steer the terminal.
std::string PrintableText(const std::string& text);
// The same for text of several lines: each line's end stays a line end.
std::string PrintableLines(const std::string& text);
// Characters, not bytes, of UTF-8 text: continuation bytes take no room.
std::size_t CharacterCount(const std::string& text);
// The first `count` characters of UTF-8 text, never cut inside one.
std::string FirstCharacters(const std::string& text, std::size_t count);
// UTF-8 text in at most `width` characters: when it is longer, its first
// characters (without blanks at their end) and "…".
std::string Shortened(const std::string& text, std::size_t width);

// What a zero byte from the modem looks like in the log.
inline constexpr const char* kZeroBytePlaceholder = "\xE2\x90\x80";
