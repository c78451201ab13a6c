// The QtDBus link to ModemManager against python-dbusmock playing it on a
// private system bus: which modem has a port, InhibitDevice both ways and
// its refusals, answered at once (the command-line program) and from the
// event loop (the window), and the hold over it.

#include <QCoreApplication>
#include <QTest>

#include <memory>
#include <optional>

#include "link/modem_manager.h"
#include "link/modem_manager_dbus.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace {

// StartMock starts the mock with this uid and port, and every test compares against them.
const std::string kUid = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
const std::string kPort = "ttyUSB3";

// Logged waits up to 5 s for a line of the mock's log that starts with `prefix`.
bool Logged(const MockModemManager& mock, const std::string& prefix)
{
    return mock.WaitForLine(prefix, std::chrono::seconds(5));
}

// How often the mock took the device back when asked.
int TookBack(const MockModemManager& mock)
{
    // TookBack counts matching lines instead of finding one, because the mock lives across test
    // functions: the inhibit test has already logged a give-back, and the hold test must see one
    // more.
    int count = 0;
    for (const std::string& line : mock.Log())
        count += line.rfind("took back " + kUid + ": released by :", 0) == 0 ? 1 : 0;
    return count;
}

}  // namespace

class ModemManagerLinkTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void withoutModemManagerNothingIsAsked();
    void findsTheModemThatUsesThePort();
    void inhibitsAndGivesBackAndSaysWhyNot();
    void theHoldLetsGoAndGivesBackFromTheEventLoop();
    void anAnswerAfterTheLinkIsGoneReachesNobody();

private:
    void StartMock();

    TempDir dir{"vz_mm_link"};
    PrivateSystemBus bus;
    std::unique_ptr<MockModemManager> mock;
};

void ModemManagerLinkTest::initTestCase()
{
    // Skips the whole case when the tools are missing, before any bus is started.
    if (!CanMockModemManager())
        QSKIP("python3-dbusmock or dbus-daemon is missing (scripts/setup.sh installs them)");
    QVERIFY2(bus.StartAsOurs(dir.path), bus.Problem().c_str());
}

void ModemManagerLinkTest::StartMock()
{
    // The mock is started once and kept, so later test functions share it and its log. QtTest runs
    // the slots in declaration order, so the first slot finds no service.
    if (mock)
        return;
    mock = std::make_unique<MockModemManager>();
    MockModemManager::Options options;
    options.port = kPort;
    options.uid = kUid;
    QVERIFY2(mock->Start(bus, dir.path, options), mock->Problem().c_str());
}

void ModemManagerLinkTest::withoutModemManagerNothingIsAsked()
{
    // Both modes are tried, and QTRY_VERIFY turns the event loop so an Async answer can arrive.
    for (auto mode : {DBusModemManagerLink::Mode::Blocking, DBusModemManagerLink::Mode::Async}) {
        DBusModemManagerLink link(mode);
        std::optional<ModemManagerClaim> claim;
        link.FindClaim(kPort, [&](const ModemManagerClaim& found) { claim = found; });
        QTRY_VERIFY(claim.has_value());
        QCOMPARE(claim->kind, ModemManagerClaim::Kind::NoService);
    }
}

void ModemManagerLinkTest::findsTheModemThatUsesThePort()
{
    StartMock();
    for (auto mode : {DBusModemManagerLink::Mode::Blocking, DBusModemManagerLink::Mode::Async}) {
        DBusModemManagerLink link(mode);
        std::optional<ModemManagerClaim> ours;
        std::optional<ModemManagerClaim> other;
        link.FindClaim(kPort, [&](const ModemManagerClaim& found) { ours = found; });
        link.FindClaim("ttyUSB4", [&](const ModemManagerClaim& found) { other = found; });
        // A Blocking link has answered by the time FindClaim returns, which is checked before QTRY
        // lets the event loop run.
        if (mode == DBusModemManagerLink::Mode::Blocking)
            QVERIFY(ours && other);
        QTRY_VERIFY(ours && other);
        QCOMPARE(ours->kind, ModemManagerClaim::Kind::Modem);
        QCOMPARE(ours->uid, kUid);
        // No modem of the mock has ttyUSB4, so that claim is Nobody.
        QCOMPARE(other->kind, ModemManagerClaim::Kind::Nobody);
    }
}

void ModemManagerLinkTest::inhibitsAndGivesBackAndSaysWhyNot()
{
    StartMock();
    DBusModemManagerLink link(DBusModemManagerLink::Mode::Blocking);
    // Returns the callback's text, which is empty on success. The fallback "no answer at all"
    // shows when a Blocking link did not answer within the call.
    auto inhibit = [&](const std::string& uid, bool on) {
        std::optional<std::string> error;
        link.Inhibit(uid, on, [&](const std::string& text) { error = text; });
        return error.value_or("no answer at all");
    };
    QCOMPARE(inhibit(kUid, true), std::string());
    QVERIFY(Logged(*mock, "let go of " + kUid + " for :"));
    // A second inhibit of a device already inhibited is refused with a message.
    QCOMPARE(inhibit(kUid, true), std::string("Already inhibited"));
    QCOMPARE(inhibit("/sys/devices/none", true), std::string("No device with uid /sys/devices/none"));
    QCOMPARE(inhibit(kUid, false), std::string());
    QVERIFY(Logged(*mock, "took back " + kUid + ": released by :"));
}

void ModemManagerLinkTest::theHoldLetsGoAndGivesBackFromTheEventLoop()
{
    StartMock();
    DBusModemManagerLink link(DBusModemManagerLink::Mode::Async);
    std::vector<std::string> logged;
    bool ready = false;
    {
        // The hold lives in this block, so it ends with the test's scope.
        ModemManagerHold hold(link, [&](const std::string& line) { logged.push_back(line); });
        hold.Begin("/dev/" + kPort, [&] { ready = true; });
        // Asked, not waited for.
        QVERIFY(!ready);
        QTRY_VERIFY(ready);
        QVERIFY(hold.Holding());
        QCOMPARE(logged, std::vector<std::string>{"ModemManager lets go of the modem on /dev/" + kPort +
                                                  " while Vavavediza uses it"});
        const int before = TookBack(*mock);
        hold.End();
        // End only asks. The give-back is seen in the mock's log once the event loop has carried
        // the call.
        QTRY_COMPARE(TookBack(*mock), before + 1);
    }
}

void ModemManagerLinkTest::anAnswerAfterTheLinkIsGoneReachesNobody()
{
    StartMock();
    bool answered = false;
    {
        // The link is destroyed in this block while its request is still out. qWait then turns the
        // event loop for 300 ms, so a late answer would have time to arrive.
        DBusModemManagerLink link(DBusModemManagerLink::Mode::Async);
        link.FindClaim(kPort, [&](const ModemManagerClaim&) { answered = true; });
    }
    QTest::qWait(300);
    QVERIFY(!answered);
}

QTEST_GUILESS_MAIN(ModemManagerLinkTest)
#include "modem_manager_link_test.moc"
