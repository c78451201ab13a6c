/*
 * Qt tests of Dialog: its idle ticks, modal runs, timers, data exchange and paint pacing.
 * CountingDialog counts each OnKickIdle call and how deeply the calls nest. Most tests run it
 * through RunModal with a body that settles, applies a stimulus, spins the loop for a fixed window
 * and records tick counts for comparison after the run. tickFollowsHandledWork is data-driven:
 * each row names a stimulus and the number of ticks that must follow it within 150 ms.
 * ExchangeDialog exercises UpdateData in both directions, and the last test counts paint events
 * through an event filter.
 */
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QWheelEvent>
#include <QtTest>
#include <unistd.h>

#include "platform/dialog.h"
#include "platform/frame_pacer.h"
#include "platform/idle_pump.h"
#include "platform/tick_scheduler.h"
#include "tests/ui/ui_test_support.h"

namespace {

// A dialog that counts its ticks and timer expiries; a line edit with focus
// keeps Qt's cursor blink running, which must not count as work.
class CountingDialog : public Dialog {
public:
    CountingDialog() : edit(new QLineEdit(this))
    {
        resize(200, 80);
        edit->setGeometry(10, 10, 150, 24);
        edit->setFocus();
    }

    QLineEdit* edit;
    int ticks = 0;
    // depth counts the OnKickIdle calls currently on the stack, and maxDepth is the highest value
    // seen; a maxDepth above 1 means one tick ran inside another.
    int depth = 0;
    int maxDepth = 0;
    std::vector<int> timerIds;
    // Runs inside the first tick after it is set.
    std::function<void()> duringNextTick;
    // Tests replace this to make OnInitDialog refuse, or to end the dialog during init.
    std::function<bool()> initResult = [] { return true; };
    // Lets modalRunResults tell whether the dialog was ever shown.
    bool shownOnce = false;

    using Dialog::OnInitDialog;

protected:
    bool OnInitDialog() override { return initResult(); }
    void OnKickIdle() override
    {
        ++ticks;
        maxDepth = std::max(maxDepth, ++depth);
        if (duringNextTick) {
            // The hook is moved out and cleared before it runs, so a tick nested inside it cannot
            // run it a second time.
            const std::function<void()> hook = std::move(duringNextTick);
            duringNextTick = nullptr;
            hook();
        }
        --depth;
    }
    void OnTimer(int id) override
    {
        timerIds.push_back(id);
        // Killing the timer on its first expiry makes each SetTimer yield exactly one entry, which
        // is what the OwnTimer row's single tick and the timer test's {42} rely on.
        KillTimer(id);
    }
    void showEvent(QShowEvent* e) override
    {
        shownOnce = true;
        Dialog::showEvent(e);
    }
};

// Lets the start-up events (show, activation) run their ticks.
void Settle()
{
    Spin(200);
}

// One enumerator per data row of tickFollowsHandledWork, picked in its switch.
enum class Stimulus {
    KeyClick,
    MouseClick,
    Wheel,
    MouseMoveToNewPlace,
    MouseMoveInPlace,
    Repaint,
    ForeignTimer,
    OwnTimer,
    ScheduledInput,
    ScheduledDelay,
    ScheduledNow,
    ForeignSocketNotifier,
    PostedKick,
};

// sendEvent delivers the move before returning; the global position is mapped from the local one.
void SendMove(QWidget* target, QPointF local)
{
    QMouseEvent move(QEvent::MouseMove, local, target->mapToGlobal(local), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(target, &move);
}

// Runs one tick that calls `hook`, and counts the ticks from it on: the work
// that arrived during the hooked tick must still bring ticks after it.
int TicksFromAHookedTick(CountingDialog& dialog, const std::function<void()>& hook)
{
    // The count includes the hooked tick itself, so a result of 2 or more means at least one tick
    // came after it.
    int ticksAfter = 0;
    RunModal(dialog, [&] {
        Settle();
        const int before = dialog.ticks;
        dialog.duringNextTick = hook;
        dialog.PostKickIdle();
        SpinUntil([&] { return dialog.ticks >= before + 2; }, 2000);
        ticksAfter = dialog.ticks - before;
        dialog.EndDialog(IDOK);
    });
    return ticksAfter;
}

}  // namespace

// Needed so addColumn and QFETCH can carry Stimulus values.
Q_DECLARE_METATYPE(Stimulus)

class DialogTest : public QObject {
    Q_OBJECT
private slots:
    void tickFollowsHandledWork_data();
    void tickFollowsHandledWork();
    void idleDialogDoesNotSpin();
    void tickDoesNotNestInsideNestedLoop();
    void tickDoesNotNestInsideMessageBox();
    void ticksGoToInnermostModalDialog();
    void modalRunResults();
    void timersReportOurIdsAndStopWhenKilled();
    void lineEditWrittenOnlyWhenDifferent();
    void comboTextExchange_data();
    void comboTextExchange();
    void comboTextSavesEmptyWithoutSelection();
    void repaintsWaitAFrameAndComeOnce();
};

void DialogTest::tickFollowsHandledWork_data()
{
    QTest::addColumn<Stimulus>("stimulus");
    QTest::addColumn<int>("extraTicks");
    QTest::newRow("key click") << Stimulus::KeyClick << 1;
    QTest::newRow("mouse click") << Stimulus::MouseClick << 1;
    QTest::newRow("wheel") << Stimulus::Wheel << 1;
    QTest::newRow("mouse move to a new place") << Stimulus::MouseMoveToNewPlace << 1;
    // The setup has already moved the pointer to (5,5), so this move changes nothing and brings no
    // tick.
    QTest::newRow("mouse move in place") << Stimulus::MouseMoveInPlace << 0;
    QTest::newRow("repaint") << Stimulus::Repaint << 0;
    QTest::newRow("timer of another object") << Stimulus::ForeignTimer << 0;
    QTest::newRow("timer of the dialog") << Stimulus::OwnTimer << 1;
    // What a driver asked for: input on its port, a delay, a tick at once.
    QTest::newRow("input a driver waits for") << Stimulus::ScheduledInput << 1;
    QTest::newRow("delay a driver asked for") << Stimulus::ScheduledDelay << 1;
    QTest::newRow("tick a driver wants at once") << Stimulus::ScheduledNow << 1;
    // Readable input that no driver waits for brings nothing.
    QTest::newRow("socket notifier of another object") << Stimulus::ForeignSocketNotifier << 0;
    // One tick when the kick is handled, one more for the idle moment after.
    QTest::newRow("posted kick") << Stimulus::PostedKick << 2;
}

void DialogTest::tickFollowsHandledWork()
{
    QFETCH(Stimulus, stimulus);
    QFETCH(int, extraTicks);

    CountingDialog dialog;
    TickScheduler scheduler(&dialog);
    int before = -1;
    int after = -1;
    RunModal(dialog, [&] {
        Settle();
        // The pointer is placed and settled before counting, so the first entry of the pointer is
        // not counted, and MouseMoveInPlace really stays in place.
        SendMove(dialog.edit, QPointF(5, 5));
        Settle();

        // A pipe is made for every row but used only by ScheduledInput and ForeignSocketNotifier.
        int pipeEnds[2] = {-1, -1};
        QVERIFY(::pipe(pipeEnds) == 0);
        QObject foreignOwner;
        // Taken after settling, so only ticks caused by the stimulus are counted.
        before = dialog.ticks;
        switch (stimulus) {
        case Stimulus::KeyClick:
            QTest::keyClick(dialog.edit, Qt::Key_A);
            break;
        case Stimulus::MouseClick:
            QTest::mouseClick(dialog.edit, Qt::LeftButton);
            break;
        case Stimulus::Wheel: {
            QWheelEvent wheel(QPointF(5, 5), dialog.edit->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, 120),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(dialog.edit, &wheel);
            break;
        }
        case Stimulus::MouseMoveToNewPlace:
            SendMove(dialog.edit, QPointF(20, 7));
            break;
        case Stimulus::MouseMoveInPlace:
            SendMove(dialog.edit, QPointF(5, 5));
            break;
        case Stimulus::Repaint:
            dialog.update();
            dialog.edit->repaint();
            break;
        case Stimulus::ForeignTimer:
            QTimer::singleShot(10, &foreignOwner, [] {});
            break;
        case Stimulus::OwnTimer:
            dialog.SetTimer(5, 10);  // killed by its first expiry
            break;
        case Stimulus::ScheduledInput:
            // The 60 s fallback lies far beyond the 150 ms window, so the single expected tick can
            // only come from the byte written next.
            scheduler.Honour(NextTick::OnInputOrAfter(60000), pipeEnds[0]);
            QVERIFY(::write(pipeEnds[1], "x", 1) == 1);
            break;
        case Stimulus::ScheduledDelay:
            scheduler.Honour(NextTick::After(10), -1);
            break;
        case Stimulus::ScheduledNow:
            scheduler.Honour(NextTick::Now(), -1);
            break;
        case Stimulus::ForeignSocketNotifier: {
            auto* notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, &foreignOwner);
            QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, &pipeEnds] {
                char byte;
                (void)::read(pipeEnds[0], &byte, 1);
                notifier->setEnabled(false);
            });
            QVERIFY(::write(pipeEnds[1], "x", 1) == 1);
            break;
        }
        case Stimulus::PostedKick:
            dialog.PostKickIdle();
            break;
        }
        Spin(150);
        after = dialog.ticks;
        // The schedule is cleared before the pipe closes, so the scheduler no longer holds
        // pipeEnds[0].
        scheduler.Clear();
        // findChild returns null for rows without a notifier, and deleting null does nothing.
        delete foreignOwner.findChild<QSocketNotifier*>();
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        dialog.EndDialog(IDOK);
    });
    // Compared after the modal run has ended; QVERIFY inside the body only leaves the body.
    QCOMPARE(after - before, extraTicks);
}

void DialogTest::idleDialogDoesNotSpin()
{
    CountingDialog dialog;
    int idleTicks = -1;
    RunModal(dialog, [&] {
        Settle();
        const int before = dialog.ticks;
        // A 1500 ms window with at most 3 ticks allowed, which covers stray start-up work but not
        // a pump that runs all the time.
        Spin(1500);
        idleTicks = dialog.ticks - before;
        dialog.EndDialog(IDOK);
    });
    // A busy pump would tick thousands of times; an idle one not at all.
    QVERIFY2(idleTicks >= 0 && idleTicks <= 3, qPrintable(QString::number(idleTicks)));
}

void DialogTest::tickDoesNotNestInsideNestedLoop()
{
    CountingDialog dialog;
    // The hook spins 150 ms inside a tick; 10 ms in, a key click and a posted kick arrive.
    // maxDepth of 1 shows neither started a tick inside the running one.
    auto hook = [&dialog] {
        // Work arrives while the tick waits in a loop of its own.
        QTimer::singleShot(10, &dialog, [&dialog] {
            QTest::keyClick(dialog.edit, Qt::Key_B);
            dialog.PostKickIdle();
        });
        Spin(150);
    };
    const int ticksAfter = TicksFromAHookedTick(dialog, hook);
    QCOMPARE(dialog.maxDepth, 1);
    // The work that came during the first tick still got its ticks after it.
    QVERIFY(ticksAfter >= 2);
}

void DialogTest::tickDoesNotNestInsideMessageBox()
{
    CountingDialog dialog;
    bool boxShown = false;
    auto hook = [&] {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("t"), QStringLiteral("\nmessage"), QMessageBox::Ok,
                        &dialog);
        // The timer is owned by the box, so it cannot fire after the box is gone; after 50 ms it
        // records visibility and closes the box with Escape.
        QTimer::singleShot(50, &box, [&box, &boxShown] {
            boxShown = box.isVisible();
            QTest::keyClick(&box, Qt::Key_Escape);
        });
        box.exec();
    };
    const int ticksAfter = TicksFromAHookedTick(dialog, hook);
    // Proves the box's own modal loop actually ran inside the tick.
    QVERIFY(boxShown);
    QCOMPARE(dialog.maxDepth, 1);
    QVERIFY(ticksAfter >= 2);
}

void DialogTest::ticksGoToInnermostModalDialog()
{
    CountingDialog outer;
    CountingDialog inner;
    int outerDuringInner = -1;
    int innerGained = -1;
    RunModal(outer, [&] {
        Settle();
        // The inner run is nested inside the outer one's body, so both dialogs are modal at once.
        RunModal(inner, [&] {
            Settle();
            const int outerBefore = outer.ticks;
            const int innerBefore = inner.ticks;
            QTest::keyClick(inner.edit, Qt::Key_C);
            Spin(150);
            outerDuringInner = outer.ticks - outerBefore;
            innerGained = inner.ticks - innerBefore;
            inner.EndDialog(IDOK);
        });
        outer.EndDialog(IDOK);
    });
    // One key click in the inner dialog gives exactly one tick, to it alone.
    QCOMPARE(innerGained, 1);
    QCOMPARE(outerDuringInner, 0);
}

void DialogTest::modalRunResults()
{
    {
        CountingDialog refused;
        refused.initResult = [] { return false; };
        // A false result from OnInitDialog makes DoModal return IDCANCEL without showing.
        QCOMPARE(refused.DoModal(), int(IDCANCEL));
        QVERIFY(!refused.shownOnce);
    }
    {
        CountingDialog endedEarly;
        endedEarly.initResult = [&endedEarly] {
            // EndDialog during init makes DoModal return that code without showing.
            endedEarly.EndDialog(IDOK);
            return true;
        };
        QCOMPARE(endedEarly.DoModal(), int(IDOK));
        QVERIFY(!endedEarly.shownOnce);
    }
    {
        CountingDialog ended;
        // RunModal returns the code given to EndDialog, 7 here.
        QCOMPARE(RunModal(ended, [&ended] { ended.EndDialog(7); }), 7);
        QVERIFY(ended.shownOnce);
        QVERIFY(!ended.IsRunningModal());
    }
    {
        CountingDialog escaped;
        QCOMPARE(RunModal(escaped, [&escaped] { QTest::keyClick(escaped.edit, Qt::Key_Escape); }), int(IDCANCEL));
    }
}

void DialogTest::timersReportOurIdsAndStopWhenKilled()
{
    CountingDialog dialog;
    RunModal(dialog, [&] {
        // Timer 43 is killed before its 20 ms expiry. After the first report, 100 ms more would
        // reveal a late 43 or a repeated 42.
        dialog.SetTimer(42, 10);
        dialog.SetTimer(43, 20);
        dialog.KillTimer(43);
        SpinUntil([&] { return !dialog.timerIds.empty(); }, 2000);
        Spin(100);
        dialog.EndDialog(IDOK);
    });
    QCOMPARE(dialog.timerIds, std::vector<int>{42});
}

namespace {

class ExchangeDialog : public Dialog {
public:
    ExchangeDialog() : edit(new QLineEdit(this)), combo(new QComboBox(this)) {}
    QLineEdit* edit;
    QComboBox* combo;
    std::string text;
    std::string choice;
    Qt::CaseSensitivity cs = Qt::CaseSensitive;

protected:
    void DoDataExchange(DataExchange& dx) override
    {
        dx.Text(edit, text);
        dx.ComboText(combo, choice, cs);
    }
};

}  // namespace

void DialogTest::lineEditWrittenOnlyWhenDifferent()
{
    ExchangeDialog dialog;
    dialog.edit->setText(QStringLiteral("12345"));
    // A caret away from the end shows whether the text was set again.
    dialog.edit->setCursorPosition(2);
    QSignalSpy changes(dialog.edit, &QLineEdit::textChanged);

    dialog.text = "12345";
    // Equal text must not be set again, so no textChanged is emitted and the caret stays at 2.
    dialog.UpdateData(false);
    QCOMPARE(changes.count(), 0);
    QCOMPARE(dialog.edit->cursorPosition(), 2);  // the user's caret stays put

    dialog.text = "678";
    dialog.UpdateData(false);
    QCOMPARE(changes.count(), 1);
    QCOMPARE(dialog.edit->text(), QStringLiteral("678"));

    dialog.edit->setText(QStringLiteral("9"));
    dialog.UpdateData(true);
    QCOMPARE(dialog.text, std::string("9"));
}

void DialogTest::comboTextExchange_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("ignoreCase");
    QTest::addColumn<int>("selected");
    const QStringList rates{"300", "1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"};
    QTest::newRow("empty text keeps the selection") << rates << "" << false << 0;
    QTest::newRow("exact entry") << rates << "115200" << false << 8;
    // "300" does not begin with "1", so the first match is "1200" at index 1; likewise "96"
    // selects "9600" at index 4.
    QTest::newRow("first entry with the prefix") << rates << "1" << false << 1;
    QTest::newRow("prefix inside a longer entry") << rates << "96" << false << 4;
    QTest::newRow("no entry begins with it") << rates << "7" << false << 0;
    // "1200" is shorter than "12000", so nothing begins with it and index 0 stays.
    QTest::newRow("longer than any entry") << rates << "12000" << false << 0;
    // Case-sensitive "com1" skips "COM1" and matches "com10"; case-insensitive "COM10" is not a
    // prefix of "COM1", so it also picks index 1.
    QTest::newRow("case counts by default") << QStringList{"COM1", "com10"} << "com1" << false << 1;
    QTest::newRow("case ignored on request") << QStringList{"COM1", "com10"} << "COM10" << true << 1;
}

void DialogTest::comboTextExchange()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, field);
    QFETCH(bool, ignoreCase);
    QFETCH(int, selected);

    ExchangeDialog dialog;
    dialog.combo->addItems(entries);
    // Starting at index 0 makes rows that match nothing show the selection left as it was.
    dialog.combo->setCurrentIndex(0);
    dialog.cs = ignoreCase ? Qt::CaseInsensitive : Qt::CaseSensitive;
    dialog.choice = field.toStdString();
    dialog.UpdateData(false);
    QCOMPARE(dialog.combo->currentIndex(), selected);

    // Reading back gives the selected entry's full text, so "1" becomes "1200".
    dialog.UpdateData(true);
    QCOMPARE(QString::fromStdString(dialog.choice), entries.at(selected));
}

void DialogTest::comboTextSavesEmptyWithoutSelection()
{
    ExchangeDialog dialog;
    dialog.combo->addItems({"300", "1200"});
    // With no selection, reading back clears choice instead of keeping the old text.
    dialog.combo->setCurrentIndex(-1);
    dialog.choice = "left over";
    dialog.UpdateData(true);
    QCOMPARE(dialog.choice, std::string());
}

namespace {

// Counts the paints a widget receives.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        // Returning false lets every paint still reach the widget.
        return false;
    }
};

}  // namespace

// Changes made in a tick are painted a frame later, together, and never in
// the loop round right after the change, where a modem's answer would wait
// for the picture; a progress bar paints nothing inside the caller either.
void DialogTest::repaintsWaitAFrameAndComeOnce()
{
    Dialog dialog;
    dialog.resize(200, 80);
    auto* label = new QLabel(QStringLiteral("one"), &dialog);
    label->setGeometry(10, 10, 150, 20);
    auto* bar = new QProgressBar(&dialog);
    bar->setGeometry(10, 40, 150, 20);
    bar->setRange(0, 1000);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Counters are installed only after start-up painting has finished, so they see only the
    // changes below.
    QTest::qWait(3 * FramePacer::kFrameMs);  // the first picture is done
    PaintCounter labelPaints(label);
    PaintCounter barPaints(bar);

    SetBarValue(*bar, 250);
    QCOMPARE(barPaints.paints, 0);  // not inside the call, as setValue would
    QCOMPARE(bar->value(), 250);
    label->setText(QStringLiteral("two"));
    label->setText(QStringLiteral("three"));
    SetBarValue(*bar, 500);
    // One loop round after the changes: neither widget may have painted yet.
    QCoreApplication::processEvents();
    QCOMPARE(labelPaints.paints, 0);
    QCOMPARE(barPaints.paints, 0);

    // QTRY_COMPARE waits for the label's single paint; the bar is checked right after, in the same
    // frame, and two changes each still give one paint.
    QTRY_COMPARE(labelPaints.paints, 1);
    QCOMPARE(barPaints.paints, 1);
    // Three more frames must bring no further paints.
    QTest::qWait(3 * FramePacer::kFrameMs);
    QCOMPARE(labelPaints.paints, 1);
    QCOMPARE(barPaints.paints, 1);
}

QTEST_MAIN(DialogTest)
#include "dialog_test.moc"
