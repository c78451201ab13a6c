// Times how long the idle program takes to find a new modem at a rate other
// than the port's: the line has been silent long enough for the machine to
// be looking at the other rates, one per poll cycle; then a modem appears at
// `rate`. The figure is the time from then to the rate being the port's.
// Real time, the real machine and serial port, the simulated modem, and the
// loop a front end runs (timer 1 every 1000 ms, the machine's own wishes in
// between).

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/baud_probe.h"
#include "link/port_map.h"
#include "link/serial_port.h"
#include "log/log_sink.h"
#include "platform/clock.h"
#include "provisioning/provisioning.h"
#include "provisioning/provisioning_view.h"
#include "sim/modem_simulator.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr uint32_t kPollPeriodMs = 1000;  // timer 1

class QuietView : public WindowlessView {
public:
    void RestartPollTimer() override { restarted = true; }
    bool restarted = false;
};

class NoLog : public LogSink {
public:
    void AddToLog(const std::string&) override { ++entries; }
    int entries = 0;
};

struct Found {
    bool ok = false;
    double ms = 0;
    std::vector<int> tried;  // rates tried from the modem's arrival on
    double boundMs = 0;
};

Found Measure(int rate, int silentCycles)
{
    Found found;
    char dirTemplate[] = "/tmp/vz-bench-next-XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr)
        return found;
    const std::string link = std::string(dirTemplate) + "/modem";
    ModemSimulator::Options options;
    options.baudRate = rate;
    options.faults.silent = true;
    ModemSimulator modem(options);
    if (!modem.Start(link)) {
        std::fprintf(stderr, "simulator: %s\n", modem.LastError().c_str());
        return found;
    }
    PortMap map(std::string(dirTemplate) + "/nosys", link);
    SerialPort port(&map);
    DialogFields fields;
    fields.comPortNumber = 1;
    fields.portBaudRate = rate == 9600 ? 19200 : 9600;  // the last modem's datalogger rate
    QuietView view;
    NoLog log;
    ProvisioningMachine machine(fields, port, SystemClock::Instance(), log, view);

    auto nextPoll = SteadyClock::now() + std::chrono::milliseconds(kPollPeriodMs);
    int cycles = 0;
    int cyclesAfterAttach = 0;
    bool attached = false;
    SteadyClock::time_point attachedAt;
    const auto giveUp = SteadyClock::now() + std::chrono::seconds(120);
    NextTick next = machine.Wanted();
    while (SteadyClock::now() < giveUp) {
        if (view.restarted) {
            view.restarted = false;
            nextPoll = SteadyClock::now() + std::chrono::milliseconds(kPollPeriodMs);
            if (attached)
                ++cyclesAfterAttach;
            if (machine.IsSearching() && ++cycles == silentCycles && !attached) {
                // A modem is attached at `rate` part-way into the search.
                modem.SetFaults({});
                attached = true;
                attachedAt = SteadyClock::now();
            }
        }
        if (attached && fields.portBaudRate == rate) {
            found.ok = true;
            found.ms = Ms(SteadyClock::now() - attachedAt).count();
            break;
        }
        int waitMs = static_cast<int>(Ms(nextPoll - SteadyClock::now()).count());
        if (next.now)
            waitMs = 0;
        else if (next.afterMs)
            waitMs = std::min<int>(waitMs, static_cast<int>(*next.afterMs));
        pollfd pfd{port.Descriptor(), POLLIN, 0};
        ::poll(&pfd, next.onInput && pfd.fd >= 0 ? 1 : 0, std::max(0, waitMs));
        if (SteadyClock::now() >= nextPoll) {
            machine.OnPollTimer();
            nextPoll = SteadyClock::now() + std::chrono::milliseconds(kPollPeriodMs);
        }
        next = machine.ProvisioningTick();
    }
    // One rate per cycle, fastest first and round again, the last one the
    // modem's: the rates tried since it was attached.
    const int at = ProbeRateIndex(rate);
    const int n = static_cast<int>(ProbeRates.size());
    for (int j = 0; j < cyclesAfterAttach; ++j)
        found.tried.push_back(ProbeRates[static_cast<size_t>(((at + j) % n + n) % n)]);
    found.boundMs = 2.0 * kPollPeriodMs;
    for (int tried : found.tried)
        found.boundMs += kPollPeriodMs + ProbeReplyWaitMs(tried);
    modem.Stop();
    ::rmdir(dirTemplate);
    return found;
}

}  // namespace

int main()
{
    int failures = 0;
    // Attached after a few search cycles, so the rates still to come differ.
    const struct {
        int rate;
        int silentCycles;
    } cases[] = {{115200, 1}, {9600, 3}, {1200, 2}};
    double worstRatio = 0;
    for (const auto& c : cases) {
        const Found found = Measure(c.rate, c.silentCycles);
        if (!found.ok) {
            std::printf("modem at %6d baud: not found\n", c.rate);
            ++failures;
            continue;
        }
        std::printf("modem at %6d baud: found %.0f ms after it was attached, %zu rate(s) tried "
                    "(bound: 2 poll cycles + one poll cycle and the probe's wait per rate tried = %.0f ms)\n",
                    c.rate, found.ms, found.tried.size(), found.boundMs);
        worstRatio = std::max(worstRatio, found.ms / found.boundMs);
        if (found.ms > found.boundMs)
            ++failures;
    }
    std::printf("next_modem_worst_share_of_bound: %.2f (target: at most 1.00)\n", worstRatio);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("next_modem_cpu_ms: %.0f\n", usage.ru_utime.tv_sec * 1000.0 + usage.ru_utime.tv_usec / 1000.0 +
                                                  usage.ru_stime.tv_sec * 1000.0 + usage.ru_stime.tv_usec / 1000.0);
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
