#pragma once

#include <QEvent>
#include <QObject>
#include <QPointF>
#include <vector>

// Something the pump gives idle ticks to: our dialogs.
class IdleTarget {
public:
    virtual void OnIdleTick() = 0;
    // False while hidden: a dialog nobody sees gets no ticks.
    virtual bool TakesIdleTicks() const = 0;

protected:
    ~IdleTarget() = default;
};

// Delivers idle ticks. A tick is owed after every event that carries work:
// input (an application-wide filter notes key and mouse events, closing and
// activation), and whatever asks for one with RequestTick (a dialog's own
// timers and kicks, a port notifier, a wish for a tick at once). When the
// event dispatcher is about to wait for more, the owed tick runs for the
// innermost running modal dialog. Paint, layout, hover and Qt's own timers
// (the cursor blink) owe nothing, so an idle dialog costs nothing.
//
// RunTick is the one guard against nesting: no tick starts while another
// runs, also not from a nested loop (a message box) opened inside a tick;
// the owed tick then runs once the outer one is done.
//
// A window that drives machines of its own without being modal (the
// station beside the main window) is added as a modeless target: it takes
// each owed tick too, after the innermost modal dialog, whatever dialog or
// message box runs meanwhile.
class IdlePump : public QObject {
    Q_OBJECT
public:
    // The pump of this application, created on first use (needs the
    // QApplication).
    static IdlePump& Instance();
    // The pump if it exists; null before the first dialog or after the
    // application has gone.
    static IdlePump* Existing();

    void PushModal(IdleTarget* target);
    void PopModal(IdleTarget* target);
    // Forgets a target that is going away.
    void Forget(IdleTarget* target);
    IdleTarget* InnermostModal() const;
    void AddModeless(IdleTarget* target);
    void RemoveModeless(IdleTarget* target);

    // Runs one tick of `target` now, unless a tick is running already.
    void RunTick(IdleTarget& target);
    bool IsTickRunning() const { return tickRunning; }
    bool IsTickPending() const { return tickPending; }
    // One more tick at the next idle moment.
    void RequestTick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    IdlePump();
    void OnAboutToBlock();
    bool IsInput(QEvent* event);

    std::vector<IdleTarget*> modalStack;
    std::vector<IdleTarget*> modeless;
    bool tickPending = false;
    bool tickRunning = false;
    bool haveMousePos = false;
    QPointF lastMousePos;
};
