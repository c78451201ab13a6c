#include "platform/idle_pump.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMouseEvent>
#include <QPointer>
#include <algorithm>

namespace {

QPointer<IdlePump>& TheInstance()
{
    static QPointer<IdlePump> instance;
    return instance;
}

}  // namespace

IdlePump& IdlePump::Instance()
{
    QPointer<IdlePump>& instance = TheInstance();
    if (!instance)
        instance = new IdlePump();
    return *instance;
}

IdlePump* IdlePump::Existing()
{
    return TheInstance().data();
}

IdlePump::IdlePump() : QObject(QCoreApplication::instance())
{
    QCoreApplication::instance()->installEventFilter(this);
    // The dispatcher is about to wait: everything queued so far is handled,
    // which is our idle moment.
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &IdlePump::OnAboutToBlock,
                Qt::DirectConnection);
}

void IdlePump::PushModal(IdleTarget* target)
{
    modalStack.push_back(target);
}

void IdlePump::PopModal(IdleTarget* target)
{
    // Normally the top; a dialog torn down out of order is taken out wherever
    // it is.
    auto it = std::find(modalStack.rbegin(), modalStack.rend(), target);
    if (it != modalStack.rend())
        modalStack.erase(std::next(it).base());
}

void IdlePump::Forget(IdleTarget* target)
{
    modalStack.erase(std::remove(modalStack.begin(), modalStack.end(), target), modalStack.end());
    RemoveModeless(target);
}

void IdlePump::AddModeless(IdleTarget* target)
{
    if (std::find(modeless.begin(), modeless.end(), target) == modeless.end())
        modeless.push_back(target);
}

void IdlePump::RemoveModeless(IdleTarget* target)
{
    modeless.erase(std::remove(modeless.begin(), modeless.end(), target), modeless.end());
}

IdleTarget* IdlePump::InnermostModal() const
{
    return modalStack.empty() ? nullptr : modalStack.back();
}

void IdlePump::RunTick(IdleTarget& target)
{
    if (tickRunning)
        return;
    tickRunning = true;
    target.OnIdleTick();
    tickRunning = false;
}

void IdlePump::RequestTick()
{
    tickPending = true;
    // The dispatcher may already be past its idle moment and about to sleep.
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
        dispatcher->wakeUp();
}

bool IdlePump::eventFilter(QObject*, QEvent* event)
{
    if (IsInput(event))
        tickPending = true;
    return false;
}

bool IdlePump::IsInput(QEvent* event)
{
    // A whitelist: anything Qt does on its own (paint, layout, hover, its
    // internal timers) must not count, or an idle dialog would never rest.
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::Close:
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
        return true;
    case QEvent::MouseMove: {
        // Qt repeats a move for each receiver and after some window changes;
        // only a move to a new place is input.
        const QPointF position = static_cast<QMouseEvent*>(event)->globalPosition();
        const bool moved = !haveMousePos || position != lastMousePos;
        haveMousePos = true;
        lastMousePos = position;
        return moved;
    }
    default:
        return false;
    }
}

void IdlePump::OnAboutToBlock()
{
    // Inside a running tick (its message box's loop) the owed tick waits
    // until the outer tick is done.
    if (!tickPending || tickRunning)
        return;
    tickPending = false;
    IdleTarget* target = InnermostModal();
    if (target && target->TakesIdleTicks())
        RunTick(*target);
    // A tick may add or remove modeless targets (a window closed by it).
    const std::vector<IdleTarget*> others = modeless;
    for (IdleTarget* other : others) {
        const bool still = std::find(modeless.begin(), modeless.end(), other) != modeless.end();
        if (still && other != target && other->TakesIdleTicks())
            RunTick(*other);
    }
}
