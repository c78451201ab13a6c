#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "sim/modem_simulator.h"

// What the modem puts on the line, in order: bytes not to be sent before
// `due`, or a change of its own rate once everything before it is sent.
struct OutItem {
    enum class Kind { Bytes, SwitchRate };
    Kind kind = Kind::Bytes;
    std::string bytes;
    std::chrono::steady_clock::time_point due;
    int rate = 0;
};

// The modem's mind without its body: reads command bytes, keeps the state,
// runs the timed events (restart, over-air update, unsolicited lines, rssi
// drift) and queues what it would say. Knows nothing of ptys or threads;
// the caller serialises access.
class ModemCore {
public:
    using Clock = std::chrono::steady_clock;
    using Faults = ModemSimulator::Faults;
    using Options = ModemSimulator::Options;

    explicit ModemCore(const Options& options);

    // Timed events scheduled from the options count from here.
    void Begin(Clock::time_point now);
    // Bytes from the other side, which has set its port to peerRate.
    void Receive(const char* data, std::size_t size, int peerRate, Clock::time_point now);
    // Runs whatever timed event is due.
    void Advance(Clock::time_point now);
    // When Advance next has something to do; Clock::time_point::max() if never.
    Clock::time_point NextEvent() const;

    std::deque<OutItem>& Output() { return output; }
    // Line garbage: bytes with the high bit set, so no token can form.
    std::string Garbage(std::size_t size);

    const ModemState& State() const { return state; }
    ModemState& MutableState() { return state; }
    // Bumped on every change of the state, so watchers can tell.
    unsigned long Version() const { return version; }
    void Touch() { ++version; }

    const Faults& GetFaults() const { return faults; }
    void SetFaults(const Faults& newFaults);
    void SetRssi(int rssi);
    void SetCurrentRate(int rate);
    void SetEcho(bool on);
    void SendUnsolicited(const std::string& text, Clock::time_point now);

    static bool IsKnownRate(int rate);

private:
    void HandleLine(const std::string& line, Clock::time_point now);
    void Emit(std::string bytes, Clock::time_point due);
    std::string Damage(std::string reply);
    bool Matches(const std::vector<std::string>& prefixes, const std::string& command) const;
    const Faults::LongLine* LongLineFor(const std::string& command) const;
    bool MaySpeak() const;
    void Restarted();
    void FinishRestart(Clock::time_point now);
    void StepOta(Clock::time_point now);
    Clock::time_point OtaStepDue(int step) const;
    void JunkUntil(Clock::time_point now);
    // Printable text that cannot form a result or report token; with line
    // ends unless `oneLine`.
    std::string Junk(std::size_t size, bool oneLine);
    std::size_t Backlog() const;

    Options options;
    Faults faults;
    ModemState state;
    unsigned long version = 1;
    std::minstd_rand rng;
    std::deque<OutItem> output;
    std::string line;  // bytes of the command line being received

    Clock::time_point restartDue = Clock::time_point::max();
    Clock::time_point otaStart;
    int otaStep = 0;
    std::size_t junkSent = 0;     // junk bytes of this update, sent or lost
    Clock::time_point junkDue;    // when the next piece of junk goes out
    std::string junkCarry;        // the rest of the junk line begun last time
    struct Pending {
        std::string text;
        Clock::time_point due;
        std::chrono::milliseconds every;
    };
    std::vector<Pending> unsolicited;
    int baseRssi = 0;
    Clock::time_point driftDue = Clock::time_point::max();
};

// Frames text as an information or result line: "\r\n<text>\r\n".
std::string FrameLine(const std::string& text);
