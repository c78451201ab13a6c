// Where the text goes: a single modem's log exactly as the window writes it,
// a batch's log line by line with its port, the results on their own stream,
// and the status lines kept at the bottom of a terminal.

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "log/console.h"
#include "platform/terminal_text.h"

namespace {

// Reads back what the console wrote to its two descriptors.
class Streams {
public:
    // Opens two nonblocking pipes, one for the console's error stream and one for its output
    // stream. Because they are nonblocking, Drain stops at an empty pipe instead of waiting for a
    // writer that never closes.
    Streams()
    {
        EXPECT_EQ(::pipe2(err, O_NONBLOCK | O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_NONBLOCK | O_CLOEXEC), 0);
    }
    ~Streams()
    {
        // Each test declares its Console after its Streams, so the console is destroyed first and
        // these descriptors close only after it is gone.
        for (int fd : {err[0], err[1], out[0], out[1]})
            ::close(fd);
    }
    // Points the console at the write ends of both pipes. The fixed 20 columns by 6 rows make the
    // status layout the same on every machine. progress turns on the status block; prefix tags
    // each log line with its port.
    Console::Options Options(bool progress, bool prefix) const
    {
        Console::Options options;
        options.errFd = err[1];
        options.outFd = out[1];
        options.progress = progress;
        options.prefix = prefix;
        options.columns = 20;
        options.rows = 6;
        return options;
    }
    std::string Err() { return Drain(err[0]); }
    std::string Out() { return Drain(out[0]); }

private:
    // Reads until read returns 0 or fails, which it does with EAGAIN once the pipe is empty. So
    // each call returns only what was written since the last one, and each EXPECT sees just the
    // newest output.
    static std::string Drain(int fd)
    {
        std::string all;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            all.append(buffer, static_cast<std::size_t>(n));
        return all;
    }
    // Index 0 is the read end and index 1 the write end, as pipe2 fills them.
    int err[2];
    int out[2];
};

// Without prefix, log text passes through untouched, partial line included. Out adds a newline to
// its result line.
TEST(Console, SingleModemLogIsWrittenAsItComes)
{
    Streams streams;
    Console console(streams.Options(false, false));
    console.Log("COM3", "\nATI3");
    EXPECT_EQ(streams.Err(), "\nATI3");  // not held back for its line end
    console.Log("COM3", "\n\nOK\n");
    console.Out("COM3 /dev/x: success");
    EXPECT_EQ(streams.Err(), "\n\nOK\n");
    EXPECT_EQ(streams.Out(), "COM3 /dev/x: success\n");
}

// With prefix, each port's text is held until a line end, so lines interleaved in time still come
// out whole. For example, COM1's "\nAT+WSPC" emits "[COM1] \n" at once and holds "AT+WSPC" until
// "=1,418263\n" completes it. EndLog flushes COM1's tail with a newline, and the destructor at the
// closing brace flushes COM2's "cut short".
TEST(Console, BatchLogLinesCarryTheirPortAndNeverMix)
{
    Streams streams;
    {
        Console console(streams.Options(false, true));
        console.Log("COM1", "\nAT+WSPC");
        console.Log("COM2", "\nATI3\n\nV1");
        console.Log("COM1", "=1,418263\n");
        console.Log("COM2", ".0\n");
        console.Log("COM1", "tail without end");
        console.EndLog("COM1");
        console.Log("COM2", "cut short");
    }  // the end of the program: what is held goes out
    EXPECT_EQ(streams.Err(),
              "[COM1] \n"
              "[COM2] \n"
              "[COM2] ATI3\n"
              "[COM2] \n"
              "[COM1] AT+WSPC=1,418263\n"
              "[COM2] V1.0\n"
              "[COM1] tail without end\n"
              "[COM2] cut short\n");
}

TEST(Console, BatchLineThatNeverEndsGoesOutInPieces)
{
    Streams streams;
    Console console(streams.Options(false, true));
    const std::string piece(1000, 'x');
    std::string written;
    // Feeds 1000-byte pieces with no line end, up to four times kLongestHeldLine. Since the held
    // text may not grow past that limit, at least three limits' worth must already be written.
    for (std::size_t fed = 0; fed < 4 * Console::kLongestHeldLine; fed += piece.size()) {
        console.Log("COM1", piece);
        written += streams.Err();
    }
    const auto xs = static_cast<std::size_t>(std::count(written.begin(), written.end(), 'x'));
    EXPECT_GE(xs, 3 * Console::kLongestHeldLine);
    console.Log("COM1", "y\n");
    written += streams.Err();
    // Every piece is a line with its port; what follows the last piece
    // ends the line.
    ASSERT_EQ(written.back(), '\n');
    std::size_t lines = 0;
    // The text ends with '\n', as asserted above, so find succeeds from any start inside it.
    // Stepping past the last newline reaches the size and ends the loop. Every piece must begin
    // with the port.
    for (std::size_t start = 0; start < written.size(); start = written.find('\n', start) + 1, ++lines)
        EXPECT_EQ(written.compare(start, 7, "[COM1] "), 0) << "line " << lines;
    EXPECT_GE(lines, 4u);
    // The final "y\n" joins the last held x's rather than opening a new line.
    EXPECT_EQ(written.substr(written.size() - 3), "xy\n");
}

TEST(Console, StatusLinesStayBelowTheLog)
{
    Streams streams;
    // With progress on, the status block sits at the bottom of the error stream. Each later write
    // erases it, writes its text, then draws it again.
    Console console(streams.Options(true, true));  // 20 columns
    // The lambda captures status by reference, so removing an entry later changes what the next
    // redraw shows.
    std::vector<StatusLine> status = {{"COM1", "Unlock Module", 3}, {"COM2", "Enter MDN", 4}};
    console.SetStatusSource([&status] { return status; });
    console.Redraw();
    // Narrower than the terminal, each line cleared to its end; the steps
    // give way to the times.
    const std::string block = "COM1  Unlock\u2026   3 s\x1b[K\nCOM2  Enter M\u2026  4 s\x1b[K\n";
    EXPECT_EQ(streams.Err(), block);

    console.Log("COM1", "OK\n");
    // Up over the two status lines, clear, the log line, the status again.
    EXPECT_EQ(streams.Err(), "\x1b[2A\r\x1b[J[COM1] OK\n" + block);

    status.pop_back();
    // The result goes to the output stream, yet the block on the error stream is still erased and
    // redrawn. It now has one line: the move up counts the two lines drawn before, while the
    // redraw shows only COM1.
    console.Out("COM2 /dev/x: success");
    EXPECT_EQ(streams.Out(), "COM2 /dev/x: success\n");
    EXPECT_EQ(streams.Err(), "\x1b[2A\r\x1b[J" "COM1  Unlock\u2026   3 s\x1b[K\n");

    // After ClearStatus nothing is on screen, so Err writes plainly with no cursor movement.
    console.ClearStatus();
    EXPECT_EQ(streams.Err(), "\x1b[1A\r\x1b[J");
    console.Err("done");
    EXPECT_EQ(streams.Err(), "done\n");
}

TEST(Console, MessagesAndResultsCannotSteerTheTerminal)
{
    Streams streams;
    Console console(streams.Options(false, false));
    // Control characters in messages and results become '?', while the newline inside the message
    // is kept.
    console.Err("vavavediza-cli: COM1 (/tmp/\x1b]0;owned\x07) could not be opened\n  \x1b[2J");
    console.Out("COM1 /tmp/\x9b" "2J: success");
    EXPECT_EQ(streams.Err(), "vavavediza-cli: COM1 (/tmp/?]0;owned?) could not be opened\n  ?[2J\n");
    EXPECT_EQ(streams.Out(), "COM1 /tmp/?2J: success\n");
}

TEST(Console, ModemCannotSteerATerminalButAFileGetsItsBytes)
{
    const std::string reply = "\nOK\x1b]0;owned\x07\r\xC2\x9B" "2J\n";
    // Tries all four pairs of terminal and prefix. A terminal gets the modem's control characters
    // as '?', while a file gets the reply byte for byte. The reply's leading newline gives an
    // empty line, which is prefixed in batch mode.
    for (const bool terminal : {true, false}) {
        for (const bool prefix : {false, true}) {
            SCOPED_TRACE(std::string(terminal ? "terminal" : "file") + (prefix ? ", batch" : ""));
            Streams streams;
            Console::Options options = streams.Options(false, prefix);
            options.terminal = terminal;
            {
                Console console(options);
                console.Log("COM1", reply);
            }
            const std::string line = terminal ? "OK?]0;owned???2J\n" : "OK\x1b]0;owned\x07\r\xC2\x9B" "2J\n";
            EXPECT_EQ(streams.Err(), prefix ? "[COM1] \n[COM1] " + line : "\n" + line);
        }
    }
}

TEST(Console, FailedWriteToStandardOutputIsKept)
{
    Streams streams;
    Console::Options options = streams.Options(false, false);
    // Writes to /dev/full fail with ENOSPC. OutError stays 0 after the working Err and then keeps
    // the errno of the failed Out.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    options.outFd = full;
    Console console(options);
    console.Err("a message");
    EXPECT_EQ(console.OutError(), 0);
    console.Out("COM1 /dev/x: success");
    EXPECT_EQ(console.OutError(), ENOSPC);
    ::close(full);
    EXPECT_EQ(streams.Err(), "a message\n");
}

// One layout case: the status lines, the terminal size and the exact lines expected.
struct StatusCase {
    const char* name;
    std::vector<StatusLine> lines;
    int columns;
    int rows;
    std::vector<std::string> shown;
};

// Lets gtest name a failing case instead of dumping its bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusBlock : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusBlock, FitsTheTerminal)
{
    const StatusCase& c = GetParam();
    const std::vector<std::string> shown = FormatStatusLines(c.lines, c.columns, c.rows);
    EXPECT_EQ(shown, c.shown);
    // Width is counted in characters, so the three-byte ellipsis counts as one.
    for (const std::string& line : shown)
        EXPECT_LT(CharacterCount(line), static_cast<std::size_t>(c.columns)) << line;
}

// The fourth field is the seconds left, shown in parentheses. COM10 is one character wider than
// COM1, so the port column pads both to the same width.
const std::vector<StatusLine> kTwoWaits = {{"COM1", "Wait For Reboot", 12, 18u}, {"COM10", "Over-Air-Updates", 40, 75u}};

// The widths narrow step by step: first the step is shortened, then dropped, then the line's end
// is cut. Rows limit the block to half the terminal. With 7 rows and five ports, three lines show:
// two ports and "… and 3 more". One row leaves only the count.
INSTANTIATE_TEST_SUITE_P(
    Cli, StatusBlock,
    ::testing::Values(
        StatusCase{"ColumnsAlignedForComOneAndComTen", kTwoWaits, 80, 24,
                   {"COM1   Wait For Reboot   12 s  (18 s left)", "COM10  Over-Air-Updates  40 s  (75 s left)"}},
        StatusCase{"StepShortenedBeforeTheTimeLeft", kTwoWaits, 36, 24,
                   {"COM1   Wait For\u2026  12 s  (18 s left)", "COM10  Over-Air\u2026  40 s  (75 s left)"}},
        StatusCase{"NoRoomForTheStepAtAll", kTwoWaits, 27, 24,
                   {"COM1     12 s  (18 s left)", "COM10    40 s  (75 s left)"}},
        StatusCase{"NarrowerStillCutsTheEnd", kTwoWaits, 16, 24, {"COM1     12 s  ", "COM10    40 s  "}},
        StatusCase{"OneWaitAmongOthers",
                   {{"COM2", "Enter MDN", 5}, {"COM3", "Wait For Reboot", 7, 30u}}, 80, 24,
                   {"COM2  Enter MDN        5 s", "COM3  Wait For Reboot  7 s  (30 s left)"}},
        StatusCase{"AtMostHalfTheRows",
                   {{"COM1", "a", 1}, {"COM2", "b", 1}, {"COM3", "c", 1}, {"COM4", "d", 1}, {"COM5", "e", 1}}, 80, 7,
                   {"COM1  a  1 s", "COM2  b  1 s", "\u2026 and 3 more"}},
        StatusCase{"AllWhenHalfTheRowsHoldThem", {{"COM1", "a", 1}, {"COM2", "b", 2}}, 80, 4,
                   {"COM1  a  1 s", "COM2  b  2 s"}},
        StatusCase{"OneRowSaysHowMany", {{"COM1", "a", 1}, {"COM2", "b", 2}}, 80, 1, {"\u2026 and 2 more"}},
        StatusCase{"ControlCharactersShownAsQuestionMarks", {{"COM1", "step\x1b[2J", 1}}, 80, 24,
                   {"COM1  step?[2J  1 s"}}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

struct TerminalCase {
    const char* name;
    const char* term;
    unsigned short rows;
    unsigned short columns;
    bool progress;
};

void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }

class ProgressOnATerminal : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(ProgressOnATerminal, OnlyWhereTheTerminalCanTakeIt)
{
    const TerminalCase& c = GetParam();
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The winsize fields are rows then columns; the pixel sizes stay zero.
    const winsize size{c.rows, c.columns, 0, 0};
    ASSERT_EQ(::ioctl(slave, TIOCSWINSZ, &size), 0);
    // The window size set on the pty is what TerminalConsoleOptions reads. Progress needs a TERM
    // that is set, not empty and not dumb, plus a nonzero size. terminal and prefix stay set
    // either way.
    const Console::Options options = TerminalConsoleOptions(slave, c.term, true);
    EXPECT_EQ(options.progress, c.progress);
    EXPECT_TRUE(options.terminal);
    EXPECT_EQ(options.errFd, slave);
    EXPECT_TRUE(options.prefix);
    if (c.progress) {
        EXPECT_EQ(options.rows, c.rows);
        EXPECT_EQ(options.columns, c.columns);
    }
    ::close(master);
    ::close(slave);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, ProgressOnATerminal,
    ::testing::Values(TerminalCase{"Xterm", "xterm-256color", 40, 120, true},
                      TerminalCase{"Dumb", "dumb", 40, 120, false},
                      TerminalCase{"NoTerm", nullptr, 40, 120, false},
                      TerminalCase{"EmptyTerm", "", 40, 120, false},
                      TerminalCase{"NoRows", "xterm", 0, 120, false},
                      TerminalCase{"NoColumns", "xterm", 40, 0, false},
                      TerminalCase{"Small", "linux", 3, 20, true}),
    [](const testing::TestParamInfo<TerminalCase>& info) { return std::string(info.param.name); });

TEST(ProgressOnATerminal, NeverIntoAPipe)
{
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // A pipe is no terminal, so neither progress nor terminal is set, even with a usable TERM.
    EXPECT_FALSE(TerminalConsoleOptions(ends[1], "xterm", false).progress);
    EXPECT_FALSE(TerminalConsoleOptions(ends[1], "xterm", false).terminal);
    ::close(ends[0]);
    ::close(ends[1]);
}

}  // namespace
