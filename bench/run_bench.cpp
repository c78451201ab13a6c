// Wall time of full successful runs of the real main dialog (offscreen Qt,
// real SerialPort, real idle pump and read notifier, the real detection
// dialog) against the modem simulator on a pseudo-terminal in this process,
// with the modem's own delays at (or near) zero. Prints, per run and in
// summary:
//  - the run time from the click on Start to the end of the tick that logs
//    the success, beside its floor: the 2000 ms pause before ATI3 plus the
//    simulator's delays;
//  - the reply-to-handling latency of every reply of the run (see Method
//    below);
//  - the peak resident set size of this process (dialog and simulator)
//    through all runs.
//
//   vz_bench_run [--runs N] [--restart-ms MS] [--timeline]
//
// --timeline prints each run's ticks and the modem's reports, in ms after
// the click on Start.
//
// Method for the latency: the simulator reports each state change from its
// own thread right after the write that put the reply on the line (it
// writes the answer and then publishes the command it heard, the restart or
// the end of the update). That moment is taken as "reply on the line". The
// dialog's tick is wrapped: the tick in which the machine leaves an await
// state of the run has consumed the reply, and the end of that tick is
// "reply handled". Latency = handled - on the line.

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/vavave_diza_dlg.h"
#include "link/port_map.h"
#include "platform/clock.h"
#include "provisioning/provisioning.h"
#include "sim/modem_simulator.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using Ms = std::chrono::duration<double, std::milli>;

const char kMdn[] = "5551234567";
const int kModemRate = 115200;     // found by the first probe step
const int kDesiredRateIndex = 4;   // 9600 in the rate list

// What the simulator published, and when.
struct ModemEvent {
    TimePoint at;
    size_t commands;
    int restarts;
    int otaCompleted;
};

struct Tick {
    TimePoint start;
    TimePoint end;
    ProvisioningState before;
    ProvisioningState after;
};

// The run's steps by their headings' names, in the order of their states.
const char* const kStepNames[] = {"Begin Check Version", "Unlock Module",         "Enter MDN",
                                  "Enter MIN",           "Commit Changes",        "Wait For Reboot",
                                  "Check Signal Strength", "Over-Air-Updates",    "Set Datalogger Settings"};

// The state the machine is in, from what it says of itself: whether a run
// is on, the steps its report has begun, and whether it awaits the modem's
// input or is putting a command out. (A weak signal's bypass reads as the
// over-air update's send; the benchmark runs at a good signal.)
ProvisioningState StateOf(ProvisioningMachine& machine)
{
    const NextTick wanted = machine.Wanted();
    if (!machine.IsRunning())
        return wanted.onInput ? ProvisioningState::AwaitSignalPoll : ProvisioningState::SendSignalPoll;
    const std::vector<StepTiming>& steps = machine.Report().steps;
    if (steps.empty())
        return ProvisioningState::SendCheckVersion;
    int row = 1;
    while (row <= 9 && steps.back().step != kStepNames[row - 1])
        ++row;
    if (wanted.onInput)
        return static_cast<ProvisioningState>(2 * row + 1);
    if (wanted.onOutput)
        return static_cast<ProvisioningState>(2 * row);
    return static_cast<ProvisioningState>(2 * row + 2);
}

// The main dialog with the port chosen by the "user" (COM1, the simulated
// modem) and every tick recorded. The detection is the program's own, on
// the device the dialog found for COM1.
class MeasuredDialog : public Cvavave_dizaDlg {
public:
    explicit MeasuredDialog(PortMap* map) : Cvavave_dizaDlg(map) {}

    std::vector<Tick> ticks;
    std::vector<std::string> messages;
    // Called after each tick, with the tick just recorded.
    std::function<void(const Tick&)> afterTick;
    // Runs inside the dialog's own modal loop once start-up has succeeded.
    std::function<void()> whenUp;

protected:
    bool OnInitDialog() override
    {
        const bool up = Cvavave_dizaDlg::OnInitDialog();
        if (up && whenUp)
            QTimer::singleShot(0, this, whenUp);
        return up;
    }
    std::optional<std::string> RunPortSelection() override
    {
        if (selections++ > 0)
            return std::nullopt;  // detection failed once: give up
        return std::string("COM1");
    }
    void ShowMessage(const QString& text) override { messages.push_back(text.toStdString()); }
    void OnKickIdle() override
    {
        Tick tick;
        tick.before = StateOf(machine);
        tick.start = SteadyClock::now();
        Cvavave_dizaDlg::OnKickIdle();
        tick.end = SteadyClock::now();
        tick.after = StateOf(machine);
        ticks.push_back(tick);
        if (afterTick)
            afterTick(tick);
    }

private:
    int selections = 0;
};

struct BenchRun {
    bool ok = false;
    std::string failure;
    double runMs = 0;
    std::vector<double> latenciesMs;
    std::vector<std::pair<int, double>> stateEntered;  // state, ms after Start
    std::vector<std::string> timeline;                 // with --timeline: ticks and modem events
    double modemMs = 0;  // the modem's own answer times, summed
};

// The await states of a run and the reply each one consumes.
enum class ReplyKind { Command, Restart, UpdateEnd };
struct AwaitedReply {
    ProvisioningState state;
    ReplyKind kind;
    const char* commandPrefix;
};
const AwaitedReply kReplies[] = {
    {ProvisioningState::AwaitCheckVersion, ReplyKind::Command, "ATI3"},
    {ProvisioningState::AwaitUnlockModule, ReplyKind::Command, "AT+WSPC"},
    {ProvisioningState::AwaitEnterMdn, ReplyKind::Command, "AT+WMDN"},
    {ProvisioningState::AwaitEnterMin, ReplyKind::Command, "AT+WIMI"},
    {ProvisioningState::AwaitCommitChanges, ReplyKind::Command, "AT+WCMT"},
    {ProvisioningState::AwaitReboot, ReplyKind::Restart, nullptr},
    {ProvisioningState::AwaitCheckSignalStrength, ReplyKind::Command, "AT+CSQ"},
    {ProvisioningState::AwaitOverAirUpdates, ReplyKind::UpdateEnd, nullptr},
    {ProvisioningState::AwaitDataloggerSettings, ReplyKind::Command, "ATS0"},
};

bool timelineWanted = false;

BenchRun OneRun(std::chrono::milliseconds restartTime)
{
    BenchRun result;
    QTemporaryDir dir;
    const std::string link = dir.filePath(QStringLiteral("modem")).toStdString();

    std::mutex eventsMutex;
    std::vector<ModemEvent> events;
    ModemSimulator::Options options;
    options.baudRate = kModemRate;
    options.restartTime = restartTime;
    options.otaTime = std::chrono::milliseconds(0);
    options.pace = false;
    options.onStateChange = [&](const ModemState& state) {
        const TimePoint now = SteadyClock::now();
        std::lock_guard<std::mutex> lock(eventsMutex);
        events.push_back({now, state.commands.size(), state.restarts, state.otaCompleted});
    };
    ModemSimulator modem(options);
    if (!modem.Start(link)) {
        result.failure = "simulator: " + modem.LastError();
        return result;
    }

    PortMap map(dir.filePath(QStringLiteral("no-sys")).toStdString(), link);
    MeasuredDialog dialog(&map);

    TimePoint startedAt;
    size_t commandsAtStart = 0;
    int restartsAtStart = 0;
    int updatesAtStart = 0;
    bool polled = false;
    bool runEnded = false;
    QEventLoop* waiting = nullptr;
    dialog.afterTick = [&](const Tick& tick) {
        if (tick.before == ProvisioningState::AwaitSignalPoll && tick.after == ProvisioningState::SendSignalPoll)
            polled = true;
        if (IsRunState(tick.before) && !IsRunState(tick.after))
            runEnded = true;
        if (waiting && ((polled && startedAt == TimePoint()) || runEnded))
            waiting->quit();
    };
    auto waitFor = [&](const bool& flag, int limitMs) {
        if (flag)
            return true;
        QEventLoop loop;
        waiting = &loop;
        QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
        loop.exec();
        waiting = nullptr;
        return flag;
    };

    dialog.whenUp = [&] {
        // As a user would: the meter has shown the modem once, the rate is
        // chosen, the MDN typed (the MIN follows), then a click on Start.
        if (!waitFor(polled, 5000)) {
            result.failure = "no idle poll answered (" + std::to_string(dialog.ticks.size()) + " ticks, state " +
                             std::to_string(static_cast<int>(StateOf(dialog.machine))) + ", port " +
                             (dialog.serialPort.IsOpen() ? "open" : "closed") + ")";
            dialog.EndDialog(IDCANCEL);
            return;
        }
        dialog.baudCombo->setCurrentIndex(kDesiredRateIndex);
        dialog.mdnEdit->setText(QString::fromLatin1(kMdn));
        if (!dialog.startButton->isEnabled()) {
            result.failure = "Start stayed disabled";
            dialog.EndDialog(IDCANCEL);
            return;
        }
        const ModemState before = modem.State();
        commandsAtStart = before.commands.size();
        restartsAtStart = before.restarts;
        updatesAtStart = before.otaCompleted;
        startedAt = SteadyClock::now();
        QTest::mouseClick(dialog.startButton, Qt::LeftButton);
        waitFor(runEnded, 60000);
        dialog.EndDialog(IDOK);
    };
    const int ended = dialog.DoModal();
    modem.Stop();

    if (!result.failure.empty())
        return result;
    if (ended != IDOK) {
        result.failure = "start-up failed";
        for (const std::string& m : dialog.messages)
            result.failure += " |" + m;
        return result;
    }
    const QString log = dialog.logWindow.LogText();
    if (!runEnded || !log.contains(QStringLiteral("********** Vavavediza Completed Successfully **********"))) {
        result.failure = runEnded ? "run ended without success" : "run did not end within 60 s";
        const QStringList lines = log.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (int i = std::max(0, int(lines.size()) - 4); i < lines.size(); ++i)
            result.failure += " | " + lines[i].toStdString();
        return result;
    }

    // The first tick of the run that `matches`, or null.
    auto firstTick = [&](auto matches) -> const Tick* {
        for (const Tick& tick : dialog.ticks) {
            if (tick.start >= startedAt && matches(tick))
                return &tick;
        }
        return nullptr;
    };
    // The end of the run: the tick that left the run states.
    const Tick* endTick =
        firstTick([](const Tick& tick) { return IsRunState(tick.before) && !IsRunState(tick.after); });
    result.runMs = Ms(endTick->end - startedAt).count();

    for (const Tick& tick : dialog.ticks) {
        if (tick.start >= startedAt && tick.after != tick.before && tick.end <= endTick->end)
            result.stateEntered.push_back({static_cast<int>(tick.after), Ms(tick.end - startedAt).count()});
    }

    // Pair each await state's consuming tick with its reply's moment.
    const ModemState final = modem.State();
    size_t searchFrom = commandsAtStart;
    for (const AwaitedReply& awaited : kReplies) {
        const Tick* consumed = firstTick(
            [&](const Tick& tick) { return tick.before == awaited.state && tick.after != awaited.state; });
        std::function<bool(const ModemEvent&)> ready;
        if (awaited.kind == ReplyKind::Command) {
            size_t index = searchFrom;
            while (index < final.commands.size() && final.commands[index].rfind(awaited.commandPrefix, 0) != 0)
                ++index;
            if (index == final.commands.size()) {
                result.failure = std::string("the modem never heard ") + awaited.commandPrefix;
                return result;
            }
            searchFrom = index + 1;
            ready = [index](const ModemEvent& e) { return e.commands > index; };
        } else if (awaited.kind == ReplyKind::Restart) {
            ready = [&](const ModemEvent& e) { return e.restarts > restartsAtStart; };
        } else {
            ready = [&](const ModemEvent& e) { return e.otaCompleted > updatesAtStart; };
        }
        const auto event = std::find_if(events.begin(), events.end(), ready);
        if (!consumed || event == events.end()) {
            // Skipped (weak signal) states have neither; anything else is a
            // fault of the measurement.
            if (consumed || event != events.end()) {
                result.failure = "unpaired reply in state " + std::to_string(static_cast<int>(awaited.state));
                return result;
            }
            continue;
        }
        result.latenciesMs.push_back(Ms(consumed->end - event->at).count());
        // The modem's own time for a command: from the end of the tick that
        // sent it (the one that entered the await state) to its answer on
        // the line. The floor counts none of it.
        if (awaited.kind == ReplyKind::Command) {
            const Tick* sent = firstTick(
                [&](const Tick& tick) { return tick.after == awaited.state && tick.before != awaited.state; });
            if (sent)
                result.modemMs += Ms(event->at - sent->end).count();
        }
    }
    if (timelineWanted) {
        std::vector<std::pair<TimePoint, std::string>> lines;  // in the order they happened
        char line[160];
        for (const Tick& tick : dialog.ticks) {
            if (tick.start < startedAt || tick.start > endTick->end)
                continue;
            std::snprintf(line, sizeof line, "%9.3f..%9.3f tick %d -> %d", Ms(tick.start - startedAt).count(),
                          Ms(tick.end - startedAt).count(), static_cast<int>(tick.before),
                          static_cast<int>(tick.after));
            lines.emplace_back(tick.start, line);
        }
        for (const ModemEvent& event : events) {
            if (event.at < startedAt || event.at > endTick->end)
                continue;
            std::snprintf(line, sizeof line, "%9.3f            modem: %zu commands, %d restarts, %d updates",
                          Ms(event.at - startedAt).count(), event.commands, event.restarts, event.otaCompleted);
            lines.emplace_back(event.at, line);
        }
        std::stable_sort(lines.begin(), lines.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [at, text] : lines)
            result.timeline.push_back(std::move(text));
    }
    result.ok = true;
    return result;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double PeakRssMb()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;  // kilobytes on Linux
}

// Ends the process if the runs hang (a message box nobody can close).
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread([this, limit] {
              std::unique_lock<std::mutex> lock(mutex);
              if (!done.wait_for(lock, limit, [this] { return finished; })) {
                  std::fprintf(stderr, "vz_bench_run: gave up after %lld s\n", static_cast<long long>(limit.count()));
                  std::_Exit(2);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
        }
        done.notify_all();
        thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread thread;
};

}  // namespace

int main(int argc, char* argv[])
{
    int runs = 5;
    long restartMs = 50;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--timeline") == 0)
            timelineWanted = true;
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--restart-ms") == 0 && i + 1 < argc)
            restartMs = std::max(0L, std::atol(argv[++i]));
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Each run leaves a record: a benchmark's go to a folder of its own
    // unless told otherwise.
    QTemporaryDir stateDir;
    if (qEnvironmentVariableIsEmpty("VAVAVEDIZA_STATE_DIR"))
        qputenv("VAVAVEDIZA_STATE_DIR", stateDir.path().toLocal8Bit());
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vavavediza"));
    Watchdog watchdog(std::chrono::seconds(60 + runs * 70));

    const double floorMs = 2000.0 + static_cast<double>(restartMs);
    std::vector<double> runTimes;
    std::vector<double> latencies;
    std::vector<double> modemTimes;
    BenchRun slowest;
    int failures = 0;
    for (int i = 0; i < runs; ++i) {
        BenchRun run = OneRun(std::chrono::milliseconds(restartMs));
        if (!run.ok) {
            ++failures;
            std::printf("run %d: FAILED: %s\n", i + 1, run.failure.c_str());
            continue;
        }
        std::printf("run %d: %.1f ms, %zu replies, latency median %.2f ms, max %.2f ms, the modem's own answers "
                    "%.1f ms\n",
                    i + 1, run.runMs, run.latenciesMs.size(), Median(run.latenciesMs),
                    *std::max_element(run.latenciesMs.begin(), run.latenciesMs.end()), run.modemMs);
        for (const std::string& line : run.timeline)
            std::printf("  %s\n", line.c_str());
        runTimes.push_back(run.runMs);
        modemTimes.push_back(run.modemMs);
        latencies.insert(latencies.end(), run.latenciesMs.begin(), run.latenciesMs.end());
        if (run.runMs >= slowest.runMs)
            slowest = run;
    }

    std::printf("method: run = click on Start to the end of the tick that logs the success; floor = 2000 ms "
                "pause before ATI3 + %ld ms restart report delay + 0 ms over-air update; reply latency = the "
                "simulator's state report right after writing a reply -> end of the tick that left the await "
                "state\n",
                restartMs);
    if (restartMs > 0)
        std::printf("note: the restart report comes %ld ms after the commit's OK; sent together with the OK "
                    "it is consumed by the commit step and the reboot wait sits out its 30 s limit\n",
                    restartMs);
    if (!runTimes.empty()) {
        std::printf("slowest run, state entered at (ms after Start):");
        for (const auto& [state, at] : slowest.stateEntered)
            std::printf(" %d@%.0f", state, at);
        std::printf("\n");
        const double worst = *std::max_element(runTimes.begin(), runTimes.end());
        std::printf("run_time_median: %.1f ms (floor %.0f ms, %zu runs)\n", Median(runTimes), floorMs,
                    runTimes.size());
        std::printf("run_time_max: %.1f ms (floor %.0f ms)\n", worst, floorMs);
        std::printf("run_over_floor_max: %.1f ms (target: within 100 ms)\n", worst - floorMs);
        std::printf("modem_answers_median: %.1f ms (the simulator's own time from each command written to its "
                    "answer on the line, summed over the run's commands; part of the run, not of the floor)\n",
                    Median(modemTimes));
        std::printf("reply_latency_median: %.2f ms (%zu replies)\n", Median(latencies), latencies.size());
        std::printf("reply_latency_max: %.2f ms\n", *std::max_element(latencies.begin(), latencies.end()));
    }
    std::printf("peak_rss: %.1f MB (target: under 80 MB)\n", PeakRssMb());
    std::printf("failed_runs: %d of %d\n", failures, runs);
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
