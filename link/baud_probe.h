#pragma once

#include <cstdint>
#include <functional>
#include <string>

class Clock;
class ModemPort;

// The speeds a modem may be set to, slowest first. The main dialog's rate
// list holds the same speeds in the same order, so an index here is a
// position there.
extern const int ProbeRates[9];

// What one probe step found out, for the dialog to act on.
enum class ProbeResult {
    NextRate,    // no answer at this speed; the next step tries a slower one
    Detected,    // the modem answered; detectedBaudRate is its speed
    AllTried,    // every speed was tried without an answer; nothing opened
    OpenFailed,  // the port would not open at detectedBaudRate
};

// Finds the speed of a modem by trying the speeds from the fastest down, one
// per Step: open, throw away what is waiting, send "AT+CSQ\r", collect the
// reply, close. A speed counts when "+CSQ:" is in the reply after its first
// byte (a reply that starts with it is line noise that happens to decode,
// not an echoed exchange).
class BaudProbe {
public:
    BaudProbe(ModemPort& port, Clock& clock, int portNumber);

    // Tries the speed at rateIndex and moves rateIndex past it. `showProgress`
    // gets the progress position before the port is touched, so the caller
    // can repaint before the step blocks.
    ProbeResult Step(const std::function<void(int)>& showProgress = nullptr);

    // How long a step waits for the reply at `baudRate`: a fixed 500 ms for
    // the modem to react plus the time the exchange takes on the line.
    static uint32_t ReplyWaitMs(int baudRate);
    // True when the reply holds "+CSQ:" and its first occurrence is after
    // the first byte.
    static bool IsAnswer(const std::string& reply);

    // Index in ProbeRates of the next speed to try; -1 once all were tried.
    int rateIndex = 8;
    // The speed of the latest step; the modem's speed after Detected.
    int detectedBaudRate = 0;
    // Progress position (0..100) shown by the latest step.
    int progress = 0;
    // What the latest step collected after sending the command.
    std::string reply;

private:
    void Drain();
    void CollectReply(uint32_t waitMs);
    void CollectWaiting();

    ModemPort& port;
    Clock& clock;
    int portNumber;
};
