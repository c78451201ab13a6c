#pragma once

// Test doubles for driving the Qt-free core: a clock that only moves when
// told, a port whose input the test scripts, a view and a log that record.
// The port that answers per speed over time is in timed_line_port.h.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "link/modem_port.h"
#include "log/log_sink.h"
#include "platform/clock.h"
#include "provisioning/provisioning_view.h"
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
    int lastPortNumber = -1;
    int lastBaudRate = -1;
    int lastError = 0;                  // reported after a refused Open
    // >= 0: every Write puts out at most this many bytes, as a line that
    // refuses a byte within its limit does.
    int writeLimit = -1;
    std::string input;                  // bytes waiting to be read
    std::vector<std::string> commands;  // every Write, as written
    // Called after each Write with the bytes written: a scripted modem.
    std::function<void(const std::string&)> onWrite;
    // Called on each attempt to open, with the rate asked for.
    std::function<void(int)> onOpenRate;

    bool IsOpen() const override { return open; }
    bool Open(int portNumber, int baudRate) override
    {
        if (open) {
            return true;
        }
        ++opens;
        lastPortNumber = portNumber;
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
        if (!open || length <= 0) {
            return 0;
        }
        const int written = writeLimit >= 0 && writeLimit < length ? writeLimit : length;
        commands.emplace_back(data, static_cast<size_t>(written));
        if (onWrite) {
            onWrite(commands.back());
        }
        return written;
    }
    int BytesWaiting() override { return open ? static_cast<int>(input.size()) : 0; }
    int LastError() const override { return open ? 0 : lastError; }
    std::string DevicePath() const override { return "/dev/ttyFAKE"; }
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

class RecordingLog : public LogSink {
public:
    std::vector<std::string> entries;
    void AddToLog(const std::string& text) override { entries.push_back(text); }
    std::string Joined() const
    {
        std::string all;
        for (const auto& e : entries) {
            all += e;
        }
        return all;
    }
};

class FakeView : public ProvisioningView {
public:
    bool controlsExist = true;
    bool logShown = false;
    bool showLogEnabled = false;
    int showLogToggles = 0;
    int meter = -1;
    int loads = 0;
    int saves = 0;
    int pollTimerRestarts = 0;
    std::string startCaption = "Start";
    std::vector<RunReport> runs;       // every run that ended, in order
    std::vector<std::string> steps;    // the steps runs came to, in order

    bool ControlsExist() override { return controlsExist; }
    void SetStartCaption(const std::string& caption) override { startCaption = caption; }
    void EnableShowLog() override { showLogEnabled = true; }
    bool IsLogShown() override { return logShown; }
    void OnShowLog() override
    {
        logShown = !logShown;
        ++showLogToggles;
    }
    void SetMeterPosition(int position) override { meter = position; }
    void SaveFields() override { ++saves; }
    void LoadFields() override { ++loads; }
    void RestartPollTimer() override { ++pollTimerRestarts; }
    void RunEnded(const RunReport& report) override { runs.push_back(report); }
    void StepBegun(const std::string& step) override { steps.push_back(step); }
};
