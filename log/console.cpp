#include "log/console.h"

#include <algorithm>
#include <string_view>

#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/terminal_text.h"

namespace {

// "…", one character wide.
const char kEllipsis[] = "\u2026";

std::string Padded(const std::string& text, std::size_t width, bool right = false)
{
    const std::size_t count = CharacterCount(text);
    const std::string padding(count < width ? width - count : 0, ' ');
    return right ? padding + text : text + padding;
}

}  // namespace

std::vector<std::string> FormatStatusLines(const std::vector<StatusLine>& lines, int columns, int rows)
{
    // A line as wide as the terminal would wrap on some terminals, and the
    // block could not be taken away again in place.
    const std::size_t width = columns > 1 ? static_cast<std::size_t>(columns - 1) : 1;
    const std::size_t room = std::max(1, rows / 2);
    const std::size_t drawn = lines.size() > room ? room - 1 : lines.size();

    std::size_t portWidth = 0;
    std::size_t whatWidth = 0;
    std::size_t timeWidth = 0;
    std::size_t leftWidth = 0;
    auto time = [](const StatusLine& line) { return std::to_string(line.elapsedS) + " s"; };
    auto left = [](const StatusLine& line) {
        return line.leftS ? "  (" + std::to_string(*line.leftS) + " s left)" : std::string();
    };
    for (std::size_t i = 0; i < drawn; ++i) {
        portWidth = std::max(portWidth, CharacterCount(PrintableText(lines[i].port)));
        whatWidth = std::max(whatWidth, CharacterCount(PrintableText(lines[i].what)));
        timeWidth = std::max(timeWidth, time(lines[i]).size());
        leftWidth = std::max(leftWidth, left(lines[i]).size());
    }
    // The step gives way first; what is left over is cut at the end.
    const std::size_t fixed = portWidth + 2 + 2 + timeWidth + leftWidth;
    whatWidth = std::min(whatWidth, width > fixed ? width - fixed : 0);

    std::vector<std::string> shown;
    for (std::size_t i = 0; i < drawn; ++i) {
        const StatusLine& line = lines[i];
        std::string text = Padded(PrintableText(line.port), portWidth) + "  " +
                           Padded(Shortened(PrintableText(line.what), whatWidth), whatWidth) + "  " +
                           Padded(time(line), timeWidth, true) + left(line);
        shown.push_back(FirstCharacters(text, width));
    }
    if (drawn < lines.size())
        shown.push_back(Shortened(std::string(kEllipsis) + " and " + std::to_string(lines.size() - drawn) + " more",
                                  width));
    return shown;
}

Console::Options TerminalConsoleOptions(int fd, const char* term, bool prefix)
{
    Console::Options options;
    options.errFd = fd;
    options.prefix = prefix;
    options.terminal = ::isatty(fd) == 1;
    // Escape sequences only for a terminal that says it takes them, and
    // only with a size to fit the status lines in.
    const bool dumb = term == nullptr || *term == '\0' || std::string_view(term) == "dumb";
    winsize size{};
    options.progress = !dumb && ::isatty(fd) == 1 && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 &&
                       size.ws_col > 0;
    if (options.progress) {
        options.columns = size.ws_col;
        options.rows = size.ws_row;
    }
    return options;
}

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
    if (!statusSource)
        return {};
    std::string block;
    for (const std::string& line : FormatStatusLines(statusSource(), options.columns, options.rows))
        block += line + "\x1b[K\n";
    return block;
}

void Console::WriteAboveStatus(int fd, const std::string& text)
{
    auto write = [this](int to, const std::string& what) {
        const int error = WriteAll(to, what);
        if (to == options.outFd && outError == 0)
            outError = error;
    };
    if (!options.progress) {
        write(fd, text);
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
        write(fd, text);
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

void Console::Log(const std::string& port, const std::string& text)
{
    // A hostile modem must not steer the user's terminal; a file or a pipe
    // gets the log exactly as the window writes it.
    const std::string shown = options.terminal ? PrintableLines(text) : text;
    if (!options.prefix && !options.progress) {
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
    WriteAboveStatus(options.outFd, PrintableLines(line) + "\n");
}

void Console::Err(const std::string& line)
{
    WriteAboveStatus(options.errFd, PrintableLines(line) + "\n");
}

void Console::SetStatusSource(std::function<std::vector<StatusLine>()> source)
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
