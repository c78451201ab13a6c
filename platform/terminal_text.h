#pragma once

#include <cstddef>
#include <string>

// Text on a terminal: what the command line prints and the history table
// shows, from a modem, a file or an option.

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
