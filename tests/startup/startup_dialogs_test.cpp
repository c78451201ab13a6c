#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cerrno>
#include <functional>
#include <memory>

#include "link/com_port_select_dialog.h"
#include "link/port_map.h"
#include "link/progress_dialog.h"
#include "link/rates.h"
#include "link/serial_port.h"
#include "platform/clock.h"
#include "resources/resources.h"
#include "sim/modem_simulator.h"
#include "tests/link/pty_pair.h"
#include "tests/support/timed_line_port.h"

namespace {

// Runs `dialog` modally; `action` runs once its modal loop is up. A dialog
// that never ends is ended with -1 so a fault shows as a failure, not a hang;
// so is one whose action failed a check.
int RunModal(Dialog& dialog, const std::function<void()>& action = {})
{
    if (action) {
        QTimer::singleShot(0, &dialog, [&dialog, action] {
            action();
            if (QTest::currentTestFailed() && dialog.isVisible())
                dialog.EndDialog(-1);
        });
    }
    QTimer::singleShot(30000, &dialog, [&dialog] { dialog.EndDialog(-1); });
    return dialog.DoModal();
}

QStringList Entries(QComboBox* list)
{
    QStringList entries;
    for (int i = 0; i < list->count(); ++i)
        entries << list->itemText(i);
    return entries;
}

QPushButton* Button(QWidget& dialog, const char* name)
{
    return dialog.findChild<QPushButton*>(QString::fromLatin1(name));
}

void MakeDir(const QString& path)
{
    QVERIFY(QDir().mkpath(path));
}

void WriteText(const QString& path, const QByteArray& text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(text), text.size());
}

void Touch(const QString& path)
{
    WriteText(path, {});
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
// The device the scripted ports stand for; they open whatever path is given.
const std::string kDevice = "/dev/ttyUSB3";

// Real time, twenty times as fast: the probe's waits on it pass quickly,
// while the dialog's own timers and the tick chain run as they do for real.
class QuickClock : public Clock {
public:
    uint32_t GetTickCount() override { return start + 20 * (SystemClock::Instance().GetTickCount() - start); }

private:
    uint32_t start = SystemClock::Instance().GetTickCount();
};

}  // namespace

class StartupDialogsTest : public QObject {
    Q_OBJECT

private slots:
    void init();

    void portListIsSortedIgnoringCaseWithFirstPreselected();
    void okWithoutTouchingGivesFirstEntry();
    void choosingAnEntryGivesIt();
    void loadingSelectsByComNumber_data();
    void loadingSelectsByComNumber();
    void noPortSaysWhyAndKeepsOkOffUntilOneAppears();
    void portListShowsTheNamesThatStayPut();
    void noPortNamesTheAdapterBrlttyTook();
    void portsComeAndGoWhileOpen();
    void showsTheApplicationIcon();
    void selectionIsCentredAndKeepsItsPlace();
    void selectionTitleIsNotCut_data();
    void selectionTitleIsNotCut();
    void cancelGivesTwoAndKeepsSelectedPort_data();
    void cancelGivesTwoAndKeepsSelectedPort();

    void probeFindsModem_data();
    void probeFindsModem();
    void probeReportsNoModem();
    void probeReportsOpenFailure();
    void probeOpenFailureOfSerialPortNamesTheReason_data();
    void probeOpenFailureOfSerialPortNamesTheReason();
    void probeCancelBetweenSteps();
    void probeGoesOnWithoutInput();
    void probeStepsFollowOneAnotherWhenIdle();
    void probeFindsSimulatedModemThroughSerialPort();

private:
    // A map with COM1 (a fake USB adapter in a made-up /sys) and extra
    // devices COM2 and COM10: COM3..COM9 were numbered, then went away.
    // The entries read "COM1 — FT232R USB UART (A50285BI), ttyUSB0",
    // "COM10 — port10" and "COM2 — port2".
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
    for (const auto& [name, value] : {std::pair{"idVendor", "0403"},
                                      {"idProduct", "6001"},
                                      {"product", "FT232R USB UART"},
                                      {"serial", "A50285BI"}}) {
        WriteText(tty + QStringLiteral("/device/") + QLatin1String(name), QByteArray(value) + '\n');
    }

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
    QCOMPARE(entries, (QStringList{QStringLiteral("COM1 \u2014 FT232R USB UART (A50285BI), ttyUSB0"),
                                   QStringLiteral("COM10 \u2014 port10"), QStringLiteral("COM2 \u2014 port2")}));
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

void StartupDialogsTest::loadingSelectsByComNumber_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("index");
    QTest::newRow("other case") << "com2" << 2;
    QTest::newRow("first that begins with it") << "COM1" << 0;
    QTest::newRow("longer number") << "COM10" << 1;
    QTest::newRow("not listed") << "COM5" << 1;
}

void StartupDialogsTest::loadingSelectsByComNumber()
{
    QFETCH(QString, field);
    QFETCH(int, index);
    auto map = MapWithThreePorts();
    ComPortSelectDialog dialog(nullptr, map.get());
    int current = -2;
    RunModal(dialog, [&] {
        auto* list = dialog.findChild<QComboBox*>();
        list->setCurrentIndex(1);  // COM10, so that "left alone" shows
        dialog.selectedPort = field.toStdString();
        dialog.UpdateData(false);
        current = list->currentIndex();
        dialog.EndDialog(IDCANCEL);
    });
    QCOMPARE(current, index);
}

void StartupDialogsTest::noPortSaysWhyAndKeepsOkOffUntilOneAppears()
{
    const QString link = dir->filePath(QStringLiteral("modem"));
    PortMap map(dir->filePath(QStringLiteral("nosys")).toStdString(), link.toStdString());
    ComPortSelectDialog dialog(nullptr, &map);
    dialog.selectedPort = "COM7";
    PtyPair pty;
    QVERIFY(!pty.slavePath.empty());

    std::string selectedOnceListed;
    const int result = RunModal(dialog, [&] {
        auto* list = dialog.findChild<QComboBox*>(QStringLiteral("portList"));
        auto* message = dialog.findChild<QLabel*>(QStringLiteral("noPortsMessage"));
        auto* ok = Button(dialog, "okButton");
        QCOMPARE(list->count(), 0);
        QVERIFY(message->isVisible());
        QVERIFY(message->text().startsWith(QStringLiteral("No serial ports found")));
        QVERIFY(message->text().contains(QStringLiteral("plugged in")));
        QVERIFY(message->text().contains(QStringLiteral("sudo usermod -aG dialout $USER")));
        QVERIFY(message->text().contains(QStringLiteral("log in again")));
        // The whole message is on the dialog, above the buttons.
        QVERIFY(dialog.rect().contains(message->geometry()));
        QVERIFY(message->geometry().bottom() < ok->geometry().top());
        QVERIFY(!ok->isEnabled());

        // Neither the button, nor Enter, nor an accept from elsewhere goes
        // on without a port.
        ok->click();
        QTest::keyClick(&dialog, Qt::Key_Return);
        static_cast<QDialog&>(dialog).accept();
        QVERIFY(dialog.isVisible());

        QVERIFY(QFile::link(QString::fromStdString(pty.slavePath), link));
        QTRY_VERIFY(ok->isEnabled());
        QCOMPARE(Entries(list), QStringList{QStringLiteral("COM1 \u2014 modem")});
        QCOMPARE(list->currentIndex(), 0);
        QVERIFY(!message->isVisible());
        // Preselected, not chosen.
        selectedOnceListed = dialog.selectedPort;
        // Enter takes the port that appeared, wherever the focus went while
        // the list was empty.
        QWidget* focused = dialog.focusWidget();
        QVERIFY(focused != nullptr);
        QTest::keyClick(focused, Qt::Key_Return);
    });
    QCOMPARE(result, 1);
    QCOMPARE(selectedOnceListed, std::string("COM7"));
    QCOMPARE(dialog.selectedPort, std::string("COM1"));
}

void StartupDialogsTest::portListShowsTheNamesThatStayPut()
{
    // ttyUSB0 under its by-id and by-path names, as udev links them.
    const QString dev = dir->filePath(QStringLiteral("dev"));
    const QString byId = QStringLiteral("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    const QString byPath = QStringLiteral("pci-0000:00:14.0-usb-0:2:1.0-port0");
    MakeDir(dev + QStringLiteral("/serial/by-id"));
    MakeDir(dev + QStringLiteral("/serial/by-path"));
    QVERIFY(QFile::link(QStringLiteral("../../ttyUSB0"), dev + QStringLiteral("/serial/by-id/") + byId));
    QVERIFY(QFile::link(QStringLiteral("../../ttyUSB0"), dev + QStringLiteral("/serial/by-path/") + byPath));
    const QString sys = dir->filePath(QStringLiteral("sys"));
    MakeDir(sys + QStringLiteral("/class/tty/ttyUSB0/device/driver"));
    PortMap map(sys.toStdString(), "", dev.toStdString());
    ComPortSelectDialog dialog(nullptr, &map);
    QStringList entries;
    QString tip;
    RunModal(dialog, [&] {
        auto* list = dialog.findChild<QComboBox*>();
        entries = Entries(list);
        tip = list->itemData(0, Qt::ToolTipRole).toString();
        dialog.EndDialog(IDCANCEL);
    });
    // The slot of the hub shows in the list; both names in the tip.
    QCOMPARE(entries, QStringList{QStringLiteral("COM1 \u2014 ttyUSB0, by-path ") + byPath});
    QCOMPARE(tip, QStringLiteral("/dev/ttyUSB0\n/dev/serial/by-id/") + byId + QStringLiteral("\n/dev/serial/by-path/") +
                      byPath);
}

void StartupDialogsTest::noPortNamesTheAdapterBrlttyTook()
{
    // A CH340 that a program claimed (usbfs) has no tty; brltty's rules are there.
    const QString usb = dir->filePath(QStringLiteral("sys/bus/usb/devices/1-2"));
    MakeDir(usb + QStringLiteral("/1-2:1.0/driver"));
    WriteText(usb + QStringLiteral("/idVendor"), "1a86\n");
    WriteText(usb + QStringLiteral("/idProduct"), "7523\n");
    const QString rules = dir->filePath(QStringLiteral("rules"));
    MakeDir(rules);
    WriteText(rules + QStringLiteral("/85-brltty.rules"), "# braille displays\n");
    qputenv("VAVAVEDIZA_UDEV_RULES", rules.toLocal8Bit());
    PortMap map(dir->filePath(QStringLiteral("sys")).toStdString(), "");
    ComPortSelectDialog dialog(nullptr, &map);
    QString text;
    RunModal(dialog, [&] {
        text = dialog.findChild<QLabel*>(QStringLiteral("noPortsMessage"))->text();
        dialog.EndDialog(IDCANCEL);
    });
    qunsetenv("VAVAVEDIZA_UDEV_RULES");
    QVERIFY2(text.startsWith(QStringLiteral("No serial ports found: the USB serial adapter 1a86:7523 has no port, "
                                            "and brltty")),
             qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("sudo ln -s /dev/null /etc/udev/rules.d/85-brltty.rules")));
    // The rest of the message stays.
    QVERIFY(text.contains(QStringLiteral("Check that the serial adapter is plugged in")));
}

void StartupDialogsTest::portsComeAndGoWhileOpen()
{
    // A device that is always there, and a simulated modem that is plugged
    // in and pulled out while the list is open.
    const QString fixed = dir->filePath(QStringLiteral("fixed"));
    const QString link = dir->filePath(QStringLiteral("modem"));
    Touch(fixed);
    PortMap map(dir->filePath(QStringLiteral("nosys")).toStdString(), (fixed + QLatin1Char(':') + link).toStdString());
    ModemSimulator modem{ModemSimulator::Options{}};
    ComPortSelectDialog dialog(nullptr, &map);
    const QString com1 = QStringLiteral("COM1 \u2014 fixed");
    const QString com2 = QStringLiteral("COM2 \u2014 modem");

    std::string selectedAfterPulled;
    const int result = RunModal(dialog, [&] {
        auto* list = dialog.findChild<QComboBox*>(QStringLiteral("portList"));
        QCOMPARE(Entries(list), QStringList{com1});

        QVERIFY2(modem.Start(link.toStdString()), modem.LastError().c_str());
        QTRY_COMPARE(Entries(list), (QStringList{com1, com2}));
        QCOMPARE(list->currentText(), com1);

        list->setFocus();
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(dialog.selectedPort, std::string("COM2"));

        // The chosen port stays chosen as the list changes around it.
        QVERIFY(QFile::remove(fixed));
        QTRY_COMPARE(Entries(list), QStringList{com2});
        QCOMPARE(list->currentText(), com2);
        Touch(fixed);
        QTRY_COMPARE(Entries(list), (QStringList{com1, com2}));
        QCOMPARE(list->currentText(), com2);

        // Pulled out: the first entry is preselected; what the user chose
        // last is kept until OK.
        modem.Stop();
        QTRY_COMPARE(Entries(list), QStringList{com1});
        QCOMPARE(list->currentIndex(), 0);
        selectedAfterPulled = dialog.selectedPort;

        // Back under the same number.
        QVERIFY2(modem.Start(link.toStdString()), modem.LastError().c_str());
        QTRY_COMPARE(Entries(list), (QStringList{com1, com2}));
        QCOMPARE(list->currentText(), com1);
        QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Return);
    });
    modem.Stop();

    QCOMPARE(result, 1);
    QCOMPARE(selectedAfterPulled, std::string("COM2"));
    QCOMPARE(dialog.selectedPort, std::string("COM2"));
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

void StartupDialogsTest::selectionIsCentredAndKeepsItsPlace()
{
    auto map = MapWithThreePorts();
    QWidget owner;  // hidden, as the main window is during start-up
    owner.move(0, 0);
    QRect first;
    QRect area;
    {
        ComPortSelectDialog dialog(&owner, map.get());
        RunModal(dialog, [&] {
            first = dialog.frameGeometry();
            area = dialog.screen()->availableGeometry();
            dialog.move(first.topLeft() + QPoint(-37, 23));  // the user moves it
            Button(dialog, "cancelButton")->click();
        });
    }
    const QString where = QStringLiteral("dialog %1,%2 %3x%4 on %5x%6")
                              .arg(first.x())
                              .arg(first.y())
                              .arg(first.width())
                              .arg(first.height())
                              .arg(area.width())
                              .arg(area.height());
    QVERIFY2(qAbs(first.center().x() - area.center().x()) <= 1, qPrintable(where));
    QVERIFY2(qAbs(first.center().y() - area.center().y()) <= 1, qPrintable(where));

    // Shown again for the same owner: where it was left.
    ComPortSelectDialog again(&owner, map.get());
    QPoint second;
    RunModal(again, [&] {
        second = again.frameGeometry().topLeft();
        Button(again, "cancelButton")->click();
    });
    QCOMPARE(second, first.topLeft() + QPoint(-37, 23));
}

void StartupDialogsTest::selectionTitleIsNotCut_data()
{
    QTest::addColumn<int>("pointSize");
    QTest::newRow("9 pt") << 9;
    QTest::newRow("14 pt") << 14;
    QTest::newRow("24 pt") << 24;
}

void StartupDialogsTest::selectionTitleIsNotCut()
{
    QFETCH(int, pointSize);
    const QFont before = QApplication::font();
    QFont font = before;
    font.setPointSize(pointSize);
    QApplication::setFont(font);
    // One port with a short name: the list asks for no more than its least.
    Touch(dir->filePath(QStringLiteral("m")));
    PortMap map(dir->filePath(QStringLiteral("nosys")).toStdString(), dir->filePath(QStringLiteral("m")).toStdString());
    ComPortSelectDialog dialog(nullptr, &map);
    int width = 0;
    QRect buttons;
    RunModal(dialog, [&] {
        width = dialog.width();
        buttons = Button(dialog, "okButton")->geometry().united(Button(dialog, "cancelButton")->geometry());
        dialog.close();
    });
    QApplication::setFont(before);
    // The title in bold, centred, with the icon and three title bar buttons
    // on one side and as much room on the other.
    font.setBold(true);
    const int needed = QFontMetrics(font).horizontalAdvance(QStringLiteral("Vavavediza - Select COM Port")) +
                       6 * dialog.style()->pixelMetric(QStyle::PM_TitleBarHeight);
    QVERIFY2(width >= needed, qPrintable(QStringLiteral("%1 < %2").arg(width).arg(needed)));
    // The buttons stay in the middle of the wider dialog (the layout's own
    // middle is a dialog unit off).
    QVERIFY2(qAbs(buttons.center().x() - width / 2) <= width / 50 + 2,
             qPrintable(QStringLiteral("buttons centred at %1 of %2").arg(buttons.center().x()).arg(width)));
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
    QTest::addColumn<QList<int>>("barAtOpens");
    QTest::newRow("115200") << 115200 << QList<int>{0};
    QTest::newRow("9600") << 9600 << QList<int>{0, 12, 25, 37, 50};
    QTest::newRow("300") << 300 << QList<int>{0, 12, 25, 37, 50, 62, 75, 87, 100};
}

void StartupDialogsTest::probeFindsModem()
{
    QFETCH(int, modemRate);
    QFETCH(QList<int>, barAtOpens);

    QuickClock clock;
    TimedLinePort port(clock);
    port.replies[modemRate] = {kReply, 60};
    RecordingProgressDialog dialog(kDevice, "COM4", port, clock);
    auto* bar = dialog.findChild<QProgressBar*>();
    QList<int> seen;
    port.onOpen = [&] { seen << bar->value(); };

    UserActivity hand(dialog);
    const int result = RunModal(dialog);

    QCOMPARE(result, 1);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Vavavediza - COM4"));
    QVERIFY(dialog.Detected().has_value());
    QCOMPARE(dialog.Detected()->baudRate, modemRate);
    // It stops at the speed that answered, tried on the device it was given.
    QCOMPARE(dialog.Probe().Trying(), modemRate);
    QCOMPARE(port.openedRates.back(), modemRate);
    QCOMPARE(port.openedDevices, std::vector<std::string>(port.openedRates.size(), kDevice));
    // The bar shows each speed's position from the moment it is tried.
    QCOMPARE(seen, barAtOpens);
    QCOMPARE(bar->maximum(), 100);
    QVERIFY(dialog.messages.isEmpty());
    QVERIFY(!port.IsOpen());
}

void StartupDialogsTest::probeReportsNoModem()
{
    QuickClock clock;
    TimedLinePort port(clock);
    RecordingProgressDialog dialog(kDevice, "COM4", port, clock);

    UserActivity hand(dialog);
    const int result = RunModal(dialog);

    QCOMPARE(result, 2);
    QCOMPARE(dialog.messages, QStringList{"\nNo modem detected on COM4."});
    QCOMPARE(port.openedRates, std::vector<int>(ProbeRates.rbegin(), ProbeRates.rend()));
    QCOMPARE(dialog.Probe().Trying(), 300);  // the last speed there is
    QVERIFY(!dialog.Detected());
    QVERIFY(!port.IsOpen());
}

void StartupDialogsTest::probeReportsOpenFailure()
{
    QuickClock clock;
    TimedLinePort port(clock);
    port.refuseAll = true;
    RecordingProgressDialog dialog(kDevice, "COM12", port, clock);

    UserActivity hand(dialog);
    const int result = RunModal(dialog);

    QCOMPARE(result, 2);
    QCOMPARE(dialog.messages, QStringList{"\nPort 12 failed to open."});
    QCOMPARE(dialog.barAtMessage, QList<int>{0});
    QCOMPARE(port.openedRates, std::vector<int>{115200});
}

void StartupDialogsTest::probeOpenFailureOfSerialPortNamesTheReason_data()
{
    QTest::addColumn<QString>("device");  // in the test's folder; empty: none
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shownAs");
    // The adapter was pulled out between the selection and the detection.
    QTest::newRow("COM7, its device gone") << "gone" << "COM7" << "Port 7";
    // What an empty port list confirmed leads to: no device, no name.
    QTest::newRow("no device at all") << "" << "" << "Port ";
}

void StartupDialogsTest::probeOpenFailureOfSerialPortNamesTheReason()
{
    QFETCH(QString, device);
    QFETCH(QString, name);
    QFETCH(QString, shownAs);

    SerialPort port;
    QuickClock clock;
    RecordingProgressDialog dialog(device.isEmpty() ? std::string() : dir->filePath(device).toStdString(),
                                   name.toStdString(), port, clock);

    UserActivity hand(dialog);
    const int result = RunModal(dialog);

    QCOMPARE(result, 2);
    QCOMPARE(port.LastError(), ENOENT);
    QCOMPARE(dialog.messages.size(), 1);
    const QString& message = dialog.messages.front();
    const QString reason = QString::fromStdString(DescribeOpenError(ENOENT));
    QVERIFY2(message.startsWith("\n" + shownAs) && message.endsWith(" failed to open.\n" + reason),
             qPrintable(message));
    QVERIFY(!dialog.Detected());
}

void StartupDialogsTest::probeCancelBetweenSteps()
{
    QuickClock clock;
    TimedLinePort port(clock);
    RecordingProgressDialog dialog(kDevice, "COM4", port, clock);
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
    QuickClock clock;
    TimedLinePort port(clock);
    port.replies[38400] = {kReply, 60};
    RecordingProgressDialog dialog(kDevice, "COM3", port, clock);

    const int result = RunModal(dialog);

    QCOMPARE(result, 1);
    QCOMPARE(dialog.Detected()->baudRate, 38400);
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
    QuickClock clock;
    TimedLinePort port(clock);
    WithoutKicks dialog(kDevice, "COM4", port, clock);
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
    SerialPort port;
    RecordingProgressDialog dialog(link.toStdString(), "COM1", port, SystemClock::Instance());
    UserActivity hand(dialog);

    const int result = RunModal(dialog);
    modem.Stop();

    QCOMPARE(result, 1);
    QCOMPARE(dialog.Detected()->baudRate, 57600);
    QVERIFY(dialog.messages.isEmpty());
    QVERIFY(!port.IsOpen());
    const ModemState state = modem.State();
    // The try at 115200 reached the modem only as line noise.
    QCOMPARE(state.commands, std::vector<std::string>{"AT+CSQ"});
    QVERIFY(state.garbledBytes > 0);
}

QTEST_MAIN(StartupDialogsTest)
#include "startup_dialogs_test.moc"
