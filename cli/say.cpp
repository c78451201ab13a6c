/*
 * Puts the program's name before each message and writes them all to standard error in a single
 * WriteAll call.
 */
#include "cli/say.h"

#include "platform/terminal_text.h"
#include "platform/write_all.h"

std::string Said(const std::string& message)
{
    return std::string(kProgram) + ": " + message;
}

void Say(const std::vector<std::string>& messages)
{
    std::string text;
    for (const std::string& message : messages)
        text += Said(message) + "\n";
    WriteAll(2, PrintableLines(text));
}
