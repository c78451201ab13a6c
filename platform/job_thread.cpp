/*
 * Runs posted jobs one at a time on a worker thread and queues each job's answer for the owner,
 * whose loop wakes on the eventfd and runs the answers through Deliver on its own thread. One
 * mutex guards jobs, answers, unmade and stopping. The wake condition signals new work or
 * stopping, and made signals that a job finished, for WaitMade.
 */
#include "platform/job_thread.h"

#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

JobThread::JobThread()
{
    // The eventfd is made before the thread starts, because Run writes to it; it is nonblocking,
    // so Deliver's read returns at once when the counter is zero.
    wakeFd = ::Descriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    thread = std::thread([this] { Run(); });
}

JobThread::~JobThread()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    // Run returns only once jobs is empty, so join waits for every queued job to be made.
    thread.join();
}

void JobThread::Post(Job job)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        jobs.push_back(std::move(job));
        ++unmade;
    }
    wake.notify_one();
}

void JobThread::Run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return stopping || !jobs.empty(); });
            // Stopping still makes the calls asked for.
            if (jobs.empty())
                return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        // The job runs without the lock, so Post can queue more meanwhile.
        std::function<void()> answer = job();
        {
            std::lock_guard<std::mutex> lock(mutex);
            answers.push_back(std::move(answer));
            // unmade drops only after the answer is queued, so Outstanding counts the job in one
            // place or the other throughout.
            --unmade;
        }
        made.notify_all();
        if (wakeFd.Valid()) {
            const uint64_t one = 1;
            // A full counter still wakes the reader; nothing else can fail.
            [[maybe_unused]] const ssize_t written = ::write(wakeFd.Get(), &one, sizeof one);
        }
    }
}

std::size_t JobThread::Deliver()
{
    if (wakeFd.Valid()) {
        uint64_t count = 0;
        // The counter is read before the swap: an answer queued after this point writes the
        // counter again, so it always leaves a wake behind.
        [[maybe_unused]] const ssize_t got = ::read(wakeFd.Get(), &count, sizeof count);
    }
    std::deque<std::function<void()>> ready;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Answers run outside the lock, so an answer may Post again.
        ready.swap(answers);
    }
    for (auto& answer : ready) {
        if (answer)
            answer();
    }
    return ready.size();
}

std::size_t JobThread::Outstanding() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return unmade + answers.size();
}

void JobThread::WaitMade()
{
    std::unique_lock<std::mutex> lock(mutex);
    made.wait(lock, [this] { return unmade == 0; });
}
