/*
 * Writes each text whole to standard error and flushes at once.
 */
#include "platform/debug_output.h"

#include <cstdio>

void DebugOutput(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}
