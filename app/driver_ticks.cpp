#include "app/driver_ticks.h"

#include "platform/clock.h"
#include "platform/idle_pump.h"
#include "platform/tick_scheduler.h"

DriverTicks::DriverTicks(Clock& clock) : clock(clock) {}

DriverTicks::~DriverTicks() = default;

void DriverTicks::Add(LoopDriver& driver)
{
    auto scheduler = std::make_unique<TickScheduler>();
    const std::size_t index = entries.size();
    scheduler->SetOnWake([this, index] { entries[index].woken = true; });
    entries.push_back({&driver, NextTick::Now(), clock.GetTickCount(), true, std::move(scheduler)});
    IdlePump::Instance().RequestTick();
}

bool DriverTicks::Due(const Entry& entry, uint32_t now) const
{
    // A wake-up counts whatever the clock says: a step too early only finds
    // nothing to do, one never taken would leave the driver asleep.
    return entry.woken || PollLoop::WaitOf(entry.wish, entry.driver->Woken(), entry.since, now) == 0;
}

void DriverTicks::Step()
{
    bool again = false;
    for (Entry& entry : entries) {
        if (!Due(entry, clock.GetTickCount()))
            continue;
        entry.woken = false;
        entry.wish = entry.driver->Step();
        entry.since = clock.GetTickCount();
        NextTick honoured = entry.wish;
        if (!honoured.now && !honoured.afterMs)
            honoured.afterMs = PollLoop::kTimerMs;
        entry.scheduler->Honour(honoured, entry.driver->Descriptor());
    }
    // An answer delivered in this tick may wake a driver stepped before it.
    for (const Entry& entry : entries)
        again = again || entry.driver->Woken();
    if (again)
        IdlePump::Instance().RequestTick();
}

void DriverTicks::Poke(const LoopDriver& driver)
{
    for (Entry& entry : entries) {
        if (entry.driver == &driver)
            entry.woken = true;
    }
    IdlePump::Instance().RequestTick();
}
