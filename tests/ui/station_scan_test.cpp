// Labels and scans in the station window, on simulated modems: a scanner
// types into the tile that has the focus. The modem's scan before its run
// (a wrong modem, a scan before the modem is in), and the label printed to
// a raw listener and scanned back (a wrong label, then the right one).

#include <QLabel>
#include <QPlainTextEdit>
#include <QtTest>
#include <fstream>

#include "tests/support/files.h"
#include "tests/support/label_listener.h"
#include "tests/ui/station_test_support.h"
#include "tests/ui/ui_test_support.h"

namespace {

bool TileSays(StationWindow& window, std::size_t index, const QString& word, int ms = 15000)
{
    return SpinUntil([&] { return index < window.Tiles().size() && WordOf(window.Tiles()[index]) == word; }, ms);
}

bool LabelSays(StationWindow& window, std::size_t index, const QString& part, int ms = 15000)
{
    return SpinUntil(
        [&] { return index < window.Tiles().size() && window.Tiles()[index]->labelLabel->text().contains(part); }, ms);
}

// What a scanner does: the code's keys, then Enter, into the tile.
void ScanInto(SlotTile* tile, const std::string& code)
{
    QTest::keyClicks(tile, QString::fromStdString(code));
    QTest::keyClick(tile, Qt::Key_Return);
}

}  // namespace

class StationScanTest : public QObject {
    Q_OBJECT
private slots:
    void theModemIsScannedBeforeItsRunAndItsLabelAfter();
};

void StationScanTest::theModemIsScannedBeforeItsRunAndItsLabelAfter()
{
    LabelListener printer(LabelListener::Mode::Take);
    StationBench bench(2, 4);
    const std::string label = bench.Path("label.zpl");
    std::ofstream(label) << "^XA^FO10,10^FDSN ${serial} MDN ${mdn}^FS^XZ";
    StationSettings settings = bench.Settings();
    settings.label = label;
    settings.printer = printer.Url();
    settings.scanEachLabel = true;
    settings.scanModemFirst = true;
    settings.Save();
    QVERIFY(bench.Plug(1, StationBench::Quick(1)));
    auto window = WindowOn(bench);

    QStringList wrong;
    auto check = [&](bool ok, const QString& what) {
        if (!ok)
            wrong << what;
    };
    std::string wrongScanText, matchText, slot2Text;
    RunModal(*window, [&] {
        SlotTile* one = window->Tiles()[0];
        SlotTile* two = window->Tiles()[1];
        // Slot 1 asks for its modem's scan; a wrong modem does not start.
        check(SpinUntil([&] { return one->textLabel->text().contains(QStringLiteral("Scan this modem's serial")); },
                        15000),
              QStringLiteral("slot 1 never asked for the scan: ") + one->textLabel->text());
        ScanInto(one, StationBench::Serial(2));
        check(TileSays(*window, 0, QStringLiteral("WRONG MODEM")), QStringLiteral("slot 1: ") + WordOf(one));
        wrongScanText = one->textLabel->text().toStdString();

        // Slot 2: the scan comes before the modem, whose run then goes on.
        ScanInto(two, StationBench::Serial(2));
        bench.Plug(2, StationBench::Quick(2));
        check(TileSays(*window, 1, QStringLiteral("PASS"), 25000), QStringLiteral("slot 2: ") + WordOf(two));
        check(LabelSays(*window, 1, QStringLiteral("label printed; scan it")),
              QStringLiteral("slot 2's label: ") + two->labelLabel->text());
        check(two->hasFocus(), QStringLiteral("the tile asking for the label's scan has no focus"));

        // A wrong label, then the right one.
        ScanInto(two, StationBench::Serial(1));
        check(LabelSays(*window, 1, QStringLiteral("label scan does not match")),
              QStringLiteral("slot 2's wrong scan: ") + two->labelLabel->text());
        check(WordOf(two) == QStringLiteral("PASS"), QStringLiteral("a wrong label changed the run: ") + WordOf(two));
        ScanInto(two, "SN " + StationBench::Serial(2) + " MDN " + StationBench::Mdn(1));
        check(LabelSays(*window, 1, QStringLiteral("label scan matches")),
              QStringLiteral("slot 2's right scan: ") + two->labelLabel->text());
        slot2Text = two->labelLabel->text().toStdString();
        window->EndDialog(IDOK);
    });
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral("\n"))));
    QCOMPARE(QString::fromStdString(wrongScanText),
             QStringLiteral("Scanned %1, not this modem's serial %2; take the modem out")
                 .arg(QString::fromStdString(StationBench::Serial(2)), QString::fromStdString(StationBench::Serial(1))));
    QCOMPARE(QString::fromStdString(printer.Received()),
             QStringLiteral("^XA^FO10,10^FH_^FDSN %1 MDN %2^FS^XZ")
                 .arg(QString::fromStdString(StationBench::Serial(2)), QString::fromStdString(StationBench::Mdn(1))));
    // What was scanned is kept beside the records.
    const std::string lines = ReadWholeFile(bench.stateDir + "/labels.jsonl");
    QVERIFY2(lines.find("\"scan\":\"" + StationBench::Serial(1) + "\",\"scan_matches\":false") != std::string::npos,
             lines.c_str());
    QVERIFY2(lines.find("\"scan_matches\":true") != std::string::npos, lines.c_str());
}

QTEST_MAIN(StationScanTest)
#include "station_scan_test.moc"
