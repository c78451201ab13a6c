#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

// Makes fsync() or write() fail, in this test program only, on descriptors
// whose file's path ends in a given text: the system's own failure at the
// very call the code makes. Disarmed by the guard's end.
enum class FailingCall { Fsync, Write };

class FailCall {
public:
    // Writes first take `allowedBytes` in all, as a disk that fills up
    // does: the write that reaches the limit is cut short there.
    FailCall(FailingCall call, std::string pathEnd, int error, std::size_t allowedBytes = 0);
    ~FailCall();
    FailCall(const FailCall&) = delete;
    FailCall& operator=(const FailCall&) = delete;
};

// Calls `before` just before each open() of a path that ends in `pathEnd`
// is handed on: whatever another process might do between a check of a path
// and its open. When it returns an errno, not 0, that open fails with it
// instead. Disarmed by the guard's end.
class BeforeOpen {
public:
    BeforeOpen(std::string pathEnd, std::function<int()> before);
    ~BeforeOpen();
    BeforeOpen(const BeforeOpen&) = delete;
    BeforeOpen& operator=(const BeforeOpen&) = delete;
};

// Holds each fsync() of a file whose path ends in `pathEnd` (from any thread)
// for `stall`, or until Release: a disk that stalls its writes. Released by
// the guard's end.
class StallFsync {
public:
    explicit StallFsync(std::string pathEnd, std::chrono::milliseconds stall = std::chrono::hours(1));
    ~StallFsync();
    StallFsync(const StallFsync&) = delete;
    StallFsync& operator=(const StallFsync&) = delete;

    // Lets every call held go, and those to come.
    void Release();
    // Calls held by now, in all.
    int Held() const;
    // Returns once `count` calls have been held in all.
    void WaitHeld(int count = 1) const;
};
