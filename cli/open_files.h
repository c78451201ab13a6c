#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Open files: a batch holds two for each modem while it runs (its port and
// its run's log file), and the shell's default soft limit can be as low as
// 64 or 256.

// Raises the soft limit on open files as far as the hard limit allows.
// Returns the limit now in force.
std::size_t RaiseOpenFileLimit();

// Descriptors this process has open now.
std::size_t OpenDescriptors();

// What each modem keeps open while it runs, and room for what is opened a
// moment at a time (a record being written, the state folder).
inline constexpr std::size_t kFilesPerModem = 2;
inline constexpr std::size_t kFilesInPassing = 8;

// Why `modems` modems cannot run at once with `open` descriptors already
// open under a limit of `limit`, or nothing when they can.
std::optional<std::string> OpenFileProblem(std::size_t modems, std::size_t open, std::size_t limit);
