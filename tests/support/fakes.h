#pragma once

// Test doubles for driving the Qt-free core: a clock that only moves when
// told, a port whose input the test scripts, and a face that records what
// the machine tells. The port that answers per speed over time is in
// timed_line_port.h.

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "link/modem_port.h"
#include "platform/clock.h"
#include "provisioning/provisioning_events.h"
#include "provisioning/run_report.h"

class FakeClock : public Clock {
public:
    uint32_t now = 1000;

    uint32_t GetTickCount() override { return now; }
};

class ScriptedPort : public ModemPort {
public:
    bool openable = true;
    bool open = false;
    int opens = 0;
    std::string lastDevice;
    int lastBaudRate = -1;
    int lastError = 0;                  // reported after a refused Open
    // >= 0: the bytes the port still takes before its output queue stays
    // full, as a line held by flow control does; -1: no end.
    int roomLeft = -1;
    // The port refuses writes outright (an I/O error).
    bool refuseWrites = false;
    std::string input;                  // bytes waiting to be read
    std::vector<std::string> commands;  // every Write that took bytes, as taken
    // Called after each Write that took bytes, with them: a scripted modem.
    std::function<void(const std::string&)> onWrite;
    // Called on each attempt to open, with the rate asked for.
    std::function<void(int)> onOpenRate;

    bool IsOpen() const override { return open; }
    bool Open(const std::string& device, int baudRate) override
    {
        if (open) {
            return true;
        }
        ++opens;
        lastDevice = device;
        lastBaudRate = baudRate;
        if (onOpenRate) {
            onOpenRate(baudRate);
        }
        open = openable;
        return open;
    }
    bool Close() override
    {
        open = false;
        return true;
    }
    int Write(const char* data, int length) override
    {
        if (!open || refuseWrites) {
            return -1;
        }
        if (length <= 0) {
            return 0;
        }
        const int taken = roomLeft >= 0 ? std::min(length, roomLeft) : length;
        if (roomLeft >= 0) {
            roomLeft -= taken;
        }
        if (taken == 0) {
            return 0;
        }
        commands.emplace_back(data, static_cast<size_t>(taken));
        if (onWrite) {
            onWrite(commands.back());
        }
        return taken;
    }
    int BytesWaiting() override { return open ? static_cast<int>(input.size()) : 0; }
    int LastError() const override { return open ? 0 : lastError; }
    int Read(char* buffer, int capacity) override
    {
        if (!open || capacity <= 0 || input.empty()) {
            return 0;
        }
        const size_t n = std::min(input.size(), static_cast<size_t>(capacity));
        input.copy(buffer, n);
        input.erase(0, n);
        return static_cast<int>(n);
    }
};

// A face that keeps everything the machine told it.
class RecordingEvents : public ProvisioningEvents {
public:
    std::vector<std::string> log;        // every LogText, as given
    std::vector<std::string> steps;      // every StepBegun's step, in order
    std::vector<int> stepIndexes;        // and its index
    std::vector<uint32_t> waitLimits;    // every WaitBegun's limit, in order
    std::vector<SignalRead> signals;     // every SignalRead, in order
    std::vector<std::optional<std::string>> serials;  // every SerialRead
    std::vector<int> adoptedRates;       // every RateAdopted
    std::vector<RunInputs> started;      // every RunStarted
    std::vector<RunReport> runs;         // every RunEnded, in order
    int portsLost = 0;
    int portsBack = 0;
    // The kinds of event in order ("log", "run-started", "step", "wait",
    // "serial", "signal", "rate", "port-lost", "port-back", "run-ended").
    std::vector<std::string> kinds;

    void OnEvent(const ProvisioningEvent& event) override
    {
        if (const auto* e = std::get_if<LogText>(&event)) {
            log.emplace_back(e->text);
            kinds.emplace_back("log");
        } else if (const auto* e = std::get_if<RunStarted>(&event)) {
            started.push_back(e->inputs);
            kinds.emplace_back("run-started");
        } else if (const auto* e = std::get_if<StepBegun>(&event)) {
            steps.emplace_back(e->step);
            stepIndexes.push_back(e->index);
            kinds.emplace_back("step");
        } else if (const auto* e = std::get_if<WaitBegun>(&event)) {
            waitLimits.push_back(e->limitMs);
            kinds.emplace_back("wait");
        } else if (const auto* e = std::get_if<SerialRead>(&event)) {
            serials.push_back(e->serial ? std::optional<std::string>(*e->serial) : std::nullopt);
            kinds.emplace_back("serial");
        } else if (const auto* e = std::get_if<SignalRead>(&event)) {
            signals.push_back(*e);
            kinds.emplace_back("signal");
        } else if (const auto* e = std::get_if<RateAdopted>(&event)) {
            adoptedRates.push_back(e->rate);
            kinds.emplace_back("rate");
        } else if (std::holds_alternative<PortLost>(event)) {
            ++portsLost;
            kinds.emplace_back("port-lost");
        } else if (std::holds_alternative<PortBack>(event)) {
            ++portsBack;
            kinds.emplace_back("port-back");
        } else if (const auto* e = std::get_if<RunEnded>(&event)) {
            runs.push_back(e->report);
            kinds.emplace_back("run-ended");
        }
        if (onEvent) {
            onEvent(event);
        }
    }

    std::string Joined() const
    {
        std::string all;
        for (const auto& e : log) {
            all += e;
        }
        return all;
    }
    // The meter's position and the dBm shown, as the last reading left them.
    int Meter() const { return signals.empty() ? -1 : signals.back().meterPosition; }
    std::optional<int> Dbm() const { return signals.empty() ? std::nullopt : signals.back().dbm; }

    // Called after each event has been recorded.
    std::function<void(const ProvisioningEvent&)> onEvent;
};
