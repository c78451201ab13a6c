// Batches of 1, 8 and 32 simulated modems, each provisioned from detection
// to the datalogger settings by the code vavavediza-cli runs (BatchRunner:
// one job per modem, one poll loop). The modems are vavavediza-sim programs
// with the same timing, so a batch can take no less than one modem alone;
// what it takes more is the cost of running them together.
//
// Each batch runs in a child process of its own, so its CPU time and peak
// memory are the batch's alone (the simulators are other processes).
//
//   vz_bench_batch [--sizes 1,8,32] [--restart-ms 1000] [--ota-ms 2000] [--sim PATH]
//
// Prints per size: wall time, its ratio to one modem's, CPU time and peak
// resident memory per modem, and the results. Then a batch of 8 in which
// one modem never takes what it is sent (its line stays full): the other
// seven must take no longer than a batch of 8 healthy ones.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/batch_runner.h"
#include "log/console.h"
#include "cli/port_resolver.h"
#include "platform/clock.h"
#include "bench/spawn.h"


namespace {

struct Settings {
    std::vector<int> sizes{1, 8, 32};
    int restartMs = 1000;
    int otaMs = 2000;
    std::string sim = VZ_SIM_PROGRAM;
};

struct Figures {
    double wallMs = 0;
    // The slowest healthy modem's run, from the batch's start: all start
    // together.
    double healthyMs = 0;
    double cpuMs = 0;
    double peakRssMb = 0;
    int status = -1;
    int successes = 0;
};

// The batch itself, in this (child) process: results to /dev/null.
Figures RunBatch(const std::string& dir, const std::vector<std::string>& links, std::size_t stalled)
{
    std::string extra;
    for (const auto& link : links)
        extra += (extra.empty() ? "" : ":") + link;
    PortResolver resolver(dir + "/sys", extra);
    std::vector<JobOrder> orders;
    const std::vector<PortLookup> lookups = resolver.Resolve(links);
    for (std::size_t i = 0; i < lookups.size(); ++i) {
        if (!lookups[i].port)
            return {};
        orders.push_back(JobOrder{*lookups[i].port, std::to_string(5551230000 + i), std::to_string(5551230000 + i),
                                115200, std::nullopt});
    }
    const int null = ::open("/dev/null", O_WRONLY);
    Console::Options options;
    options.errFd = null;
    options.outFd = null;
    options.prefix = orders.size() > 1;
    Console console(options);
    BatchRunner runner(SystemClock::Instance(), dir + "/state", console, BatchRunner::Options{});

    const auto start = std::chrono::steady_clock::now();
    Figures figures;
    figures.status = runner.Run(orders, nullptr);
    figures.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const std::vector<RunRecord> records = runner.Records();
    for (std::size_t i = 0; i < records.size(); ++i) {
        figures.successes += records[i].result == RunOutcome::Success;
        if (i >= stalled)
            figures.healthyMs = std::max(figures.healthyMs, static_cast<double>(records[i].durationMs));
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    figures.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
                    (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    figures.peakRssMb = usage.ru_maxrss / 1024.0;
    return figures;
}

// A batch of `size` modems, the first `stalled` of which take nothing.
Figures MeasureBatch(const Settings& settings, int size, int stalled = 0)
{
    char pattern[] = "/tmp/vz_bench_batch_XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    std::filesystem::create_directory(dir + "/sys");

    std::vector<std::string> links;
    std::vector<pid_t> sims;
    for (int i = 0; i < size; ++i) {
        links.push_back(dir + "/m" + std::to_string(i));
        std::vector<std::string> argv{settings.sim, "--link", links.back(), "--baud", "9600", "--restart-ms",
                                      std::to_string(settings.restartMs), "--ota-ms", std::to_string(settings.otaMs)};
        if (i < stalled)
            argv.push_back("--stalled-output");
        sims.push_back(SpawnTo(argv, "/dev/null"));
    }
    // The simulators publish their links; nothing runs before all are up.
    for (const auto& link : links) {
        for (int tries = 0; tries < 500 && !std::filesystem::exists(link); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    int pipeFds[2];
    Figures figures;
    if (::pipe(pipeFds) == 0) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipeFds[0]);
            const Figures f = RunBatch(dir, links, static_cast<std::size_t>(stalled));
            char line[256];
            const int n = std::snprintf(line, sizeof line, "%f %f %f %f %d %d\n", f.wallMs, f.healthyMs, f.cpuMs,
                                        f.peakRssMb, f.status, f.successes);
            if (::write(pipeFds[1], line, static_cast<std::size_t>(n)) < 0)
                ::_exit(1);
            ::_exit(0);
        }
        ::close(pipeFds[1]);
        std::string text;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        ::close(pipeFds[0]);
        ::waitpid(child, nullptr, 0);
        std::istringstream in(text);
        in >> figures.wallMs >> figures.healthyMs >> figures.cpuMs >> figures.peakRssMb >> figures.status >>
            figures.successes;
    }

    for (pid_t sim : sims) {
        if (sim > 0)
            ::kill(sim, SIGTERM);
    }
    for (pid_t sim : sims) {
        if (sim > 0)
            ::waitpid(sim, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
    return figures;
}

std::vector<int> ParseSizes(const std::string& text)
{
    std::vector<int> sizes;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        sizes.push_back(std::atoi(item.c_str()));
    return sizes;
}

}  // namespace

int main(int argc, char** argv)
{
    Settings settings;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--sizes")
            settings.sizes = ParseSizes(argv[i + 1]);
        else if (option == "--restart-ms")
            settings.restartMs = std::atoi(argv[i + 1]);
        else if (option == "--ota-ms")
            settings.otaMs = std::atoi(argv[i + 1]);
        else if (option == "--sim")
            settings.sim = argv[i + 1];
    }
    std::printf("modems at 9600 baud, restart %d ms, over-air update %d ms; each batch from detection "
                "to the datalogger settings, in a process of its own\n",
                settings.restartMs, settings.otaMs);

    double oneModemMs = 0;
    int failed = 0;
    for (const int size : settings.sizes) {
        const Figures f = MeasureBatch(settings, size);
        if (size == 1)
            oneModemMs = f.wallMs;
        std::printf("batch_%d_wall_ms: %.0f\n", size, f.wallMs);
        if (oneModemMs > 0)
            std::printf("batch_%d_wall_ratio: %.3f (to one modem alone)\n", size, f.wallMs / oneModemMs);
        std::printf("batch_%d_cpu_ms_per_modem: %.2f\n", size, f.cpuMs / size);
        std::printf("batch_%d_peak_rss_mb_per_modem: %.2f (process peak %.1f MB)\n", size, f.peakRssMb / size,
                    f.peakRssMb);
        std::printf("batch_%d_succeeded: %d of %d (status %d)\n", size, f.successes, size, f.status);
        std::fflush(stdout);
        failed += f.successes != size;
    }

    // One adapter whose output never drains holds up no other modem: no
    // write waits on the driving thread.
    const Figures healthy = MeasureBatch(settings, 8);
    const Figures withStalled = MeasureBatch(settings, 8, 1);
    std::printf("stalled_batch_8_healthy_ms: %.0f (the slowest of 8 healthy modems)\n", healthy.healthyMs);
    std::printf("stalled_batch_7_healthy_ms: %.0f (the slowest of 7 beside one whose line stays full)\n",
                withStalled.healthyMs);
    if (healthy.healthyMs > 0)
        std::printf("stalled_batch_ratio: %.3f\n", withStalled.healthyMs / healthy.healthyMs);
    std::printf("stalled_batch_succeeded: %d of 7 healthy, stalled modem %s\n", withStalled.successes,
                withStalled.successes == 7 ? "not provisioned" : "?");
    failed += healthy.successes != 8 || withStalled.successes != 7;
    return failed == 0 ? 0 : 1;
}
