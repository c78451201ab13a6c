// Times the baud probe against a simulated modem behind a pseudo-terminal:
// how long it takes to find the modem at 115200 and at 9600, against the
// floor of a fixed 500 ms wait per speed tried, and whether a modem that
// answers at the real line time of 300 baud is found at all.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <poll.h>
#include <unistd.h>

#include "link/baud_probe.h"
#include "link/port_map.h"
#include "link/serial_port.h"
#include "platform/clock.h"
#include "sim/modem_simulator.h"

namespace {

using Ms = std::chrono::duration<double, std::milli>;

struct Run {
    bool started = false;
    ProbeResult result = ProbeResult::NextRate;
    int steps = 0;
    int rate = 0;
    double totalMs = 0;
    double lastStepMs = 0;
};

Run Probe(int modemRate, bool paced)
{
    char dirTemplate[] = "/tmp/vz-bench-probe-XXXXXX";
    Run run;
    if (::mkdtemp(dirTemplate) == nullptr)
        return run;
    const std::string link = std::string(dirTemplate) + "/modem";

    ModemSimulator::Options options;
    options.baudRate = modemRate;
    options.pace = paced;
    ModemSimulator modem(options);
    if (!modem.Start(link)) {
        std::fprintf(stderr, "simulator: %s\n", modem.LastError().c_str());
        ::rmdir(dirTemplate);
        return run;
    }
    run.started = true;

    // No /sys here: the simulated modem is the only port, COM1.
    PortMap map(std::string(dirTemplate) + "/nosys", link);
    SerialPort port(&map);
    BaudProbe probe(port, SystemClock::Instance(), 1);

    // The loop a front end runs: each speed goes on until the probe has
    // decided it, waking on the port's input or the speed's deadline.
    const auto start = std::chrono::steady_clock::now();
    auto speedStart = start;
    run.result = ProbeResult::NextRate;
    for (;;) {
        if (run.result == ProbeResult::NextRate)
            speedStart = std::chrono::steady_clock::now();
        run.result = probe.Step();
        if (run.result == ProbeResult::Waiting) {
            const NextTick next = probe.Wanted();
            pollfd pfd{port.Descriptor(), POLLIN, 0};
            ::poll(&pfd, next.onInput && pfd.fd >= 0 ? 1 : 0, static_cast<int>(next.afterMs.value_or(0)));
            continue;
        }
        if (run.result != ProbeResult::AllTried)
            ++run.steps;
        run.lastStepMs = Ms(std::chrono::steady_clock::now() - speedStart).count();
        if (run.result != ProbeResult::NextRate)
            break;
    }
    run.totalMs = Ms(std::chrono::steady_clock::now() - start).count();
    run.rate = probe.detectedBaudRate;

    modem.Stop();
    ::rmdir(dirTemplate);
    return run;
}

const char* Describe(ProbeResult result)
{
    switch (result) {
    case ProbeResult::Detected:
        return "found";
    case ProbeResult::AllTried:
        return "not found";
    case ProbeResult::OpenFailed:
        return "port failed to open";
    case ProbeResult::NextRate:
    case ProbeResult::Waiting:
        break;
    }
    return "unfinished";
}

}  // namespace

int main()
{
    int failures = 0;

    for (int rate : {115200, 9600}) {
        const Run run = Probe(rate, false);
        if (!run.started) {
            ++failures;
            continue;
        }
        std::printf("modem at %6d baud: %s at %d after %d step(s) in %7.1f ms "
                    "(fixed 500 ms per speed: at least %d ms)\n",
                    rate, Describe(run.result), run.rate, run.steps, run.totalMs, run.steps * 500);
        if (run.result != ProbeResult::Detected || run.rate != rate)
            ++failures;
    }

    const Run paced = Probe(300, true);
    if (paced.started) {
        const bool found = paced.result == ProbeResult::Detected && paced.rate == 300;
        std::printf("line-paced modem at    300 baud: %s after %d step(s) in %7.1f ms; "
                    "the answering step took %.1f ms%s\n",
                    found ? "found" : Describe(paced.result), paced.steps, paced.totalMs,
                    paced.lastStepMs,
                    paced.lastStepMs > 500 ? ", longer than a fixed 500 ms wait" : "");
        if (!found)
            ++failures;
    } else {
        ++failures;
    }

    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
