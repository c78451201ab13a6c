// The shop's page from the station window: Setup's "Serve the shop's page
// on" serves the running station's page (its metrics fed by the station's
// runs) until the station ends, and an address the command line would
// refuse is refused by the dialog.

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QtTest>
#include <future>

#include "station/serve_address.h"
#include "tests/support/http_client.h"
#include "tests/ui/station_test_support.h"
#include "tests/ui/ui_test_support.h"

namespace {

QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

// GET `path` on a thread of its own, while the window's loop (which serves
// it) runs; empty when nothing answers.
std::string Fetch(uint16_t port, const std::string& path)
{
    auto answer = std::async(std::launch::async, [port, path] {
        const Descriptor fd = Connect(port);
        if (!fd.Valid() ||
            !SendText(fd.Get(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
            return std::string();
        return Receive(fd.Get(), std::chrono::seconds(5));
    });
    SpinUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 6000);
    return answer.get();
}

}  // namespace

class StationPageTest : public QObject {
    Q_OBJECT
private slots:
    void theRunningStationServesItsPage();
    void anAddressTheCommandLineRefusesIsRefused();
};

void StationPageTest::theRunningStationServesItsPage()
{
    StationBench bench(1, 2);
    QVERIFY(bench.Plug(1, StationBench::Quick(1)));
    const uint16_t port = FreePort();
    QVERIFY(port != 0);
    auto window = WindowOn(bench);
    window->setup = [&](StationSetupDialog& dialog) {
        dialog.worklistEdit->setText(Q(bench.listPath));
        dialog.slotList->item(0)->setCheckState(Qt::Checked);
        dialog.serveEdit->setText(QString::number(port));
        return true;
    };
    QString note, slot;
    std::string metrics;
    bool passed = false, servedAfterEnd = true;
    RunModal(*window, [&] {
        passed = SpinUntil([&] { return !window->Tiles().empty() && WordOf(window->Tiles()[0]) == "PASS"; }, 15000);
        note = window->noteLabel->text();
        slot = window->Tiles().empty() ? QString() : window->Tiles()[0]->nameLabel->text();
        // The run's end reaches the board in the same tick as the tile.
        metrics = Fetch(port, "/metrics");
        window->EndStation();
        servedAfterEnd = Connect(port).Valid();
        window->EndDialog(IDOK);
    });
    QVERIFY(passed);
    QCOMPARE(note, QStringLiteral("the shop's page is served at http://127.0.0.1:%1/").arg(port));
    QVERIFY2(metrics.rfind("HTTP/1.1 200", 0) == 0, metrics.c_str());
    const std::string run = ",slot=\"" + slot.toStdString() + "\",result=\"success\"} 1\n";
    QVERIFY2(metrics.find("vavavediza_runs_total{") != std::string::npos && metrics.find(run) != std::string::npos,
             metrics.c_str());
    // Nothing served once the station ended; remembered like the other
    // settings.
    QVERIFY(!servedAfterEnd);
    QCOMPARE(StationSettings::Load().serve, std::to_string(port));
}

void StationPageTest::anAddressTheCommandLineRefusesIsRefused()
{
    StationBench bench(1, 2);
    QVERIFY(bench.Plug(1, StationBench::Quick(1)));
    auto window = WindowOn(bench);
    window->setup = [&](StationSetupDialog& dialog) {
        dialog.worklistEdit->setText(Q(bench.listPath));
        dialog.slotList->item(0)->setCheckState(Qt::Checked);
        dialog.serveEdit->setText(QStringLiteral("shop.example:8080"));
        return true;
    };
    RunModal(*window, [&] { window->EndDialog(IDOK); });
    std::string expected;
    QVERIFY(!ParseServeAddress("shop.example:8080", expected));
    QCOMPARE(window->setupProblems, Q("Serve the shop's page on: " + expected));
    QVERIFY(!window->Station());
    QVERIFY(StationSettings::Load().serve.empty());
}

QTEST_MAIN(StationPageTest)
#include "station_page_test.moc"
