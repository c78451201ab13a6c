// Where the main window lands on the screen it starts on. The screen is the
// test run's: CTest runs this program on several (a small one, a large one,
// a large scale factor).

#include <QPushButton>
#include <QScreen>
#include <QtTest>

#include "tests/ui/ui_test_support.h"

class PlacementTest : public QObject {
    Q_OBJECT
private slots:
    void mainWindowLiesOnScreen();
};

void PlacementTest::mainWindowLiesOnScreen()
{
    StartedDialog started;
    QVERIFY(started.initialised);
    ScriptedMainDialog& dialog = started.dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    QScreen* screen = dialog.screen();
    QVERIFY(screen);
    const QRect area = screen->availableGeometry();
    const QRect frame = dialog.frameGeometry();
    const QRect start(dialog.startButton->mapToGlobal(QPoint(0, 0)), dialog.startButton->size());
    const QString where = QStringLiteral("screen %1x%2 at scale %3, dialog %4x%5 at %6,%7")
                              .arg(area.width())
                              .arg(area.height())
                              .arg(screen->devicePixelRatio())
                              .arg(frame.width())
                              .arg(frame.height())
                              .arg(frame.x())
                              .arg(frame.y());
    qInfo("%s", qPrintable(where));

    // Along each side: on the screen when it fits, else from its start.
    if (frame.width() <= area.width())
        QVERIFY2(frame.left() >= area.left() && frame.right() <= area.right(), qPrintable(where));
    else
        QVERIFY2(frame.left() == area.left(), qPrintable(where));
    if (frame.height() <= area.height())
        QVERIFY2(frame.top() >= area.top() && frame.bottom() <= area.bottom(), qPrintable(where));
    else
        QVERIFY2(frame.top() == area.top(), qPrintable(where));
    QVERIFY2(area.contains(start), qPrintable(where));

    // Room for the log beside it: the two are centred together (give or
    // take the window frame, unknown before the window is first shown).
    const int slack = frame.width() - dialog.width() + 1;
    if (2 * frame.width() <= area.width() && frame.height() <= area.height()) {
        QVERIFY2(qAbs(frame.x() + frame.width() - (area.x() + area.width() / 2)) <= slack, qPrintable(where));
        QVERIFY2(qAbs(frame.center().y() - area.center().y()) <= slack, qPrintable(where));
    }
}

QTEST_MAIN(PlacementTest)
#include "placement_test.moc"
