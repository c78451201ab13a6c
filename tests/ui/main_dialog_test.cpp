#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>
#include <cerrno>
#include <climits>

#include "tests/ui/ui_test_support.h"

namespace {

const char* const kPollReply = "\r\n+CSQ: 20,99\r\n\r\nOK\r\n";

}  // namespace

class MainDialogTest : public QObject {
    Q_OBJECT
private slots:
    void portNumberFromName_data();
    void portNumberFromName();
    void startUpLoopNamesThePortInTitle_data();
    void startUpLoopNamesThePortInTitle();
    void portThatWillNotOpenEndsWithMessage();
    void stateAfterStartUp_data();
    void stateAfterStartUp();
    void mdnFocusedWhenFirstShown();
    void tenDigitsInMdnFillMinAndEnableStart();
    void typingIntoMinChangesOnlyMin();
    void clearingMdnClearsMin();
    void editsTakeDigitsOnly_data();
    void editsTakeDigitsOnly();
    void rateChoiceChangesOnlyDesiredRate();
    void enterStartsRunOnlyWhenStartEnabled();
    void runEndsAtOnce_data();
    void runEndsAtOnce();
    void modemReplyArrivesThroughReadNotifier();
    void runGoesOnFromAFinishedWaitWithoutTimers();
    void unsolicitedBytesWhileIdleDoNotSpin();
    void hangUpDoesNotSpin();
};

void MainDialogTest::portNumberFromName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("number");
    QTest::newRow("COM3") << "COM3" << 3;
    QTest::newRow("COM12") << "COM12" << 12;
    QTest::newRow("no digits") << "COMX" << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("shorter than the prefix") << "CO" << 0;
    QTest::newRow("only the prefix") << "COM" << 0;
    QTest::newRow("leading blanks") << "COM  7" << 7;
    QTest::newRow("plus sign") << "COM+4" << 4;
    QTest::newRow("minus sign") << "COM-2" << -2;
    QTest::newRow("stops at a non-digit") << "COM12abc" << 12;
    QTest::newRow("any three characters dropped") << "tty5" << 5;
    QTest::newRow("too large") << "COM99999999999" << INT_MAX;
}

void MainDialogTest::portNumberFromName()
{
    QFETCH(QString, name);
    QFETCH(int, number);
    QCOMPARE(PortNumberFromName(name.toStdString()), number);
}

void MainDialogTest::startUpLoopNamesThePortInTitle_data()
{
    QTest::addColumn<QStringList>("choices");
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QList<int>>("ports");
    QTest::newRow("cancel at once") << QStringList{} << QStringList{} << QList<int>{};
    QTest::newRow("COM12") << QStringList{"COM12"} << QStringList{"Vavavediza - COM12 Settings"} << QList<int>{12};
    QTest::newRow("entry without digits") << QStringList{"COMX"} << QStringList{"Vavavediza - COMX Settings"}
                                          << QList<int>{0};
    QTest::newRow("empty list confirmed") << QStringList{""} << QStringList{"Vavavediza -  Settings"} << QList<int>{0};
    QTest::newRow("selection offered again")
        << QStringList{"COM3", "COM10"}
        << QStringList{"Vavavediza - COM3 Settings", "Vavavediza - COM10 Settings"} << QList<int>{3, 10};
}

void MainDialogTest::startUpLoopNamesThePortInTitle()
{
    QFETCH(QStringList, choices);
    QFETCH(QStringList, titles);
    QFETCH(QList<int>, ports);

    // Every detection fails, so each choice is followed by a new selection
    // until the user cancels it.
    FakeModemLine line;
    ScriptedMainDialog dialog(line.portMap.get());
    for (const QString& choice : choices)
        dialog.portChoices.push_back(choice.toStdString());
    QCOMPARE(dialog.DoModal(), int(IDCANCEL));

    QStringList seenTitles;
    for (const std::string& title : dialog.titlesAtDetection)
        seenTitles << QString::fromStdString(title);
    QCOMPARE(seenTitles, titles);
    QCOMPARE(QList<int>(dialog.portsAtDetection.begin(), dialog.portsAtDetection.end()), ports);
    QVERIFY(dialog.messages.empty());
    QVERIFY(!dialog.shownOnce);
}

void MainDialogTest::portThatWillNotOpenEndsWithMessage()
{
    FakeModemLine line;  // knows COM1 only
    ScriptedMainDialog dialog(line.portMap.get());
    dialog.portChoices = {"COM7"};
    dialog.detections = {{true, 3, 9600}};
    QCOMPARE(dialog.DoModal(), int(IDCANCEL));
    QCOMPARE(dialog.messages.size(), size_t(1));
    QCOMPARE(QString::fromStdString(dialog.messages[0]),
             QString::fromStdString("\nFailed to open COM7\n" + DescribeOpenError(ENOENT)));
    QVERIFY(!dialog.shownOnce);
}

void MainDialogTest::stateAfterStartUp_data()
{
    QTest::addColumn<int>("rateIndex");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("listPosition");
    QTest::newRow("9600") << 3 << 9600 << 4;
    QTest::newRow("115200, the first rate probed") << 7 << 115200 << 8;
    QTest::newRow("300, the last rate probed") << -1 << 300 << 0;
}

void MainDialogTest::stateAfterStartUp()
{
    QFETCH(int, rateIndex);
    QFETCH(int, rate);
    QFETCH(int, listPosition);

    FakeModemLine line;
    ScriptedMainDialog dialog(line.portMap.get());
    dialog.portChoices = {"COM1"};
    dialog.detections = {{true, rateIndex, rate}};
    QVERIFY(dialog.Init());

    QCOMPARE(dialog.windowTitle(), QStringLiteral("Vavavediza - COM1 Settings"));
    QCOMPARE(dialog.fields.comPortNumber, 1);
    QVERIFY(dialog.serialPort.IsOpen());
    QCOMPARE(dialog.serialPort.CurrentBaudRate(), rate);
    QCOMPARE(dialog.detectedBaudEdit->text(), QString::number(rate));
    QCOMPARE(dialog.baudCombo->currentIndex(), listPosition);
    QCOMPARE(dialog.baudCombo->currentText(), QString::number(rate));
    QVERIFY(dialog.fields.desiredBaudText.empty());  // not saved yet
    QVERIFY(dialog.mdnEdit->text().isEmpty());
    QVERIFY(dialog.minEdit->text().isEmpty());
    QVERIFY(dialog.signalValueLabel->text().isEmpty());
    QVERIFY(!dialog.startButton->isEnabled());
    QCOMPARE(dialog.startButton->text(), QStringLiteral("Start"));
    QVERIFY(!dialog.showLogButton->isEnabled());
    QCOMPARE(dialog.signalMeter->minimum(), 0);
    QCOMPARE(dialog.signalMeter->maximum(), 31);
    QVERIFY(!dialog.logWindow.isVisible());
    QVERIFY(!dialog.IsLogShown());
    QVERIFY(!dialog.IsReadNotifierEnabled());  // idle and nothing asked yet
    QVERIFY(dialog.messages.empty());
}

void MainDialogTest::mdnFocusedWhenFirstShown()
{
    // Through DoModal, so the dialog shows itself as the program does.
    FakeModemLine line;
    ScriptedMainDialog dialog(line.portMap.get());
    ScriptStartOn9600(dialog);
    QWidget* focused = nullptr;
    RunModal(dialog, [&] {
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        focused = QApplication::focusWidget();
        dialog.EndDialog(IDCANCEL);
    });
    QCOMPARE(focused, static_cast<QWidget*>(dialog.mdnEdit));
}

void MainDialogTest::tenDigitsInMdnFillMinAndEnableStart()
{
    StartedDialog started;
    QVERIFY(started.initialised);
    ScriptedMainDialog& dialog = started.dialog;

    QTest::keyClicks(dialog.mdnEdit, "1234567890");
    QCOMPARE(dialog.mdnEdit->text(), QStringLiteral("1234567890"));
    QCOMPARE(dialog.minEdit->text(), QStringLiteral("1234567890"));
    QCOMPARE(dialog.fields.mdnText, std::string("1234567890"));
    QCOMPARE(dialog.fields.minText, std::string("1234567890"));
    QCOMPARE(dialog.fields.desiredBaudText, std::string("9600"));
    QVERIFY(dialog.startButton->isEnabled());
}

void MainDialogTest::typingIntoMinChangesOnlyMin()
{
    StartedDialog started;
    QVERIFY(started.initialised);
    ScriptedMainDialog& dialog = started.dialog;
    QTest::keyClicks(dialog.mdnEdit, "555");

    QTest::keyClicks(dialog.minEdit, "01");
    QCOMPARE(dialog.minEdit->text(), QStringLiteral("55501"));
    QCOMPARE(dialog.fields.minText, std::string("55501"));
    QCOMPARE(dialog.mdnEdit->text(), QStringLiteral("555"));
    QCOMPARE(dialog.fields.mdnText, std::string("555"));
    QVERIFY(dialog.startButton->isEnabled());

    dialog.minEdit->clear();
    QVERIFY(!dialog.startButton->isEnabled());
    QCOMPARE(dialog.mdnEdit->text(), QStringLiteral("555"));

    // A later change of the MDN overwrites the MIN again.
    QTest::keyClicks(dialog.mdnEdit, "9");
    QCOMPARE(dialog.minEdit->text(), QStringLiteral("5559"));
    QVERIFY(dialog.startButton->isEnabled());
}

void MainDialogTest::clearingMdnClearsMin()
{
    StartedDialog started;
    QVERIFY(started.initialised);
    ScriptedMainDialog& dialog = started.dialog;
    QTest::keyClicks(dialog.mdnEdit, "4445556666");
    QTest::keyClicks(dialog.minEdit, "7");

    dialog.mdnEdit->selectAll();
    QTest::keyClick(dialog.mdnEdit, Qt::Key_Delete);
    QVERIFY(dialog.mdnEdit->text().isEmpty());
    QVERIFY(dialog.minEdit->text().isEmpty());
    QVERIFY(dialog.fields.minText.empty());
    QVERIFY(!dialog.startButton->isEnabled());
}

void MainDialogTest::editsTakeDigitsOnly_data()
{
    QTest::addColumn<bool>("intoMin");
    QTest::addColumn<bool>("paste");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("result");
    for (bool intoMin : {false, true}) {
        const char* edit = intoMin ? "MIN" : "MDN";
        QTest::addRow("%s: typed letters dropped", edit) << intoMin << false << "12ab3" << "123";
        QTest::addRow("%s: typed separators dropped", edit) << intoMin << false << "1;2 3\r" << "123";
        QTest::addRow("%s: pasted digits taken", edit) << intoMin << true << "4567" << "4567";
        QTest::addRow("%s: paste with CR refused", edit) << intoMin << true << "12\r" << "";
        QTest::addRow("%s: paste with semicolon refused", edit) << intoMin << true << "5;AT" << "";
        QTest::addRow("%s: paste with letter refused", edit) << intoMin << true << "98x7" << "";
        QTest::addRow("%s: no upper bound", edit) << intoMin << false << QString(40, '8') << QString(40, '8');
    }
}

void MainDialogTest::editsTakeDigitsOnly()
{
    QFETCH(bool, intoMin);
    QFETCH(bool, paste);
    QFETCH(QString, input);
    QFETCH(QString, result);

    StartedDialog started;
    QVERIFY(started.initialised);
    QLineEdit* edit = intoMin ? started.dialog.minEdit : started.dialog.mdnEdit;
    if (paste) {
        QApplication::clipboard()->setText(input);
        edit->paste();
    } else {
        QTest::keyClicks(edit, input);
    }
    QCOMPARE(edit->text(), result);
}

void MainDialogTest::rateChoiceChangesOnlyDesiredRate()
{
    StartedDialog started;
    QVERIFY(started.initialised);
    ScriptedMainDialog& dialog = started.dialog;

    QTest::keyClick(dialog.baudCombo, Qt::Key_Down);
    QCOMPARE(dialog.baudCombo->currentText(), QStringLiteral("19200"));
    QCOMPARE(dialog.fields.desiredBaudText, std::string("19200"));
    QCOMPARE(dialog.fields.detectedBaudText, std::string("9600"));
    QCOMPARE(dialog.detectedBaudEdit->text(), QStringLiteral("9600"));
    QCOMPARE(dialog.fields.portBaudRate, 9600);
    QCOMPARE(dialog.serialPort.CurrentBaudRate(), 9600);
    QVERIFY(!dialog.startButton->isEnabled());  // MDN and MIN still empty

    QTest::keyClicks(dialog.mdnEdit, "12");
    QTest::keyClick(dialog.baudCombo, Qt::Key_Up);
    QCOMPARE(dialog.fields.desiredBaudText, std::string("9600"));
    QVERIFY(dialog.startButton->isEnabled());
}

void MainDialogTest::enterStartsRunOnlyWhenStartEnabled()
{
    FakeModemLine line;
    ScriptedMainDialog dialog(line.portMap.get());
    ScriptStartOn9600(dialog);
    bool openAfterDisabledEnter = false;
    QString captionAfterDisabledEnter;
    QString captionAfterEnter;
    bool logOut = false;
    const int result = RunModal(dialog, [&] {
        QTest::keyClick(dialog.mdnEdit, Qt::Key_Return);
        Spin(50);
        openAfterDisabledEnter = dialog.isVisible();
        captionAfterDisabledEnter = dialog.startButton->text();

        QTest::keyClicks(dialog.mdnEdit, "1234567890");
        QTest::keyClick(dialog.mdnEdit, Qt::Key_Return);
        captionAfterEnter = dialog.startButton->text();
        logOut = dialog.IsLogShown() && dialog.logWindow.isVisible() && dialog.showLogButton->isEnabled();
        dialog.EndDialog(IDOK);
    });
    QCOMPARE(result, int(IDOK));
    QVERIFY(openAfterDisabledEnter);
    QCOMPARE(captionAfterDisabledEnter, QStringLiteral("Start"));
    QCOMPARE(captionAfterEnter, QStringLiteral("Stop"));
    QVERIFY(logOut);
    QVERIFY(dialog.logWindow.LogText().contains(QStringLiteral("********** Vavavediza Initializing **********")));
    QVERIFY(!dialog.logWindow.isVisible());  // gone with the dialog
}

void MainDialogTest::runEndsAtOnce_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Escape") << "escape";
    QTest::newRow("Exit button") << "exit";
    QTest::newRow("close box") << "close";
}

void MainDialogTest::runEndsAtOnce()
{
    QFETCH(QString, how);

    FakeModemLine line;
    ScriptedMainDialog dialog(line.portMap.get());
    ScriptStartOn9600(dialog);
    bool running = false;
    const int result = RunModal(dialog, [&] {
        QTest::keyClicks(dialog.mdnEdit, "1234567890");
        QTest::mouseClick(dialog.startButton, Qt::LeftButton);
        running = dialog.machine.IsRunning();
        if (how == "escape")
            QTest::keyClick(dialog.mdnEdit, Qt::Key_Escape);
        else if (how == "exit")
            QTest::mouseClick(dialog.exitButton, Qt::LeftButton);
        else
            dialog.close();
    });
    QVERIFY(running);
    QCOMPARE(result, int(IDCANCEL));
    QVERIFY(!dialog.isVisible());
}

void MainDialogTest::modemReplyArrivesThroughReadNotifier()
{
    FakeModemLine line;
    ScriptedMainDialog dialog(line.portMap.get());
    ScriptStartOn9600(dialog);
    std::string polled;
    bool watchingWhileAwaiting = false;
    bool handled = false;
    RunModal(dialog, [&] {
        // Timer 1 lets the first signal poll go out.
        SpinUntil([&] { return (polled += line.ReadAll()).find("AT+CSQ\r") != std::string::npos; });
        watchingWhileAwaiting = dialog.machine.IsAwaiting() && dialog.IsReadNotifierEnabled();
        // From now on only the modem's bytes can bring a tick.
        dialog.KillTimer(1);
        dialog.KillTimer(2);
        line.Write(kPollReply);
        handled = SpinUntil([&] { return !dialog.machine.IsAwaiting(); });
        dialog.EndDialog(IDOK);
    });
    QCOMPARE(polled, std::string("AT+CSQ\r"));
    QVERIFY(watchingWhileAwaiting);
    QVERIFY(handled);
    QVERIFY(!dialog.fields.signalText.empty());
    QVERIFY(dialog.signalMeter->value() > 0);
    QVERIFY(!dialog.IsReadNotifierEnabled());
}

void MainDialogTest::runGoesOnFromAFinishedWaitWithoutTimers()
{
    FakeModemLine line;
    ScriptedMainDialog dialog(line.portMap.get());
    ScriptStartOn9600(dialog);
    std::string heard;
    RunModal(dialog, [&] {
        // Only the modem's bytes and the run's own progress may bring ticks.
        dialog.KillTimer(1);
        dialog.KillTimer(2);
        QTest::keyClicks(dialog.mdnEdit, "5551234567");
        QTest::mouseClick(dialog.startButton, Qt::LeftButton);
        SpinUntil([&] { return (heard += line.ReadAll()).find("ATI3\r") != std::string::npos; });
        line.Write("ATI3\r\r\nOK\r\n");
        // The answer ends the wait; the unlock command has nothing to wait
        // for and must follow without a timer.
        SpinUntil([&] { return (heard += line.ReadAll()).find("AT+WSPC=1,418263\r") != std::string::npos; });
        dialog.EndDialog(IDOK);
    });
    QVERIFY2(heard.find("AT+WSPC=1,418263\r") != std::string::npos, heard.c_str());
}

void MainDialogTest::unsolicitedBytesWhileIdleDoNotSpin()
{
    FakeModemLine line;
    ScriptedMainDialog dialog(line.portMap.get());
    ScriptStartOn9600(dialog);
    int ticks = -1;
    bool watchingWhileIdle = true;
    RunModal(dialog, [&] {
        Spin(100);
        line.Write("RING\r\nRING\r\n");
        const int before = dialog.ticks;
        Spin(1500);
        ticks = dialog.ticks - before;
        dialog.KillTimer(1);
        // Back in the idle state with new bytes waiting.
        SpinUntil([&] { return !dialog.machine.IsAwaiting(); }, 5000);
        line.Write("RING\r\n");
        Spin(50);
        watchingWhileIdle = dialog.IsReadNotifierEnabled();
        dialog.EndDialog(IDOK);
    });
    // Timer 1 and the poll's exchange bring a few ticks; a notifier left on
    // for unread bytes would bring thousands.
    QVERIFY2(ticks >= 1 && ticks <= 15, qPrintable(QString::number(ticks)));
    QVERIFY(!watchingWhileIdle);
}

void MainDialogTest::hangUpDoesNotSpin()
{
    FakeModemLine line;
    ScriptedMainDialog dialog(line.portMap.get());
    ScriptStartOn9600(dialog);
    int ticks = -1;
    bool watchingAfterHangUp = true;
    RunModal(dialog, [&] {
        std::string polled;
        SpinUntil([&] { return (polled += line.ReadAll()).find("AT+CSQ\r") != std::string::npos; });
        line.CloseMaster();
        const int before = dialog.ticks;
        Spin(1500);
        ticks = dialog.ticks - before;
        watchingAfterHangUp = dialog.IsReadNotifierEnabled();
        dialog.EndDialog(IDOK);
    });
    QVERIFY2(ticks >= 1 && ticks <= 15, qPrintable(QString::number(ticks)));
    QVERIFY(!watchingAfterHangUp);
}

QTEST_MAIN(MainDialogTest)
#include "main_dialog_test.moc"
