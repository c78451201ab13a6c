#pragma once

// The real state machine and the real SerialPort against the modem simulator
// on a pseudo-terminal, without Qt: ticks come as the program's idle pump
// gives them, at once when the modem's bytes arrive during a wait and at
// least every few milliseconds otherwise, with timer 1 setting the poll flag.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "link/port_map.h"
#include "link/serial_port.h"
#include "platform/clock.h"
#include "provisioning/provisioning.h"
#include "sim/modem_simulator.h"
#include "tests/core/fakes.h"
#include "tests/support/temp_dir.h"

// Real time, except that the blocking pause before the version check is
// skipped and a quiet wait can be fast-forwarded: a test then does not sit
// out 90-second limits, yet every time-out is still taken by the machine's
// own arithmetic.
class TestClock : public Clock {
public:
    uint32_t GetTickCount() override { return SystemClock::Instance().GetTickCount() + offset; }
    void Sleep(uint32_t ms) override { offset += ms; }
    void Skip(uint32_t ms) { offset += ms; }

private:
    std::atomic<uint32_t> offset{0};
};

class RunHarness {
public:
    explicit RunHarness(ModemSimulator::Options options, int baudRate = 0)
        : sim(WithFastModem(std::move(options))),
          map(dir.File("no-sys"), dir.File("modem")),
          port(&map),
          machine(fields, port, clock, log, view)
    {
        started = sim.Start(dir.File("modem"));
        fields.comPortNumber = 1;
        fields.portBaudRate = baudRate != 0 ? baudRate : sim.State().currentRate;
        fields.detectedBaudText = std::to_string(fields.portBaudRate);
        fields.desiredBaudText = "115200";
        fields.mdnText = "5551234567";
        fields.minText = "5551234567";
        port.Open(fields.comPortNumber, fields.portBaudRate);
    }

    // Runs ticks until `done` holds or `realLimit` has passed; true if done.
    // With fastForward, a wait that hears nothing for 100 ms of real time
    // has the clock moved on by 5 s, so long limits expire quickly.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds realLimit, bool fastForward = true)
    {
        using namespace std::chrono;
        const auto deadline = steady_clock::now() + realLimit;
        auto lastInput = steady_clock::now();
        auto nextPoll = steady_clock::now() + pollPeriod;
        while (!done()) {
            const auto now = steady_clock::now();
            if (now >= deadline) {
                return false;
            }
            if (view.pollTimerRestarts != seenRestarts) {
                seenRestarts = view.pollTimerRestarts;
                nextPoll = now + pollPeriod;
            }
            if (now >= nextPoll) {
                machine.OnPollTimer();
                nextPoll = now + pollPeriod;
            }
            if (machine.IsAwaiting() && port.IsOpen()) {
                if (port.WaitReadable(5)) {
                    lastInput = steady_clock::now();
                } else if (fastForward && steady_clock::now() - lastInput > milliseconds(100)) {
                    clock.Skip(5000);
                    lastInput = steady_clock::now();
                }
            } else {
                std::this_thread::sleep_for(milliseconds(2));
                lastInput = steady_clock::now();
            }
            ++ticks;
            machine.ProvisioningTick();
        }
        return true;
    }

    bool RunToIdle(std::chrono::milliseconds realLimit = std::chrono::seconds(20))
    {
        return RunUntil([this] { return !machine.IsRunning(); }, realLimit);
    }

    // One idle poll, so the meter holds the modem's reading.
    bool PollOnce()
    {
        const int loads = view.loads;
        machine.OnPollTimer();
        return RunUntil([&] { return view.loads > loads; }, std::chrono::seconds(5));
    }

    static ModemSimulator::Options WithFastModem(ModemSimulator::Options options)
    {
        using namespace std::chrono_literals;
        if (options.restartTime == ModemSimulator::Options().restartTime) {
            options.restartTime = 30ms;
        }
        if (options.otaTime == ModemSimulator::Options().otaTime) {
            options.otaTime = 60ms;
        }
        return options;
    }

    TempDir dir;
    ModemSimulator sim;
    PortMap map;
    SerialPort port;
    DialogFields fields;
    TestClock clock;
    RecordingLog log;
    FakeView view;
    ProvisioningMachine machine;
    bool started = false;
    long ticks = 0;
    std::chrono::milliseconds pollPeriod{50};

private:
    int seenRestarts = 0;
};
