// Many runs back to back in one program: one machine, one port, one modem,
// with faults drawn from a fixed seed. Every run must end, in idle, the way
// its fault allows; the modem must answer the idle poll after each; memory
// must not grow with the number of runs beyond the log kept.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/run/run_harness.h"
#include "tests/support/visible.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

using namespace std::chrono_literals;
using Faults = ModemSimulator::Faults;
using S = ProvisioningState;

constexpr int kRuns = 200;
constexpr unsigned kSeed = 20240611;
const int kGoodSignal = -73;  // the modem's rssi 20
const char* const kCommandPrefixes[] = {"ATI3",   "AT+WSPC", "AT+WMDN", "AT+WIMI",
                                        "AT+WCMT", "AT+CSQ",  "AT+CDV",  "ATS0"};

enum class End { Completed, StoppedWithError, Stopped, Unknown };

enum class Fault {
    None,
    ErrorReply,
    NoAnswer,
    ExtendedError,
    SmallPieces,
    ZeroAndGarbage,
    NoEcho,
    NeverRestart,
    OverAirError,
    Unsolicited,
    UserStop,
    Unplugged,
    PortHeld,
    WrongRate,
};

struct Kind {
    Fault fault;
    const char* name;
    int weight;
    std::vector<End> allowed;
};

const std::vector<Kind>& Kinds()
{
    static const std::vector<Kind> kinds = {
        {Fault::None, "none", 38, {End::Completed}},
        {Fault::ErrorReply, "error reply", 12, {End::StoppedWithError}},
        {Fault::NoAnswer, "no answer", 8, {End::StoppedWithError}},
        {Fault::ExtendedError, "extended error", 3, {End::StoppedWithError}},
        {Fault::SmallPieces, "small pieces", 5, {End::Completed}},
        {Fault::ZeroAndGarbage, "zero and garbage", 5, {End::Completed}},
        {Fault::NoEcho, "no echo", 4, {End::Completed}},
        {Fault::NeverRestart, "never restarts", 2, {End::StoppedWithError}},
        {Fault::OverAirError, "over-air error", 3, {End::StoppedWithError}},
        {Fault::Unsolicited, "unsolicited line", 4, {End::Completed}},
        {Fault::UserStop, "user stop", 5, {End::Stopped}},
        // Where the line drops decides: a run that notices ends there,
        // saying the port disappeared; one that was done by then completes.
        {Fault::Unplugged, "unplugged", 5, {End::Completed, End::StoppedWithError}},
        // Held when the run starts: it ends at once with the reason.
        {Fault::PortHeld, "port held", 3, {End::StoppedWithError}},
        {Fault::WrongRate, "wrong rate", 3, {End::StoppedWithError}},
    };
    return kinds;
}

const char* NameOf(End end)
{
    switch (end) {
    case End::Completed: return "completed";
    case End::StoppedWithError: return "stopped with error";
    case End::Stopped: return "stopped";
    case End::Unknown: break;
    }
    return "unknown";
}

// How the run ended, read from the log's last entries. The settings
// time-out is the one end that logs the stop line before its text.
End EndOf(const std::vector<std::string>& log)
{
    if (log.empty()) {
        return End::Unknown;
    }
    const std::string& last = log.back();
    if (last == kCompletedBanner) {
        return End::Completed;
    }
    if (last == kStoppedBanner) {
        return End::Stopped;
    }
    if (last == kStoppedWithErrorBanner ||
        (log.size() >= 2 && log[log.size() - 2] == kStoppedWithErrorBanner &&
         last.rfind("Set Datalogger Settings (", 0) == 0)) {
        return End::StoppedWithError;
    }
    return End::Unknown;
}

// The log entries of a run, one a line, its bytes made visible.
std::string Tail(const std::vector<std::string>& log, size_t from)
{
    std::string out;
    for (size_t i = from; i < log.size(); ++i) {
        out += "  \"" + Visible(log[i]) + "\"\n";
    }
    return out;
}

long PeakRssKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

size_t LogBytes(const std::vector<std::string>& log)
{
    size_t bytes = 0;
    for (const auto& entry : log) {
        bytes += entry.size();
    }
    return bytes;
}

TEST(Soak, TwoHundredRunsWithFaultsInOneProgram)
{
    using Clock = std::chrono::steady_clock;
    const auto soakStart = Clock::now();

    ModemSimulator::Options options;
    options.baudRate = 9600;
    // Long enough that the restart report cannot come in the same read as
    // the commit's OK, short enough for 200 runs.
    options.restartTime = 60ms;
    options.otaTime = 40ms;
    RunHarness run(options);
    ASSERT_TRUE(run.started) << run.sim.LastError();
    run.skipMs = 15000;
    // Start just short of the tick counter's wrap, so the runs cross it.
    run.clock.Skip(0u - run.clock.GetTickCount() - 20000u);
    ASSERT_TRUE(run.PollUntilShown(kGoodSignal));

    std::vector<int> weights;
    for (const Kind& kind : Kinds()) {
        weights.push_back(kind.weight);
    }
    std::mt19937 rng(kSeed);
    std::discrete_distribution<size_t> pickKind(weights.begin(), weights.end());
    std::uniform_int_distribution<int> pickCommand(0, 7);
    std::uniform_int_distribution<int> pickState(2, 19);
    std::uniform_int_distribution<int> pickSmall(0, 7);

    const long rssBefore = PeakRssKb();
    std::map<End, int> ends;
    std::map<std::string, int> kindsRun;
    auto longestRun = Clock::duration::zero();
    int wraps = 0;
    uint32_t lastTick = run.clock.GetTickCount();

    for (int i = 0; i < kRuns; ++i) {
        const Kind& kind = Kinds()[pickKind(rng)];
        const std::string command = kCommandPrefixes[pickCommand(rng)];
        const auto at = static_cast<S>(pickState(rng));
        const int small = pickSmall(rng);
        ++kindsRun[kind.name];
        const std::string what = "run " + std::to_string(i) + " (" + kind.name + ")";

        Faults faults;
        int modemRate = 0;  // the modem's own rate while it is moved away
        switch (kind.fault) {
        case Fault::ErrorReply: faults.errorOn = {command}; break;
        case Fault::NoAnswer: faults.noAnswerOn = {command}; break;
        case Fault::ExtendedError: faults.cmeErrorOn = {command}; break;
        case Fault::SmallPieces:
            faults.splitBytes = 1 + static_cast<size_t>(small % 4);
            faults.splitGap = 1ms;
            break;
        case Fault::ZeroAndGarbage:
            faults.zeroByte = true;
            faults.garbageBytes = static_cast<size_t>(small);
            break;
        case Fault::NoEcho: faults.noEcho = true; break;
        case Fault::NeverRestart: faults.neverRestart = true; break;
        case Fault::OverAirError: faults.otaError = true; break;
        case Fault::WrongRate:
            modemRate = run.sim.State().currentRate;
            run.sim.SetBaudRate(modemRate == 9600 ? 19200 : 9600);
            break;
        default: break;
        }
        run.sim.SetFaults(faults);

        const int commitsBefore = run.sim.State().commits;
        const size_t logAtStart = run.events.log.size();
        const size_t runsBefore = run.events.runs.size();
        const auto runStart = Clock::now();
        ASSERT_TRUE(run.Start()) << what;
        ASSERT_TRUE(run.machine.IsRunning()) << what;

        // Faults that strike at a point of the run.
        const bool strikes = kind.fault == Fault::Unsolicited || kind.fault == Fault::UserStop ||
                             kind.fault == Fault::Unplugged || kind.fault == Fault::PortHeld;
        if (strikes) {
            const S target = kind.fault == Fault::PortHeld ? S::SendCheckVersion : at;
            ASSERT_TRUE(run.RunUntilState(target, 15s))
                << what << " ended before state " << static_cast<int>(target);
            switch (kind.fault) {
            case Fault::Unsolicited: run.sim.SendUnsolicited("+WIND: 7"); break;
            case Fault::UserStop: EXPECT_TRUE(run.machine.Stop()) << what; break;
            case Fault::Unplugged:
                ASSERT_TRUE(run.sim.HangUp(std::chrono::milliseconds(30 + 40 * small))) << what;
                break;
            case Fault::PortHeld: {
                SerialPort other;
                ASSERT_TRUE(other.Open(run.where.device, run.machine.PortRate())) << what;
                const size_t logged = run.events.log.size();
                ASSERT_TRUE(run.RunUntil([&] { return run.events.log.size() >= logged + 2; }, 5s)) << what;
                EXPECT_FALSE(run.machine.IsRunning()) << what;
                break;  // `other` lets go of the port here
            }
            default: break;
            }
        }

        // No hang: every run ends in bounded real time.
        ASSERT_TRUE(run.RunToIdle(15s)) << what << " still in state " << static_cast<int>(run.State());
        longestRun = std::max(longestRun, Clock::now() - runStart);

        // Ended once, and the report says as the log does.
        ASSERT_EQ(run.events.runs.size(), runsBefore + 1) << what;
        const RunReport& report = run.events.runs.back();
        const End end = EndOf(run.events.log);
        ++ends[end];
        EXPECT_NE(std::find(kind.allowed.begin(), kind.allowed.end(), end), kind.allowed.end())
            << what << " ended " << NameOf(end) << "; its log:\n" << Tail(run.events.log, logAtStart);
        const RunOutcome outcome = end == End::Completed ? RunOutcome::Success
                                   : end == End::Stopped ? RunOutcome::Interrupted
                                                         : RunOutcome::Error;
        EXPECT_EQ(report.result, outcome) << what;
        if (end == End::Completed) {
            const ModemState modem = run.sim.State();
            EXPECT_EQ(modem.commits, commitsBefore + 1) << what;
            EXPECT_EQ(modem.committedMdn, run.Inputs().mdn) << what;
            EXPECT_EQ(modem.committedMin, "31000" + run.Inputs().min) << what;
            EXPECT_EQ(modem.storedRate, 115200) << what;
        }

        // Fault gone, the modem answers the idle poll again (after any
        // restart or update it was left in has finished).
        run.sim.SetFaults(Faults());
        if (modemRate != 0) {
            run.sim.SetBaudRate(modemRate);
        }
        ASSERT_TRUE(run.RunUntil([&] { return !run.ModemBusy(); }, 5s)) << what;
        ASSERT_TRUE(run.PollUntilShown(kGoodSignal)) << what << ": the idle poll no longer reads the modem";

        const uint32_t tick = run.clock.GetTickCount();
        wraps += tick < lastTick ? 1 : 0;
        lastTick = tick;
        if (HasFailure()) {
            break;  // one broken run is enough to read
        }
    }

    const long rssAfter = PeakRssKb();
    const size_t logBytes = LogBytes(run.events.log);
    const double seconds = std::chrono::duration<double>(Clock::now() - soakStart).count();
    std::printf("soak: %d runs in %.1f s, longest %lld ms; %d completed, %d stopped with error, %d stopped\n", kRuns,
                seconds, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longestRun).count()),
                ends[End::Completed], ends[End::StoppedWithError], ends[End::Stopped]);
    std::printf("soak: faults:");
    for (const auto& [name, count] : kindsRun) {
        std::printf(" %s %d;", name.c_str(), count);
    }
    std::printf("\nsoak: peak RSS %ld kB (%ld kB before the runs), log %zu bytes in %zu entries, "
                "tick counter wrapped %d time(s)\n",
                rssAfter, rssBefore, logBytes, run.events.log.size(), wraps);

    EXPECT_EQ(ends[End::Unknown], 0);
    // The seed draws every kind of fault at least once.
    for (const Kind& kind : Kinds()) {
        EXPECT_GT(kindsRun[kind.name], 0) << kind.name;
    }
    EXPECT_GE(wraps, 1);
    // Growth bounded by a fixed allowance plus what the log itself holds.
    // Under AddressSanitizer freed memory is held back on purpose, so there
    // the leak checker, not the resident size, is the measure.
    if (!kUnderAddressSanitizer) {
        const long allowedKb = 20 * 1024 + static_cast<long>(logBytes / 1024);
        EXPECT_LT(rssAfter - rssBefore, allowedKb);
    }
}

}  // namespace
