#include "platform/tick_scheduler.h"

#include <QSocketNotifier>

#include "platform/idle_pump.h"

TickScheduler::TickScheduler(QObject* parent) : QObject(parent)
{
    timer.setSingleShot(true);
    // The pause before the first command and every limit are measured: a
    // coarse timer may fire up to 5 % late.
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, [this] { Woken(); });
}

TickScheduler::~TickScheduler()
{
    // Before the descriptor they watch goes with its port.
    delete input.notifier;
    delete output.notifier;
}

void TickScheduler::Honour(const NextTick& next, int descriptor)
{
    Watch(input, QSocketNotifier::Read, descriptor, next.onInput);
    Watch(output, QSocketNotifier::Write, descriptor, next.onOutput);
    if (next.afterMs)
        timer.start(static_cast<int>(*next.afterMs));
    else
        timer.stop();
    if (next.now)
        IdlePump::Instance().RequestTick();
}

void TickScheduler::Clear()
{
    Watch(input, QSocketNotifier::Read, -1, false);
    Watch(output, QSocketNotifier::Write, -1, false);
    timer.stop();
}

bool TickScheduler::IsWatchingInput() const
{
    return input.notifier && input.notifier->isEnabled();
}

bool TickScheduler::IsWatchingOutput() const
{
    return output.notifier && output.notifier->isEnabled();
}

void TickScheduler::Watch(Watcher& watcher, int type, int descriptor, bool enabled)
{
    QSocketNotifier*& notifier = watcher.notifier;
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
        notifier = new QSocketNotifier(descriptor, static_cast<QSocketNotifier::Type>(type), this);
        QSocketNotifier* const watching = notifier;
        connect(notifier, &QSocketNotifier::activated, this, [this, watching] {
            // Once is enough until the tick has acted on it; the tick's own
            // answer arms the notifier again.
            watching->setEnabled(false);
            Woken();
        });
    }
    notifier->setEnabled(true);
}

void TickScheduler::Woken()
{
    if (onWake)
        onWake();
    IdlePump::Instance().RequestTick();
}
