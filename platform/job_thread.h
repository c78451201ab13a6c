#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/descriptor.h"

// One thread that makes calls in the order they are asked for, away from the
// loop that drives the modems (a database, a disk sync), and hands each
// call's answer back to run on the loop's own thread: Descriptor() is
// readable while answers wait, so a poll() loop or a socket notifier wakes
// for them, and Deliver() runs them.
//
// Calls asked for are still made when it goes (a run's end must reach the
// disk or the store whatever ends the program); answers not delivered by
// then are dropped.
class JobThread {
public:
    // A call, made on the thread; it gives the answer to run on the owner's
    // (empty: nothing to run).
    using Job = std::function<std::function<void()>()>;

    JobThread();
    ~JobThread();
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    void Post(Job job);
    // Readable while answers wait to be delivered; -1 when none could be made
    // (Deliver must then be called now and then).
    int Descriptor() const { return wakeFd.Get(); }
    // Runs the answers that wait, oldest first, on the calling thread; how
    // many.
    std::size_t Deliver();
    // Calls asked for whose answers have not been delivered yet.
    std::size_t Outstanding() const;
    // Returns once every call asked for so far has been made (its answer may
    // still wait for Deliver).
    void WaitMade();

private:
    void Run();

    ::Descriptor wakeFd;  // closed after the thread is joined
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable made;
    std::deque<Job> jobs;
    std::deque<std::function<void()>> answers;
    std::size_t unmade = 0;  // asked for, not made yet
    bool stopping = false;
    std::thread thread;
};
