// The one poll loop: each driver's wish honoured, a flooding driver holding
// up no other, and a stop signal taken in the loop.

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include <fcntl.h>
#include <unistd.h>

#include "platform/poll_loop.h"

namespace {

// A driver whose steps are scripted: each Step calls `step`, which returns
// the next wish; it finishes when told.
class ScriptedDriver : public LoopDriver {
public:
    std::function<NextTick()> step = [] { return NextTick::AtTimer(); };
    int fd = -1;
    bool finished = false;
    int steps = 0;
    int interrupts = 0;
    bool woken = false;

    NextTick Step() override
    {
        ++steps;
        return step();
    }
    int Descriptor() const override { return fd; }
    bool Finished() const override { return finished; }
    void Interrupt() override
    {
        ++interrupts;
        finished = true;
    }
    bool Woken() const override { return woken; }
};

class Pipe {
public:
    Pipe() { EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
    ~Pipe()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int Read() const { return fds[0]; }
    void Put(const std::string& bytes) const { EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }

private:
    int fds[2] = {-1, -1};
};

TEST(PollLoop, WakesADriverWhenItsInputArrives)
{
    Pipe pipe;
    ScriptedDriver reader;
    ScriptedDriver writer;
    reader.fd = pipe.Read();
    // The reader waits for input only; the writer, after a short delay,
    // gives it some. Without the descriptor watched, the reader would sit
    // out its 60 s.
    reader.step = [&] {
        char byte;
        if (::read(pipe.Read(), &byte, 1) == 1) {
            reader.finished = true;
            return NextTick::AtTimer();
        }
        return NextTick::OnInputOrAfter(60000);
    };
    writer.step = [&] {
        if (writer.steps == 1)
            return NextTick::After(5);
        pipe.Put("x");
        writer.finished = true;
        return NextTick::AtTimer();
    };
    SystemClock clock;
    PollLoop loop(clock);
    loop.Add(reader);
    loop.Add(writer);
    EXPECT_EQ(loop.Run(), 0);
    EXPECT_TRUE(reader.finished);
    EXPECT_EQ(reader.steps, 2);  // the first step, then the one for its input
}

TEST(PollLoop, ADriverWokenByAnotherIsSteppedWithoutWaitingOutItsWish)
{
    // The deliverer hands the waiter an answer (as the claim store's
    // answers reach a slot) a few steps in; the waiter's own wish is a
    // minute away.
    ScriptedDriver deliverer;
    ScriptedDriver waiter;
    deliverer.step = [&] {
        if (deliverer.steps == 3) {
            waiter.woken = true;
            deliverer.finished = true;
        }
        return NextTick::After(1);
    };
    waiter.step = [&] {
        waiter.finished = waiter.woken;
        waiter.woken = false;
        return NextTick::After(60000);
    };
    SystemClock clock;
    PollLoop loop(clock);
    loop.Add(deliverer);
    loop.Add(waiter);
    const uint32_t start = clock.GetTickCount();
    EXPECT_EQ(loop.Run(), 0);
    EXPECT_TRUE(waiter.finished);
    EXPECT_EQ(waiter.steps, 2);
    EXPECT_LT(TicksSince(clock.GetTickCount(), start), 5000u);
}

TEST(PollLoop, FloodingDriverHoldsUpNoOther)
{
    Pipe flood;
    flood.Put(std::string(4096, 'z'));  // never read: always readable
    ScriptedDriver flooder;
    ScriptedDriver timed;
    flooder.fd = flood.Read();
    flooder.step = [] { return NextTick::OnInputOrAfter(60000); };
    timed.step = [&] {
        if (timed.steps == 20) {
            timed.finished = true;
            flooder.finished = true;
        }
        return NextTick::After(1);
    };
    SystemClock clock;
    PollLoop loop(clock);
    loop.Add(flooder);
    loop.Add(timed);
    EXPECT_EQ(loop.Run(), 0);
    EXPECT_EQ(timed.steps, 20);
    EXPECT_GE(flooder.steps, 20);
}

TEST(PollLoop, DriverWithoutAWishIsSteppedASecondLater)
{
    ScriptedDriver idle;
    idle.step = [&] {
        idle.finished = idle.steps == 2;
        return NextTick::AtTimer();
    };
    SystemClock clock;
    PollLoop loop(clock);
    loop.Add(idle);
    const uint32_t start = clock.GetTickCount();
    loop.Run();
    EXPECT_EQ(idle.steps, 2);
    EXPECT_GE(TicksSince(clock.GetTickCount(), start), PollLoop::kTimerMs - 10);
}

TEST(PollLoop, WakesADriverWhenItsOutputHasRoom)
{
    Pipe pipe;
    int writeEnd[2];
    ASSERT_EQ(::pipe2(writeEnd, O_NONBLOCK | O_CLOEXEC), 0);
    // A full queue, as a port whose output stalls.
    const std::string chunk(4096, 'x');
    while (::write(writeEnd[1], chunk.data(), chunk.size()) > 0) {
    }
    ScriptedDriver writer;
    writer.fd = writeEnd[1];
    writer.step = [&] {
        writer.finished = writer.steps == 2;
        return NextTick::OnOutputOrAfter(60000);
    };
    ScriptedDriver drainer;
    drainer.step = [&] {
        if (drainer.steps == 2) {
            char sink[65536];
            while (::read(writeEnd[0], sink, sizeof sink) > 0) {
            }
            drainer.finished = true;
        }
        return NextTick::After(20);
    };
    SystemClock clock;
    PollLoop loop(clock);
    loop.Add(writer);
    loop.Add(drainer);
    const uint32_t start = clock.GetTickCount();
    loop.Run();
    EXPECT_EQ(writer.steps, 2);
    EXPECT_LT(TicksSince(clock.GetTickCount(), start), 5000u);
    ::close(writeEnd[0]);
    ::close(writeEnd[1]);
}

TEST(PollLoop, StopSignalInterruptsEveryDriverThatHasNotFinished)
{
    SignalPipe signals{SIGINT, SIGTERM, SIGHUP};
    ASSERT_TRUE(signals.Ok());
    ScriptedDriver done;
    ScriptedDriver waiting;
    ScriptedDriver other;
    done.step = [&] {
        done.finished = true;
        ::raise(SIGTERM);  // handled at once: it waits in the pipe
        return NextTick::AtTimer();
    };
    waiting.step = [] { return NextTick::After(60000); };
    other.step = [] { return NextTick::OnInputOrAfter(60000); };
    SystemClock clock;
    PollLoop loop(clock, &signals);
    loop.Add(done);
    loop.Add(waiting);
    loop.Add(other);
    EXPECT_EQ(loop.Run(), SIGTERM);
    EXPECT_EQ(done.interrupts, 0);
    EXPECT_EQ(waiting.interrupts, 1);
    EXPECT_EQ(other.interrupts, 1);
    EXPECT_TRUE(signals.TakeArrived().empty());  // taken once, not left for later
}

TEST(PollLoop, PeriodicActionRunsWhileDriversWait)
{
    ScriptedDriver slow;
    int ticks = 0;
    slow.step = [&] { return NextTick::After(60000); };
    SystemClock clock;
    PollLoop loop(clock);
    loop.Add(slow);
    loop.SetPeriodic(2, [&] {
        if (++ticks == 3)
            slow.finished = true;
    });
    loop.Run();
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(slow.steps, 1);
}

}  // namespace
