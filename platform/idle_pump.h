#pragma once

#include <QEvent>
#include <QObject>
#include <QPointF>
#include <vector>

class Dialog;

// Delivers the idle tick of our dialogs. An application-wide event filter
// notes events that carry work (input, a dialog's own timers, a socket
// notifier owned by a dialog, a posted kick, close and activation); when the
// event dispatcher is about to wait for more, one tick runs for the innermost
// running modal dialog. Paint, layout, hover and Qt's own timers (the cursor
// blink) do not count, so an idle dialog costs nothing.
class IdlePump : public QObject {
    Q_OBJECT
public:
    // The pump of this application, created on first use (needs the
    // QApplication).
    static IdlePump& Instance();
    // The pump if it exists; null before the first dialog or after the
    // application has gone.
    static IdlePump* Existing();

    // Event type of the posted kick, registered once.
    static QEvent::Type KickEventType();

    void PushModal(Dialog* dialog);
    void PopModal(Dialog* dialog);
    // Forgets a dialog that is going away.
    void Forget(Dialog* dialog);
    Dialog* InnermostModal() const;

    // Guard of the one tick that may run: false when a tick is running.
    bool BeginTick();
    void EndTick();
    bool IsTickRunning() const { return tickRunning; }
    bool IsTickPending() const { return tickPending; }
    // Asks for one more tick at the next idle moment, without posting an
    // event: for work that continues by itself (each step of it blocks for
    // long enough that this never spins).
    void RequestTick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    IdlePump();
    void OnAboutToBlock();
    bool CarriesWork(QObject* receiver, QEvent* event);

    std::vector<Dialog*> modalStack;
    bool tickPending = false;
    bool tickRunning = false;
    bool haveMousePos = false;
    QPointF lastMousePos;
};
