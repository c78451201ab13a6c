/*
 * Test doubles for the core's Clock, ModemPort, LogSink and ProvisioningView, with public fields a
 * test sets beforehand and reads afterwards. Time moves only through Sleep. The port's reads
 * consume the `input` string, and its onWrite hook can append a scripted reply to `input` after
 * each write, for the next read. The view and log only count and keep what they are given.
 */
#pragma once

// Fakes for driving the Qt-free core: a clock that only moves when told, a
// port whose input the test scripts, a view and a log that record.

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "link/modem_port.h"
#include "log/log_sink.h"
#include "platform/clock.h"
#include "provisioning/provisioning_view.h"

class FakeClock : public Clock {
public:
    // Starts at 1000 rather than 0. Sleep records each wait and advances `now` by it, so wait
    // loops end without real time passing.
    uint32_t now = 1000;
    std::vector<uint32_t> sleeps;

    uint32_t GetTickCount() override { return now; }
    void Sleep(uint32_t ms) override
    {
        sleeps.push_back(ms);
        now += ms;
    }
};

class ScriptedPort : public ModemPort {
public:
    bool openable = true;
    bool open = false;
    int opens = 0;
    int lastPortNumber = -1;
    int lastBaudRate = -1;
    std::string input;                  // bytes waiting to be read
    std::vector<std::string> commands;  // every Write, as written
    // Called after each Write with the bytes written: a scripted modem.
    std::function<void(const std::string&)> onWrite;

    bool IsOpen() const override { return open; }
    // Opening an open port succeeds without counting or recording it. When `openable` is false the
    // attempt is still counted, but the port stays closed and Open returns false.
    bool Open(int portNumber, int baudRate) override
    {
        if (open) {
            return true;
        }
        ++opens;
        lastPortNumber = portNumber;
        lastBaudRate = baudRate;
        open = openable;
        return open;
    }
    bool Close() override
    {
        open = false;
        return true;
    }
    // A closed port or a length of zero or less writes nothing and returns 0. Otherwise the bytes
    // are kept as one command before onWrite runs, so the hook sees them in `commands.back()`.
    int Write(const char* data, int length) override
    {
        if (!open || length <= 0) {
            return 0;
        }
        commands.emplace_back(data, static_cast<size_t>(length));
        if (onWrite) {
            onWrite(commands.back());
        }
        return length;
    }
    int BytesWaiting() override { return open ? static_cast<int>(input.size()) : 0; }
    // Takes up to `capacity` bytes from the front of `input` and adds no terminator. WaitReadable
    // ignores its timeout and answers at once.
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
    bool WaitReadable(int) override { return open && !input.empty(); }
};

class RecordingLog : public LogSink {
public:
    std::vector<std::string> entries;
    void AddToLog(const std::string& text) override { entries.push_back(text); }
    // Entries are joined with no separator between them.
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
    // -1 until SetMeterPosition is called. OnShowLog flips logShown and counts each flip.
    int meter = -1;
    int loads = 0;
    int saves = 0;
    int pollTimerRestarts = 0;
    std::string startCaption = "Start";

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
};
