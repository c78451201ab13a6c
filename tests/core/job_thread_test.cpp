#include "platform/job_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <poll.h>

namespace {

bool Readable(int descriptor)
{
    pollfd watch{descriptor, POLLIN, 0};
    return ::poll(&watch, 1, 0) == 1;
}

// A call is made away from the caller; its answer waits for the caller's
// Deliver, and WaitMade is what a reader of the calls' work waits for.
TEST(JobThread, CallsAreMadeInOrderElsewhereAndAnswersWaitForDeliver)
{
    JobThread jobs;
    ASSERT_GE(jobs.Descriptor(), 0);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<int> made;
    std::vector<int> answered;
    std::atomic<bool> offCaller{true};
    for (int i = 0; i < 3; ++i) {
        jobs.Post([&, i] {
            offCaller = offCaller && std::this_thread::get_id() != caller;
            made.push_back(i);
            return std::function<void()>([&, i] {
                EXPECT_EQ(std::this_thread::get_id(), caller);
                answered.push_back(i);
            });
        });
    }
    jobs.Post([] { return std::function<void()>(); });  // nothing to answer
    jobs.WaitMade();
    EXPECT_EQ(made, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(offCaller);
    EXPECT_TRUE(answered.empty());
    EXPECT_EQ(jobs.Outstanding(), 4u);
    EXPECT_TRUE(Readable(jobs.Descriptor()));

    EXPECT_EQ(jobs.Deliver(), 4u);
    EXPECT_EQ(answered, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(jobs.Outstanding(), 0u);
    EXPECT_FALSE(Readable(jobs.Descriptor()));
}

// Whatever is asked for before the end is still made, after a call that
// takes its time; Post never waits for it.
TEST(JobThread, CallsAskedForBeforeTheEndAreMade)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> made{0};
    {
        JobThread jobs;
        jobs.Post([&] {
            released.wait();
            ++made;
            return std::function<void()>();
        });
        for (int i = 0; i < 5; ++i) {
            jobs.Post([&] {
                ++made;
                return std::function<void()>();
            });
        }
        EXPECT_EQ(made, 0);  // Post came back while the first call still waits
        release.set_value();
    }
    EXPECT_EQ(made, 6);
}

}  // namespace
