#pragma once

#include <cerrno>
#include <cstddef>
#include <string>

class ModemPort;

// LastError() of a port that is the program's own controlling terminal. No
// errno says that; this one is never the result of opening a terminal.
inline constexpr int kOwnTerminalError = EDEADLK;

// The two ways the core takes bytes from a port; neither waits.

// Throws away what is waiting, at most `limit` bytes, so a modem that
// streams without pause cannot keep it going for ever. Returns the count.
std::size_t DrainInput(ModemPort& port, std::size_t limit = 64 * 1024);

// Appends to `into` the bytes waiting now (not those that arrive while
// reading). Returns the count.
std::size_t ReadWaiting(ModemPort& port, std::string& into);
