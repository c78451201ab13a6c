#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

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
    // Called when the port or the delay wakes it, before the tick is asked
    // for: a window that drives several machines steps the one it is for.
    void SetOnWake(std::function<void()> hook) { onWake = std::move(hook); }

    bool IsWatchingInput() const;
    bool IsWatchingOutput() const;

private:
    struct Watcher {
        QSocketNotifier* notifier = nullptr;
    };
    void Watch(Watcher& watcher, int type, int descriptor, bool enabled);
    void Woken();

    Watcher input;
    Watcher output;
    QTimer timer;
    std::function<void()> onWake;
};
