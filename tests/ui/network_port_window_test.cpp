// Network ports in the window: the port list's "Add network port…", what it
// remembers, and the main window started on such a port.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "app/station_setup_dialog.h"
#include "link/com_port_select_dialog.h"
#include "tests/ui/ui_test_support.h"

namespace {

// A port on 127.0.0.1 that takes connections (the kernel's backlog does)
// and never answers: enough for a port to open.
class Listening {
public:
    // Binds with port 0, because the zeroed address leaves sin_port 0, so the kernel picks a free
    // loopback port, and getsockname reads it back. A backlog of 4 lets clients connect without
    // any accept() call. If any step fails, port stays 0.
    Listening()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(fd, 4) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port = ntohs(address.sin_port);
    }
    // Closes the descriptor only if socket() returned one.
    ~Listening()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Copying is deleted so that two objects never close the same descriptor.
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }

private:
    int fd = -1;
    int port = 0;
};

// Collects each item's shown text in list order, so index 0 is the first entry; the tests rely on
// this to check that COM1 stays on top.
QStringList Entries(QComboBox* list)
{
    QStringList entries;
    for (int i = 0; i < list->count(); ++i)
        entries << list->itemText(i);
    return entries;
}

// Reads "ports/network" from the same settings scope that init() clears. A missing key gives an
// empty list, which means nothing is remembered.
QStringList Remembered()
{
    return QSettings(QStringLiteral("vavavediza"), QStringLiteral("vavavediza"))
        .value(QStringLiteral("ports/network"))
        .toStringList();
}

// The main window whose socket:// rate question is scripted.
class SocketRateDialog : public ScriptedMainDialog {
public:
    using ScriptedMainDialog::ScriptedMainDialog;
    // Each PortId that the rate question was asked for, in order, so a test can check it was asked
    // exactly once and for which port.
    std::vector<PortId> asked;
    // 19200 differs from the scripted detection's 9600, so the rate the window ends up with shows
    // whether the question or a detection set it.
    int answer = 19200;

protected:
    // Records the port and always returns a rate, never nullopt, so the window never sees the
    // question cancelled.
    std::optional<DetectedRate> AskSocketRate(const PortId& where) override
    {
        asked.push_back(where);
        return DetectedRate{answer};
    }
};

}  // namespace

class NetworkPortWindowTest : public QObject {
    Q_OBJECT
private slots:
    // Runs before every test function and every data row, so network ports remembered by one row
    // never show up in the next.
    void init() { QSettings(QStringLiteral("vavavediza"), QStringLiteral("vavavediza")).clear(); }
    void namesAreCheckedBeforeTheyAreListed_data();
    void namesAreCheckedBeforeTheyAreListed();
    void addedPortIsRememberedOnceAndCanBeForgotten();
    void mainWindowTakesTheNetworkPort();
    void socketPortAsksTheRateInsteadOfDetecting();
    void stationSetupTakesRfc2217Slots_data();
    void stationSetupTakesRfc2217Slots();
};

// An accepted name is listed as "<trimmed name> — network port on <host>", with an IPv6 host shown
// without its brackets. A refused name must have part of its reason shown: the bad name itself, or
// the expected form when the name is not a URL at all.
void NetworkPortWindowTest::namesAreCheckedBeforeTheyAreListed_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("entry");    // empty: refused
    QTest::addColumn<QString>("problem");  // a part of the reason told
    QTest::newRow("rfc2217") << "rfc2217://bench-pi:2001"
                             << QStringLiteral("rfc2217://bench-pi:2001 \u2014 network port on bench-pi") << "";
    QTest::newRow("socket, spaces around") << "  socket://10.0.0.5:4001 "
                                           << QStringLiteral("socket://10.0.0.5:4001 \u2014 network port on 10.0.0.5")
                                           << "";
    QTest::newRow("IPv6") << "rfc2217://[::1]:2001" << QStringLiteral("rfc2217://[::1]:2001 \u2014 network port on ::1")
                          << "";
    QTest::newRow("no port") << "rfc2217://bench-pi" << "" << "rfc2217://bench-pi";
    QTest::newRow("no host") << "socket://:2001" << "" << "socket://:2001";
    QTest::newRow("port out of range") << "rfc2217://bench-pi:70000" << "" << "rfc2217://bench-pi:70000";
    QTest::newRow("a device") << "/dev/ttyUSB0" << "" << "rfc2217://HOST:PORT or socket://HOST:PORT";
    QTest::newRow("empty") << "" << "" << "rfc2217://HOST:PORT or socket://HOST:PORT";
}

// Everything is read inside the modal loop while the dialog is up. Clicking OK last ends the loop
// and fills selectedPort.
void NetworkPortWindowTest::namesAreCheckedBeforeTheyAreListed()
{
    QFETCH(QString, name);
    QFETCH(QString, entry);
    QFETCH(QString, problem);

    FakeModemLine line;
    ComPortSelectDialog dialog(nullptr, line.portMap.get());
    QStringList entries;
    QString shownProblem;
    bool problemVisible = false;
    bool okEnabled = false;
    RunModal(dialog, [&] {
        dialog.askNetworkName = [&] { return std::optional<QString>(name); };
        dialog.findChild<QPushButton*>(QStringLiteral("addNetworkButton"))->click();
        entries = Entries(dialog.findChild<QComboBox*>(QStringLiteral("portList")));
        auto* label = dialog.findChild<QLabel*>(QStringLiteral("networkProblem"));
        shownProblem = label->text();
        problemVisible = label->isVisible();
        okEnabled = dialog.findChild<QPushButton*>(QStringLiteral("okButton"))->isEnabled();
        dialog.findChild<QPushButton*>(QStringLiteral("okButton"))->click();
    });

    // A refused name leaves only the local COM1 entry; an accepted one adds a second entry.
    QCOMPARE(entries.size(), entry.isEmpty() ? 1 : 2);
    QVERIFY(entries[0].startsWith(QStringLiteral("COM1")));  // the local port stays first
    // OK stays enabled even after a refusal, since COM1 is still chosen.
    QVERIFY(okEnabled);
    if (entry.isEmpty()) {
        QVERIFY(problemVisible);
        QVERIFY2(shownProblem.contains(problem), qPrintable(shownProblem));
        QVERIFY(Remembered().isEmpty());
        QCOMPARE(dialog.selectedPort, std::string("COM1"));  // the local port stays chosen
    } else {
        QVERIFY(!problemVisible);
        QCOMPARE(entries[1], entry);
        QCOMPARE(Remembered(), QStringList{name.trimmed()});
        // Added is chosen: OK hands it on.
        QCOMPARE(QString::fromStdString(dialog.selectedPort), name.trimmed());
    }
}

// Three dialogs share one settings store. The first adds two ports and cancels, which shows that
// an added port is remembered even when the dialog is cancelled.
void NetworkPortWindowTest::addedPortIsRememberedOnceAndCanBeForgotten()
{
    FakeModemLine line;
    {
        ComPortSelectDialog first(nullptr, line.portMap.get());
        RunModal(first, [&] {
            // AddNetworkPort returns an empty string on success, and the problem text otherwise.
            QCOMPARE(first.AddNetworkPort(QStringLiteral("rfc2217://bench-pi:2001")), QString());
            QCOMPARE(first.AddNetworkPort(QStringLiteral("socket://bench-pi:2002")), QString());
            first.EndDialog(IDCANCEL);
        });
    }
    QStringList entries;
    bool removeOnLocal = true;
    bool removeOnNetwork = false;
    std::string chosenAgain;
    {
        ComPortSelectDialog second(nullptr, line.portMap.get());
        RunModal(second, [&] {
            auto* list = second.findChild<QComboBox*>(QStringLiteral("portList"));
            auto* remove = second.findChild<QPushButton*>(QStringLiteral("removeNetworkButton"));
            // Remove is disabled while the local port is chosen, since only network entries can be
            // forgotten.
            removeOnLocal = remove->isEnabled();
            // The same host and port again (as pasted from a URL): not a
            // second entry, the first one chosen.
            QCOMPARE(second.AddNetworkPort(QStringLiteral("rfc2217://bench-pi:2001/")), QString());
            entries = Entries(list);
            // The duplicate with a trailing slash selects the existing entry, which keeps its
            // original spelling without the slash.
            chosenAgain = second.selectedPort;
            removeOnNetwork = remove->isEnabled();
            // Forgets the entry chosen just before, the rfc2217 one, so only the socket port stays
            // remembered.
            remove->click();
            second.EndDialog(IDCANCEL);
        });
    }
    // The list was captured before Remove was clicked, so it still has three entries. The local
    // entry is matched by its prefix only, through value(0).
    QCOMPARE(entries, (QStringList{entries.value(0), QStringLiteral("rfc2217://bench-pi:2001 \u2014 network port on bench-pi"),
                                   QStringLiteral("socket://bench-pi:2002 \u2014 network port on bench-pi")}));
    QVERIFY(entries.value(0).startsWith(QStringLiteral("COM1")));
    QCOMPARE(chosenAgain, std::string("rfc2217://bench-pi:2001"));
    QVERIFY(!removeOnLocal);
    QVERIFY(removeOnNetwork);
    QCOMPARE(Remembered(), QStringList{QStringLiteral("socket://bench-pi:2002")});

    // A fresh dialog reloads from settings: the forgotten port is gone, leaving COM1 and the
    // socket port.
    ComPortSelectDialog third(nullptr, line.portMap.get());
    RunModal(third, [&] {
        entries = Entries(third.findChild<QComboBox*>(QStringLiteral("portList")));
        third.EndDialog(IDCANCEL);
    });
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries[1], QStringLiteral("socket://bench-pi:2002 \u2014 network port on bench-pi"));
}

void NetworkPortWindowTest::mainWindowTakesTheNetworkPort()
{
    // A real listening socket lets the window's port actually open. The scripted choice picks the
    // URL, and the scripted detection answers success at 9600.
    Listening server;
    const std::string name = "rfc2217://" + server.Address();
    FakeModemLine line;
    ScriptedMainDialog dialog(line.portMap.get());
    dialog.portChoices = {name};
    dialog.detections = {{true, 9600}};
    QVERIFY(dialog.Init());

    // For a network port both device and name are the full URL, and the transport is its scheme.
    const PortId expected{.device = name, .name = name, .transport = "rfc2217"};
    // Exactly one detection ran, and it ran on the network port.
    QCOMPARE(dialog.portsAtDetection.size(), std::size_t(1));
    QCOMPARE(dialog.portsAtDetection[0], expected);
    QCOMPARE(dialog.Port(), expected);
    QCOMPARE(dialog.machine.Port(), expected);
    QCOMPARE(dialog.windowTitle(), QString::fromStdString("Vavavediza - " + name + " Settings"));
    QVERIFY(dialog.serialPort.IsOpen());
}

void NetworkPortWindowTest::socketPortAsksTheRateInsteadOfDetecting()
{
    Listening server;
    const std::string name = "socket://" + server.Address();
    FakeModemLine line;
    SocketRateDialog dialog(line.portMap.get());
    dialog.portChoices = {name};
    dialog.detections = {{true, 9600}};  // would be wrong: no detection runs
    QVERIFY(dialog.Init());

    const PortId expected{.device = name, .name = name, .transport = "socket"};
    QVERIFY(dialog.portsAtDetection.empty());
    QCOMPARE(dialog.asked.size(), std::size_t(1));
    QCOMPARE(dialog.asked[0], expected);
    QCOMPARE(dialog.Port(), expected);
    QCOMPARE(dialog.machine.PortRate(), 19200);
    QCOMPARE(dialog.detectedBaudEdit->text(), QStringLiteral("19200"));
    QCOMPARE(dialog.baudCombo->currentText(), QStringLiteral("19200"));
}

void NetworkPortWindowTest::stationSetupTakesRfc2217Slots_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("problem");  // a part of the reason; empty: added
    QTest::newRow("rfc2217") << "rfc2217://bench-pi:2001" << "";
    QTest::newRow("socket") << "socket://bench-pi:2001" << "a station's slot needs rfc2217://";
    QTest::newRow("no port") << "rfc2217://bench-pi" << "rfc2217://bench-pi";
    QTest::newRow("a local name") << "COM1" << "not a network port";
}

void NetworkPortWindowTest::stationSetupTakesRfc2217Slots()
{
    QFETCH(QString, name);
    QFETCH(QString, problem);

    FakeModemLine line;
    StationSetupDialog dialog(*line.portMap, StationSettings{}, "/nonexistent");
    const int before = dialog.slotList->count();
    // Twice: the same host and port is one slot.
    for (int i = 0; i < 2; ++i) {
        dialog.networkSlotEdit->setText(name);
        dialog.addNetworkSlotButton->click();
    }
    // Chosen().slotPorts lists the chosen slots. After two adds of the same accepted name it holds
    // that name once.
    const std::vector<std::string> chosen = dialog.Chosen().slotPorts;
    if (problem.isEmpty()) {
        // The new slot is appended after the local entries, at index before.
        QCOMPARE(dialog.slotList->count(), before + 1);
        QCOMPARE(dialog.slotList->item(before)->text(), name + QStringLiteral(" \u2014 network port on bench-pi"));
        QCOMPARE(chosen, std::vector<std::string>{name.toStdString()});
        QVERIFY(dialog.networkSlotProblem->isHidden());
        // Even the second, duplicate add leaves the edit empty and the problem label hidden.
        QVERIFY(dialog.networkSlotEdit->text().isEmpty());
    } else {
        // A refused name changes neither the list nor the chosen slots, and it shows the problem
        // label.
        QCOMPARE(dialog.slotList->count(), before);
        QVERIFY(chosen.empty());
        QVERIFY(!dialog.networkSlotProblem->isHidden());
        QVERIFY2(dialog.networkSlotProblem->text().contains(problem), qPrintable(dialog.networkSlotProblem->text()));
    }

    // A network slot chosen before is listed as such, not as unplugged.
    StationSettings kept;
    kept.slotPorts = {"rfc2217://bench-pi:2001"};
    // Settings that already hold a network slot are listed as a network port in the last row.
    StationSetupDialog again(*line.portMap, kept, "/nonexistent");
    QCOMPARE(again.slotList->item(again.slotList->count() - 1)->text(),
             QStringLiteral("rfc2217://bench-pi:2001 \u2014 network port on bench-pi"));
}

QTEST_MAIN(NetworkPortWindowTest)
#include "network_port_window_test.moc"
