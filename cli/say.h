#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the command-line program tells its user on the terminal, in one place
// for every mode.

inline constexpr char kProgram[] = "vavavediza-cli";

// A message as it goes to standard error: after the program's name.
std::string Said(const std::string& message);

// Messages to standard error, one per line, each after the program's name.
// Whatever they quote from the command line, a file or the system is shown
// with '?' for what could steer the terminal.
void Say(const std::vector<std::string>& messages);

// A batch file or a work list with more problems than this lists only the
// first of them.
inline constexpr std::size_t kMostProblemsListed = 50;

// How often the progress lines on a terminal are drawn again.
inline constexpr uint32_t kProgressPeriodMs = 500;
