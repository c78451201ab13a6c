#pragma once

#include <string>

// Makes fsync() or write() fail, in this test program only, on descriptors
// whose file's path ends in a given text: the system's own failure at the
// very call the code makes. Disarmed by the guard's end.
enum class FailingCall { Fsync, Write };

class FailCall {
public:
    FailCall(FailingCall call, std::string pathEnd, int error);
    ~FailCall();
    FailCall(const FailCall&) = delete;
    FailCall& operator=(const FailCall&) = delete;
};
