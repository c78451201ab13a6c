// The records' chain: what an append costs when runs.jsonl is long (the
// last line is read back under the lock to link the new one, never the
// whole file), and how long --verify-records takes over the whole file.
// A file of N records (default 100,000) is written at once; then the median
// of 21 appends to it, beside the median of 21 appends to a file of ten
// records on the same disk, and the median of 3 whole checks.
//
//   vz_bench_chain [--records N] [--dir FOLDER]

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "records/record_chain.h"
#include "records/record_store.h"

namespace {

using namespace std::chrono;

RunRecord Record(int i)
{
    RunRecord r;
    r.port = "COM" + std::to_string(1 + i % 8);
    r.device = "/dev/ttyUSB" + std::to_string(i % 8);
    r.result = RunOutcome::Success;
    r.mdn = std::to_string(5550000000LL + i);
    r.min = r.mdn;
    r.serial = "99000086" + std::to_string(1000000 + i);
    r.version = "REV 4.2.17 BUILD 0913";
    r.detectedRate = 115200;
    r.desiredRate = 9600;
    r.durationMs = 90000;
    r.startedAt = sys_days(year(2026) / January / 5) + minutes(i);
    r.station = "bench-" + std::to_string(i % 4);
    r.user = "tech";
    r.operatorName = "Ann";
    r.programVersion = "0.1.0";
    for (int s = 0; s < 10; ++s)
        r.steps.push_back(StepTiming{"Step " + std::to_string(s), static_cast<uint32_t>(2000 * s), 1500, StepEnd::Done});
    r.logFile = "runs/" + std::to_string(i) + ".log";
    return r;
}

// A file of `count` chained records, written as the store would link them.
void WriteChained(const std::string& path, int count)
{
    std::ofstream out(path, std::ios::binary);
    std::string prev(kChainStart);
    for (int i = 0; i < count; ++i) {
        const std::string line = WithPrev(Record(i).ToJson(), prev);
        prev = Sha256Hex(line);
        out << line << '\n';
    }
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double MedianAppendMs(const RecordStore& store, int first)
{
    std::vector<double> times;
    for (int i = 0; i < 21; ++i) {
        const RunRecord record = Record(first + i);
        const auto start = steady_clock::now();
        if (!store.Append(record).Ok())
            return -1;
        times.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    }
    return Median(times);
}

}  // namespace

int main(int argc, char** argv)
{
    int count = 100000;
    std::string base = "/tmp";
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--records" && i + 1 < argc)
            count = std::atoi(argv[++i]);
        else if (option == "--dir" && i + 1 < argc)
            base = argv[++i];
    }
    std::string pattern = base + "/vz_bench_chain_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string small = pattern + "/small";
    const std::string large = pattern + "/large";
    std::filesystem::create_directories(small);
    std::filesystem::create_directories(large);
    WriteChained(small + "/runs.jsonl", 10);
    WriteChained(large + "/runs.jsonl", count);
    std::printf("records: %d (%.1f MB)\n", count,
                static_cast<double>(std::filesystem::file_size(large + "/runs.jsonl")) / 1e6);

    const double smallMs = MedianAppendMs(RecordStore(small), 10);
    const double largeMs = MedianAppendMs(RecordStore(large), count);
    std::printf("append_small_file_ms: %.3f (10 records; synced)\n", smallMs);
    std::printf("append_large_file_ms: %.3f (%d records; synced)\n", largeMs, count);

    std::vector<double> checks;
    bool clean = true;
    for (int i = 0; i < 3; ++i) {
        ChainReport report;
        const auto start = steady_clock::now();
        clean = RecordStore(large).VerifyChain(report) && report.Clean() && clean;
        checks.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    }
    std::printf("verify_ms: %.1f (%d records, %s)\n", Median(checks), count + 21, clean ? "clean" : "NOT CLEAN");
    std::filesystem::remove_all(pattern);
    return smallMs < 0 || largeMs < 0 || !clean ? 1 : 0;
}
