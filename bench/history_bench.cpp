// The questions of the command line over a long history: a state folder
// with 100,000 run records (every field filled, ten timed steps each, some
// failures), then vavavediza-cli asked --history (the last 20), --history
// with an MDN (the whole file looked at), every record as CSV, and --stats
// (every record read). Each question runs in a process of its own, as the
// technician runs it; the figure is the median wall time of 5, with the
// child's peak memory.
//
//   vz_bench_history [--records N] [--cli PATH] [--keep]   (--keep leaves the folder for a profiler)

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/spawn.h"
#include "records/run_record.h"


namespace {

using namespace std::chrono;

constexpr int kRepeats = 5;

const char* const kSteps[] = {"Begin Check Version", "Unlock Module",   "Enter MDN",        "Enter MIN",
                              "Commit",              "Wait For Reboot", "Check Signal",     "Over-Air-Updates",
                              "Set Datalogger Settings", "Save Profile"};

RunRecord Record(int i, RecordTime start)
{
    RunRecord r;
    r.port = "COM" + std::to_string(1 + i % 8);
    r.device = "/dev/ttyUSB" + std::to_string(i % 8);
    r.byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A5028" + std::to_string(i % 8) + "BI-if00-port0";
    r.byPath = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:" + std::to_string(i % 8) + ":1.0-port0";
    r.adapterSerial = "A5028" + std::to_string(i % 8) + "BI";
    r.mdn = std::to_string(5550000000LL + i);
    r.min = r.mdn;
    r.serial = "99000086" + std::to_string(1000000 + i);
    r.version = "REV 4.2.17 BUILD 0913";
    r.detectedRate = 115200;
    r.desiredRate = 9600;
    r.signalDbm = -60 - i % 30;
    r.startedAt = start;
    r.station = "bench-" + std::to_string(i % 4);
    r.user = "tech";
    r.worklist = "/home/tech/lists/van-" + std::to_string(i / 500) + ".txt";
    r.entry = 1 + i % 500;
    r.programVersion = "0.1.0";
    r.logFile = "runs/" + std::to_string(i) + ".log";
    // One run in ten stops at a step; the rest succeed.
    const int failAt = i % 10 == 3 ? 1 + i % 7 : -1;
    std::uint32_t at = 2000;
    for (int s = 0; s < 10; ++s) {
        const std::uint32_t duration = 100 + static_cast<std::uint32_t>((i * 7 + s * 13) % 900) + (s == 5 ? 20000 : 0);
        r.steps.push_back({kSteps[s], at, duration, s == failAt ? StepEnd::TimedOut : StepEnd::Done});
        at += duration;
        if (s == failAt)
            break;
    }
    r.result = failAt >= 0 ? RunOutcome::Error : RunOutcome::Success;
    if (failAt >= 0)
        r.failedStep = kSteps[failAt];
    else
        r.ota = OtaOutcome::Done;
    r.durationMs = at;
    return r;
}

struct Figures {
    double medianMs = 0;
    double peakRssMb = 0;
    std::size_t outBytes = 0;
    int status = -1;
};

// Runs the program with its output into a file; wall time, peak memory.
Figures RunOnce(const std::vector<std::string>& args, const std::string& outPath)
{
    Figures figures;
    const auto start = steady_clock::now();
    const pid_t pid = SpawnTo(args, outPath.c_str(), "/dev/null");
    if (pid < 0)
        return figures;
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    figures.medianMs = duration<double, std::milli>(steady_clock::now() - start).count();
    figures.peakRssMb = usage.ru_maxrss / 1024.0;
    figures.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream out(outPath, std::ios::binary | std::ios::ate);
    figures.outBytes = static_cast<std::size_t>(out.tellg());
    return figures;
}

Figures Measure(const std::vector<std::string>& args, const std::string& outPath)
{
    std::vector<Figures> runs;
    for (int i = 0; i < kRepeats; ++i)
        runs.push_back(RunOnce(args, outPath));
    std::sort(runs.begin(), runs.end(), [](const Figures& a, const Figures& b) { return a.medianMs < b.medianMs; });
    Figures median = runs[kRepeats / 2];
    for (const Figures& run : runs) {
        median.peakRssMb = std::max(median.peakRssMb, run.peakRssMb);
        if (run.status != 0)
            median.status = run.status;
    }
    return median;
}

}  // namespace

int main(int argc, char** argv)
{
    int count = 100000;
    std::string cli = VZ_CLI_PROGRAM;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--keep")
            keep = true;
        else if (option == "--records" && i + 1 < argc)
            count = std::atoi(argv[++i]);
        else if (option == "--cli" && i + 1 < argc)
            cli = argv[++i];
    }

    char folder[] = "/tmp/vz_bench_history_XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = folder;
    ::setenv("VAVAVEDIZA_STATE_DIR", dir.c_str(), 1);
    // One run a minute from a day long ago.
    const RecordTime first = sys_days(year(2026) / January / 5) + hours(7);
    {
        std::ofstream out(dir + "/runs.jsonl", std::ios::binary);
        for (int i = 0; i < count; ++i)
            out << Record(i, first + minutes(i)).ToJson() << '\n';
    }
    std::ifstream file(dir + "/runs.jsonl", std::ios::binary | std::ios::ate);
    std::printf("records: %d (%.1f MB)\n", count, static_cast<double>(file.tellg()) / 1e6);

    const std::string out = dir + "/out";
    const std::string someMdn = std::to_string(5550000000LL + count / 2);
    struct Question {
        const char* name;
        std::vector<std::string> args;
    };
    const Question questions[] = {
        {"history_last_20", {cli, "--history"}},
        {"history_by_mdn", {cli, "--history", "--mdn", someMdn}},
        {"history_all_csv", {cli, "--history", "--since", "2000-01-01", "--csv"}},
        {"stats", {cli, "--stats"}},
        {"stats_json_since", {cli, "--stats", "--json", "--since", FormatUtcTimestamp(first + minutes(count / 2))}},
    };
    int failed = 0;
    for (const Question& q : questions) {
        const Figures f = Measure(q.args, out);
        std::printf("%s_ms: %.0f (median of %d, peak RSS %.1f MB, %zu bytes out, status %d)\n", q.name, f.medianMs,
                    kRepeats, f.peakRssMb, f.outBytes, f.status);
        failed += f.status != 0;
    }
    if (keep)
        std::printf("state folder kept: %s\n", dir.c_str());
    else
        std::filesystem::remove_all(dir);
    return failed == 0 ? 0 : 1;
}
