/*
 * Runs several drivers from one poll() call. Each pass sleeps until the soonest driver deadline, a
 * watched descriptor, a stop signal or the periodic action, then steps every driver that is due
 * and records its new wish with the time it was given. Add stores NextTick::Now, so each driver
 * steps on the first pass. Run ends when all drivers are finished, when poll fails other than by
 * interruption, or when a stop signal arrives; the drivers still running are then interrupted and
 * the first arrived signal is returned.
 */
#include "platform/poll_loop.h"

#include <cerrno>

#include <poll.h>

PollLoop::PollLoop(Clock& clock, SignalPipe* stopSignals) : clock(clock), stopSignals(stopSignals) {}

void PollLoop::Add(LoopDriver& driver)
{
    const uint32_t now = clock.GetTickCount();
    entries.push_back({&driver, NextTick::Now(), now});
}

void PollLoop::SetPeriodic(uint32_t period, std::function<void()> action)
{
    periodMs = period;
    periodStart = clock.GetTickCount();
    periodic = std::move(action);
}

uint32_t PollLoop::WaitOf(const NextTick& wish, bool woken, uint32_t since, uint32_t now)
{
    if (wish.now || woken)
        return 0;
    // A wish without a delay falls back to kTimerMs. The delay counts from since, the time the
    // step that gave it ended.
    return Deadline{since, wish.afterMs.value_or(kTimerMs)}.RemainingAt(now);
}

uint32_t PollLoop::WaitOf(const Entry& entry, uint32_t now) const
{
    return WaitOf(entry.wish, entry.driver->Woken(), entry.since, now);
}

bool PollLoop::Due(const Entry& entry, uint32_t now, bool ready) const
{
    // A driver waiting on input or output is due when its descriptor reports anything or when its
    // time runs out, whichever comes first.
    return ((entry.wish.onInput || entry.wish.onOutput) && ready) || WaitOf(entry, now) == 0;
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
    // slotOf holds each entry's index in fds, or -1 when it watches nothing. It is sized once, so
    // every driver must be added before Run.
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
        // sooner keeps the smallest non-negative wait; -1 is left only when nothing offered one.
        auto sooner = [&timeout](int64_t wait) {
            if (wait >= 0 && (timeout < 0 || wait < timeout))
                timeout = wait;
        };
        if (stopSignals != nullptr && stopSignals->Ok())
            fds.push_back({stopSignals->Descriptor(), POLLIN, 0});
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Entry& entry = entries[i];
            slotOf[i] = -1;
            if (entry.driver->Finished())
                continue;
            sooner(WaitOf(entry, now));
            const int fd = entry.driver->Descriptor();
            const short events = static_cast<short>((entry.wish.onInput ? POLLIN : 0) | (entry.wish.onOutput ? POLLOUT : 0));
            if (events != 0 && fd >= 0) {
                slotOf[i] = static_cast<int>(fds.size());
                fds.push_back({fd, events, 0});
            }
        }
        if (periodic)
            sooner(Deadline{periodStart, periodMs}.RemainingAt(now));

        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeout));
        // On EINTR or EAGAIN the pass carries on with ready negative, so no descriptor counts as
        // ready and only drivers whose time is up step.
        if (ready < 0 && errno != EINTR && errno != EAGAIN)
            return 0;

        if (stopSignals != nullptr && stopSignals->Ok() && ready > 0 && (fds[0].revents & POLLIN)) {
            if (const std::vector<int> arrived = stopSignals->TakeArrived(); !arrived.empty()) {
                InterruptAll();
                return arrived.front();
            }
        }

        now = clock.GetTickCount();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            Entry& entry = entries[i];
            if (entry.driver->Finished())
                continue;
            // A hang-up or an error counts too: the step finds out what it is.
            const bool polled = ready > 0 && slotOf[i] >= 0 && fds[static_cast<std::size_t>(slotOf[i])].revents != 0;
            if (!Due(entry, now, polled))
                continue;
            entry.wish = entry.driver->Step();
            // since is taken after Step returns, so a slow step does not eat into the delay it
            // asked for.
            entry.since = clock.GetTickCount();
        }

        if (periodic && Deadline{periodStart, periodMs}.ExpiredAt(clock.GetTickCount())) {
            // Restarting from the current tick instead of adding the period means a late pass runs
            // the action once, not once for each missed period.
            periodStart = clock.GetTickCount();
            periodic();
        }
    }
}
