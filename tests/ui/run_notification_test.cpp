// A run's end told to the desktop: python-dbusmock's notification_daemon on a
// private session bus takes the notification when no window of the program
// is the active one, and none when the main window or its log is; without a
// bus or without the service nothing happens and nothing is said.

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QLabel>
#include <QtTest>
#include <algorithm>
#include <optional>

#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/ui_test_support.h"

namespace {

const char kConnection[] = "vz-test-session";

// Every warning and error Qt or the program says while it lives.
struct HeardMessages {
    HeardMessages()
    {
        heard().clear();
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type != QtDebugMsg && type != QtInfoMsg)
                heard() << text;
        });
    }
    ~HeardMessages() { qInstallMessageHandler(previous); }
    static QStringList& heard()
    {
        static QStringList messages;
        return messages;
    }
    QtMessageHandler previous;
};

struct RunEnd {
    QString text;       // the result's
    QStringList said;   // warnings and errors from the run's end on
    bool ourWindowInFront = false;  // the main window or its log, at the end
};

// A run that the modem ends with an error, with `inFront` (or nothing of
// ours) the active window at its end.
RunEnd RunToAnError(RunWindow& w, QWidget* inFront)
{
    RunEnd end;
    std::optional<HeardMessages> messages;
    RunModal(w.dialog, [&] {
        w.Start();
        PlayGoodRun(w.modem, "AT+WSPC=1,418263\r");
        if (inFront) {
            inFront->activateWindow();
            SpinUntil([&] { return inFront->isActiveWindow(); });
        } else {
            // Another program takes the front.
            QApplication::setActiveWindow(nullptr);
        }
        messages.emplace();
        w.modem.Answer("AT+WSPC=1,418263\r", "+CME ERROR: 10\r\n");
        SpinUntil([&] { return !w.dialog.IsRunInProgress(); });
        end.ourWindowInFront = w.dialog.isActiveWindow() || w.dialog.logWindow.isActiveWindow();
        end.text = w.dialog.resultText->accessibleDescription();
        // Time for an answer to come back and be ignored.
        Spin(300);
        end.said = messages->heard();
        messages.reset();
        w.dialog.EndDialog(IDOK);
    });
    return end;
}

}  // namespace

class RunNotificationTest : public QObject {
    Q_OBJECT
private slots:
    void nothingWithoutABus();
    void nothingWithoutTheService();
    void sentOnlyWhenNoWindowOfOursIsActive_data();
    void sentOnlyWhenNoWindowOfOursIsActive();

private:
    TempDir dir{"vz_notification"};
    PrivateBus bus{PrivateBus::Kind::Session};
    MockNotificationDaemon daemon;
    bool daemonStarted = false;
};

void RunNotificationTest::nothingWithoutABus()
{
    // The session bus named for every test program that runs the dialog
    // has nobody listening (tests/support/own_state_dir.cpp).
    RunWindow w;
    const RunEnd end = RunToAnError(w, nullptr);
    QVERIFY(!end.text.isEmpty() && !end.ourWindowInFront);
    QVERIFY(!QDBusConnection::sessionBus().isConnected());
    QVERIFY2(end.said.isEmpty(), qPrintable(end.said.join(QLatin1Char('\n'))));
    QVERIFY(!w.dialog.logWindow.LogText().contains(QStringLiteral("otif")));
}

void RunNotificationTest::nothingWithoutTheService()
{
    if (!CanMockDBus())
        QSKIP("python3-dbusmock or dbus-daemon is missing (scripts/setup.sh installs them)");
    QVERIFY2(bus.Start(dir.path), bus.Problem().c_str());
    QVERIFY(QDBusConnection::connectToBus(QString::fromStdString(bus.Address()), QLatin1String(kConnection))
                .isConnected());
    RunWindow w;
    w.dialog.notifier = DesktopNotifier(QLatin1String(kConnection));
    const RunEnd end = RunToAnError(w, nullptr);
    QVERIFY(!end.text.isEmpty() && !end.ourWindowInFront);
    QVERIFY2(end.said.isEmpty(), qPrintable(end.said.join(QLatin1Char('\n'))));
    QVERIFY(!w.dialog.logWindow.LogText().contains(QStringLiteral("otif")));
}

void RunNotificationTest::sentOnlyWhenNoWindowOfOursIsActive_data()
{
    QTest::addColumn<QString>("inFront");
    QTest::addColumn<bool>("sent");
    QTest::newRow("another program") << QString() << true;
    QTest::newRow("the main window") << QStringLiteral("dialog") << false;
    QTest::newRow("its log") << QStringLiteral("log") << false;
}

void RunNotificationTest::sentOnlyWhenNoWindowOfOursIsActive()
{
    QFETCH(QString, inFront);
    QFETCH(bool, sent);
    if (!CanMockDBus())
        QSKIP("python3-dbusmock or dbus-daemon is missing (scripts/setup.sh installs them)");
    QVERIFY2(QDBusConnection(QLatin1String(kConnection)).isConnected(), "no private session bus");
    if (!daemonStarted) {
        QVERIFY2(daemon.Start(bus, dir.path), daemon.Problem().c_str());
        daemonStarted = true;
    }

    RunWindow w;
    w.dialog.notifier = DesktopNotifier(QLatin1String(kConnection));
    QWidget* front = inFront == QLatin1String("dialog") ? static_cast<QWidget*>(&w.dialog)
                     : inFront == QLatin1String("log") ? static_cast<QWidget*>(&w.dialog.logWindow)
                                                       : nullptr;
    const std::size_t before = daemon.Log().size();
    const RunEnd end = RunToAnError(w, front);
    const QString& text = end.text;
    QCOMPARE(text, QStringLiteral("Stopped at Unlock Module: +CME ERROR: 10"));
    QCOMPARE(end.ourWindowInFront, !sent);

    // A call behind the notification on the same connection: once it is
    // answered, the notification, if any, is in the daemon's log before it.
    const QDBusMessage asked = QDBusConnection(QLatin1String(kConnection))
                                   .call(QDBusMessage::createMethodCall(
                                       QStringLiteral("org.freedesktop.Notifications"),
                                       QStringLiteral("/org/freedesktop/Notifications"),
                                       QStringLiteral("org.freedesktop.Notifications"),
                                       QStringLiteral("GetServerInformation")));
    QCOMPARE(asked.type(), QDBusMessage::ReplyMessage);
    std::vector<std::string> calls = daemon.Log();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<std::string> expected;
    if (sent)
        expected.push_back("Notify \"Vavavediza\" 0 \"dialog-error\" \"Failed\" \"" + text.toStdString() +
                           "\" [] {\"desktop-entry\": \"vavavediza\"} -1");
    expected.push_back("GetServerInformation");
    QCOMPARE(calls, expected);
}

QTEST_MAIN(RunNotificationTest)
#include "run_notification_test.moc"
