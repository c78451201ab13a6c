#pragma once

#include <QObject>
#include <QTimer>

#include "platform/next_tick.h"

class QSocketNotifier;

// Honours a driver's NextTick on Qt's event loop for one dialog: watches the
// port while input is awaited or output is going out, wakes when the delay
// is over, and asks for a tick at once when that is wanted. Each of these only asks the idle pump
// for a tick, so every tick still runs through the pump's one guard.
class TickScheduler : public QObject {
    Q_OBJECT
public:
    explicit TickScheduler(QObject* parent = nullptr);
    ~TickScheduler() override;

    // `descriptor` is the port's, -1 when it is closed.
    void Honour(const NextTick& next, int descriptor);
    // Watches nothing and wakes for nothing until the next Honour.
    void Clear();

    bool IsWatchingInput() const;
    bool IsWatchingOutput() const;

private:
    struct Watcher {
        QSocketNotifier* notifier = nullptr;
    };
    void Watch(Watcher& watcher, int type, int descriptor, bool enabled);

    Watcher input;
    Watcher output;
    QTimer timer;
};
