// Where the text goes: a single modem's log exactly as the window writes it,
// a batch's log line by line with its port, the results on their own stream,
// and the status lines kept at the bottom of a terminal.

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include "cli/console.h"

namespace {

// Reads back what the console wrote to its two descriptors.
class Streams {
public:
    Streams()
    {
        EXPECT_EQ(::pipe2(err, O_NONBLOCK | O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_NONBLOCK | O_CLOEXEC), 0);
    }
    ~Streams()
    {
        for (int fd : {err[0], err[1], out[0], out[1]})
            ::close(fd);
    }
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
    static std::string Drain(int fd)
    {
        std::string all;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            all.append(buffer, static_cast<std::size_t>(n));
        return all;
    }
    int err[2];
    int out[2];
};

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
    for (std::size_t start = 0; start < written.size(); start = written.find('\n', start) + 1, ++lines)
        EXPECT_EQ(written.compare(start, 7, "[COM1] "), 0) << "line " << lines;
    EXPECT_GE(lines, 4u);
    EXPECT_EQ(written.substr(written.size() - 3), "xy\n");
}

TEST(Console, StatusLinesStayBelowTheLog)
{
    Streams streams;
    Console console(streams.Options(true, true));
    std::vector<std::string> status = {"COM1  Unlock Module  3 s", "COM2  Enter MDN  4 s and a long tail"};
    console.SetStatusSource([&status] { return status; });
    console.Redraw();
    // Cut to the width of the terminal less one, each line cleared to its end.
    EXPECT_EQ(streams.Err(), "COM1  Unlock Module\x1b[K\nCOM2  Enter MDN  4 \x1b[K\n");

    console.Log("COM1", "OK\n");
    // Up over the two status lines, clear, the log line, the status again.
    EXPECT_EQ(streams.Err(), "\x1b[2A\r\x1b[J[COM1] OK\nCOM1  Unlock Module\x1b[K\nCOM2  Enter MDN  4 \x1b[K\n");

    status.pop_back();
    console.Out("COM2 /dev/x: success");
    EXPECT_EQ(streams.Out(), "COM2 /dev/x: success\n");
    EXPECT_EQ(streams.Err(), "\x1b[2A\r\x1b[J" "COM1  Unlock Module\x1b[K\n");

    console.ClearStatus();
    EXPECT_EQ(streams.Err(), "\x1b[1A\r\x1b[J");
    console.Err("done");
    EXPECT_EQ(streams.Err(), "done\n");
}

TEST(Console, MoreStatusLinesThanTheTerminalHoldsAreSummed)
{
    Streams streams;
    Console console(streams.Options(true, true));  // 6 rows: room for 4
    console.SetStatusSource([] { return std::vector<std::string>{"a", "b", "c", "d", "e", "f"}; });
    console.Redraw();
    EXPECT_EQ(streams.Err(), "a\x1b[K\nb\x1b[K\nc\x1b[K\n... and 3 more\x1b[K\n");
    console.ClearStatus();
}

}  // namespace
