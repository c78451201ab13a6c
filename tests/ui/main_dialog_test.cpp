/*
 * Drives the main dialog through ScriptedMainDialog, mostly over a FakeModemLine pseudo-terminal
 * whose other side the tests read and write as the modem. Start-up tests feed port choices and
 * detection results, then check what detection was asked, the window title and the state after
 * Init. Input tests type or paste into the MDN and MIN edits. Run tests act from inside RunModal,
 * whose lambda runs within the dialog's modal loop and answers the modem by hand. Later tests
 * cover leaving and signals, the run record written to a state folder named by the environment,
 * when the read notifier is on, and a ModemSimulator modem that goes away after a run and comes
 * back.
 */
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/ioctl.h>

#include "link/com_port_select_dialog.h"
#include "link/progress_dialog.h"
#include "records/record_store.h"
#include "sim/modem_simulator.h"

#include "tests/support/scoped_env.h"
#include "tests/ui/ui_test_support.h"

namespace {

// The modem's reply to a signal poll. The tests expect the meter to take 20 and the label to show
// -73.
const char* const kPollReply = "\r\n+CSQ: 20,99\r\n\r\nOK\r\n";

}  // namespace

class MainDialogTest : public QObject {
    Q_OBJECT
private slots:
    void portChosenByName_data();
    void portChosenByName();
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
    void runLocksItsInputsAndStopStaysEnabled();
    void leavingAsksOnlyDuringRun_data();
    void leavingAsksOnlyDuringRun();
    void questionBoxKeepsRunTicking_data();
    void questionBoxKeepsRunTicking();
    void yesAfterRunEndedOnItsOwnStartsNothing();
    void signalEndsDialogAndFreesPort_data();
    void signalEndsDialogAndFreesPort();
    void recordFailureIsOneLineAfterTheRun();
    void recordKeepsTheAdapterAndItsNames();
    void signalDuringStartUpEndsBeforeMainWindow_data();
    void signalDuringStartUpEndsBeforeMainWindow();
    void modemReplyArrivesThroughReadNotifier();
    void runGoesOnFromAFinishedWaitWithoutTimers();
    void unsolicitedBytesWhileIdleDoNotSpin();
    void hangUpDoesNotSpin();
    void nextModemEmptiesTheLastRunsNumbers_data();
    void nextModemEmptiesTheLastRunsNumbers();
};

void MainDialogTest::portChosenByName_data()
{
    // What the detection is asked to try for the entry the user chose: the
    // port map's device for a COM name or a path it knows, nothing for any
    // other text (no number is read out of it).
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("isTheLine");
    QTest::addColumn<QString>("portName");
    QTest::newRow("COM1, the line") << "COM1" << true << "COM1";
    QTest::newRow("the line's device path") << "{line}" << true << "COM1";
    QTest::newRow("COM12, not in the map") << "COM12" << false << "COM12";
    QTest::newRow("no digits") << "COMX" << false << "COMX";
    QTest::newRow("empty") << "" << false << "";
    QTest::newRow("shorter than the prefix") << "CO" << false << "CO";
    QTest::newRow("only the prefix") << "COM" << false << "COM";
    QTest::newRow("blanks before the digits") << "COM  1" << false << "COM  1";
    QTest::newRow("plus sign") << "COM+1" << false << "COM+1";
    QTest::newRow("minus sign") << "COM-1" << false << "COM-1";
    QTest::newRow("digits then letters") << "COM1abc" << false << "COM1abc";
    QTest::newRow("another prefix") << "tty1" << false << "tty1";
    QTest::newRow("too large") << "COM99999999999" << false << "COM99999999999";
}

void MainDialogTest::portChosenByName()
{
    QFETCH(QString, name);
    QFETCH(bool, isTheLine);
    QFETCH(QString, portName);

    FakeModemLine line;
    ScriptedMainDialog dialog(line.portMap.get());
    // "{line}" in the data stands for the line's slave device path, which is known only at run
    // time.
    const std::string chosen = name == "{line}" ? line.slavePath : name.toStdString();
    dialog.portChoices = {chosen};
    QCOMPARE(dialog.DoModal(), int(IDCANCEL));  // nothing detected, then cancelled

    // Detection was asked exactly once, with a title naming the chosen text as given.
    QCOMPARE(dialog.titlesAtDetection, std::vector<std::string>{"Vavavediza - " + chosen + " Settings"});
    // The device is the line's path only for COM1 or for that path itself. Any other text gets an
    // empty device and keeps its name unchanged.
    const PortId expected{isTheLine ? line.slavePath : "", portName.toStdString()};
    QCOMPARE(dialog.portsAtDetection, std::vector<PortId>{expected});
}

void MainDialogTest::startUpLoopNamesThePortInTitle_data()
{
    QTest::addColumn<QStringList>("choices");
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QStringList>("devices");  // "{line}" for the line's
    QTest::newRow("cancel at once") << QStringList{} << QStringList{} << QStringList{};
    QTest::newRow("COM12") << QStringList{"COM12"} << QStringList{"Vavavediza - COM12 Settings"} << QStringList{""};
    QTest::newRow("entry without digits") << QStringList{"COMX"} << QStringList{"Vavavediza - COMX Settings"}
                                          << QStringList{""};
    // An empty choice leaves two spaces in the title where the name would be.
    QTest::newRow("empty list confirmed") << QStringList{""} << QStringList{"Vavavediza -  Settings"}
                                          << QStringList{""};
    // COM3 fails detection, so the selection is offered again, and COM1 then goes to detection
    // with the line's device.
    QTest::newRow("selection offered again")
        << QStringList{"COM3", "COM1"} << QStringList{"Vavavediza - COM3 Settings", "Vavavediza - COM1 Settings"}
        << QStringList{"", "{line}"};
}

void MainDialogTest::startUpLoopNamesThePortInTitle()
{
    QFETCH(QStringList, choices);
    QFETCH(QStringList, titles);
    QFETCH(QStringList, devices);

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
    std::vector<PortId> ports;
    // Builds the expected PortId list from the rows, putting the slave path wherever the data says
    // "{line}".
    for (qsizetype i = 0; i < choices.size(); ++i)
        ports.push_back({devices[i] == "{line}" ? line.slavePath : devices[i].toStdString(), choices[i].toStdString()});
    QCOMPARE(dialog.portsAtDetection, ports);
    // Failed detections show no message, and the main window is never shown.
    QVERIFY(dialog.messages.empty());
    QVERIFY(!dialog.shownOnce);
}

void MainDialogTest::portThatWillNotOpenEndsWithMessage()
{
    FakeModemLine line;  // knows COM1 only
    ScriptedMainDialog dialog(line.portMap.get());
    dialog.portChoices = {"COM7"};
    // Detection is scripted to succeed at 9600, so the failure comes from opening COM7, which the
    // map does not know. The one message gives the port's name, then the open error for ENOENT.
    dialog.detections = {{true, 9600}};
    QCOMPARE(dialog.DoModal(), int(IDCANCEL));
    QCOMPARE(dialog.messages.size(), size_t(1));
    QCOMPARE(QString::fromStdString(dialog.messages[0]),
             QString::fromStdString("\nFailed to open COM7\n" + DescribeOpenError(ENOENT)));
    QVERIFY(!dialog.shownOnce);
}

void MainDialogTest::stateAfterStartUp_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("listPosition");
    // listPosition is the rate's index in the rate list: 300 at 0, 9600 at 4, 115200 at 8.
    QTest::newRow("9600") << 9600 << 4;
    QTest::newRow("115200, the first rate probed") << 115200 << 8;
    QTest::newRow("300, the last rate probed") << 300 << 0;
}

void MainDialogTest::stateAfterStartUp()
{
    QFETCH(int, rate);
    QFETCH(int, listPosition);

    FakeModemLine line;
    ScriptedMainDialog dialog(line.portMap.get());
    dialog.portChoices = {"COM1"};
    dialog.detections = {{true, rate}};
    // Init alone runs start-up without showing the dialog.
    QVERIFY(dialog.Init());

    QCOMPARE(dialog.windowTitle(), QStringLiteral("Vavavediza - COM1 Settings"));
    // After start-up, Port, the machine's port and the open serial port all agree, and the rate
    // list selects the detected rate.
    QCOMPARE(dialog.Port(), (PortId{line.slavePath, "COM1"}));
    QCOMPARE(dialog.machine.Port(), dialog.Port());
    QCOMPARE(dialog.machine.PortRate(), rate);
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
    // The log button stays disabled until a run has started.
    QVERIFY(!dialog.showLogButton->isEnabled());
    QCOMPARE(dialog.signalMeter->minimum(), 0);
    // The signal meter spans 0 to 31.
    QCOMPARE(dialog.signalMeter->maximum(), 31);
    QVERIFY(!dialog.logWindow.isVisible());
    QVERIFY(!dialog.logShown);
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
    // RunModal runs the lambda inside DoModal's loop; EndDialog then ends that loop.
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

    // Ten typed digits show in both edits and in fields, and the saved rate is the detected 9600.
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

    // Typing into MIN after 555 was copied there changes only MIN. Start stays enabled although
    // neither edit holds ten digits, so Start needs only both edits to be non-empty.
    QTest::keyClicks(dialog.minEdit, "01");
    QCOMPARE(dialog.minEdit->text(), QStringLiteral("55501"));
    QCOMPARE(dialog.fields.minText, std::string("55501"));
    QCOMPARE(dialog.mdnEdit->text(), QStringLiteral("555"));
    QCOMPARE(dialog.fields.mdnText, std::string("555"));
    QVERIFY(dialog.startButton->isEnabled());

    // Emptying MIN alone disables Start.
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

    // Deleting the whole MDN empties MIN too, even after MIN got a digit of its own.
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
    // Every row runs once for each edit.
    for (bool intoMin : {false, true}) {
        const char* edit = intoMin ? "MIN" : "MDN";
        // Typed keys are filtered one at a time: letters, ';', blanks and CR are dropped and the
        // digits stay.
        QTest::addRow("%s: typed letters dropped", edit) << intoMin << false << "12ab3" << "123";
        QTest::addRow("%s: typed separators dropped", edit) << intoMin << false << "1;2 3\r" << "123";
        QTest::addRow("%s: pasted digits taken", edit) << intoMin << true << "4567" << "4567";
        // A paste containing any non-digit is refused whole and leaves the edit empty.
        QTest::addRow("%s: paste with CR refused", edit) << intoMin << true << "12\r" << "";
        QTest::addRow("%s: paste with semicolon refused", edit) << intoMin << true << "5;AT" << "";
        QTest::addRow("%s: paste with letter refused", edit) << intoMin << true << "98x7" << "";
        // 40 typed eights stop at 15. A 16-digit paste is refused rather than cut to 15.
        QTest::addRow("%s: typing stops at 15 digits", edit) << intoMin << false << QString(40, '8') << QString(15, '8');
        QTest::addRow("%s: paste of 15 digits taken", edit) << intoMin << true << QString(15, '7') << QString(15, '7');
        QTest::addRow("%s: paste of 16 digits refused, not cut", edit) << intoMin << true << QString(16, '7') << "";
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
        // The paste goes through the system clipboard, as Ctrl+V would.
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

    // One step down from 9600 reaches 19200. Only desiredBaudText changes; the port stays at the
    // detected 9600.
    QTest::keyClick(dialog.baudCombo, Qt::Key_Down);
    QCOMPARE(dialog.baudCombo->currentText(), QStringLiteral("19200"));
    QCOMPARE(dialog.fields.desiredBaudText, std::string("19200"));
    QCOMPARE(dialog.fields.detectedBaudText, std::string("9600"));
    QCOMPARE(dialog.detectedBaudEdit->text(), QStringLiteral("9600"));
    QCOMPARE(dialog.machine.PortRate(), 9600);
    QCOMPARE(dialog.serialPort.CurrentBaudRate(), 9600);
    QVERIFY(!dialog.startButton->isEnabled());  // MDN and MIN still empty

    // With "12" in MDN (copied to MIN), one step up brings back 9600 and Start is enabled.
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
        // Return with an empty MDN leaves Start disabled, so nothing starts and the dialog stays
        // open. Spin(50) gives any delayed reaction time to happen.
        QTest::keyClick(dialog.mdnEdit, Qt::Key_Return);
        Spin(50);
        openAfterDisabledEnter = dialog.isVisible();
        captionAfterDisabledEnter = dialog.startButton->text();

        QTest::keyClicks(dialog.mdnEdit, "1234567890");
        // With digits present, Return starts the run: the caption becomes Stop, the log slides out
        // and its button is enabled.
        QTest::keyClick(dialog.mdnEdit, Qt::Key_Return);
        captionAfterEnter = dialog.startButton->text();
        logOut = dialog.logShown && dialog.logWindow.isVisible() && dialog.showLogButton->isEnabled();
        dialog.EndDialog(IDOK);
    });
    QCOMPARE(result, int(IDOK));
    QVERIFY(openAfterDisabledEnter);
    QCOMPARE(captionAfterDisabledEnter, QStringLiteral("Start"));
    QCOMPARE(captionAfterEnter, QStringLiteral("Stop"));
    QVERIFY(logOut);
    // The start banner went into the log.
    QVERIFY(dialog.logWindow.LogText().contains(QStringLiteral("********** Vavavediza Initializing **********")));
    QVERIFY(!dialog.logWindow.isVisible());  // gone with the dialog
}

void MainDialogTest::runLocksItsInputsAndStopStaysEnabled()
{
    FakeModemLine line;
    ScriptedMainDialog dialog(line.portMap.get());
    ScriptStartOn9600(dialog);
    // A snapshot of what the user sees and can change, taken before, during and after the run.
    struct Face {
        QString mdn, min, rate;
        bool mdnReadOnly = false, minReadOnly = false, rateEnabled = false, startEnabled = false;
        QString caption;
        QColor mdnBase;
    };
    auto face = [&] {
        return Face{dialog.mdnEdit->text(), dialog.minEdit->text(), dialog.baudCombo->currentText(),
                    dialog.mdnEdit->isReadOnly(), dialog.minEdit->isReadOnly(), dialog.baudCombo->isEnabled(),
                    dialog.startButton->isEnabled(), dialog.startButton->text(),
                    dialog.mdnEdit->palette().color(QPalette::Base)};
    };
    Face before, during, after;
    std::string heard;
    QString minRetyped;
    bool startAfterEmptying = true;
    RunModal(dialog, [&] {
        QTest::keyClicks(dialog.mdnEdit, "5551234567");
        // before is taken with Start enabled and all inputs open.
        before = face();
        QTest::mouseClick(dialog.startButton, Qt::LeftButton);

        // Every way a technician could change or empty the inputs.
        dialog.mdnEdit->setFocus();
        dialog.mdnEdit->selectAll();
        QTest::keyClick(dialog.mdnEdit, Qt::Key_Delete);
        QTest::keyClick(dialog.mdnEdit, Qt::Key_Backspace);
        QTest::keyClicks(dialog.mdnEdit, "99");
        dialog.mdnEdit->selectAll();
        QTest::keyClick(dialog.mdnEdit, Qt::Key_X, Qt::ControlModifier);
        QApplication::clipboard()->setText(QStringLiteral("123"));
        dialog.minEdit->setFocus();
        dialog.minEdit->selectAll();
        QTest::keyClick(dialog.minEdit, Qt::Key_V, Qt::ControlModifier);
        QTest::keyClicks(dialog.minEdit, "7");
        QTest::keyClick(dialog.baudCombo, Qt::Key_Down);
        // during must still show the MDN typed before Start, copied into MIN, and 9600. Both edits
        // must be read-only, the rate list disabled and Stop enabled.
        during = face();

        // What was typed at Start reaches the modem.
        SpinUntil([&] { return (heard += line.ReadAll()).find("ATI3\r") != std::string::npos; });
        // Acting as the modem, the test answers ATI3 and the command after it with OK, so the run
        // reaches AT+WMDN, whose full text is checked below.
        line.Write("ATI3\r\r\nOK\r\n");
        SpinUntil([&] { return (heard += line.ReadAll()).find("AT+WSPC=1,418263\r") != std::string::npos; });
        line.Write("AT+WSPC=1,418263\r\r\nOK\r\n");
        SpinUntil([&] { return (heard += line.ReadAll()).find("AT+WMDN=") != std::string::npos; });

        // The second click stops the run.
        QTest::mouseClick(dialog.startButton, Qt::LeftButton);
        after = face();
        // After Stop, typing 8 into MIN appends to the kept number, giving 55512345678.
        QTest::keyClicks(dialog.minEdit, "8");
        minRetyped = dialog.minEdit->text();
        dialog.mdnEdit->selectAll();
        QTest::keyClick(dialog.mdnEdit, Qt::Key_Delete);
        // Emptying MDN clears MIN again, so Start turns off.
        startAfterEmptying = dialog.startButton->isEnabled();
        dialog.EndDialog(IDOK);
    });

    QCOMPARE(before.caption, QStringLiteral("Start"));
    QVERIFY(before.startEnabled && !before.mdnReadOnly && !before.minReadOnly && before.rateEnabled);

    QCOMPARE(during.mdn, QStringLiteral("5551234567"));
    QCOMPARE(during.min, QStringLiteral("5551234567"));
    QCOMPARE(during.rate, QStringLiteral("9600"));
    QVERIFY(during.mdnReadOnly);
    QVERIFY(during.minReadOnly);
    QVERIFY(!during.rateEnabled);
    QVERIFY(during.mdnBase != before.mdnBase);  // locked, and it shows
    QCOMPARE(during.caption, QStringLiteral("Stop"));
    QVERIFY(during.startEnabled);
    QVERIFY2(heard.find("AT+WMDN=5551234567\r") != std::string::npos, heard.c_str());

    QCOMPARE(after.caption, QStringLiteral("Start"));
    QCOMPARE(after.mdn, QStringLiteral("5551234567"));
    QCOMPARE(after.min, QStringLiteral("5551234567"));
    QCOMPARE(after.rate, QStringLiteral("9600"));
    QVERIFY(!after.mdnReadOnly && !after.minReadOnly && after.rateEnabled);
    QCOMPARE(after.mdnBase, before.mdnBase);
    QVERIFY(after.startEnabled);
    QCOMPARE(minRetyped, QStringLiteral("55512345678"));
    QVERIFY(!startAfterEmptying);  // the usual Start rule again
}

void MainDialogTest::leavingAsksOnlyDuringRun_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<bool>("ends");
    QTest::addColumn<int>("asked");
    // While idle, every way out ends the dialog without asking.
    for (const char* how : {"Escape", "Exit", "close box"})
        QTest::addRow("idle, %s", how) << false << how << false << true << 0;
    // During a run, Escape neither asks nor ends the dialog. The answer true would reveal a
    // question that should not have been taken.
    QTest::newRow("run, Escape") << true << "Escape" << true << false << 0;
    // During a run, Exit and the close box ask once, and the answer decides whether the dialog
    // ends.
    for (const char* how : {"Exit", "close box"}) {
        QTest::addRow("run, %s, No", how) << true << how << false << false << 1;
        QTest::addRow("run, %s, Yes", how) << true << how << true << true << 1;
    }
}

void MainDialogTest::leavingAsksOnlyDuringRun()
{
    QFETCH(bool, running);
    QFETCH(QString, how);
    QFETCH(bool, answer);
    QFETCH(bool, ends);
    QFETCH(int, asked);

    FakeModemLine line;
    ScriptedMainDialog dialog(line.portMap.get());
    ScriptStartOn9600(dialog);
    // question replaces the message box and returns the row's answer; questionsAsked counts the
    // calls.
    dialog.question = [&] { return answer; };
    bool openAfter = false, runningAfter = false;
    const int result = RunModal(dialog, [&] {
        QTest::keyClicks(dialog.mdnEdit, "1234567890");
        if (running)
            QTest::mouseClick(dialog.startButton, Qt::LeftButton);
        if (how == "Escape")
            QTest::keyClick(dialog.mdnEdit, Qt::Key_Escape);
        else if (how == "Exit")
            QTest::mouseClick(dialog.exitButton, Qt::LeftButton);
        else
            dialog.close();
        // If the dialog is still open, the lambda ends it with IDOK. The result therefore tells
        // which way it closed, with IDCANCEL when the user left.
        openAfter = dialog.isVisible();
        runningAfter = dialog.machine.IsRunning();
        if (openAfter)
            dialog.EndDialog(IDOK);
    });
    QCOMPARE(dialog.questionsAsked, asked);
    QCOMPARE(!openAfter, ends);
    QCOMPARE(result, int(ends ? IDCANCEL : IDOK));
    // The run goes on only if one was running and leaving was refused.
    QCOMPARE(runningAfter, running && !ends);
    // Leaving a run stops it as Stop does, which logs it.
    QCOMPARE(dialog.logWindow.LogText().contains(QStringLiteral("********** Vavavediza Stopped **********")),
             running && ends);
}

void MainDialogTest::questionBoxKeepsRunTicking_data()
{
    QTest::addColumn<bool>("yes");
    QTest::newRow("No") << false;
    QTest::newRow("Yes") << true;
}

void MainDialogTest::questionBoxKeepsRunTicking()
{
    QFETCH(bool, yes);

    FakeModemLine line;
    ScriptedMainDialog dialog(line.portMap.get());
    ScriptStartOn9600(dialog);
    QString text;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    std::string heardWhileAsking;
    QTimer watch;
    // With question unset, a real QMessageBox appears. This timer looks every 20 ms for it as the
    // active modal widget.
    QObject::connect(&watch, &QTimer::timeout, &dialog, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        // The timer is stopped first, so the SpinUntil below cannot fire this handler again from
        // inside its own loop.
        watch.stop();
        text = box->text();
        buttons = box->standardButtons();
        defaultButton = box->standardButton(box->defaultButton());
        // The run's 2 s pause ends and the version check goes out while the
        // question waits for its answer.
        SpinUntil([&] { return (heardWhileAsking += line.ReadAll()).find("ATI3\r") != std::string::npos; });
        // Clicking the chosen button ends the box's own event loop.
        box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
    });
    bool openAfter = false, runningAfter = false;
    const int result = RunModal(dialog, [&] {
        QTest::keyClicks(dialog.mdnEdit, "1234567890");
        QTest::mouseClick(dialog.startButton, Qt::LeftButton);
        watch.start(20);
        // Exit opens the box, and the click returns only after the box has been answered.
        QTest::mouseClick(dialog.exitButton, Qt::LeftButton);
        openAfter = dialog.isVisible();
        runningAfter = dialog.machine.IsRunning();
        if (openAfter)
            dialog.EndDialog(IDOK);
    });
    QCOMPARE(dialog.questionsAsked, 1);
    QCOMPARE(text, QStringLiteral("A run is in progress. Stop it and exit?"));
    // The box offers only Yes and No, with No as the default.
    QCOMPARE(buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(defaultButton, QMessageBox::No);
    QVERIFY2(heardWhileAsking.find("ATI3\r") != std::string::npos, heardWhileAsking.c_str());
    QCOMPARE(openAfter, !yes);
    QCOMPARE(runningAfter, !yes);
    QCOMPARE(result, int(yes ? IDCANCEL : IDOK));
}

void MainDialogTest::yesAfterRunEndedOnItsOwnStartsNothing()
{
    FakeModemLine line;
    ScriptedMainDialog dialog(line.portMap.get());
    ScriptStartOn9600(dialog);
    bool endedWhileAsked = false;
    dialog.question = [&] {
        line.CloseMaster();  // the modem goes away: the run ends with an error
        // The answer waits until the run has ended with an error, and only then says Yes.
        endedWhileAsked = SpinUntil([&] { return !dialog.IsRunInProgress(); }, 10000);
        return true;
    };
    const int result = RunModal(dialog, [&] {
        QTest::keyClicks(dialog.mdnEdit, "1234567890");
        QTest::mouseClick(dialog.startButton, Qt::LeftButton);
        QTest::mouseClick(dialog.exitButton, Qt::LeftButton);
    });
    QVERIFY(endedWhileAsked);
    // The dialog still closes, but the already ended run is not stopped again and no new run
    // starts. The log therefore holds one start banner and only the error ending.
    QCOMPARE(result, int(IDCANCEL));
    QVERIFY(!dialog.machine.IsRunning());
    const QString log = dialog.logWindow.LogText();
    QCOMPARE(log.count(QStringLiteral("********** Vavavediza Initializing **********")), 1);
    QVERIFY(log.contains(QStringLiteral("********** Vavavediza Stopped With Error**********")));
    QVERIFY(!log.contains(QStringLiteral("********** Vavavediza Stopped **********")));
}

void MainDialogTest::signalEndsDialogAndFreesPort_data()
{
    QTest::addColumn<QString>("when");
    QTest::newRow("idle") << "idle";
    QTest::newRow("during a run") << "run";
    QTest::newRow("while asked whether to leave the run") << "question";
}

void MainDialogTest::signalEndsDialogAndFreesPort()
{
    QFETCH(QString, when);

    FakeModemLine line;
    ScriptedMainDialog dialog(line.portMap.get());
    ScriptStartOn9600(dialog);
    int exclusiveBefore = -1;
    bool boxClosed = false;
    QTimer watch;
    // While the question box is open, SIGHUP ends the dialog. QPointer shows whether the box was
    // deleted or hidden by then.
    QObject::connect(&watch, &QTimer::timeout, &dialog, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        watch.stop();
        QPointer<QMessageBox> asked(box);
        dialog.EndBySignal(SIGHUP);
        boxClosed = !asked || !asked->isVisible();
    });
    // TIOCGEXCL reads whether the slave is in exclusive mode. It is 1 while the dialog holds the
    // port and must be 0 once the port is released.
    const int result = RunModal(dialog, [&] {
        ::ioctl(line.slave, TIOCGEXCL, &exclusiveBefore);
        QTest::keyClicks(dialog.mdnEdit, "1234567890");
        if (when != "idle")
            QTest::mouseClick(dialog.startButton, Qt::LeftButton);
        if (when == "question") {
            watch.start(20);
            QTest::mouseClick(dialog.exitButton, Qt::LeftButton);
        } else {
            // Idle or running, SIGTERM ends the dialog directly.
            dialog.EndBySignal(SIGTERM);
        }
    });
    int exclusiveAfter = -1;
    ::ioctl(line.slave, TIOCGEXCL, &exclusiveAfter);

    QCOMPARE(result, int(IDCANCEL));
    // EndingSignal returns the signal that ended the dialog.
    QCOMPARE(dialog.EndingSignal(), when == "question" ? SIGHUP : SIGTERM);
    QVERIFY(!dialog.isVisible());
    QVERIFY(!dialog.machine.IsRunning());
    QVERIFY(!dialog.serialPort.IsOpen());
    QCOMPARE(exclusiveBefore, 1);
    QCOMPARE(exclusiveAfter, 0);
    if (when == "question")
        QVERIFY(boxClosed);
    // The stop banner appears only when a run was going on.
    QCOMPARE(dialog.logWindow.LogText().contains(QStringLiteral("********** Vavavediza Stopped **********")),
             when != "idle");
}

void MainDialogTest::recordFailureIsOneLineAfterTheRun()
{
    // A state folder that cannot be: a file stands in its way.
    QTemporaryDir folder;
    // A regular file named "file". The state folder is set to a path below it, so creating that
    // folder fails with ENOTDIR.
    const QString blocked = folder.filePath(QStringLiteral("file"));
    QVERIFY(QFile(blocked).open(QIODevice::WriteOnly));
    // Only while the dialog is made: it takes its state folder then.
    std::optional<ScopedEnv> stateDir(std::in_place, "VAVAVEDIZA_STATE_DIR",
                                      (blocked + QStringLiteral("/state")).toStdString());
    FakeModemLine line;
    ScriptedMainDialog dialog(line.portMap.get());
    // Resetting the optional restores the environment once the dialog has read it.
    stateDir.reset();
    ScriptStartOn9600(dialog);
    QString captionAfter;
    bool editableAfter = false;
    RunModal(dialog, [&] {
        QTest::keyClicks(dialog.mdnEdit, "1234567890");
        // Start, then Stop at once; the record is written on stopping.
        QTest::mouseClick(dialog.startButton, Qt::LeftButton);
        QTest::mouseClick(dialog.startButton, Qt::LeftButton);
        captionAfter = dialog.startButton->text();
        // The dialog is ready for another run at once, before the record's failure is known.
        editableAfter = !dialog.mdnEdit->isReadOnly() && dialog.startButton->isEnabled();
        // The record is written away from the window's loop; its line comes
        // when it is done.
        QTRY_VERIFY(dialog.logWindow.LogText().contains(QStringLiteral("Run record not written")));
        dialog.EndDialog(IDOK);
    });
    QCOMPARE(captionAfter, QStringLiteral("Start"));
    QVERIFY(editableAfter);
    const QString log = dialog.logWindow.LogText();
    const QString stopped = QStringLiteral("********** Vavavediza Stopped **********\n");
    const qsizetype end = log.indexOf(stopped);
    QVERIFY(end >= 0);
    // Everything after the stop banner is one line that begins with its own break and ends with
    // one, holding the reason with ENOTDIR's text.
    const QString after = log.mid(end + stopped.size());
    QVERIFY2(after.startsWith(QStringLiteral("\nRun record not written: ")) && after.endsWith(QLatin1Char('\n')) &&
                 after.count(QLatin1Char('\n')) == 2,
             qPrintable(after));
    QVERIFY2(after.contains(QString::fromLocal8Bit(std::strerror(ENOTDIR))), qPrintable(after));
}

void MainDialogTest::recordKeepsTheAdapterAndItsNames()
{
    // A USB adapter as sysfs and udev describe it, whose device is one the
    // window can open without hardware: /dev/ptmx, a pseudo-terminal's
    // master side, where the run's commands go unanswered.
    QTemporaryDir sys;
    QTemporaryDir dev;
    QTemporaryDir state;
    namespace fs = std::filesystem;
    // The fake sysfs tree has a USB device folder with id and serial files and, under it, an
    // interface folder holding the port ptmx with a driver link. class/tty/ptmx/device links back
    // to that port.
    const fs::path root = sys.path().toStdString();
    const fs::path usb = root / "devices/usb1/1-2";
    const fs::path port = usb / "1-2:1.0/ptmx";
    fs::create_directories(port);
    fs::create_directories(root / "bus/drivers/ftdi_sio");
    fs::create_directory_symlink(root / "bus/drivers/ftdi_sio", port / "driver");
    fs::create_directories(root / "class/tty/ptmx");
    fs::create_directory_symlink(port, root / "class/tty/ptmx/device");
    for (const auto& [name, value] : {std::pair{"idVendor", "0403"}, {"idProduct", "6001"}, {"serial", "A50285BI"}})
        std::ofstream(usb / name) << value << "\n";
    // The by-id and by-path links point two levels up at ptmx, the way links under /dev/serial do.
    const fs::path names = dev.path().toStdString();
    const std::string byId = "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    const std::string byPath = "pci-0000:00:14.0-usb-0:2:1.0-port0";
    fs::create_directories(names / "serial/by-id");
    fs::create_directories(names / "serial/by-path");
    fs::create_symlink("../../ptmx", names / "serial/by-id" / byId);
    fs::create_symlink("../../ptmx", names / "serial/by-path" / byPath);
    // The port map takes the sysfs root, an empty second argument and the names root.
    PortMap portMap(root.string(), "", names.string());

    std::optional<ScopedEnv> stateDir(std::in_place, "VAVAVEDIZA_STATE_DIR", state.path().toStdString());
    ScriptedMainDialog dialog(&portMap);
    stateDir.reset();
    ScriptStartOn9600(dialog);
    RunModal(dialog, [&] {
        QTest::keyClicks(dialog.mdnEdit, "1234567890");
        QTest::mouseClick(dialog.startButton, Qt::LeftButton);  // start
        QTest::mouseClick(dialog.startButton, Qt::LeftButton);  // stop
        // The record is written away from the loop, so the test waits until the store holds one.
        QTRY_VERIFY(!RecordStore(state.path().toStdString()).ReadHistory(1).empty());
        dialog.EndDialog(IDOK);
    });
    const std::vector<RunRecord> records = RecordStore(state.path().toStdString()).ReadHistory(1);
    QCOMPARE(records.size(), size_t(1));
    const RunRecord& record = records[0];
    // The record keeps COM1 and /dev/ptmx, the adapter serial from the USB folder's serial file,
    // and both link names under /dev/serial, although the links were made in a temporary folder.
    QCOMPARE(record.port, std::string("COM1"));
    QCOMPARE(record.device, std::string("/dev/ptmx"));
    QCOMPARE(record.adapterSerial, std::optional<std::string>("A50285BI"));
    QCOMPARE(record.byId, std::optional<std::string>("/dev/serial/by-id/" + byId));
    QCOMPARE(record.byPath, std::optional<std::string>("/dev/serial/by-path/" + byPath));
}

void MainDialogTest::signalDuringStartUpEndsBeforeMainWindow_data()
{
    QTest::addColumn<bool>("duringDetection");
    QTest::newRow("port selection") << false;
    QTest::newRow("rate detection") << true;
}

void MainDialogTest::signalDuringStartUpEndsBeforeMainWindow()
{
    QFETCH(bool, duringDetection);

    FakeModemLine line;  // a modem that never answers: the detection goes on
    ScriptedMainDialog dialog(line.portMap.get());
    // realStartUp lets the selection dialog and the detection's ProgressDialog appear; the handler
    // finds them as active modal widgets.
    dialog.realStartUp = true;
    QList<QWidget*> selections, detections;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &dialog, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        // Each modal is handled once and kept in its list. The selection either takes Return,
        // leading to a detection the silent modem never completes, or gets SIGINT. The detection
        // dialog always gets SIGINT.
        if (qobject_cast<ComPortSelectDialog*>(modal) && !selections.contains(modal)) {
            selections << modal;
            if (duringDetection)
                QTest::keyClick(modal, Qt::Key_Return);
            else
                dialog.EndBySignal(SIGINT);
        } else if (qobject_cast<ProgressDialog*>(modal) && !detections.contains(modal)) {
            detections << modal;
            dialog.EndBySignal(SIGINT);
        }
    });
    watch.start(20);
    // If the signal fails to end start-up, EndDialog(-1) after 30 s makes the compare fail instead
    // of hanging.
    QTimer::singleShot(30000, &dialog, [&] { dialog.EndDialog(-1); });
    QCOMPARE(dialog.DoModal(), int(IDCANCEL));
    // The selection is shown once, the first row reaches no detection, and the main window is
    // never shown.
    QCOMPARE(selections.size(), 1);  // not offered again
    QCOMPARE(detections.size(), duringDetection ? 1 : 0);
    QCOMPARE(dialog.EndingSignal(), SIGINT);
    QVERIFY(!dialog.shownOnce);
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
        // The machine's own period lets the first signal poll go out.
        SpinUntil([&] { return (polled += line.ReadAll()).find("AT+CSQ\r") != std::string::npos; });
        // While the poll waits for its answer, the machine wants input and the read notifier is
        // on.
        watchingWhileAwaiting = dialog.machine.Wanted().onInput && dialog.IsReadNotifierEnabled();
        // From now on only the modem's bytes can bring a tick before the
        // poll's 3 s limit.
        dialog.KillTimer(2);
        line.Write(kPollReply);
        // A reply handled within 2 s, before the poll's 3 s limit, shows it came in through the
        // notifier.
        handled = SpinUntil([&] { return !dialog.machine.Wanted().onInput; }, 2000);
        dialog.EndDialog(IDOK);
    });
    // Nothing but the poll was sent.
    QCOMPARE(polled, std::string("AT+CSQ\r"));
    QVERIFY(watchingWhileAwaiting);
    QVERIFY(handled);
    // The reply's 20 goes to the meter, and -73 goes to the label and fields.
    QCOMPARE(dialog.fields.signalText, std::string("-73"));
    QCOMPARE(dialog.signalValueLabel->text(), QStringLiteral("-73"));
    QCOMPARE(dialog.signalMeter->value(), 20);
    // With the answer handled, the notifier is off again.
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
    // The command after ATI3 went out although timer 2 was stopped.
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
        // Spin(100) lets the idle loop settle before unasked RING lines arrive.
        Spin(100);
        line.Write("RING\r\nRING\r\n");
        // Counts the dialog's ticks over 1.5 s, which must stay between 1 and 15.
        const int before = dialog.ticks;
        Spin(1500);
        ticks = dialog.ticks - before;
        // Back in the idle state (a poll nobody answers ends after 3 s, the
        // next goes out a second later) with new bytes waiting.
        SpinUntil([&] { return !dialog.machine.Wanted().onInput; }, 5000);
        // A new RING while idle must not turn the notifier back on.
        line.Write("RING\r\n");
        Spin(50);
        watchingWhileIdle = dialog.IsReadNotifierEnabled();
        dialog.EndDialog(IDOK);
    });
    // The poll's period and its exchange bring a few ticks; a notifier left
    // on for unread bytes would bring thousands.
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
        // After the first poll, the modem's side closes, as in a hang-up.
        line.CloseMaster();
        const int before = dialog.ticks;
        Spin(1500);
        ticks = dialog.ticks - before;
        // After the hang-up, ticks stay few and the notifier is off.
        watchingAfterHangUp = dialog.IsReadNotifierEnabled();
        dialog.EndDialog(IDOK);
    });
    QVERIFY2(ticks >= 1 && ticks <= 15, qPrintable(QString::number(ticks)));
    QVERIFY(!watchingAfterHangUp);
}

namespace {

// A simulated modem on a pseudo-terminal published at a link, as COM1 of a
// port map that knows no hardware: it can fall silent, hang up and come
// back on the same path.
struct SimulatedModemLine {
    // An empty class/tty makes the port map find no hardware. The simulator's restart and OTA
    // times are cut short, and it publishes its terminal at link, which the map takes as COM1.
    SimulatedModemLine()
    {
        QDir(sysRoot.path()).mkpath(QStringLiteral("class/tty"));
        ModemSimulator::Options options;
        options.restartTime = std::chrono::milliseconds(30);
        options.otaTime = std::chrono::milliseconds(60);
        sim = std::make_unique<ModemSimulator>(options);
        link = folder.filePath(QStringLiteral("modem")).toStdString();
        // started records whether Start worked; the test prints LastError otherwise.
        started = sim->Start(link);
        portMap = std::make_unique<PortMap>(sysRoot.path().toStdString(), link);
    }

    // Signal polls the modem has heard so far.
    int Polls() const
    {
        const ModemState state = sim->State();
        // Counts every "AT+CSQ" in the simulator's list of heard commands.
        return static_cast<int>(std::count(state.commands.begin(), state.commands.end(), "AT+CSQ"));
    }

    // Members are destroyed in reverse order, so portMap and sim go before the two folders.
    QTemporaryDir sysRoot;
    QTemporaryDir folder;
    std::string link;
    std::unique_ptr<ModemSimulator> sim;
    std::unique_ptr<PortMap> portMap;
    bool started = false;
};

// The log line and status the dialog shows when a modem answers again after the line went away
// following a successful run.
const QString kNextModemLine =
    QStringLiteral("\nAnother modem answers: the MDN and MIN of the last run were cleared\n");
const QString kNextModemStatus = QStringLiteral("Another modem is attached: type its MDN");

}  // namespace

void MainDialogTest::nextModemEmptiesTheLastRunsNumbers_data()
{
    QTest::addColumn<QString>("ending");  // how the run ends: "success", "error" or "stop"
    QTest::addColumn<QString>("away");    // how the modem goes: "silent" (polls unanswered) or "hang-up"
    QTest::addColumn<bool>("emptied");
    // Only a successful run's numbers are emptied; an error or a stop keeps them.
    QTest::newRow("success, then polls unanswered") << "success" << "silent" << true;
    QTest::newRow("success, then the line hung up") << "success" << "hang-up" << true;
    QTest::newRow("error, then polls unanswered") << "error" << "silent" << false;
    QTest::newRow("stopped, then the line hung up") << "stop" << "hang-up" << false;
}

void MainDialogTest::nextModemEmptiesTheLastRunsNumbers()
{
    QFETCH(QString, ending);
    QFETCH(QString, away);
    QFETCH(bool, emptied);

    SimulatedModemLine line;
    QVERIFY2(line.started, line.sim->LastError().c_str());
    ScriptedMainDialog dialog(line.portMap.get());
    ScriptStartOn9600(dialog);
    const QString kMdn = QStringLiteral("5551234567");
    const QString kNextMdn = QStringLiteral("5551234568");
    const QString kShown = QStringLiteral("-73");  // the modem's rssi 20
    struct Face {
        QString mdn, min;
        bool startEnabled = false;
        int notes = 0;  // lines saying why the numbers went
        QWidget* focus = nullptr;
        bool bannerShown = false;  // the last run's result
        QString status;            // the status line, when shown instead
        int bar = -1;
    };
    // Snapshot of the edits, Start, the count of note lines, the focus, the banner, the status
    // text (only while shown) and the bar value.
    auto face = [&] {
        return Face{dialog.mdnEdit->text(),
                    dialog.minEdit->text(),
                    dialog.startButton->isEnabled(),
                    int(dialog.logWindow.LogText().count(kNextModemLine)),
                    QApplication::focusWidget(),
                    dialog.resultBanner->isVisible(),
                    dialog.runStatusLabel->isVisible() ? dialog.runStatusLabel->text() : QString(),
                    dialog.runBar->value()};
    };
    bool ended = false, answeredAfterRun = false, gone = false, back = false, nextEnded = false;
    RunOutcome result = RunOutcome::Interrupted;
    RunReport nextReport;
    DialogFields fieldsLater;
    Face afterRun, whileAnswering, whileGone, atReturn, later;
    RunModal(dialog, [&] {
        QTest::keyClicks(dialog.mdnEdit, kMdn);
        if (ending == "error") {
            ModemSimulator::Faults faults;
            // An error reply to AT+WSPC makes the run end with Error.
            faults.errorOn = {"AT+WSPC"};
            line.sim->SetFaults(faults);
        }
        QTest::mouseClick(dialog.startButton, Qt::LeftButton);
        // Stopping right after Start gives Interrupted.
        if (ending == "stop")
            QTest::mouseClick(dialog.startButton, Qt::LeftButton);
        ended = SpinUntil([&] { return !dialog.IsRunInProgress(); }, 10000);
        result = dialog.machine.Report().result;
        // The faults are cleared so the polls after the run get answers.
        line.sim->SetFaults({});
        afterRun = face();

        // The same modem answers the polls after the run: nothing goes.
        const int polls = line.Polls();
        // Two more polls and the label showing -73 prove the same modem still answers.
        answeredAfterRun = SpinUntil(
            [&] { return line.Polls() >= polls + 2 && dialog.signalValueLabel->text() == kShown; }, 10000);
        whileAnswering = face();

        // The modem goes away: the meter empties.
        if (away == "silent") {
            ModemSimulator::Faults silent;
            silent.silent = true;
            line.sim->SetFaults(silent);
        } else {
            // HangUp must succeed; the argument -1 ms is passed as it stands.
            QVERIFY(line.sim->HangUp(std::chrono::milliseconds(-1)));
        }
        // The modem counts as gone once the label is empty and the meter reads 0.
        gone = SpinUntil(
            [&] { return dialog.signalValueLabel->text().isEmpty() && dialog.signalMeter->value() == 0; }, 10000);
        whileGone = face();

        // A modem answers again.
        if (away == "silent")
            line.sim->SetFaults({});
        else
            QVERIFY(line.sim->Reconnect());
        // It is back once the label shows -73 again.
        back = SpinUntil([&] { return dialog.signalValueLabel->text() == kShown; }, 10000);
        atReturn = face();

        // It goes on answering: said once.
        const int pollsBack = line.Polls();
        // Two more polls after the return; later must still show one note.
        SpinUntil([&] { return line.Polls() >= pollsBack + 2; }, 5000);
        later = face();
        // The fields are copied before the next MDN is typed.
        fieldsLater = dialog.fields;

        // The technician types the next MDN where the focus is and presses
        // Enter: its run starts.
        if (emptied && QApplication::focusWidget()) {
            QTest::keyClicks(QApplication::focusWidget(), kNextMdn);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            // Waits until the report carries the next MDN and that run has ended; nextReport keeps
            // its result.
            nextEnded = SpinUntil([&] { return dialog.machine.Report().inputs.mdn == kNextMdn.toStdString() &&
                                               !dialog.IsRunInProgress(); },
                                  10000);
            nextReport = dialog.machine.Report();
        }
        dialog.EndDialog(IDOK);
    });

    QVERIFY(ended);
    // The expected outcome for each ending: Success, Error, or Interrupted for a stop.
    const RunOutcome expected = ending == "success" ? RunOutcome::Success
                               : ending == "error" ? RunOutcome::Error
                                                   : RunOutcome::Interrupted;
    QCOMPARE(int(result), int(expected));
    QVERIFY(answeredAfterRun);
    QVERIFY(gone);
    QVERIFY(back);
    // Until the modem goes and comes back, the last run's numbers, Start and banner stay, and no
    // note appears.
    for (const Face* kept : {&afterRun, &whileAnswering, &whileGone}) {
        QCOMPARE(kept->mdn, kMdn);
        QCOMPARE(kept->min, kMdn);
        QVERIFY(kept->startEnabled);
        QCOMPARE(kept->notes, 0);
        QVERIFY(kept->bannerShown);
        QCOMPARE(kept->status, QString());
    }
    // From the modem's return on, the numbers and Start follow emptied, and the note appears
    // exactly once.
    for (const Face* now : {&atReturn, &later}) {
        QCOMPARE(now->mdn, emptied ? QString() : kMdn);
        QCOMPARE(now->min, emptied ? QString() : kMdn);
        QCOMPARE(now->startEnabled, !emptied);
        QCOMPARE(now->notes, emptied ? 1 : 0);
        // The last result is not this modem's: the line under the buttons
        // says it waits for its MDN, the bar is empty and the MDN field has
        // the focus. A modem kept after a failure keeps its result.
        QCOMPARE(now->bannerShown, !emptied);
        QCOMPARE(now->status, emptied ? kNextModemStatus : QString());
        // Once emptied, the bar is 0 and the MDN edit has the focus.
        if (emptied) {
            QCOMPARE(now->bar, 0);
            QCOMPARE(now->focus, static_cast<QWidget*>(dialog.mdnEdit));
        }
    }
    if (emptied) {
        // Before the next MDN was typed.
        QVERIFY(fieldsLater.mdnText.empty());
        QVERIFY(fieldsLater.minText.empty());
        // The line stands between the run and whatever is logged next.
        const QString log = dialog.logWindow.LogText();
        // The note comes after the run's success line in the log.
        QVERIFY(log.indexOf(kNextModemLine) > log.indexOf(QStringLiteral("Completed Successfully")));

        QVERIFY(nextEnded);
        QCOMPARE(int(nextReport.result), int(RunOutcome::Success));
        // The next run's MIN is the typed MDN, copied as usual.
        QCOMPARE(nextReport.inputs.min, kNextMdn.toStdString());
    }
}

QTEST_MAIN(MainDialogTest)
#include "main_dialog_test.moc"
