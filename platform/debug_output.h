#pragma once

#include <string>

// The debugger's output channel: every logged text, in order, on standard
// error (unbuffered, so a supervising script sees each line as it happens).
void DebugOutput(const std::string& text);
