// The window and ModemManager (python-dbusmock on a private system bus):
// once a port is chosen, ModemManager is asked to let go of the modem on it,
// without waiting for the answer; the log says so; the window gives the
// modem back when it closes.

#include <QTest>


#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/ui_test_support.h"

namespace {

const std::string kUid = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3";

}  // namespace

class ModemManagerWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void letsGoOnceThePortIsChosenAndTakesItBackAtTheEnd();

private:
    TempDir dir{"vz_mm_window"};
    PrivateSystemBus bus;
};

void ModemManagerWindowTest::initTestCase()
{
    if (!CanMockModemManager())
        QSKIP("python3-dbusmock or dbus-daemon is missing (scripts/setup.sh installs them)");
    QVERIFY2(bus.StartAsOurs(dir.path), bus.Problem().c_str());
}

void ModemManagerWindowTest::letsGoOnceThePortIsChosenAndTakesItBackAtTheEnd()
{
    FakeModemLine line;
    MockModemManager modemManager;
    MockModemManager::Options options;
    options.port = line.slavePath.substr(std::string("/dev/").size());
    options.uid = kUid;
    QVERIFY2(modemManager.Start(bus, dir.path, options), modemManager.Problem().c_str());

    auto dialog = std::make_unique<ScriptedMainDialog>(line.portMap.get());
    ScriptStartOn9600(*dialog);
    QVERIFY(dialog->Init());
    const QString said = QStringLiteral("ModemManager lets go of the modem on ") +
                         QString::fromStdString(line.slavePath) + QStringLiteral(" while Vavavediza uses it");
    QVERIFY(SpinUntil([&] { return dialog->logWindow.LogText().contains(said); }));
    QVERIFY(modemManager.WaitForLine("let go of " + kUid + " for :", std::chrono::seconds(5)));
    QCOMPARE(dialog->logWindow.LogText().count(QStringLiteral("ModemManager")), 1);

    dialog.reset();
    QVERIFY(modemManager.WaitForLine("took back " + kUid + ": released by :", std::chrono::seconds(5)));
}

QTEST_MAIN(ModemManagerWindowTest)
#include "modem_manager_window_test.moc"
