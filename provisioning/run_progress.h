#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "provisioning/provisioning_events.h"

// What a person is shown of a run: where it stands while it goes (the step,
// the time in its wait and the wait's limit, a bar) and how it ended, until
// the next run begins. Built from the machine's events and the tick of each;
// every face that shows a run (the main window, a station's slot) holds one,
// so they all say the same.
class RunProgress {
public:
    // How a run ended, for a word, a colour and an icon.
    enum class Ending { Success, Failed, TimedOut, PortLost, Stopped };

    struct Result {
        Ending ending;
        std::string word;  // "Success", "Failed", "Stopped": never colour alone
        // "MDN 5551234567 programmed in 41 s", "Stopped at Unlock Module:
        // +CME ERROR: 10", "Stopped at Wait For Reboot: no answer within
        // 30 s", ...
        std::string text;
    };

    // Feeds one event of the machine, at tick `now`.
    void OnEvent(const ProvisioningEvent& event, uint32_t now);

    bool Running() const { return running; }
    // The step under way (or the last one begun, once the run ended); empty
    // before the first.
    const std::string& Step() const { return step; }

    // The wait under way: how long it has gone at `now` (never past its
    // limit) and its limit. None outside a wait and after the run.
    struct Wait {
        uint32_t elapsedMs;
        uint32_t limitMs;
    };
    std::optional<Wait> WaitAt(uint32_t now) const;
    // While a run goes: "Step 6 of 9 · Wait For Reboot · 12 s (up to
    // 30 s)"; in the over-air update "Over-air update — do not unplug the
    // modem · 34 s (up to 90 s)". Empty when no run goes.
    std::string StatusText(uint32_t now) const;
    // The run's progress in thousandths: the steps done, and inside a wait
    // the elapsed part of its limit. After the run: where it stopped, 1000
    // after a success.
    int Permille(uint32_t now) const;
    // How the latest run ended; none before the first end and while a run
    // goes.
    const std::optional<Result>& LastResult() const { return result; }

    // The result of a report, as LastResult gives it once the run ended.
    static Result ResultOf(const RunReport& report);

private:
    bool running = false;
    int index = 0;  // of the step under way; 0 before the first
    int count = 0;
    std::string step;
    bool updateStep = false;  // the step under way is the over-air update
    std::optional<uint32_t> waitStart;
    uint32_t waitLimitMs = 0;
    bool portAway = false;
    int endPermille = 0;
    std::optional<Result> result;
};
