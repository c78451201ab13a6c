#include "platform/tick_scheduler.h"

#include <QSocketNotifier>

#include "platform/idle_pump.h"

TickScheduler::TickScheduler(QObject* parent) : QObject(parent)
{
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, [] { IdlePump::Instance().RequestTick(); });
}

TickScheduler::~TickScheduler()
{
    // Before the descriptor it watches goes with its port.
    delete notifier;
}

void TickScheduler::Honour(const NextTick& next, int descriptor)
{
    Watch(descriptor, next.onInput);
    if (next.afterMs)
        timer.start(static_cast<int>(*next.afterMs));
    else
        timer.stop();
    if (next.now)
        IdlePump::Instance().RequestTick();
}

void TickScheduler::Clear()
{
    Watch(-1, false);
    timer.stop();
}

bool TickScheduler::IsWatchingInput() const
{
    return notifier && notifier->isEnabled();
}

void TickScheduler::Watch(int descriptor, bool enabled)
{
    // A notifier belongs to one descriptor: a port closed and opened again
    // may come back under another number.
    if (notifier && (descriptor < 0 || notifier->socket() != descriptor)) {
        delete notifier;
        notifier = nullptr;
    }
    if (!enabled || descriptor < 0) {
        if (notifier)
            notifier->setEnabled(false);
        return;
    }
    if (!notifier) {
        notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this] {
            // Once is enough until the tick has read what came; the tick's
            // own answer arms the notifier again.
            notifier->setEnabled(false);
            IdlePump::Instance().RequestTick();
        });
    }
    notifier->setEnabled(true);
}
