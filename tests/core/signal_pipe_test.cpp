/*
 * Checks that SignalPipe turns chosen signals into bytes on a readable descriptor, in the order
 * they were raised. It also checks that an ignored signal stays ignored, that earlier handling is
 * back once the pipe is destroyed, and that only the first live pipe in a process reports Ok. Each
 * test saves the signals' handling first, so a failed check still leaves the process as it was.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <vector>

#include "platform/signal_pipe.h"

namespace {

bool Readable(int fd)
{
    pollfd watched{fd, POLLIN, 0};
    // A zero timeout makes poll return at once, so this asks whether a byte is waiting without
    // blocking.
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & POLLIN) != 0;
}

struct sigaction CurrentAction(int signal)
{
    struct sigaction action = {};
    ::sigaction(signal, nullptr, &action);
    return action;
}

// Restores a signal's handling when the test is done with it.
struct KeepAction {
    explicit KeepAction(int signal) : signal(signal), saved(CurrentAction(signal)) {}
    // KeepAction is declared before the pipe and so is destroyed after it, restoring the saved
    // handling last.
    ~KeepAction() { ::sigaction(signal, &saved, nullptr); }
    int signal;
    struct sigaction saved;
};

}  // namespace

TEST(SignalPipe, SignalsArriveInOrderAsBytesOnThePipe)
{
    KeepAction usr1(SIGUSR1), usr2(SIGUSR2);
    SignalPipe pipe({SIGUSR1, SIGUSR2});
    ASSERT_TRUE(pipe.Ok());
    EXPECT_FALSE(Readable(pipe.Descriptor()));
    EXPECT_TRUE(pipe.TakeArrived().empty());

    ::raise(SIGUSR2);
    ::raise(SIGUSR1);
    ::raise(SIGUSR2);
    EXPECT_TRUE(Readable(pipe.Descriptor()));
    EXPECT_EQ(pipe.TakeArrived(), (std::vector<int>{SIGUSR2, SIGUSR1, SIGUSR2}));
    EXPECT_FALSE(Readable(pipe.Descriptor()));
}

TEST(SignalPipe, IgnoredSignalStaysIgnoredAndHandlingIsRestored)
{
    KeepAction usr1(SIGUSR1), usr2(SIGUSR2);
    ::signal(SIGUSR1, SIG_IGN);
    ::signal(SIGUSR2, SIG_DFL);
    {
        SignalPipe pipe({SIGUSR1, SIGUSR2});
        ASSERT_TRUE(pipe.Ok());
        EXPECT_EQ(CurrentAction(SIGUSR1).sa_handler, SIG_IGN);
        // A handler replaced the default action while the pipe lives.
        EXPECT_NE(CurrentAction(SIGUSR2).sa_handler, SIG_DFL);
        ::raise(SIGUSR1);  // ignored: nothing arrives
        EXPECT_TRUE(pipe.TakeArrived().empty());
    }
    EXPECT_EQ(CurrentAction(SIGUSR1).sa_handler, SIG_IGN);
    EXPECT_EQ(CurrentAction(SIGUSR2).sa_handler, SIG_DFL);
}

TEST(SignalPipe, OnlyOnePerProcess)
{
    KeepAction usr1(SIGUSR1);
    SignalPipe first({SIGUSR1});
    // The second pipe is made while the first still lives, and it fails. The signal still reaches
    // the first pipe.
    SignalPipe second({SIGUSR1});
    EXPECT_TRUE(first.Ok());
    EXPECT_FALSE(second.Ok());
    ::raise(SIGUSR1);
    EXPECT_EQ(first.TakeArrived(), (std::vector<int>{SIGUSR1}));
}
