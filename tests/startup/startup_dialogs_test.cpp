#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cerrno>
#include <functional>
#include <memory>

#include "link/com_port_select_dialog.h"
#include "link/port_map.h"
#include "link/progress_dialog.h"
#include "link/serial_port.h"
#include "platform/clock.h"
#include "resources/resources.h"
#include "sim/modem_simulator.h"
#include "tests/startup/scripted_port.h"

namespace {

// Runs `dialog` modally; `action` runs once its modal loop is up. A dialog
// that never ends is ended with -1 so a fault shows as a failure, not a hang.
int RunModal(Dialog& dialog, const std::function<void()>& action = {})
{
    if (action)
        QTimer::singleShot(0, &dialog, action);
    QTimer::singleShot(30000, &dialog, [&dialog] { dialog.EndDialog(-1); });
    return dialog.DoModal();
}

QPushButton* Button(QWidget& dialog, const char* name)
{
    return dialog.findChild<QPushButton*>(QString::fromLatin1(name));
}

void MakeDir(const QString& path)
{
    QVERIFY(QDir().mkpath(path));
}

void Touch(const QString& path)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

// A hand on the mouse: moves over `target` every few milliseconds. Each move
// is input after which the running dialog gets an idle tick, so the probe
// does not have to wait for its own 2000 ms kicks.
class UserActivity {
public:
    explicit UserActivity(QWidget& target)
    {
        QObject::connect(&timer, &QTimer::timeout, &target, [this, &target] {
            const QPointF local(10 + (++moves % 2), 10);
            QCoreApplication::postEvent(&target, new QMouseEvent(QEvent::MouseMove, local, target.mapToGlobal(local),
                                                                 Qt::NoButton, Qt::NoButton, Qt::NoModifier));
        });
        timer.start(5);
    }

private:
    QTimer timer;
    int moves = 0;
};

// The probe dialog with its message boxes recorded instead of shown.
class RecordingProgressDialog : public ProgressDialog {
public:
    using ProgressDialog::ProgressDialog;

    QStringList messages;
    QList<int> barAtMessage;

protected:
    void ShowMessage(const QString& text) override
    {
        messages << text;
        barAtMessage << findChild<QProgressBar*>()->value();
    }
};

const std::string kReply = "AT+CSQ\r\r\n+CSQ: 22,99\r\n\r\nOK\r\n";

}  // namespace

class StartupDialogsTest : public QObject {
    Q_OBJECT

private slots:
    void init();

    void portListIsSortedIgnoringCaseWithFirstPreselected();
    void okWithoutTouchingGivesFirstEntry();
    void choosingAnEntryGivesIt();
    void emptyListGivesEmptyPort();
    void showsTheApplicationIcon();
    void cancelGivesTwoAndKeepsSelectedPort_data();
    void cancelGivesTwoAndKeepsSelectedPort();

    void probeFindsModem_data();
    void probeFindsModem();
    void probeReportsNoModem();
    void probeReportsOpenFailure();
    void probeOpenFailureOfSerialPortNamesTheReason();
    void probeCancelBetweenSteps();
    void probeGoesOnWithoutInput();
    void probeStepsFollowOneAnotherWhenIdle();
    void probeFindsSimulatedModemThroughSerialPort();

private:
    // A map with COM1 (a fake USB adapter in a made-up /sys) and extra
    // devices COM2 and COM10: COM3..COM9 were numbered, then went away.
    std::unique_ptr<PortMap> MapWithThreePorts();

    std::unique_ptr<QTemporaryDir> dir;
};

void StartupDialogsTest::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

std::unique_ptr<PortMap> StartupDialogsTest::MapWithThreePorts()
{
    const QString sys = dir->filePath(QStringLiteral("sys"));
    const QString tty = sys + QStringLiteral("/class/tty/ttyUSB0");
    MakeDir(tty + QStringLiteral("/device/driver"));

    QStringList extras;
    for (int n = 2; n <= 10; ++n) {
        extras << dir->filePath(QStringLiteral("port%1").arg(n));
        Touch(extras.back());
    }
    auto map = std::make_unique<PortMap>(sys.toStdString(), extras.join(QLatin1Char(':')).toStdString());
    map->List();  // numbers all ten
    for (int n = 3; n <= 9; ++n)
        QFile::remove(dir->filePath(QStringLiteral("port%1").arg(n)));
    return map;
}

void StartupDialogsTest::portListIsSortedIgnoringCaseWithFirstPreselected()
{
    auto map = MapWithThreePorts();
    ComPortSelectDialog dialog(nullptr, map.get());
    QStringList entries;
    QStringList tips;
    int current = -2;
    std::string selectedBeforeOk = "unset";
    const int result = RunModal(dialog, [&] {
        auto* list = dialog.findChild<QComboBox*>();
        for (int i = 0; i < list->count(); ++i) {
            entries << list->itemText(i);
            tips << list->itemData(i, Qt::ToolTipRole).toString();
        }
        current = list->currentIndex();
        selectedBeforeOk = dialog.selectedPort;
        Button(dialog, "cancelButton")->click();
    });

    QCOMPARE(result, 2);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Vavavediza - Select COM Port"));
    QVERIFY(dialog.findChild<QLabel*>()->text() == QStringLiteral("COM Ports"));
    QCOMPARE(entries, (QStringList{"COM1", "COM10", "COM2"}));
    QCOMPARE(current, 0);
    // Each entry names its device, so two adapters can be told apart.
    QCOMPARE(tips, (QStringList{"/dev/ttyUSB0", dir->filePath("port10"), dir->filePath("port2")}));
    // Preselecting is not a change of selection.
    QCOMPARE(selectedBeforeOk, std::string());
}

void StartupDialogsTest::okWithoutTouchingGivesFirstEntry()
{
    auto map = MapWithThreePorts();
    ComPortSelectDialog dialog(nullptr, map.get());
    const int result = RunModal(dialog, [&] { Button(dialog, "okButton")->click(); });
    QCOMPARE(result, 1);
    QCOMPARE(dialog.selectedPort, std::string("COM1"));
}

void StartupDialogsTest::choosingAnEntryGivesIt()
{
    auto map = MapWithThreePorts();
    ComPortSelectDialog dialog(nullptr, map.get());
    std::string afterChoice;
    const int result = RunModal(dialog, [&] {
        auto* list = dialog.findChild<QComboBox*>();
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Down);  // COM1 -> COM10
        afterChoice = dialog.selectedPort;
        // Enter acts on the default button, OK.
        QTest::keyClick(list, Qt::Key_Return);
    });
    QCOMPARE(afterChoice, std::string("COM10"));
    QCOMPARE(result, 1);
    QCOMPARE(dialog.selectedPort, std::string("COM10"));
}

void StartupDialogsTest::emptyListGivesEmptyPort()
{
    PortMap map(dir->filePath(QStringLiteral("nosys")).toStdString(), std::string());
    ComPortSelectDialog dialog(nullptr, &map);
    dialog.selectedPort = "COM7";
    int count = -1;
    const int result = RunModal(dialog, [&] {
        count = dialog.findChild<QComboBox*>()->count();
        Button(dialog, "okButton")->click();
    });
    QCOMPARE(count, 0);
    QCOMPARE(result, 1);
    QCOMPARE(dialog.selectedPort, std::string());
}

void StartupDialogsTest::showsTheApplicationIcon()
{
    InitResources();
    PortMap map(dir->filePath(QStringLiteral("nosys")).toStdString(), std::string());
    ComPortSelectDialog dialog(nullptr, &map);
    QIcon icon;
    RunModal(dialog, [&] {
        icon = dialog.windowIcon();
        dialog.close();
    });
    QVERIFY(!icon.isNull());
    QCOMPARE(icon.pixmap(32).toImage(), AppIcon().pixmap(32).toImage());
}

void StartupDialogsTest::cancelGivesTwoAndKeepsSelectedPort_data()
{
    QTest::addColumn<int>("how");
    QTest::newRow("Cancel button") << 0;
    QTest::newRow("Escape key") << 1;
    QTest::newRow("window closed") << 2;
}

void StartupDialogsTest::cancelGivesTwoAndKeepsSelectedPort()
{
    QFETCH(int, how);
    auto map = MapWithThreePorts();
    ComPortSelectDialog dialog(nullptr, map.get());
    dialog.selectedPort = "COM5";
    const int result = RunModal(dialog, [&] {
        if (how == 0)
            Button(dialog, "cancelButton")->click();
        else if (how == 1)
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else
            dialog.close();
    });
    QCOMPARE(result, 2);
    QCOMPARE(dialog.selectedPort, std::string("COM5"));
}

void StartupDialogsTest::probeFindsModem_data()
{
    QTest::addColumn<int>("modemRate");
    QTest::addColumn<int>("rateIndex");
    QTest::addColumn<QList<int>>("barAtOpens");
    QTest::newRow("115200") << 115200 << 7 << QList<int>{0};
    QTest::newRow("9600") << 9600 << 3 << QList<int>{0, 12, 25, 37, 50};
    QTest::newRow("300") << 300 << -1 << QList<int>{0, 12, 25, 37, 50, 62, 75, 87, 100};
}

void StartupDialogsTest::probeFindsModem()
{
    QFETCH(int, modemRate);
    QFETCH(int, rateIndex);
    QFETCH(QList<int>, barAtOpens);

    FakeClock clock;
    ScriptedPort port(clock);
    port.replies[modemRate] = {kReply, 60};
    RecordingProgressDialog dialog(4, port, clock);
    auto* bar = dialog.findChild<QProgressBar*>();
    QList<int> seen;
    port.onOpen = [&] { seen << bar->value(); };

    UserActivity hand(dialog);
    const int result = RunModal(dialog);

    QCOMPARE(result, 1);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Vavavediza - COM4"));
    QCOMPARE(dialog.detectedBaudRate, modemRate);
    QCOMPARE(dialog.rateIndex, rateIndex);
    // The bar shows each step's position before the port is touched.
    QCOMPARE(seen, barAtOpens);
    QCOMPARE(bar->maximum(), 100);
    QVERIFY(dialog.messages.isEmpty());
    QVERIFY(!port.IsOpen());
}

void StartupDialogsTest::probeReportsNoModem()
{
    FakeClock clock;
    ScriptedPort port(clock);
    RecordingProgressDialog dialog(4, port, clock);

    UserActivity hand(dialog);
    const int result = RunModal(dialog);

    QCOMPARE(result, 2);
    QCOMPARE(dialog.messages, QStringList{"\nNo modem detected on COM4."});
    QCOMPARE(port.openedRates.size(), size_t(9));
    QCOMPARE(dialog.rateIndex, -1);
    QVERIFY(!port.IsOpen());
}

void StartupDialogsTest::probeReportsOpenFailure()
{
    FakeClock clock;
    ScriptedPort port(clock);
    port.refuseAll = true;
    RecordingProgressDialog dialog(12, port, clock);

    UserActivity hand(dialog);
    const int result = RunModal(dialog);

    QCOMPARE(result, 2);
    QCOMPARE(dialog.messages, QStringList{"\nPort 12 failed to open."});
    QCOMPARE(dialog.barAtMessage, QList<int>{0});
    QCOMPARE(port.openedRates, std::vector<int>{115200});
}

void StartupDialogsTest::probeOpenFailureOfSerialPortNamesTheReason()
{
    // Port 0 is what an empty port list leads to; no map ever gives it out.
    PortMap map(dir->filePath(QStringLiteral("nosys")).toStdString(), std::string());
    SerialPort port(&map);
    FakeClock clock;
    RecordingProgressDialog dialog(0, port, clock);

    UserActivity hand(dialog);
    const int result = RunModal(dialog);

    QCOMPARE(result, 2);
    QCOMPARE(port.LastError(), ENOENT);
    const QString expected = QStringLiteral("\nPort 0 failed to open.\n") +
                             QString::fromStdString(DescribeOpenError(ENOENT));
    QCOMPARE(dialog.messages, QStringList{expected});
}

void StartupDialogsTest::probeCancelBetweenSteps()
{
    FakeClock clock;
    ScriptedPort port(clock);
    RecordingProgressDialog dialog(4, port, clock);
    auto* cancel = Button(dialog, "cancelButton");
    QVERIFY(cancel != nullptr);
    QCOMPARE(cancel->text(), QStringLiteral("&Cancel"));
    // The click lands while the second step runs, so it is handled after it.
    port.onOpen = [&] {
        if (port.openedRates.size() == 2)
            QMetaObject::invokeMethod(cancel, &QPushButton::click, Qt::QueuedConnection);
    };

    UserActivity hand(dialog);
    const int result = RunModal(dialog);

    QCOMPARE(result, 2);
    QVERIFY(dialog.messages.isEmpty());
    QVERIFY(port.openedRates.size() >= 2 && port.openedRates.size() < 9);
    QVERIFY(!port.IsOpen());
}

void StartupDialogsTest::probeGoesOnWithoutInput()
{
    // No hand on the mouse: the dialog's own timer has to keep the steps coming.
    FakeClock clock;
    ScriptedPort port(clock);
    port.replies[38400] = {kReply, 60};
    RecordingProgressDialog dialog(3, port, clock);

    const int result = RunModal(dialog);

    QCOMPARE(result, 1);
    QCOMPARE(dialog.detectedBaudRate, 38400);
    QCOMPARE(port.openedRates, (std::vector<int>{115200, 57600, 38400}));
}

void StartupDialogsTest::probeStepsFollowOneAnotherWhenIdle()
{
    // Neither input nor the dialog's own kicks: each finished step has to
    // bring the next one by itself.
    class WithoutKicks : public RecordingProgressDialog {
    public:
        using RecordingProgressDialog::RecordingProgressDialog;

    protected:
        bool OnInitDialog() override
        {
            const bool ready = RecordingProgressDialog::OnInitDialog();
            KillTimer(1);
            return ready;
        }
    };
    FakeClock clock;
    ScriptedPort port(clock);
    WithoutKicks dialog(4, port, clock);
    // A stalled probe ends the test with a wrong result instead of hanging it.
    QTimer::singleShot(10000, &dialog, [&dialog] { dialog.EndDialog(99); });

    QCOMPARE(RunModal(dialog), 2);
    QCOMPARE(dialog.messages, QStringList{"\nNo modem detected on COM4."});
    QCOMPARE(port.openedRates.size(), size_t(9));
}

void StartupDialogsTest::probeFindsSimulatedModemThroughSerialPort()
{
    // The real port on a pty, a modem that garbles everything sent at a
    // speed other than its own, and real time.
    const QString link = dir->filePath(QStringLiteral("modem"));
    ModemSimulator::Options options;
    options.baudRate = 57600;
    ModemSimulator modem(options);
    QVERIFY2(modem.Start(link.toStdString()), modem.LastError().c_str());
    PortMap map(dir->filePath(QStringLiteral("nosys")).toStdString(), link.toStdString());
    SerialPort port(&map);
    RecordingProgressDialog dialog(1, port, SystemClock::Instance());
    UserActivity hand(dialog);

    const int result = RunModal(dialog);
    modem.Stop();

    QCOMPARE(result, 1);
    QCOMPARE(dialog.detectedBaudRate, 57600);
    QCOMPARE(dialog.rateIndex, 6);
    QVERIFY(dialog.messages.isEmpty());
    QVERIFY(!port.IsOpen());
    const ModemState state = modem.State();
    // The try at 115200 reached the modem only as line noise.
    QCOMPARE(state.commands, std::vector<std::string>{"AT+CSQ"});
    QVERIFY(state.garbledBytes > 0);
}

QTEST_MAIN(StartupDialogsTest)
#include "startup_dialogs_test.moc"
