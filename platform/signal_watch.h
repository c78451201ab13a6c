#pragma once

#include <QObject>
#include <initializer_list>

#include "platform/signal_pipe.h"

class QSocketNotifier;

// Stop signals delivered through the event loop: Arrived is emitted from the
// loop, never from inside a signal handler, so whatever it is connected to
// may do anything a click could.
class SignalWatch : public QObject {
    Q_OBJECT
public:
    explicit SignalWatch(std::initializer_list<int> stopSignals, QObject* parent = nullptr);
    ~SignalWatch() override;

    // False when the signals could not be taken over (they then keep their
    // default action).
    bool Ok() const { return pipe.Ok(); }

signals:
    void Arrived(int signal);

private:
    void Drain();

    SignalPipe pipe;
    QSocketNotifier* notifier = nullptr;
};
