#pragma once

#include <cstddef>
#include <string>

class ModemPort;

// The two ways the core takes bytes from a port; neither waits.

// Throws away what is waiting, at most `limit` bytes, so a modem that
// streams without pause cannot keep it going for ever. Returns the count.
std::size_t DrainInput(ModemPort& port, std::size_t limit = 64 * 1024);

// Appends to `into` the bytes waiting now (not those that arrive while
// reading). Returns the count.
std::size_t ReadWaiting(ModemPort& port, std::string& into);
