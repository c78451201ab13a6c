#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <termios.h>

// The far end of a serial line, for tests: opens a tty (usually the link a
// simulated modem publishes) in raw mode at a given speed and talks to it
// with plain POSIX calls. Every read has a deadline; nothing blocks for ever.
class PtyClient {
public:
    PtyClient() = default;
    ~PtyClient();
    PtyClient(const PtyClient&) = delete;
    PtyClient& operator=(const PtyClient&) = delete;

    // Raw 8N1 at `baud`, non-blocking. Closes what was open before.
    bool Open(const std::string& path, int baud);
    void Close();
    bool IsOpen() const { return fd >= 0; }
    int Descriptor() const { return fd; }
    // Changes the speed of the open line at once.
    bool SetBaud(int baud);

    bool Write(const std::string& bytes);
    // Reads until `token` has arrived or `timeout` has passed; returns all
    // bytes read, the token included (and whatever came with it).
    std::string ReadUntil(const std::string& token, std::chrono::milliseconds timeout);
    std::string ReadUntilAny(const std::vector<std::string>& tokens,
                             std::chrono::milliseconds timeout);
    // Reads until `done` holds for the bytes read so far, or `timeout`.
    std::string ReadUntilMatch(const std::function<bool(const std::string&)>& done,
                               std::chrono::milliseconds timeout);
    // Everything that arrives within `window`.
    std::string ReadFor(std::chrono::milliseconds window);
    // Waits up to 3 s for `count` bytes however slow the machine is, then
    // 100 ms longer so that any byte too many is caught too.
    std::string ReadCount(std::size_t count);
    // Sends `line` and a CR, then reads up to the final result: OK, ERROR or
    // +CME ERROR.
    std::string Command(const std::string& line,
                        std::chrono::milliseconds timeout = std::chrono::seconds(3));
    // True once the other side has gone (hang-up seen on the descriptor).
    bool WaitHangUp(std::chrono::milliseconds timeout);

private:
    // Appends what is waiting, after waiting at most `wait`; false on hang-up.
    bool Pump(std::string& into, std::chrono::milliseconds wait);

    int fd = -1;
    bool hungUp = false;
};

// termios code for a rate in bits per second; false for a rate it cannot name.
bool SpeedForBaud(int baud, speed_t* speed);

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
