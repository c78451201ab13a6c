#include "platform/frame_pacer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QProgressBar>
#include <QWidget>

void FramePacer::Pace(QWidget* window)
{
    new FramePacer(window);  // a child of the window, gone with it
}

// The window is the pacer's parent.
FramePacer::FramePacer(QWidget* window) : QObject(window)
{
    frame.setSingleShot(true);
    connect(&frame, &QTimer::timeout, this, &FramePacer::Paint);
    window->installEventFilter(this);
}

bool FramePacer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != parent() || event->type() != QEvent::UpdateRequest || passing)
        return false;
    // The request is held, and Qt asks for no other until it is answered:
    // what changes meanwhile is painted with it.
    if (!frame.isActive())
        frame.start(kFrameMs);
    return true;
}

void FramePacer::Paint()
{
    passing = true;
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(parent(), &request);
    passing = false;
}

void SetBarValue(QProgressBar& bar, int value)
{
    if (bar.value() == value)
        return;
    // A bar whose updates are off skips its own repaint; turning them on
    // again asks for one.
    const bool wasEnabled = bar.updatesEnabled();
    bar.setUpdatesEnabled(false);
    bar.setValue(value);
    bar.setUpdatesEnabled(wasEnabled);
}
