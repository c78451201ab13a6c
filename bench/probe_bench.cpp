// Times the baud probe against a simulated modem behind a pseudo-terminal:
// how long it takes to find the modem at 115200 and at 9600, against the
// floor of a fixed 500 ms wait per speed tried, and whether a modem that
// answers at the real line time of 300 baud is found at all.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <poll.h>
#include <unistd.h>

#include "link/baud_probe.h"
#include "link/serial_port.h"
#include "platform/clock.h"
#include "sim/modem_simulator.h"

namespace {

using Ms = std::chrono::duration<double, std::milli>;

struct Run {
    bool started = false;
    std::optional<DetectionEnd> end;  // none: unfinished
    int steps = 0;                    // speeds tried
    double totalMs = 0;
    double lastStepMs = 0;            // the last speed tried, from its start to the end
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

    SerialPort port;
    BaudProbe probe(port, SystemClock::Instance(), link);

    // The loop a front end runs: the probe goes as far as it can, then the
    // loop waits for the port's input or the speed's deadline.
    const auto start = std::chrono::steady_clock::now();
    auto speedStart = start;
    const auto newSpeed = [&](int) {
        ++run.steps;
        speedStart = std::chrono::steady_clock::now();
    };
    while (!(run.end = probe.Advance(newSpeed))) {
        const NextTick next = probe.Wanted();
        pollfd pfd{port.Descriptor(), POLLIN, 0};
        ::poll(&pfd, next.onInput && pfd.fd >= 0 ? 1 : 0, static_cast<int>(next.afterMs.value_or(0)));
    }
    const auto end = std::chrono::steady_clock::now();
    run.totalMs = Ms(end - start).count();
    run.lastStepMs = Ms(end - speedStart).count();

    modem.Stop();
    ::rmdir(dirTemplate);
    return run;
}

const char* Describe(const Run& run)
{
    if (!run.end)
        return "unfinished";
    switch (run.end->kind) {
    case DetectionEnd::Kind::Detected:
        return "found";
    case DetectionEnd::Kind::NoModem:
        return "not found";
    case DetectionEnd::Kind::OpenFailed:
        return "port failed to open";
    }
    return "unfinished";
}

bool Found(const Run& run, int rate)
{
    return run.end && run.end->kind == DetectionEnd::Kind::Detected && run.end->rate == rate;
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
                    rate, Describe(run), run.end ? run.end->rate : 0, run.steps, run.totalMs, run.steps * 500);
        if (!Found(run, rate))
            ++failures;
    }

    const Run paced = Probe(300, true);
    if (paced.started) {
        const bool found = Found(paced, 300);
        std::printf("line-paced modem at    300 baud: %s after %d step(s) in %7.1f ms; "
                    "the answering step took %.1f ms%s\n",
                    Describe(paced), paced.steps, paced.totalMs, paced.lastStepMs,
                    paced.lastStepMs > 500 ? ", longer than a fixed 500 ms wait" : "");
        if (!found)
            ++failures;
    } else {
        ++failures;
    }

    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
