#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "link/rates.h"
#include "platform/clock.h"
#include "platform/next_tick.h"

class ModemPort;

// What the probe has found out so far, for its driver to act on.
enum class ProbeResult {
    Waiting,     // a speed is being tried: step again as Wanted() says
    NextRate,    // no answer at this speed; the next step tries a slower one
    Detected,    // the modem answered; detectedBaudRate is its speed
    AllTried,    // every speed was tried without an answer; nothing opened
    OpenFailed,  // the port would not open at detectedBaudRate
};

// The rule by which a speed counts as the modem's: "+CSQ:" in the reply
// after its first byte (a reply that starts with it is line noise that
// happens to decode, not an echoed exchange).
bool IsProbeAnswer(const std::string& reply);

// How long a speed is given to answer at `baudRate`: a fixed 500 ms for the
// modem to react plus the time the exchange takes on the line.
uint32_t ProbeReplyWaitMs(int baudRate);

// One speed tried on a port: open, throw away what is waiting, send
// "AT+CSQ\r", then collect the reply until it answers or its wait is over,
// and close. Never waits itself: Poll looks at what has arrived.
class RateCheck {
public:
    RateCheck(ModemPort& port, Clock& clock) : port(port), clock(clock) {}

    // False when the port would not open at `baudRate`.
    bool Begin(int portNumber, int baudRate);
    // Waiting until the reply answers or the wait is over; then Detected or
    // NextRate, with the port closed.
    ProbeResult Poll();
    NextTick Wanted() const;
    bool Active() const { return active; }
    // Closes the port if a check is under way.
    void Abandon();

    // What the latest check collected after sending the command.
    std::string reply;

private:
    ModemPort& port;
    Clock& clock;
    Deadline wait;
    bool active = false;
};

// Finds the speed of a modem by trying ProbeRates from the fastest down, one
// speed per round.
class BaudProbe {
public:
    BaudProbe(ModemPort& port, Clock& clock, int portNumber);

    // Takes the probe as far as it goes without waiting: starts the next
    // speed when none is being tried, then looks at its reply. A new speed's
    // progress position goes to `showProgress` before the port is touched.
    ProbeResult Step(const std::function<void(int)>& showProgress = nullptr);
    // When the probe wants its next Step.
    NextTick Wanted() const;
    // Closes the port if a speed is being tried (the user cancelled).
    void Abandon() { check.Abandon(); }

    // Index in ProbeRates of the next speed to try; -1 once all were tried.
    int rateIndex = static_cast<int>(ProbeRates.size()) - 1;
    // The speed being tried or last tried; the modem's speed after Detected.
    int detectedBaudRate = 0;
    // Progress position (0..100) of the speed being tried.
    int progress = 0;
    const std::string& Reply() const { return check.reply; }

private:
    RateCheck check;
    int portNumber;
};
