// The main window's status line, bar and result, on a scripted modem line and
// a fake clock: what a technician reads at each step and inside the long
// waits, how every kind of end reads until the next Start, and that an idle
// window keeps no timer of its own.

#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QtTest>
#include <functional>
#include <map>

#include "tests/ui/ui_test_support.h"

namespace {

// The status line and bar once `text` shows, within `ms`: the events show
// at once, the time in a wait within about a second.
bool StatusReads(RunWindow& w, const QString& text, int ms = 2500)
{
    return SpinUntil([&] { return w.dialog.runStatusLabel->text() == text; }, ms);
}

}  // namespace

class RunProgressWindowTest : public QObject {
    Q_OBJECT
private slots:
    void statusAndBarThroughAGoodRun();
    void resultStaysUntilTheNextStart_data();
    void resultStaysUntilTheNextStart();
};

void RunProgressWindowTest::statusAndBarThroughAGoodRun()
{
    // Each point of the run: what the modem is waited for (the command the
    // step sends), how far the clock then moves, what is shown, and the
    // modem's answer that moves the run on.
    struct Point {
        const char* command;  // nullptr: none
        uint32_t skipMs;
        const char* text;
        int permille;
        const char* reply;  // after the echo of the command; nullptr: none
    };
    const Point points[] = {
        {"ATI3\r", 0, "Step 1 of 9 \u00b7 Begin Check Version \u00b7 0 s (up to 3 s)", 0, nullptr},
        {"ATI3\r", 2400, "Step 1 of 9 \u00b7 Begin Check Version \u00b7 2 s (up to 3 s)", 88,
         "VZ-SIM Modem 2.1.7\r\n\r\nOK\r\n"},
        {"AT+WSPC=1,418263\r", 0, "Step 2 of 9 \u00b7 Unlock Module \u00b7 0 s (up to 3 s)", 111, "OK\r\n"},
        {"AT+WMDN=5551234567\r", 0, "Step 3 of 9 \u00b7 Enter MDN \u00b7 0 s (up to 3 s)", 222, "OK\r\n"},
        {"AT+WIMI=310005551234567\r", 0, "Step 4 of 9 \u00b7 Enter MIN \u00b7 0 s (up to 3 s)", 333, "OK\r\n"},
        {"AT+WCMT=1\r", 0, "Step 5 of 9 \u00b7 Commit Changes \u00b7 0 s (up to 3 s)", 444, "OK\r\n"},
        {nullptr, 0, "Step 6 of 9 \u00b7 Wait For Reboot \u00b7 0 s (up to 30 s)", 555, nullptr},
        {nullptr, 12000, "Step 6 of 9 \u00b7 Wait For Reboot \u00b7 12 s (up to 30 s)", 600, "\r\n+WIND: 3\r\n"},
        {"AT+CSQ\r", 0, "Step 7 of 9 \u00b7 Check Signal Strength \u00b7 0 s (up to 3 s)", 666,
         "+CSQ: 20,99\r\n\r\nOK\r\n"},
        {"AT+CDV*95955\r", 0, "Over-air update \u2014 do not unplug the modem \u00b7 0 s (up to 90 s)", 777, "OK\r\n"},
        {nullptr, 34000, "Over-air update \u2014 do not unplug the modem \u00b7 34 s (up to 90 s)", 819,
         "\r\n+WROM: 1\r\n"},
        {"ATS0=1+CICB=0;+IFC=0,0;+IPR=9600;&W\r", 0,
         "Step 9 of 9 \u00b7 Set Datalogger Settings \u00b7 0 s (up to 90 s)", 888, "OK\r\n"},
    };

    RunWindow w;
    ScriptedMainDialog& dialog = w.dialog;
    bool idleBefore = false, idleAfter = false, runningWithTimer = false;
    QString starting, result;
    QStringList wrong;
    RunModal(dialog, [&] {
        idleBefore = !dialog.progressTimer.isActive() && dialog.runStatusLabel->text().isEmpty() &&
                     dialog.runBar->value() == 0 && !dialog.resultBanner->isVisible();
        QTest::keyClicks(dialog.mdnEdit, "5551234567");
        QTest::mouseClick(dialog.startButton, Qt::LeftButton);
        starting = dialog.runStatusLabel->text();
        runningWithTimer = dialog.progressTimer.isActive() && dialog.runStatusLabel->isVisible();
        w.PassThePause();
        std::string lastCommand;
        for (const Point& point : points) {
            if (point.command && point.command != lastCommand && !w.modem.Await(point.command)) {
                wrong << QStringLiteral("no %1").arg(point.command);
                break;
            }
            if (point.command)
                lastCommand = point.command;
            // Time in a wait shows without any event of the machine.
            w.clock.now += point.skipMs;
            const QString text = QString::fromUtf8(point.text);
            if (!StatusReads(w, text) || dialog.runBar->value() != point.permille)
                wrong << QStringLiteral("%1 / %2 where %3 / %4 was due")
                             .arg(dialog.runStatusLabel->text())
                             .arg(dialog.runBar->value())
                             .arg(text)
                             .arg(point.permille);
            if (point.reply && point.command)
                w.modem.Answer(point.command, point.reply);
            else if (point.reply)
                w.modem.Write(point.reply);
        }
        SpinUntil([&] { return !dialog.IsRunInProgress(); });
        idleAfter = !dialog.progressTimer.isActive();
        result = dialog.resultText->text();
        dialog.EndDialog(IDOK);
    });

    QVERIFY(idleBefore);
    QCOMPARE(starting, QStringLiteral("Starting"));
    QVERIFY(runningWithTimer);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral("\n"))));
    QVERIFY(!dialog.IsRunInProgress());
    // The bar is full, the status line gives way to the result, and the
    // window has no timer of its own while idle.
    QCOMPARE(dialog.runBar->value(), 1000);
    QVERIFY(!dialog.runStatusLabel->isVisibleTo(&dialog));
    QVERIFY(dialog.resultBanner->isVisibleTo(&dialog));
    // The pause, 2.4 s for the version, 12 s of restart and 34 s of update.
    QCOMPARE(result, QStringLiteral("Success \u2014 MDN 5551234567 programmed in 50 s"));
    QVERIFY(idleAfter);
}

namespace {

// How a run is brought to its end, and how the end reads.
struct EndCase {
    std::function<void(RunWindow&)> end;
    QString word;
    QString text;           // "%1": the port's device
    QColor colour;          // invalid: the dialog's own text colour
    QStyle::StandardPixmap icon;
    bool portStays = true;  // the next Start is possible
};

const QColor kGreen(0x00, 0x64, 0x00);
const QColor kRed(0xb0, 0x00, 0x20);

const std::map<QString, EndCase>& EndCases()
{
    static const std::map<QString, EndCase> cases = {
        {QStringLiteral("success"),
         {[](RunWindow& w) { PlayGoodRun(w.modem); }, QStringLiteral("Success"),
          QStringLiteral("MDN 5551234567 programmed in 2 s"), kGreen, QStyle::SP_DialogApplyButton}},
        {QStringLiteral("the modem refuses"),
         {[](RunWindow& w) {
              PlayGoodRun(w.modem, "AT+WSPC=1,418263\r");
              w.modem.Answer("AT+WSPC=1,418263\r", "+CME ERROR: 10\r\n");
          },
          QStringLiteral("Failed"), QStringLiteral("Stopped at Unlock Module: +CME ERROR: 10"), kRed,
          QStyle::SP_MessageBoxCritical}},
        {QStringLiteral("no answer in time"),
         {[](RunWindow& w) {
              PlayGoodRun(w.modem, "ATI3\r");
              w.Skip(3000);
          },
          QStringLiteral("Failed"), QStringLiteral("Stopped at Begin Check Version: no answer within 3 s"), kRed,
          QStyle::SP_MessageBoxCritical}},
        {QStringLiteral("the port is lost"),
         {[](RunWindow& w) {
              PlayGoodRun(w.modem, "AT+WMDN=5551234567\r");
              w.line.CloseMaster();
          },
          QStringLiteral("Failed"), QStringLiteral("Stopped at Enter MDN: COM1 (%1) disappeared"), kRed,
          QStyle::SP_MessageBoxCritical, false}},
        {QStringLiteral("stopped by the user"),
         {[](RunWindow& w) {
              PlayGoodRun(w.modem, "AT+WCMT=1\r");
              QTest::mouseClick(w.dialog.startButton, Qt::LeftButton);
          },
          QStringLiteral("Stopped"), QStringLiteral("Stopped by the user at Commit Changes"), QColor(),
          QStyle::SP_MessageBoxWarning}},
    };
    return cases;
}

}  // namespace

void RunProgressWindowTest::resultStaysUntilTheNextStart_data()
{
    QTest::addColumn<QString>("name");
    for (const auto& [name, c] : EndCases())
        QTest::newRow(qPrintable(name)) << name;
}

void RunProgressWindowTest::resultStaysUntilTheNextStart()
{
    QFETCH(QString, name);
    const EndCase& c = EndCases().at(name);
    RunWindow w;
    ScriptedMainDialog& dialog = w.dialog;
    const QString text = QString(c.text).replace(QStringLiteral("%1"), QString::fromStdString(w.line.slavePath));
    bool ended = false, staysAfterAWhile = false, goneAtNextStart = false, timerIdle = false;
    QString shown;
    QColor colour;
    QImage icon;
    QString accessibleName, accessibleDescription;
    RunModal(dialog, [&] {
        w.Start();
        c.end(w);
        ended = SpinUntil([&] { return !dialog.IsRunInProgress(); });
        // The idle polls and a second or two change nothing.
        Spin(1200);
        w.Skip(3000);
        Spin(300);
        staysAfterAWhile = dialog.resultBanner->isVisible() && !dialog.runStatusLabel->isVisible();
        timerIdle = !dialog.progressTimer.isActive();
        shown = dialog.resultText->text();
        colour = dialog.resultText->palette().color(QPalette::WindowText);
        icon = dialog.resultIcon->pixmap().toImage();
        QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(dialog.resultText);
        accessibleName = reader ? reader->text(QAccessible::Name) : QString();
        accessibleDescription = reader ? reader->text(QAccessible::Description) : QString();
        if (c.portStays) {
            w.Start();
            goneAtNextStart = !dialog.resultBanner->isVisible() && dialog.runStatusLabel->isVisible();
            QTest::mouseClick(dialog.startButton, Qt::LeftButton);  // Stop
        }
        dialog.EndDialog(IDOK);
    });

    QVERIFY(ended);
    QVERIFY(staysAfterAWhile);
    QVERIFY(timerIdle);
    // The word, the text, its colour and an icon of its own: never colour
    // alone.
    QCOMPARE(shown, c.word + QStringLiteral(" \u2014 ") + text);
    QCOMPARE(colour, c.colour.isValid() ? c.colour : dialog.palette().color(QPalette::WindowText));
    QVERIFY(!icon.isNull());
    const QImage expected =
        dialog.style()->standardIcon(c.icon, nullptr, &dialog).pixmap(dialog.resultIcon->size()).toImage();
    QCOMPARE(icon, expected);
    // A screen reader hears the word, then what happened.
    QCOMPARE(accessibleName, c.word);
    QCOMPARE(accessibleDescription, text);
    if (c.portStays)
        QVERIFY(goneAtNextStart);
}

QTEST_MAIN(RunProgressWindowTest)
#include "run_progress_window_test.moc"
