/*
 * Carries stop signals from a SignalPipe into Qt: a QSocketNotifier on the pipe's read end calls
 * Drain, which emits Arrived once for each signal that came.
 */
#include "platform/signal_watch.h"

#include <QSocketNotifier>

SignalWatch::SignalWatch(std::initializer_list<int> stopSignals, QObject* parent)
    : QObject(parent), pipe(stopSignals)
{
    // Without a pipe no notifier is made, so nothing is watched and the destructor deletes a null
    // pointer.
    if (!pipe.Ok())
        return;
    notifier = new QSocketNotifier(pipe.Descriptor(), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &SignalWatch::Drain);
}

SignalWatch::~SignalWatch()
{
    // Before the pipe it watches is closed.
    delete notifier;
}

void SignalWatch::Drain()
{
    for (const int signal : pipe.TakeArrived())
        emit Arrived(signal);
}
