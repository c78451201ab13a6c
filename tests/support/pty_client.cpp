/*
 * Acts as the far end of a serial line for tests. Open puts a tty into raw mode at a rate looked
 * up by SpeedForBaud. Write retries non-blocking writes until a 2 s deadline. Every read goes
 * through Pump, which waits once with poll and then drains whatever is queued. ReadUntilMatch and
 * ReadFor split a deadline into Pump calls, and the token, count and AT-command readers are built
 * on them. hungUp is set by Pump or WaitHangUp when the line goes away; after that Pump refuses at
 * once until a later Open succeeds.
 */
#include "tests/support/pty_client.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Time left until the deadline, rounded up, so 0.3 ms left gives 1 ms rather than 0; the result is
// 0 only once the deadline has passed, which is what callers test to stop.
std::chrono::milliseconds Left(Clock::time_point deadline)
{
    const auto now = Clock::now();
    if (now >= deadline)
        return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

}  // namespace

// Linear search of a fixed table; a rate not listed, such as 14400, returns false and leaves
// *speed untouched.
bool SpeedForBaud(int baud, speed_t* speed)
{
    static const struct {
        int baud;
        speed_t speed;
    } kSpeeds[] = {
        {300, B300},     {600, B600},     {1200, B1200},   {2400, B2400},
        {4800, B4800},   {9600, B9600},   {19200, B19200}, {38400, B38400},
        {57600, B57600}, {115200, B115200}, {230400, B230400},
    };
    for (const auto& s : kSpeeds) {
        if (s.baud == baud) {
            *speed = s.speed;
            return true;
        }
    }
    return false;
}

// The condition is tested before the deadline, so a zero timeout still evaluates it once; the
// result may come up to one 5 ms sleep late.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

PtyClient::~PtyClient()
{
    Close();
}

bool PtyClient::Open(const std::string& path, int baud)
{
    // Closing first keeps a second Open from leaving the earlier descriptor open.
    Close();
    // O_NONBLOCK makes read and write return EAGAIN instead of waiting, which Write and Pump
    // depend on; O_NOCTTY keeps the tty from becoming this process's controlling terminal.
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    termios tio;
    if (::tcgetattr(fd, &tio) != 0) {
        Close();
        return false;
    }
    ::cfmakeraw(&tio);
    // cfmakeraw gives 8-bit bytes with no echo or line editing; CLOCAL ignores modem control lines
    // and CREAD enables the receiver.
    tio.c_cflag |= CLOCAL | CREAD;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0 || !SetBaud(baud)) {
        Close();
        return false;
    }
    // hungUp is cleared only after a successful open, so a hang-up seen on an earlier line does
    // not block Pump on the new one.
    hungUp = false;
    return true;
}

void PtyClient::Close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool PtyClient::SetBaud(int baud)
{
    speed_t speed;
    termios tio;
    // Fails without touching the line when it is closed or the rate is not in the table.
    if (fd < 0 || !SpeedForBaud(baud, &speed) || ::tcgetattr(fd, &tio) != 0)
        return false;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

bool PtyClient::Write(const std::string& bytes)
{
    std::size_t done = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (fd >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // A zero-byte write, EAGAIN or EINTR waits for room; any other error fails at once.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (Clock::now() >= deadline)
            return false;
        // The poll result is not checked; the loop simply retries the write after up to 10 ms.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 10);
    }
    // An empty string on an open line returns true without writing anything.
    return fd >= 0;
}

bool PtyClient::Pump(std::string& into, std::chrono::milliseconds wait)
{
    // Once hung up, Pump returns false without polling.
    if (fd < 0 || hungUp)
        return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    // A timeout (and also a poll failure) counts as alive with nothing appended.
    if (ready <= 0)
        return true;
    // Reads in 512-byte pieces until EAGAIN, so one Pump returns everything queued, not just one
    // buffer.
    for (;;) {
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        // 0 or EIO: the master is gone.
        hungUp = true;
        return false;
    }
}

std::string PtyClient::ReadUntilMatch(const std::function<bool(const std::string&)>& done,
                                      std::chrono::milliseconds timeout)
{
    std::string got;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (done(got))
            return got;
        const auto left = Left(deadline);
        // Each Pump waits at most 20 ms, so `done` is re-tested about that often. On timeout or
        // hang-up the partial bytes are returned, and the caller must check them.
        if (left.count() == 0 || !Pump(got, std::min(left, std::chrono::milliseconds(20))))
            return got;
    }
}

std::string PtyClient::ReadUntilAny(const std::vector<std::string>& tokens,
                                    std::chrono::milliseconds timeout)
{
    // The whole buffer is searched on each test, so a token split across two reads is still found.
    return ReadUntilMatch(
        [&](const std::string& got) {
            return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& token) {
                return got.find(token) != std::string::npos;
            });
        },
        timeout);
}

std::string PtyClient::ReadUntil(const std::string& token, std::chrono::milliseconds timeout)
{
    return ReadUntilAny({token}, timeout);
}

std::string PtyClient::ReadFor(std::chrono::milliseconds window)
{
    std::string got;
    const auto deadline = Clock::now() + window;
    for (;;) {
        const auto left = Left(deadline);
        // Pump returns as soon as it drains bytes, so the loop keeps calling it with the remaining
        // time until the window ends.
        if (left.count() == 0 || !Pump(got, left))
            return got;
    }
}

std::string PtyClient::ReadCount(std::size_t count)
{
    std::string got = ReadUntilMatch(
        [count](const std::string& bytes) { return bytes.size() >= count; }, std::chrono::seconds(3));
    return got + ReadFor(std::chrono::milliseconds(100));
}

std::string PtyClient::Command(const std::string& line, std::chrono::milliseconds timeout)
{
    // A failed write returns an empty string, the same as a command that got no reply.
    if (!Write(line + "\r"))
        return std::string();
    return ReadUntilMatch(
        [](const std::string& got) {
            // Requiring CRLF on both sides means OK or ERROR must stand on a line of its own, not
            // merely appear in the echo.
            if (got.find("\r\nOK\r\n") != std::string::npos ||
                got.find("\r\nERROR\r\n") != std::string::npos)
                return true;
            // A +CME ERROR counts only once the line end after it has arrived, so the error code
            // is complete.
            const std::size_t cme = got.find("+CME ERROR: ");
            return cme != std::string::npos && got.find("\r\n", cme) != std::string::npos;
        },
        timeout);
}

bool PtyClient::WaitHangUp(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    std::string ignored;
    while (fd >= 0 && !hungUp) {
        const auto left = Left(deadline);
        if (left.count() == 0)
            break;
        pollfd p{fd, POLLIN, 0};
        // POLLHUP or POLLERR in revents marks the hang-up directly.
        if (::poll(&p, 1, static_cast<int>(std::min(left, std::chrono::milliseconds(20)).count())) > 0 &&
            (p.revents & (POLLHUP | POLLERR))) {
            hungUp = true;
            break;
        }
        // Otherwise the waiting bytes are drained and discarded, so POLLIN does not make every
        // poll return at once; Pump may also set hungUp itself on a zero read or EIO.
        Pump(ignored, std::chrono::milliseconds(0));
    }
    return hungUp;
}
