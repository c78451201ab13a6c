// Times how long the idle program takes to find a new modem at a rate other
// than the port's: the line has been silent long enough for the machine to
// be looking at the other rates, one per poll cycle; then a modem appears at
// `rate`. The figure is the time from then to the rate being the port's.
// Real time, the real machine and serial port, the simulated modem, and the
// loop a front end runs (the machine's own wishes: its poll period, the
// input awaited, the output going out).

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "link/baud_probe.h"
#include "link/serial_port.h"
#include "platform/clock.h"
#include "provisioning/provisioning.h"
#include "sim/modem_simulator.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr uint32_t kPollPeriodMs = ProvisioningMachine::kPollPeriodMs;

// The machine's port, with its signal polls noted: the idle poll and each
// rate the search tries send one, at the rate the port is open at.
class CountingPort : public ModemPort {
public:
    bool IsOpen() const override { return real.IsOpen(); }
    bool Open(const std::string& device, int baudRate) override
    {
        if (real.IsOpen())
            return true;
        rate = baudRate;
        return real.Open(device, baudRate);
    }
    bool Close() override { return real.Close(); }
    int Write(const char* data, int length) override
    {
        if (std::string(data, static_cast<size_t>(std::max(length, 0))) == "AT+CSQ\r")
            pollRates.push_back(rate);
        return real.Write(data, length);
    }
    int BytesWaiting() override { return real.BytesWaiting(); }
    int Read(char* buffer, int capacity) override { return real.Read(buffer, capacity); }
    int Descriptor() const override { return real.Descriptor(); }
    int LastError() const override { return real.LastError(); }

    std::vector<int> pollRates;  // the rate of every poll, in order

private:
    SerialPort real;
    int rate = 0;
};

// The rates the machine adopted, as it tells them; the log stays unread.
class Adoptions : public ProvisioningEvents {
public:
    void OnEvent(const ProvisioningEvent& event) override
    {
        if (const auto* adopted = std::get_if<RateAdopted>(&event))
            rates.push_back(adopted->rate);
    }
    std::vector<int> rates;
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
    CountingPort port;
    Adoptions events;
    ProvisioningMachine machine(port, SystemClock::Instance(), events);
    // The last modem's datalogger rate.
    machine.Attach(PortId{link, "COM1"}, rate == 9600 ? 19200 : 9600);

    bool attached = false;
    SteadyClock::time_point attachedAt;
    size_t pollsAtAttach = 0;
    const auto giveUp = SteadyClock::now() + std::chrono::seconds(120);
    NextTick next = machine.Wanted();
    while (SteadyClock::now() < giveUp) {
        // The search begins after the polls nobody answered; a modem is
        // attached at `rate` between two of its cycles, part-way into it.
        const int searchCycles = static_cast<int>(port.pollRates.size()) - ProvisioningMachine::kPollsBeforeSearch;
        if (!attached && searchCycles == silentCycles - 1 && !next.onInput && !next.now) {
            modem.SetFaults({});
            attached = true;
            attachedAt = SteadyClock::now();
            pollsAtAttach = port.pollRates.size();
        }
        if (attached && !events.rates.empty() && events.rates.back() == rate && machine.PortRate() == rate) {
            found.ok = true;
            found.ms = Ms(SteadyClock::now() - attachedAt).count();
            break;
        }
        int waitMs = next.now ? 0 : static_cast<int>(next.afterMs.value_or(kPollPeriodMs));
        pollfd pfd{port.Descriptor(), static_cast<short>((next.onInput ? POLLIN : 0) | (next.onOutput ? POLLOUT : 0)),
                   0};
        ::poll(&pfd, pfd.events != 0 && pfd.fd >= 0 ? 1 : 0, std::max(0, waitMs));
        next = machine.ProvisioningTick();
    }
    // The rates the search tried since the modem was attached.
    found.tried.assign(port.pollRates.begin() + static_cast<long>(pollsAtAttach), port.pollRates.end());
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
