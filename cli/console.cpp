#include "cli/console.h"

#include <algorithm>

#include "platform/terminal_text.h"

Console::Console(Options options) : options(options) {}

Console::~Console()
{
    for (const auto& [port, line] : partial) {
        if (!line.empty())
            WriteLines(port, line + "\n");
    }
    ClearStatus();
}

std::string Console::EraseBlock() const
{
    if (drawnLines == 0)
        return {};
    // Up to the first status line, then clear to the end of the screen.
    return "\x1b[" + std::to_string(drawnLines) + "A\r\x1b[J";
}

std::string Console::StatusBlock()
{
    const std::vector<std::string> status = statusSource ? statusSource() : std::vector<std::string>();
    // More lines than the terminal holds could not be drawn again in place.
    const std::size_t room = options.rows > 2 ? static_cast<std::size_t>(options.rows - 2) : 1;
    const std::size_t width = options.columns > 1 ? static_cast<std::size_t>(options.columns - 1) : 1;
    std::string block;
    for (std::size_t i = 0; i < status.size(); ++i) {
        if (i + 1 == room && status.size() > room) {
            block += FirstCharacters("... and " + std::to_string(status.size() - i) + " more", width) + "\x1b[K\n";
            break;
        }
        block += FirstCharacters(status[i], width) + "\x1b[K\n";
    }
    return block;
}

void Console::WriteAboveStatus(int fd, const std::string& text)
{
    if (!options.progress) {
        WriteAll(fd, text);
        return;
    }
    // One write to the terminal where it can be, so a redraw is never seen
    // half done.
    const std::string erase = EraseBlock();
    const std::string redraw = StatusBlock();
    if (fd == options.errFd) {
        WriteAll(options.errFd, erase + text + redraw);
    } else {
        if (!erase.empty())
            WriteAll(options.errFd, erase);
        WriteAll(fd, text);
        WriteAll(options.errFd, redraw);
    }
    drawnLines = static_cast<int>(std::count(redraw.begin(), redraw.end(), '\n'));
}

void Console::WriteLines(const std::string& port, const std::string& text)
{
    if (!options.prefix) {
        WriteAboveStatus(options.errFd, text);
        return;
    }
    std::string prefixed;
    std::string::size_type start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        prefixed += "[" + port + "] " + text.substr(start, end - start + 1);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    WriteAboveStatus(options.errFd, prefixed);
}

void Console::Log(const std::string& port, const std::string& shown)
{
    if (!options.prefix && !options.progress) {
        // A single modem's log is written exactly as the window writes it.
        WriteAll(options.errFd, shown);
        return;
    }
    std::string& held = partial[port];
    // Only the new text is searched: a line that grows piece by piece is
    // not scanned again for every piece.
    const auto lastEnd = shown.rfind('\n');
    if (lastEnd == std::string::npos) {
        held += shown;
    } else {
        WriteLines(port, held + shown.substr(0, lastEnd + 1));
        held = shown.substr(lastEnd + 1);
    }
    // A modem that floods one endless line must not take the memory.
    if (held.size() >= kLongestHeldLine) {
        WriteLines(port, held + "\n");
        held.clear();
    }
}

void Console::EndLog(const std::string& port)
{
    const auto it = partial.find(port);
    if (it == partial.end())
        return;
    if (!it->second.empty())
        WriteLines(port, it->second + "\n");
    partial.erase(it);
}

void Console::Out(const std::string& line)
{
    WriteAboveStatus(options.outFd, line + "\n");
}

void Console::Err(const std::string& line)
{
    WriteAboveStatus(options.errFd, line + "\n");
}

void Console::SetStatusSource(std::function<std::vector<std::string>()> source)
{
    statusSource = std::move(source);
}

void Console::Redraw()
{
    if (options.progress)
        WriteAboveStatus(options.errFd, "");
}

void Console::ClearStatus()
{
    if (!options.progress)
        return;
    statusSource = nullptr;
    WriteAll(options.errFd, EraseBlock());
    drawnLines = 0;
}
