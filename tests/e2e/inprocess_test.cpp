// The real main dialog, with its real serial port and the real start-up
// dialogs, against the modem simulator running on a thread of its own: the
// paths that only a modem with a speed, a restart and a cable can show.

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/vavave_diza_dlg.h"
#include "link/com_port_select_dialog.h"
#include "link/port_map.h"
#include "link/progress_dialog.h"
#include "link/serial_port.h"
#include "platform/clock.h"
#include "records/record_store.h"
#include "sim/modem_simulator.h"
#include "tests/support/run_log.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

const std::string kMdn = "5551234567";
const std::string kInitializing = "\n********** Vavavediza Initializing **********\n";
const std::string kSucceeded = "\n********** Vavavediza Completed Successfully **********\n";
const std::string kStoppedWithError = "\n********** Vavavediza Stopped With Error**********\n";

// Waits in a real event loop until `done` holds. QTest::qWait (and with it
// QTRY_*) only processes events and never lets the dispatcher block, and
// blocking is the dialog's idle moment: under qWait the machine would not
// tick as it does in the program.
bool WaitFor(const std::function<bool()>& done, int limitMs)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(20);
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

// Limits are generous: the suite shares two slow cores with other tests.
#define E2E_WAIT(condition, limitMs) \
    QVERIFY2(WaitFor([&] { return bool(condition); }, (limitMs)), "no luck waiting for: " #condition)

// The program's main dialog on this test's port map, its detection counted.
// The detection is the program's own ProgressDialog, on the device the
// dialog found for the chosen entry.
class E2eDialog : public Cvavave_dizaDlg {
public:
    explicit E2eDialog(PortMap* map) : Cvavave_dizaDlg(map) {}

    // Everything logged so far, as the log window shows it.
    std::string Logged() const { return logWindow.LogText().toStdString(); }

    int detections = 0;

protected:
    std::optional<DetectedRate> RunBaudDetection(const PortId& port) override
    {
        ++detections;
        return Cvavave_dizaDlg::RunBaudDetection(port);
    }
};

// The technician at the start-up dialogs: in the port list presses End and
// Enter (the simulator's port is the last entry), confirms any message box
// and notes its text. A port list shown more often than allowed is
// cancelled, so a failed detection ends the test instead of looping.
class StartUpUser : public QObject {
public:
    explicit StartUpUser(int selectionsAllowed = 1) : selectionsAllowed(selectionsAllowed)
    {
        connect(&watch, &QTimer::timeout, this, [this] { Look(); });
        watch.start(20);
    }

    QStringList portLists;  // the entries of each port list shown, comma-separated
    QStringList messages;

private:
    void Look()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || modal == handled)
            return;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            handled = box;
            messages << box->text();
            QTest::keyClick(box, Qt::Key_Return);
        } else if (auto* selection = qobject_cast<ComPortSelectDialog*>(modal)) {
            handled = selection;
            auto* list = selection->findChild<QComboBox*>(QStringLiteral("portList"));
            QStringList entries;
            for (int i = 0; list && i < list->count(); ++i)
                entries << list->itemText(i);
            portLists << entries.join(QLatin1Char(','));
            if (portLists.size() > selectionsAllowed || !list) {
                QTest::keyClick(selection, Qt::Key_Escape);
                return;
            }
            QTest::keyClick(list, Qt::Key_End);
            QTest::keyClick(selection, Qt::Key_Return);
        }
    }

    int selectionsAllowed;
    QTimer watch;
    QPointer<QWidget> handled;
};

ModemSimulator::Options Quick(ModemSimulator::Options options)
{
    options.restartTime = 300ms;
    options.otaTime = 400ms;
    options.otaProgressLines = 2;
    return options;
}

// A simulated modem linked at <dir>/modem and a port map that knows no
// hardware, so the modem is COM1 and the only entry of the port list.
struct Bench {
    explicit Bench(ModemSimulator::Options options = {})
        : sim(Quick(std::move(options))), map(dir.File("no-sys"), dir.File("modem")), dialog(&map)
    {
        started = sim.Start(dir.File("modem"));
    }

    // Runs the dialog as the program does. `script` runs once the main
    // window is up and waiting for the user; the dialog is closed after it.
    int Run(const std::function<void()>& script)
    {
        QTimer driver;
        QObject::connect(&driver, &QTimer::timeout, &dialog, [&] {
            if (!dialog.IsRunningModal() || !dialog.isVisible())
                return;
            driver.stop();
            script();
            dialog.EndDialog(IDOK);
        });
        driver.start(20);
        QTimer::singleShot(240000, &dialog, [this] { dialog.EndDialog(-1); });
        return dialog.DoModal();
    }

    QString SignalText() const { return dialog.signalValueLabel->text(); }
    int Meter() const { return dialog.signalMeter->value(); }
    bool Logged(const std::string& text) const { return dialog.Logged().find(text) != std::string::npos; }
    bool Heard(const std::string& command) const
    {
        for (const std::string& heard : sim.State().commands) {
            if (heard == command)
                return true;
        }
        return false;
    }

    TempDir dir{"vz_e2e"};
    ModemSimulator sim;
    PortMap map;
    E2eDialog dialog;
    StartUpUser user;
    bool started = false;
};

QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

// True when each text occurs in `log`, each after the one before it.
bool InOrder(const std::string& log, const std::vector<std::string>& texts, std::string* missing)
{
    std::size_t from = 0;
    for (const std::string& text : texts) {
        const std::size_t at = log.find(text, from);
        if (at == std::string::npos) {
            *missing = text;
            return false;
        }
        from = at + text.size();
    }
    return true;
}

}  // namespace

class EndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void detectionFindsModemRate_data();
    void detectionFindsModemRate();
    void fullRunProgramsModemAndMovesToNewRate();
    void hangUpWhileIdleRecoversByItself();
    void hangUpDuringRunEndsItAndNextRunSucceeds();
    void modemAtAnotherRateShowsNoSignalThenIsFound();
    void runsLeaveRecordsWithTheWindowsLog();
};

void EndToEndTest::detectionFindsModemRate_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("listPosition");
    QTest::addColumn<bool>("garbageFirst");
    QTest::newRow("115200, the first rate tried") << 115200 << 8 << false;
    QTest::newRow("19200, after three rates of noise") << 19200 << 5 << true;
    QTest::newRow("300, the last rate tried") << 300 << 0 << true;
}

void EndToEndTest::detectionFindsModemRate()
{
    QFETCH(int, rate);
    QFETCH(int, listPosition);
    QFETCH(bool, garbageFirst);

    ModemSimulator::Options options;
    options.baudRate = rate;
    options.rssi = 17;
    Bench bench(options);
    QVERIFY(bench.started);

    QString title, detected, chosen;
    int chosenIndex = -1, portRate = 0, meter = -1;
    std::size_t garbledAtStart = 0;
    ModemState state;
    const int result = bench.Run([&] {
        garbledAtStart = bench.sim.State().garbledBytes;
        title = bench.dialog.windowTitle();
        detected = bench.dialog.detectedBaudEdit->text();
        chosen = bench.dialog.baudCombo->currentText();
        chosenIndex = bench.dialog.baudCombo->currentIndex();
        portRate = bench.dialog.serialPort.CurrentBaudRate();
        // rssi 17 is 2 * 17 - 113 = -79 dBm.
        E2E_WAIT(bench.SignalText() == QLatin1String("-79"), 30000);
        meter = bench.Meter();
        state = bench.sim.State();
    });
    if (QTest::currentTestFailed())
        return;  // the script said why

    QCOMPARE(result, int(IDOK));
    // The simulator's link, named after itself.
    QCOMPARE(bench.user.portLists, QStringList{QStringLiteral("COM1 \u2014 modem")});
    QCOMPARE(bench.user.messages, QStringList{});
    QCOMPARE(bench.dialog.detections, 1);
    QCOMPARE(title, QStringLiteral("Vavavediza - COM1 Settings"));
    QCOMPARE(detected, QString::number(rate));
    QCOMPARE(chosen, QString::number(rate));
    QCOMPARE(chosenIndex, listPosition);
    QCOMPARE(portRate, rate);
    QCOMPARE(meter, 17);
    QCOMPARE(state.peerRate, rate);
    // Faster rates reach the modem as noise; nothing they carried was taken
    // for a command.
    QCOMPARE(garbledAtStart > 0, garbageFirst);
    QVERIFY(!state.commands.empty());
    for (const std::string& command : state.commands)
        QCOMPARE(Q(command), QStringLiteral("AT+CSQ"));
}

void EndToEndTest::fullRunProgramsModemAndMovesToNewRate()
{
    Bench bench;  // 9600, rssi 20
    QVERIFY(bench.started);

    QString chosen, detectedAfter, textAfter;
    int portRateAfter = 0, meterAfter = -1;
    ModemState state;
    bench.Run([&] {
        // A reading first: -73 dBm lets the run go on to the over-air update.
        E2E_WAIT(bench.SignalText() == QLatin1String("-73"), 30000);
        QTest::keyClicks(bench.dialog.mdnEdit, QString::fromStdString(kMdn));
        QTest::keyClick(bench.dialog.baudCombo, Qt::Key_Down);
        QTest::keyClick(bench.dialog.baudCombo, Qt::Key_Down);
        chosen = bench.dialog.baudCombo->currentText();
        QVERIFY(bench.dialog.startButton->isEnabled());
        QTest::mouseClick(bench.dialog.startButton, Qt::LeftButton);

        E2E_WAIT(bench.Logged(kSucceeded), 90000);
        detectedAfter = bench.dialog.detectedBaudEdit->text();
        QCOMPARE(bench.dialog.startButton->text(), QStringLiteral("Start"));

        // The idle poll goes on at the new rate: a new value gets through.
        bench.sim.SetRssi(26);
        E2E_WAIT(bench.SignalText() == QLatin1String("-61"), 30000);
        meterAfter = bench.Meter();
        textAfter = bench.SignalText();
        portRateAfter = bench.dialog.serialPort.CurrentBaudRate();
        state = bench.sim.State();
    });
    if (QTest::currentTestFailed())
        return;  // the script said why

    QCOMPARE(chosen, QStringLiteral("38400"));
    QCOMPARE(Q(state.committedMdn), Q(kMdn));
    QCOMPARE(Q(state.committedMin), Q("31000" + kMdn));
    QCOMPARE(state.commits, 1);
    QCOMPARE(state.restarts, 1);
    QCOMPARE(state.otaCompleted, 1);
    QCOMPARE(state.storedRate, 38400);
    QCOMPARE(state.currentRate, 38400);
    QCOMPARE(state.s0, 1);
    QCOMPARE(state.cicb, 0);
    QCOMPARE(Q(state.ifc), QStringLiteral("0,0"));
    QVERIFY(bench.Heard("ATS0=1+CICB=0;+IFC=0,0;+IPR=38400;&W"));
    QCOMPARE(detectedAfter, QStringLiteral("38400"));
    QCOMPARE(portRateAfter, 38400);
    QCOMPARE(state.peerRate, 38400);
    QCOMPARE(meterAfter, 26);

    std::string missing;
    QVERIFY2(InOrder(bench.dialog.Logged(),
                     {kInitializing, "\n---------- Begin Check Version ----------\n",
                      "\n---------- Unlock Module ----------\n", "\n---------- Enter MDN ----------\n",
                      "\n---------- Enter MIN ----------\n", "\n---------- Commit Changes ----------\n",
                      "\n---------- Wait For Reboot ----------\n", "+WIND: 3",
                      "\n---------- Check Signal Strength ----------\n", "\n---------- Over-Air-Updates ----------\n",
                      "+WROM: 1", "\n---------- Set Datalogger Settings ----------\n", kSucceeded},
                     &missing),
             missing.c_str());
    QVERIFY(!bench.Logged(kStoppedWithError));
}

void EndToEndTest::hangUpWhileIdleRecoversByItself()
{
    Bench bench;
    QVERIFY(bench.started);

    bool runningAfter = true;
    int meterAfter = -1;
    ModemState state;
    bench.Run([&] {
        E2E_WAIT(bench.SignalText() == QLatin1String("-73"), 30000);
        bench.sim.SetRssi(9);
        QVERIFY(bench.sim.HangUp(300ms));
        E2E_WAIT(bench.sim.State().lineUp, 10000);
        // Only a port re-opened on the new line can read the new value.
        E2E_WAIT(bench.SignalText() == QLatin1String("-95"), 30000);
        meterAfter = bench.Meter();
        runningAfter = bench.dialog.machine.IsRunning();
        QVERIFY(bench.dialog.isVisible());
        QVERIFY(bench.dialog.serialPort.IsOpen());
        state = bench.sim.State();
    });
    if (QTest::currentTestFailed())
        return;  // the script said why

    QCOMPARE(state.hangUps, 1);
    QCOMPARE(meterAfter, 9);
    QVERIFY(!runningAfter);
    QVERIFY(bench.dialog.Logged().empty());  // the idle poll logs nothing
}

void EndToEndTest::hangUpDuringRunEndsItAndNextRunSucceeds()
{
    // The MDN is never answered, so the run sits in that wait when the line
    // drops.
    ModemSimulator::Options options;
    options.faults.noAnswerOn = {"AT+WMDN"};
    Bench bench(options);
    QVERIFY(bench.started);

    QString captionAfterFailure;
    bool runningAfterFailure = true;
    ModemState state;
    bench.Run([&] {
        E2E_WAIT(bench.SignalText() == QLatin1String("-73"), 30000);
        QTest::keyClicks(bench.dialog.mdnEdit, QString::fromStdString(kMdn));
        QTest::keyClick(bench.dialog.mdnEdit, Qt::Key_Return);
        QVERIFY(bench.dialog.machine.IsRunning());
        E2E_WAIT(bench.Heard("AT+WMDN=" + kMdn), 30000);
        QVERIFY(bench.sim.HangUp(300ms));

        E2E_WAIT(bench.Logged(kStoppedWithError), 30000);
        captionAfterFailure = bench.dialog.startButton->text();
        runningAfterFailure = bench.dialog.machine.IsRunning();

        // The line is back and the modem well again: polls read it, and the
        // next run goes through.
        bench.sim.SetFaults({});
        E2E_WAIT(bench.sim.State().lineUp, 10000);
        bench.sim.SetRssi(24);
        E2E_WAIT(bench.SignalText() == QLatin1String("-65"), 30000);
        QTest::keyClick(bench.dialog.mdnEdit, Qt::Key_Return);
        E2E_WAIT(bench.Logged(kSucceeded), 90000);
        state = bench.sim.State();
    });
    if (QTest::currentTestFailed())
        return;  // the script said why

    QCOMPARE(captionAfterFailure, QStringLiteral("Start"));
    QVERIFY(!runningAfterFailure);
    std::string missing;
    QVERIFY2(InOrder(bench.dialog.Logged(),
                     {kInitializing, "\n---------- Enter MDN ----------\n", "COM1 (" + bench.dir.File("modem") + ") disappeared",
                      kStoppedWithError, kInitializing, "\n---------- Enter MDN ----------\n", kSucceeded},
                     &missing),
             missing.c_str());
    QCOMPARE(state.hangUps, 1);
    QCOMPARE(state.commits, 1);
    QCOMPARE(Q(state.committedMdn), Q(kMdn));
    QCOMPARE(Q(state.committedMin), Q("31000" + kMdn));
    QCOMPARE(state.storedRate, 9600);
}

void EndToEndTest::modemAtAnotherRateShowsNoSignalThenIsFound()
{
    Bench bench;
    QVERIFY(bench.started);

    int meterWhileLost = -1, meterAfter = -1;
    QString chosenBefore, chosenAfter, detectedAfter;
    std::size_t garbledBefore = 0, garbledWhileLost = 0;
    bench.Run([&] {
        E2E_WAIT(bench.SignalText() == QLatin1String("-73"), 30000);
        garbledBefore = bench.sim.State().garbledBytes;
        chosenBefore = bench.dialog.baudCombo->currentText();

        // Another modem, or this one set to another rate behind the
        // program's back: the polls go unanswered and the meter empties.
        bench.sim.SetBaudRate(19200);
        E2E_WAIT(bench.SignalText().isEmpty(), 30000);
        meterWhileLost = bench.Meter();
        garbledWhileLost = bench.sim.State().garbledBytes;

        // After three unanswered polls the rates are tried one per poll
        // cycle, and 19200 answers.
        E2E_WAIT(bench.dialog.detectedBaudEdit->text() == QLatin1String("19200"), 60000);
        E2E_WAIT(bench.SignalText() == QLatin1String("-73"), 30000);
        meterAfter = bench.Meter();
        chosenAfter = bench.dialog.baudCombo->currentText();
        detectedAfter = bench.dialog.detectedBaudEdit->text();
    });
    if (QTest::currentTestFailed())
        return;  // the script said why

    QCOMPARE(meterWhileLost, 0);
    QVERIFY(garbledWhileLost > garbledBefore);  // the polls went on, as noise
    QCOMPARE(meterAfter, 20);
    QCOMPARE(detectedAfter, QStringLiteral("19200"));
    QCOMPARE(chosenAfter, chosenBefore);  // the datalogger's rate stays as chosen
    QCOMPARE(bench.dialog.serialPort.CurrentBaudRate(), 19200);
    QVERIFY(bench.dialog.Logged().empty());
}

void EndToEndTest::runsLeaveRecordsWithTheWindowsLog()
{
    TempDir state("vz_e2e_state");
    ScopedEnv own("VAVAVEDIZA_STATE_DIR", state.path);
    Bench bench;
    QVERIFY(bench.started);

    QString firstRun, secondRun;
    bench.Run([&] {
        E2E_WAIT(bench.SignalText() == QLatin1String("-73"), 30000);
        QTest::keyClicks(bench.dialog.mdnEdit, QString::fromStdString(kMdn));
        QTest::mouseClick(bench.dialog.startButton, Qt::LeftButton);
        E2E_WAIT(bench.Logged(kSucceeded), 90000);
        firstRun = bench.dialog.logWindow.LogText();
        const std::size_t firstLogged = bench.dialog.Logged().size();

        QTest::mouseClick(bench.dialog.startButton, Qt::LeftButton);
        E2E_WAIT(bench.dialog.Logged().find("\n---------- Unlock Module ----------\n", firstLogged) != std::string::npos,
                 30000);
        QTest::mouseClick(bench.dialog.startButton, Qt::LeftButton);  // Stop
        QVERIFY(!bench.dialog.machine.IsRunning());
        secondRun = bench.dialog.logWindow.LogText().mid(firstRun.size());
        // Written away from the window's loop, a moment after each run.
        const auto recordLines = [&] {
            const std::string text = ReadWholeFile(RecordStore(state.path).RecordsPath());
            return std::count(text.begin(), text.end(), '\n');
        };
        E2E_WAIT(recordLines() == 2, 10000);
    });
    if (QTest::currentTestFailed())
        return;  // the script said why

    const RecordStore store(state.path);
    const std::string lines = ReadWholeFile(store.RecordsPath());
    QCOMPARE(std::count(lines.begin(), lines.end(), '\n'), 2L);
    const std::vector<RunRecord> records = store.ReadHistory(10);
    QCOMPARE(records.size(), std::size_t(2));
    QCOMPARE(records[0].result, RunOutcome::Success);
    QCOMPARE(records[1].result, RunOutcome::Interrupted);
    // Stopped wherever the run had come to.
    QVERIFY(records[1].failedStep.has_value());
    for (const RunRecord& record : records) {
        QCOMPARE(Q(record.mdn), Q(kMdn));
        QCOMPARE(Q(record.port), QStringLiteral("COM1"));
        QCOMPARE(Q(record.device), Q(bench.dir.File("modem")));
        QVERIFY(record.logFile.has_value());
    }
    QVERIFY(firstRun.startsWith(Q(kInitializing)));
    QVERIFY(secondRun.startsWith(Q(kInitializing)));
    QVERIFY(secondRun.endsWith(QStringLiteral("********** Vavavediza Stopped **********\n")));
    QVERIFY(secondRun.contains(Q("\n---------- " + *records[1].failedStep + " ----------\n")));
    // Each line of the file starts with its time; the rest is the log as shown.
    QCOMPARE(QString::fromStdString(WithoutLineTimes(ReadWholeFile(state.File(*records[0].logFile))).value_or("?")),
             firstRun);
    QCOMPARE(QString::fromStdString(WithoutLineTimes(ReadWholeFile(state.File(*records[1].logFile))).value_or("?")),
             secondRun);
}

QTEST_MAIN(EndToEndTest)
#include "inprocess_test.moc"
