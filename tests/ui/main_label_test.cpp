// The main window's label after a pass: printed to a raw listener, its
// outcome under the result and in the log; a printer that refuses leaves
// the run's success as it was. A failed run prints nothing.

#include <QLabel>
#include <QtTest>
#include <fstream>

#include "tests/support/label_listener.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/ui_test_support.h"

class MainLabelTest : public QObject {
    Q_OBJECT
private slots:
    void aPassPrintsItsLabel_data();
    void aPassPrintsItsLabel();
};

void MainLabelTest::aPassPrintsItsLabel_data()
{
    QTest::addColumn<bool>("listening");  // a printer takes the label; else the port refuses
    QTest::addColumn<bool>("passes");     // the run succeeds; else the modem refuses the unlock
    QTest::addColumn<QString>("outcome");  // under the result; empty: none
    QTest::newRow("printed") << true << true << QStringLiteral("label printed");
    QTest::newRow("refused") << false << true << QStringLiteral("label not printed: 127.0.0.1:");
    QTest::newRow("failed run") << true << false << QString();
}

void MainLabelTest::aPassPrintsItsLabel()
{
    QFETCH(bool, listening);
    QFETCH(bool, passes);
    QFETCH(QString, outcome);
    TempDir dir;
    const std::string label = dir.File("label.zpl");
    std::ofstream(label) << "^XA^FO10,10^FDMDN ${mdn}^FS^XZ";
    LabelListener printer(LabelListener::Mode::Take);
    const std::string url = listening ? printer.Url() : "raw://127.0.0.1:" + std::to_string(RefusingPort());

    RunWindow w;
    ScriptedMainDialog& dialog = w.dialog;
    QString word, shown, log;
    RunModal(dialog, [&] {
        dialog.UseLabel({label, url});
        w.Start();
        if (passes) {
            PlayGoodRun(w.modem);
        } else {
            PlayGoodRun(w.modem, "AT+WSPC=1,418263\r");
            w.modem.Answer("AT+WSPC=1,418263\r", "+CME ERROR: 10\r\n");
        }
        SpinUntil([&] { return !dialog.IsRunInProgress(); });
        if (!outcome.isEmpty())
            SpinUntil([&] { return dialog.resultText->text().contains(outcome); });
        else
            Spin(500);
        word = dialog.resultBanner->text->text();
        shown = dialog.resultText->text();
        log = dialog.logWindow.LogText();
        dialog.EndDialog(IDOK);
    });
    // The run's result stands, whatever came of its label.
    QVERIFY2(word.startsWith(passes ? QStringLiteral("Success \u2014 MDN 5551234567 programmed in")
                                    : QStringLiteral("Failed \u2014 Stopped at Unlock Module")),
             qPrintable(word));
    if (outcome.isEmpty()) {
        QVERIFY2(!shown.contains(QStringLiteral("label")), qPrintable(shown));
        QCOMPARE(printer.Connections(), 0);
        return;
    }
    QVERIFY2(shown.contains(QStringLiteral("\n") + outcome), qPrintable(shown));
    QVERIFY2(log.contains(outcome), qPrintable(log));
    if (listening)
        QCOMPARE(QString::fromStdString(printer.Received()), QStringLiteral("^XA^FO10,10^FH_^FDMDN 5551234567^FS^XZ"));
}

QTEST_MAIN(MainLabelTest)
#include "main_label_test.moc"
