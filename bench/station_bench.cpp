// A station's two figures, through the command line's own loop and drivers,
// the real slots, serial ports, claim store (on its thread, in a state
// folder of its own) and the simulated modem:
//
// 1. From a modem attached to its run: the time from the modem's arrival to
//    the run's start (the "Initializing" banner) and to its first command
//    (AT+GSN, after the run's pause before its first command). Two ways a
//    modem arrives: with its port (a USB modem, a simulator's link
//    appearing), where the slot's probe tries the rates one after another;
//    and on an adapter that stays, whose line was silent long enough for
//    the idle search to be trying one rate a poll cycle.
// 2. The CPU a station with 16 empty slots takes: adapters with no modem
//    (polled, searched) and ports that are not there (tried every second).
// 3. A station of 8 slots whose records folder sits on a disk that stalls
//    each sync of runs.jsonl for 2 s (the records' failing-calls interposer):
//    each slot's run time against the same station's on a disk that does
//    not stall. The records are written off the loop, so the runs of the
//    other slots must not stretch.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "station/station_rig.h"
#include "link/baud_probe.h"
#include "link/serial_port.h"
#include "sim/modem_simulator.h"
#include "station/store_choice.h"
#include "tests/records/failing_calls.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr uint32_t kPollPeriodMs = ProvisioningMachine::kPollPeriodMs;
constexpr uint32_t kSettleMs = 2000;
// The run's own pause before its first command.
constexpr uint32_t kRunPauseMs = 2000;

double CpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec * 1000.0 + usage.ru_utime.tv_usec / 1000.0 + usage.ru_stime.tv_sec * 1000.0 +
           usage.ru_stime.tv_usec / 1000.0;
}

// When the run began and when its first command went out, as the slots log
// them (the heading is logged in the tick that writes the command).
class Moments : public StationEvents {
public:
    void SlotLog(const StationSlot&, const std::string& shown) override
    {
        if (!started && shown.find("Vavavediza Initializing") != std::string::npos)
            started = SteadyClock::now();
        if (!firstCommand && shown.find("Read Serial Number") != std::string::npos)
            firstCommand = SteadyClock::now();
    }
    void SlotChanged(const StationSlot&) override {}
    void SlotRunEnded(const StationSlot&, const RunRecord&) override {}
    void ListImported(const StoreResult<ImportReport>& result) override
    {
        if (!result.Ok())
            std::fprintf(stderr, "import: %s\n", result.Error().text.c_str());
    }
    void CountsChanged(const ListCounts&) override {}

    std::optional<SteadyClock::time_point> started;
    std::optional<SteadyClock::time_point> firstCommand;
};

// A station of one slot per place, a list of `entries`, in `dir`, run in
// the command line's loop until `stop` says so (asked every `periodMs`).
class Bench {
public:
    Bench(const std::string& dir, int entries, StationEvents& events) : dir(dir), events(events)
    {
        const std::string path = dir + "/list.txt";
        std::ofstream out(path);
        for (int i = 1; i <= entries; ++i)
            out << 5550000000LL + i << "\n";
        out.close();
        list = ReadWorkList(path).list.value_or(WorkList{});
    }

    void AddSlot(const std::string& device, const std::string& name)
    {
        places.push_back(SlotPlace{name, PortId{device, name}});
    }

    // The station as both faces build it, stepped in the command line's loop.
    void Run(const std::function<bool()>& stop, uint32_t periodMs)
    {
        StationRig rig(list, places, SystemClock::Instance(), events,
                       StationRig::Settings{.stateDir = dir + "/state", .settleMs = kSettleMs});
        PollLoop loop(SystemClock::Instance());
        for (LoopDriver* driver : rig.Drivers())
            loop.Add(*driver);
        rig.Begin();
        loop.SetPeriodic(periodMs, [&rig, &stop] {
            if (stop())
                rig.End();
        });
        loop.Run();
    }

private:
    std::string dir;
    StationEvents& events;
    WorkList list;
    std::vector<SlotPlace> places;
};

struct Arrival {
    bool ok = false;
    double toStartMs = 0;
    double toCommandMs = 0;
    double boundMs = 0;  // for the run's start; the first command adds the run's pause
    int tried = 0;
};

std::string TempFolder()
{
    char name[] = "/tmp/vz-bench-station-XXXXXX";
    return ::mkdtemp(name) != nullptr ? name : "";
}

// How a modem comes to its slot.
enum class Comes {
    // With its port (a USB modem, a simulator's link appearing): the slot
    // has been trying the port each poll cycle, then probes it from the
    // fastest rate down.
    WithItsPort,
    // On an adapter that stays, whose line was silent long enough for the
    // idle search to be trying one rate a cycle.
    OnAStayingAdapter,
};

Arrival Measure(int rate, Comes comes)
{
    Arrival arrival;
    const std::string dir = TempFolder();
    const std::string link = dir + "/slot";
    Moments moments;
    Bench bench(dir, 4, moments);
    bench.AddSlot(link, "slot");
    ModemSimulator::Options options;
    options.baudRate = rate;
    options.serial = "A1";
    options.faults.silent = comes == Comes::OnAStayingAdapter;
    ModemSimulator modem(options);
    if (comes == Comes::OnAStayingAdapter && !modem.Start(link)) {
        std::fprintf(stderr, "simulator: %s\n", modem.LastError().c_str());
        return arrival;
    }
    // Past the probe at the start and, on a staying adapter, the polls
    // missed.
    const auto before = std::chrono::milliseconds(comes == Comes::WithItsPort ? 2500 : 20000);
    const auto begun = SteadyClock::now();
    std::optional<SteadyClock::time_point> attached;
    bench.Run([&] {
        if (!attached && SteadyClock::now() - begun > before) {
            if (comes == Comes::OnAStayingAdapter) {
                modem.SetFaults({});
            } else if (!modem.Start(link)) {
                std::fprintf(stderr, "simulator: %s\n", modem.LastError().c_str());
                return true;
            }
            attached = SteadyClock::now();
        }
        return moments.firstCommand.has_value() || SteadyClock::now() - begun > std::chrono::seconds(120);
    }, 20);
    modem.Stop();
    std::filesystem::remove_all(dir);
    if (!attached || !moments.started || !moments.firstCommand)
        return arrival;
    arrival.ok = true;
    arrival.toStartMs = Ms(*moments.started - *attached).count();
    arrival.toCommandMs = Ms(*moments.firstCommand - *attached).count();
    if (comes == Comes::WithItsPort) {
        // The port is tried once a poll cycle; then each rate from the
        // fastest down to the modem's costs the probe's wait.
        arrival.boundMs = kPollPeriodMs + kSettleMs;
        for (RateWalk walk(RateWalk::Once); const std::optional<int> tried = walk.Next();) {
            arrival.boundMs += ProbeReplyWaitMs(*tried);
            ++arrival.tried;
            if (*tried == rate)
                break;
        }
    } else {
        // As the next modem's figure counts it: two poll cycles, and per
        // rate the search may try (a whole round at most) a cycle and its
        // wait.
        arrival.boundMs = 2.0 * kPollPeriodMs + kSettleMs;
        for (RateWalk walk(RateWalk::Once); const std::optional<int> tried = walk.Next();)
            arrival.boundMs += kPollPeriodMs + ProbeReplyWaitMs(*tried);
    }
    return arrival;
}

// Pseudo-terminals held open by nobody but us, as adapters with no modem.
struct SilentLine {
    int master = -1;
    int slave = -1;
    std::string path;
};

double EmptySlotsCpu(int slots, bool withAdapters, int seconds)
{
    const std::string dir = TempFolder();
    Moments moments;
    Bench bench(dir, 4, moments);
    std::vector<SilentLine> lines;
    for (int i = 0; i < slots; ++i) {
        if (withAdapters) {
            SilentLine line;
            char name[64];
            if (::openpty(&line.master, &line.slave, name, nullptr, nullptr) != 0) {
                std::perror("openpty");
                return -1;
            }
            line.path = name;
            // Drained without waiting.
            ::fcntl(line.master, F_SETFL, ::fcntl(line.master, F_GETFL) | O_NONBLOCK);
            lines.push_back(line);
            bench.AddSlot(line.path, "slot" + std::to_string(i + 1));
        } else {
            bench.AddSlot(dir + "/absent" + std::to_string(i + 1), "slot" + std::to_string(i + 1));
        }
    }
    // Past the probes at the start, into the polls and the search.
    const auto begun = SteadyClock::now();
    const auto settled = begun + std::chrono::seconds(10);
    std::optional<double> cpuAtStart;
    double cpu = 0;
    std::size_t bytes = 0;  // what the slots sent their lines while measured
    bench.Run([&] {
        const auto now = SteadyClock::now();
        // What the modems' lines get is drained, as a quiet modem would.
        char sink[4096];
        for (const SilentLine& line : lines) {
            for (ssize_t got; (got = ::read(line.master, sink, sizeof sink)) > 0;)
                bytes += static_cast<std::size_t>(got);
        }
        if (now < settled)
            return false;
        if (!cpuAtStart) {
            cpuAtStart = CpuMs();
            bytes = 0;
        }
        if (now < settled + std::chrono::seconds(seconds))
            return false;
        cpu = CpuMs() - *cpuAtStart;
        return true;
    }, 1000);
    for (const SilentLine& line : lines) {
        ::close(line.master);
        ::close(line.slave);
    }
    std::filesystem::remove_all(dir);
    if (withAdapters)
        std::printf("16 adapters without a modem: %zu polls sent in %d s\n", bytes / std::strlen("AT+CSQ\r"),
                    seconds);
    return cpu / (seconds * 1000.0) * 100.0;
}

// Each slot's run: from its "Initializing" banner to its end.
class RunTimes : public StationEvents {
public:
    void SlotLog(const StationSlot& slot, const std::string& shown) override
    {
        if (shown.find("Vavavediza Initializing") != std::string::npos && !started.count(slot.Name()))
            started[slot.Name()] = SteadyClock::now();
    }
    void SlotChanged(const StationSlot&) override {}
    void SlotRunEnded(const StationSlot& slot, const RunRecord& record) override
    {
        const auto begun = started.find(slot.Name());
        if (begun != started.end() && record.result == RunOutcome::Success)
            runMs.push_back(Ms(SteadyClock::now() - begun->second).count());
        ++ended;
    }
    void ListImported(const StoreResult<ImportReport>& result) override
    {
        if (!result.Ok())
            std::fprintf(stderr, "import: %s\n", result.Error().text.c_str());
    }
    void CountsChanged(const ListCounts&) override {}

    std::map<std::string, SteadyClock::time_point> started;
    std::vector<double> runMs;
    int ended = 0;
};

constexpr int kStallSlots = 8;
constexpr auto kStall = std::chrono::seconds(2);

// The run times of 8 slots, their modems attached one a second, so that
// each run's end (and its record's write) falls in the others' runs. On a
// disk that stalls each sync of runs.jsonl for 2 s when `stalled`.
std::vector<double> EightSlotRuns(bool stalled)
{
    const std::string dir = TempFolder();
    RunTimes times;
    Bench bench(dir, kStallSlots, times);
    std::vector<std::unique_ptr<ModemSimulator>> modems;
    for (int i = 0; i < kStallSlots; ++i) {
        const std::string link = dir + "/slot" + std::to_string(i + 1);
        bench.AddSlot(link, "slot" + std::to_string(i + 1));
        ModemSimulator::Options options;
        options.baudRate = 115200;
        options.serial = "99000086247" + std::to_string(1000 + i);
        modems.push_back(std::make_unique<ModemSimulator>(options));
    }
    std::optional<StallFsync> stall;
    if (stalled)
        stall.emplace("/runs.jsonl", kStall);
    const auto begun = SteadyClock::now();
    int attached = 0;
    bench.Run([&] {
        const auto now = SteadyClock::now();
        // Past the probes at the start, then a modem a second.
        while (attached < kStallSlots && now - begun > std::chrono::milliseconds(2500 + 1000 * attached)) {
            const std::string link = dir + "/slot" + std::to_string(attached + 1);
            if (!modems[static_cast<std::size_t>(attached)]->Start(link)) {
                std::fprintf(stderr, "simulator: %s\n", modems[static_cast<std::size_t>(attached)]->LastError().c_str());
                return true;
            }
            ++attached;
        }
        return times.ended >= kStallSlots || now - begun > std::chrono::seconds(180);
    }, 20);
    for (const auto& modem : modems)
        modem->Stop();
    stall.reset();
    std::filesystem::remove_all(dir);
    return times.runMs;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// 3. The slowest and the median run on the stalled disk over the same on a
// disk that does not stall; false when a run did not succeed.
bool StalledDiskFigure()
{
    const std::vector<double> floor = EightSlotRuns(false);
    const std::vector<double> stalled = EightSlotRuns(true);
    if (floor.size() != kStallSlots || stalled.size() != kStallSlots) {
        std::printf("station_stalled_disk: %zu and %zu of %d runs succeeded\n", floor.size(), stalled.size(),
                    kStallSlots);
        return false;
    }
    const double floorMax = *std::max_element(floor.begin(), floor.end());
    const double stalledMax = *std::max_element(stalled.begin(), stalled.end());
    const double ratio = stalledMax / floorMax;
    std::printf("method: 8 slots, a modem attached to each a second apart; run = its \"Initializing\" banner to "
                "its end; floor = the same station on a disk that does not stall; the stalled disk holds each "
                "sync of runs.jsonl for %lld ms\n",
                static_cast<long long>(std::chrono::milliseconds(kStall).count()));
    std::printf("station_stalled_disk_runs: median %.0f ms (floor %.0f ms), slowest %.0f ms (floor %.0f ms)\n",
                Median(stalled), Median(floor), stalledMax, floorMax);
    std::printf("station_stalled_disk_run_over_floor: %.3f (slowest run over the slowest floor run; median %.3f; "
                "target: within 1.02)\n",
                ratio, Median(stalled) / Median(floor));
    return ratio <= 1.02;
}

}  // namespace

int main(int argc, char** argv)
{
    int seconds = 30;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::max(1, std::atoi(argv[i + 1]));
    }
    if (argc > 1 && std::strcmp(argv[1], "--stalled-disk") == 0)
        return StalledDiskFigure() ? EXIT_SUCCESS : EXIT_FAILURE;
    int failures = 0;
    for (const int rate : {115200, 9600, 1200}) {
        const Arrival arrival = Measure(rate, Comes::WithItsPort);
        if (!arrival.ok) {
            std::printf("with its port at %6d baud: no run\n", rate);
            ++failures;
            continue;
        }
        std::printf("with its port at %6d baud: run started %.0f ms after it was attached, first command at "
                    "%.0f ms, %d rate(s) tried (bound: a poll cycle + the probe's wait per rate tried + the "
                    "settle time = %.0f ms; + the run's pause before its first command = %.0f ms)\n",
                    rate, arrival.toStartMs, arrival.toCommandMs, arrival.tried, arrival.boundMs,
                    arrival.boundMs + kRunPauseMs);
        if (arrival.toStartMs > arrival.boundMs || arrival.toCommandMs > arrival.boundMs + kRunPauseMs)
            ++failures;
    }
    {
        const Arrival arrival = Measure(9600, Comes::OnAStayingAdapter);
        if (!arrival.ok) {
            std::printf("on a staying adapter at   9600 baud: no run\n");
            ++failures;
        } else {
            std::printf("on a staying adapter at   9600 baud: run started %.0f ms after it was attached, first "
                        "command at %.0f ms (bound: 2 poll cycles + a poll cycle and the probe's wait per rate "
                        "of a round + the settle time = %.0f ms; + the run's pause = %.0f ms)\n",
                        arrival.toStartMs, arrival.toCommandMs, arrival.boundMs, arrival.boundMs + kRunPauseMs);
            if (arrival.toStartMs > arrival.boundMs || arrival.toCommandMs > arrival.boundMs + kRunPauseMs)
                ++failures;
        }
    }
    const double adapters = EmptySlotsCpu(16, true, seconds);
    std::printf("station_cpu_16_empty_adapters: %.3f %% of one core over %d s (target: under 1 %%)\n", adapters,
                seconds);
    const double absent = EmptySlotsCpu(16, false, seconds);
    std::printf("station_cpu_16_absent_ports: %.3f %% of one core over %d s (target: under 1 %%)\n", absent,
                seconds);
    if (adapters < 0 || adapters >= 1 || absent < 0 || absent >= 1)
        ++failures;
    if (!StalledDiskFigure())
        ++failures;
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
