#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "link/rates.h"
#include "platform/clock.h"
#include "platform/next_tick.h"

class ModemPort;

// The rule by which a speed counts as the modem's: "+CSQ:" in the reply
// after its first byte (a reply that starts with it is line noise that
// happens to decode, not an echoed exchange).
bool IsProbeAnswer(const std::string& reply);

// How long a speed is given to answer at `baudRate`: a fixed 500 ms for the
// modem to react plus the time the exchange takes on the line.
uint32_t ProbeReplyWaitMs(int baudRate);

// The speeds to try, fastest first: once through for a detection, round and
// round for the idle search of a modem that stopped answering.
class RateWalk {
public:
    enum Kind { Once, RoundAndRound };
    explicit RateWalk(Kind kind) : kind(kind) {}

    // The next speed; none once every speed was given out (never for a walk
    // that goes round).
    std::optional<int> Next();
    // From the fastest again.
    void Restart() { given = 0; }
    // Speeds given out since the walk began or went round.
    int Given() const { return given; }

private:
    Kind kind;
    int given = 0;
};

// One speed tried on a port: open, wait until the port is settled at that
// speed (a port on another machine: the server confirmed it), throw away
// what is waiting, send "AT+CSQ\r", then collect the reply until it answers
// or its wait is over, and close. Never waits itself: Poll looks at what has
// arrived.
class RateCheck {
public:
    // Failed: the port closed before it settled (LastOpenError says why).
    enum class Result { Waiting, Answered, Silent, Failed };

    RateCheck(ModemPort& port, Clock& clock) : port(port), clock(clock) {}

    // False when the port would not open at `baudRate`.
    bool Begin(const std::string& device, int baudRate);
    // Waiting until the reply answers or the wait is over; then Answered or
    // Silent, with the port closed; Failed when it never settled.
    Result Poll();
    NextTick Wanted() const;
    bool Active() const { return active; }
    // Closes the port if a check is under way.
    void Abandon();
    // Why the latest Begin could not open the port (errno).
    int LastOpenError() const;

    // What the latest check collected after sending the command.
    std::string reply;

private:
    void SendCommand(int baudRate);

    ModemPort& port;
    Clock& clock;
    Deadline wait;
    bool active = false;
    // Opened, not yet settled: the command and its wait are still to come.
    bool settling = false;
    int rate = 0;
};

// How a detection ended.
struct DetectionEnd {
    enum class Kind { Detected, NoModem, OpenFailed };
    Kind kind = Kind::NoModem;
    int rate = 0;   // Detected: the modem's speed; OpenFailed: the one tried
    int error = 0;  // OpenFailed: errno
    std::string device;

    // In a few plain words: "a modem answered at 9600 baud", "no modem
    // answered at any rate", or why the port would not open and what to do.
    std::string Describe() const;
};

// Finds the speed of a modem by trying ProbeRates from the fastest down, one
// speed per round.
class BaudProbe {
public:
    BaudProbe(ModemPort& port, Clock& clock, std::string device);

    // Takes the probe as far as it goes without waiting: starts the next
    // speed when none is being tried, then looks at its reply. None while it
    // goes on (step again as Wanted() says); else how it ended, with the
    // port closed. A new speed's progress position (0..100) goes to
    // `showProgress` before the port is touched.
    std::optional<DetectionEnd> Advance(const std::function<void(int)>& showProgress = nullptr);
    // When the probe wants its next Advance.
    NextTick Wanted() const;
    // Closes the port if a speed is being tried (the user cancelled).
    void Abandon() { check.Abandon(); }

    // The speed being tried or last tried.
    int Trying() const { return trying; }
    const std::string& Reply() const { return check.reply; }

private:
    RateCheck check;
    RateWalk rates{RateWalk::Once};
    std::string device;
    int trying = 0;
};
