#pragma once

// The real state machine and the real SerialPort against the modem simulator
// on a pseudo-terminal, without Qt: ticks come as the machine asks for them
// (at once, when the modem's bytes arrive during a wait, when the port takes
// output again, when a delay is over), and at least every few milliseconds
// otherwise.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "link/port_map.h"
#include "link/serial_port.h"
#include "platform/clock.h"
#include "provisioning/provisioning.h"
#include "sim/modem_simulator.h"
#include "tests/support/fakes.h"
#include "tests/support/test_clock.h"
#include "tests/support/temp_dir.h"

// The real port as the machine sees it, with one way in: a test can have
// something happen between two bytes of a command (the adapter pulled out
// half-way through a write).
class SplittablePort : public ModemPort {
public:
    explicit SplittablePort(SerialPort& real) : real(real) {}

    // How the rest of a cut command goes on after the action.
    enum class Rest {
        // The write returns the first part, as a port whose queue takes no
        // more for now; the machine writes the rest itself later.
        Later,
        // The same write goes on with the rest and meets whatever the
        // action left behind; it returns what was taken (a device found
        // gone is closed by then).
        SameWrite,
    };

    // The next command that begins with `prefix` is cut after `afterBytes`
    // bytes; `action` runs right after them, once.
    void SplitNextWrite(std::string prefix, int afterBytes, std::function<void()> action, Rest rest = Rest::Later)
    {
        splitPrefix = std::move(prefix);
        splitAfter = afterBytes;
        splitAction = std::move(action);
        splitRest = rest;
    }

    bool IsOpen() const override { return real.IsOpen(); }
    bool Open(const std::string& device, int baudRate) override
    {
        openedRates.push_back(baudRate);
        return real.Open(device, baudRate);
    }
    bool Close() override { return real.Close(); }
    int BytesWaiting() override { return real.BytesWaiting(); }
    int Read(char* buffer, int capacity) override { return real.Read(buffer, capacity); }
    int Descriptor() const override { return real.Descriptor(); }
    int LastError() const override { return real.LastError(); }

    int Write(const char* data, int length) override
    {
        if (length == kPollLength && std::string(data, static_cast<size_t>(length)) == kPoll) {
            ++polls;
        }
        const bool split = splitAction && real.IsOpen() && splitAfter > 0 && splitAfter < length &&
                           std::string(data, static_cast<size_t>(length)).rfind(splitPrefix, 0) == 0;
        if (!split) {
            return real.Write(data, length);
        }
        auto action = std::move(splitAction);
        splitAction = nullptr;
        const int first = real.Write(data, splitAfter);
        if (first < splitAfter) {
            return first;
        }
        action();
        if (splitRest == Rest::Later) {
            return first;
        }
        const int rest = real.Write(data + splitAfter, length - splitAfter);
        return rest < 0 ? first : first + rest;
    }

    // Every rate the machine opened the port at, in order; the harness's own
    // open is not among them.
    std::vector<int> openedRates;
    // "AT+CSQ" commands that went out: idle polls and rates tried by the
    // search alike. Counters only, so a long test's memory stays flat.
    long polls = 0;

private:
    static constexpr const char* kPoll = "AT+CSQ\r";
    static constexpr int kPollLength = 7;

    SerialPort& real;
    std::string splitPrefix;
    int splitAfter = 0;
    std::function<void()> splitAction;
    Rest splitRest = Rest::Later;
};

// The state the machine is in between two ticks, told from its events alone
// (the machine keeps its state to itself): a test can then act at a given
// point of a run, as a technician or a cable would.
class RunPoint {
public:
    using S = ProvisioningState;

    void Feed(const ProvisioningEvent& event)
    {
        if (std::holds_alternative<RunStarted>(event)) {
            state = Value(S::SendCheckVersion);
            portAway = false;
        } else if (const auto* step = std::get_if<StepBegun>(&event)) {
            state = 2 * step->index;  // the step's send state
        } else if (std::holds_alternative<WaitBegun>(event)) {
            state |= 1;  // its await state
        } else if (std::holds_alternative<PortLost>(event)) {
            portAway = true;
        } else if (std::holds_alternative<PortBack>(event)) {
            portAway = false;
        } else if (std::holds_alternative<RunEnded>(event)) {
            state = Value(S::SendSignalPoll);
        } else if (const auto* log = std::get_if<LogText>(&event)) {
            if (log->text.find("Bypassing Over-Air-Updates") != std::string_view::npos) {
                state = Value(S::SendDataloggerSettings);
            } else if (state % 2 == 1 && state != Value(S::AwaitOverAirUpdates) && !portAway &&
                       log->text.rfind("\n(The reply is longer", 0) != 0) {
                // A wait logs its reply once, when the reply has ended it
                // (the over-air update logs its output as it comes).
                ++state;
            }
        }
    }

    S Now(const ProvisioningMachine& machine) const
    {
        if (!machine.IsRunning()) {
            return S::SendSignalPoll;
        }
        if (state == Value(S::AwaitOverAirUpdates) && machine.Report().ota == OtaOutcome::Done) {
            return S::SendDataloggerSettings;
        }
        return static_cast<S>(state);
    }

private:
    static int Value(S s) { return static_cast<int>(s); }

    int state = 0;
    bool portAway = false;  // lost in the restart wait, not yet back
};

class RunHarness {
public:
    explicit RunHarness(ModemSimulator::Options options, int baudRate = 0)
        : sim(WithFastModem(std::move(options))),
          map(dir.File("no-sys"), dir.File("modem")),
          line(port),
          machine(line, clock, events)
    {
        events.onEvent = [this](const ProvisioningEvent& event) { point.Feed(event); };
        started = sim.Start(dir.File("modem"));
        const std::optional<PortEntry> entry = map.Resolve(dir.File("modem"));
        where = entry ? PortId{entry->devicePath, entry->name} : PortId{dir.File("modem"), "COM1"};
        const int rate = baudRate != 0 ? baudRate : sim.State().currentRate;
        port.Open(where.device, rate);
        machine.Attach(where, rate);
    }

    // The inputs of a run on the harness's port: to 115200 by default.
    RunInputs Inputs(int desiredRate = 115200, const std::string& mdn = "5551234567") const
    {
        return RunInputs{mdn, mdn, desiredRate, where};
    }
    bool Start(int desiredRate = 115200) { return machine.Start(Inputs(desiredRate)); }

    // Runs ticks until `done` holds or `realLimit` has passed; true if done.
    // With fastForward, a wait that hears nothing for quietBeforeSkip of real
    // time has the clock moved on by skipMs, so long limits expire quickly;
    // never while the modem is still busy restarting or updating, whose
    // silence is part of the exchange.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds realLimit, bool fastForward = true)
    {
        using namespace std::chrono;
        const auto deadline = steady_clock::now() + realLimit;
        auto lastInput = steady_clock::now();
        NextTick next = machine.Wanted();
        while (!done()) {
            const auto now = steady_clock::now();
            if (now >= deadline) {
                return false;
            }
            if (next.now) {
                // At once.
            } else if (next.onInput && port.IsOpen()) {
                if (port.WaitReadable(5)) {
                    lastInput = steady_clock::now();
                } else if (fastForward && steady_clock::now() - lastInput > quietBeforeSkip) {
                    if (!ModemBusy()) {
                        clock.Skip(skipMs);
                    }
                    lastInput = steady_clock::now();
                }
            } else if (next.afterMs && !next.onInput && !next.onOutput) {
                // A pause of the machine's own (before the version check, the
                // idle poll's period): nothing to hear meanwhile, so the
                // clock is moved past it; a little real time passes too, for
                // a port that comes back.
                std::this_thread::sleep_for(milliseconds(std::min<uint32_t>(*next.afterMs, 2)));
                clock.Skip(*next.afterMs);
            } else {
                std::this_thread::sleep_for(milliseconds(2));
                lastInput = steady_clock::now();
            }
            ++ticks;
            next = machine.ProvisioningTick();
        }
        return true;
    }

    bool RunToIdle(std::chrono::milliseconds realLimit = std::chrono::seconds(20))
    {
        return RunUntil([this] { return !machine.IsRunning(); }, realLimit);
    }

    // The state the run is in now, as its events tell it.
    ProvisioningState State() const { return point.Now(machine); }

    // Runs the run begun last until it has come to `state` (or past it: a
    // weak signal skips the over-air update) or has ended; true when it is
    // still running there.
    bool RunUntilState(ProvisioningState state, std::chrono::milliseconds realLimit = std::chrono::seconds(20))
    {
        RunUntil([&] { return !machine.IsRunning() || State() >= state; }, realLimit);
        return machine.IsRunning() && State() >= state;
    }

    // One idle poll answered (or given up), so the meter holds the modem's
    // reading.
    bool PollOnce()
    {
        const std::size_t before = events.signals.size();
        return RunUntil([&] { return events.signals.size() > before; }, std::chrono::seconds(5));
    }

    // Idle polls until one shows `dbm`, at most `attempts` of them: the
    // modem answers again after a fault.
    bool PollUntilShown(int dbm, int attempts = 10)
    {
        for (int i = 0; i < attempts; ++i) {
            if (PollOnce() && events.Dbm() == dbm) {
                return true;
            }
        }
        return false;
    }

    // A restart or an over-air update under way: the modem is quiet for a
    // while on purpose (a restart that will never end does not count).
    bool ModemBusy() const
    {
        const ModemState state = modem->State();
        return state.otaRunning || (state.restarting && !modem->GetFaults().neverRestart);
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
    PortId where;
    SerialPort port;
    SplittablePort line;  // the machine's way to `port`
    TestClock clock;
    RecordingEvents events;
    RunPoint point;
    ProvisioningMachine machine;
    bool started = false;
    // The modem on the line now; another one may take the first one's place.
    ModemSimulator* modem = &sim;
    long ticks = 0;
    // Long enough that a loaded machine's scheduling delay is not taken for
    // a quiet modem.
    std::chrono::milliseconds quietBeforeSkip{300};
    uint32_t skipMs = 5000;
};
