#include "platform/idle_pump.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QSocketNotifier>
#include <algorithm>

#include "platform/dialog.h"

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

QEvent::Type IdlePump::KickEventType()
{
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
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

void IdlePump::PushModal(Dialog* dialog)
{
    modalStack.push_back(dialog);
}

void IdlePump::PopModal(Dialog* dialog)
{
    // Normally the top; a dialog torn down out of order is taken out wherever
    // it is.
    auto it = std::find(modalStack.rbegin(), modalStack.rend(), dialog);
    if (it != modalStack.rend())
        modalStack.erase(std::next(it).base());
}

void IdlePump::Forget(Dialog* dialog)
{
    modalStack.erase(std::remove(modalStack.begin(), modalStack.end(), dialog), modalStack.end());
}

Dialog* IdlePump::InnermostModal() const
{
    return modalStack.empty() ? nullptr : modalStack.back();
}

bool IdlePump::BeginTick()
{
    if (tickRunning)
        return false;
    tickRunning = true;
    return true;
}

void IdlePump::EndTick()
{
    tickRunning = false;
}

void IdlePump::RequestTick()
{
    tickPending = true;
    // The dispatcher may already be past its idle moment and about to sleep.
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
        dispatcher->wakeUp();
}

bool IdlePump::eventFilter(QObject* watched, QEvent* event)
{
    if (CarriesWork(watched, event))
        tickPending = true;
    return false;
}

bool IdlePump::CarriesWork(QObject* receiver, QEvent* event)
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
    case QEvent::Timer:
        return qobject_cast<Dialog*>(receiver) != nullptr;
    case QEvent::SockAct:
        for (QObject* owner = receiver->parent(); owner; owner = owner->parent()) {
            if (qobject_cast<Dialog*>(owner))
                return true;
        }
        return false;
    default:
        return event->type() == KickEventType();
    }
}

void IdlePump::OnAboutToBlock()
{
    // A tick that runs a nested loop (a message box) must not be re-entered;
    // the pending tick then runs once the outer tick is done.
    if (!tickPending || tickRunning)
        return;
    tickPending = false;
    Dialog* dialog = InnermostModal();
    if (dialog && dialog->isVisible())
        dialog->RunTick();
}
