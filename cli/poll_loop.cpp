/*
 * Runs a set of LoopDriver objects on one thread with poll(2), sleeping until the soonest of what
 * each driver's last Step asked for: to run at once, after some milliseconds, on input from its
 * descriptor, or at its own timer. SignalChannel turns SIGINT, SIGTERM and SIGHUP into a readable
 * descriptor that is watched first, so a stop interrupts every unfinished driver and ends Run with
 * the signal's number. An optional periodic action runs beside the drivers on a period of its own.
 */
#include "cli/poll_loop.h"

#include <cerrno>
#include <csignal>

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// SIGINT, SIGTERM and SIGHUP, the signals that end the loop early.
sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

SignalChannel::SignalChannel()
{
    const sigset_t set = StopSignals();
    // The signals are blocked first so that they wait for the descriptor instead of taking their
    // default action; if blocking fails, the constructor returns before any descriptor is made and
    // the signals act as usual.
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return;
    fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    // Without the descriptor a blocked signal would never be seen: better
    // that it ends the program as it would anyway.
    if (fd < 0)
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

SignalChannel::~SignalChannel()
{
    if (fd >= 0)
        ::close(fd);
}

int SignalChannel::Take()
{
    if (fd < 0)
        return 0;
    signalfd_siginfo info;
    ssize_t got;
    // The read is retried when a signal interrupts it. With SFD_NONBLOCK an empty queue fails with
    // EAGAIN, which gives 0, as a short read does.
    do {
        got = ::read(fd, &info, sizeof info);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

PollLoop::PollLoop(Clock& clock, SignalChannel* stopSignals) : clock(clock), stopSignals(stopSignals) {}

void PollLoop::Add(LoopDriver& driver)
{
    const uint32_t now = clock.GetTickCount();
    // A new driver is due at once, so the first pass of Run steps it; its wait and its timer both
    // count from now.
    entries.push_back({&driver, NextTick::Now(), now, now});
}

void PollLoop::SetPeriodic(uint32_t period, std::function<void()> action)
{
    periodMs = period;
    periodStart = clock.GetTickCount();
    periodic = std::move(action);
}

int64_t PollLoop::WaitOf(const Entry& entry, uint32_t now) const
{
    const NextTick& wish = entry.wish;
    if (wish.now)
        return 0;
    // A named wait counts from the end of the last Step, and the timer counts from the last
    // OnTimer, or from Add.
    if (wish.afterMs)
        return Deadline{entry.since, *wish.afterMs}.RemainingAt(now);
    // No time named (input may still end the wait): the driver's timer.
    return Deadline{entry.timerStart, kTimerMs}.RemainingAt(now);
}

bool PollLoop::Due(const Entry& entry, uint32_t now, bool readable) const
{
    return (entry.wish.onInput && readable) || WaitOf(entry, now) == 0;
}

void PollLoop::InterruptAll()
{
    for (Entry& entry : entries) {
        if (!entry.driver->Finished())
            entry.driver->Interrupt();
    }
}

int PollLoop::Run()
{
    std::vector<pollfd> fds;
    // Sized once, so every driver must be added before Run. Each entry maps to its pollfd, or to
    // -1 when it watches no input this pass.
    std::vector<int> slotOf(entries.size());
    for (;;) {
        bool running = false;
        for (const Entry& entry : entries)
            running = running || !entry.driver->Finished();
        if (!running)
            return 0;

        // What to watch and how long to sleep at most.
        uint32_t now = clock.GetTickCount();
        fds.clear();
        int64_t timeout = -1;
        // Keeps the smallest non-negative wait: waits of 200 and 50 give a timeout of 50. A
        // negative wait is ignored, and a timeout left at -1 makes poll wait for input alone.
        auto sooner = [&timeout](int64_t wait) {
            if (wait >= 0 && (timeout < 0 || wait < timeout))
                timeout = wait;
        };
        // The signal descriptor goes first, so below its result is always fds[0].
        if (stopSignals != nullptr && stopSignals->Valid())
            fds.push_back({stopSignals->Descriptor(), POLLIN, 0});
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Entry& entry = entries[i];
            slotOf[i] = -1;
            if (entry.driver->Finished())
                continue;
            sooner(WaitOf(entry, now));
            const int fd = entry.driver->Descriptor();
            if (entry.wish.onInput && fd >= 0) {
                slotOf[i] = static_cast<int>(fds.size());
                fds.push_back({fd, POLLIN, 0});
            }
        }
        if (periodic)
            sooner(Deadline{periodStart, periodMs}.RemainingAt(now));

        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeout));
        // Only EINTR and EAGAIN go round again; any other failure ends Run with 0, as if every
        // driver had finished.
        if (ready < 0 && errno != EINTR && errno != EAGAIN)
            return 0;

        if (stopSignals != nullptr && stopSignals->Valid() && ready > 0 && (fds[0].revents & POLLIN)) {
            if (const int signal = stopSignals->Take()) {
                InterruptAll();
                return signal;
            }
        }

        now = clock.GetTickCount();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            Entry& entry = entries[i];
            if (entry.driver->Finished())
                continue;
            // Any revents counts, so a hang-up or an error on the descriptor also makes the driver
            // due.
            const bool readable = ready > 0 && slotOf[i] >= 0 && fds[static_cast<std::size_t>(slotOf[i])].revents != 0;
            if (!Due(entry, now, readable))
                continue;
            // OnTimer fires only for a driver that named no time and whose timer ran out, and it
            // runs before Step so Step sees its effect. A driver woken by input alone gets no
            // OnTimer.
            const bool timerDue = !entry.wish.now && !entry.wish.afterMs &&
                                  Deadline{entry.timerStart, kTimerMs}.ExpiredAt(now);
            if (timerDue) {
                entry.timerStart = now;
                entry.driver->OnTimer();
            }
            entry.wish = entry.driver->Step();
            // Taken after Step returns, so an afterMs wait counts from the end of the step, not
            // from its start.
            entry.since = clock.GetTickCount();
        }

        if (periodic && Deadline{periodStart, periodMs}.ExpiredAt(clock.GetTickCount())) {
            // Restarted from now, not from the old start, so a late pass delays the next period
            // instead of running the action twice.
            periodStart = clock.GetTickCount();
            periodic();
        }
    }
}
