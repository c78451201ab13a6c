#pragma once

#include <initializer_list>
#include <signal.h>
#include <vector>

#include "platform/descriptor.h"

// Turns the arrival of stop signals into bytes on a pipe, so that a program's
// own loop (a Qt event loop, a poll() loop) handles a signal like any other
// input, outside the handler. The handler only writes the signal's number;
// nothing else is safe there.
//
// A signal that is ignored when the pipe is made (nohup, a background job of
// a shell) stays ignored. One per process: a second instance while the first
// lives sets up nothing. Destroying it restores the handling it replaced.
class SignalPipe {
public:
    explicit SignalPipe(std::initializer_list<int> stopSignals);
    ~SignalPipe();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    // False when the pipe or a handler could not be set up; the signals then
    // keep their previous handling.
    bool Ok() const { return readEnd.Valid(); }
    // Readable when a signal has arrived.
    int Descriptor() const { return readEnd.Get(); }
    // The signals that arrived since the last call, oldest first; never
    // waits.
    std::vector<int> TakeArrived();

private:
    struct Replaced {
        int signal;
        struct sigaction action;
    };
    void Release();

    ::Descriptor readEnd;
    ::Descriptor writeEnd;
    std::vector<Replaced> replaced;
};
