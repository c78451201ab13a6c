// The station window on simulated modems (in-process, on pseudo-terminals):
// each slot's tile in every state a workshop meets, the list's counts, the
// operator's Stop and Release (asked first), a slot's log, the settings
// remembered and refused, closing during a run, a store that is down, the
// sound at a run's end, what a screen reader and the keyboard get, and the
// window beside the main one.

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSpinBox>
#include <QStyle>
#include <QtTest>
#include <fstream>

#include <sys/stat.h>

#include "records/record_store.h"
#include "tests/support/files.h"
#include "tests/ui/station_test_support.h"
#include "tests/ui/ui_test_support.h"

namespace {

const QColor kGreen(0x00, 0x64, 0x00);
const QColor kRed(0xb0, 0x00, 0x20);
const QColor kAmber(0x8a, 0x4b, 0x00);

QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Whether tile `index` shows `word` within `ms`.
bool TileSays(StationWindow& window, std::size_t index, const QString& word, int ms = 15000)
{
    return SpinUntil([&] { return index < window.Tiles().size() && WordOf(window.Tiles()[index]) == word; }, ms);
}

QColor WordColour(SlotTile* tile)
{
    return tile->banner->text->palette().color(QPalette::WindowText);
}

// Whether the tile's icon is `icon` as the style draws it.
bool IconIs(SlotTile* tile, QStyle::StandardPixmap icon)
{
    QLabel* label = tile->banner->icon;
    return label->isVisibleTo(tile) &&
           label->pixmap().toImage() ==
               tile->style()->standardIcon(icon, nullptr, tile).pixmap(label->size()).toImage();
}

QString Accessible(QWidget* widget, QAccessible::Text which)
{
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(which) : QStringLiteral("<no accessible interface>");
}

// A modem that stays in the restart wait far beyond its limit.
ModemSimulator::Options Restarting(int i)
{
    ModemSimulator::Options options = StationBench::Quick(i);
    options.restartTime = std::chrono::milliseconds(600000);
    return options;
}

ModemSimulator::Options Silent(int i)
{
    ModemSimulator::Options options = StationBench::Quick(i);
    options.faults.silent = true;
    return options;
}

// The mode bits of `path`, or -1.
int ModeOf(const QString& path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

QByteArray Contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// A station window that keeps the store it was told to open.
class OpenerSeenWindow : public ScriptedStationWindow {
public:
    using ScriptedStationWindow::ScriptedStationWindow;
    std::string opened;

protected:
    ClaimWorker::Opener StoreOpener(const std::string& store) override
    {
        opened = store;
        return ScriptedStationWindow::StoreOpener(store);
    }
};

}  // namespace

class StationWindowTest : public QObject {
    Q_OBJECT
private slots:
    void tilesShowEachSlotAndTheListsCounts();
    void aRunShowsItsStepStopsAndItsEntryIsReleasedAfterAQuestion();
    void aPassedModemIsLeftAloneAfterARestartUntilProvisionAgainIsAnsweredYes();
    void aSlotsLogOpensOnClickOrEnter();
    void settingsAreRememberedAndUsedAtTheNextStart();
    void setupStartsNothingItRefuses_data();
    void setupStartsNothingItRefuses();
    void closingDuringARunAsksAndKeepsTheClaim_data();
    void closingDuringARunAsksAndKeepsTheClaim();
    void aStoreThatIsDownShowsOnTheSlots();
    void aListTheStoreDidNotTakeIsSaid();
    void aServersPasswordIsForTheSessionAndNeverKept();
    void setupLabelsTakeTheirFieldsByAlt();
    void soundAtEachEndOnlyWhenChosen_data();
    void soundAtEachEndOnlyWhenChosen();
    void tilesReadFromAMetreAndByKeyboard();
    void besideTheMainWindowItRunsAndClosesWithIt();
};

void StationWindowTest::tilesShowEachSlotAndTheListsCounts()
{
    // One slot of each kind: what its tile says, in which look.
    struct SlotCase {
        const char* modem;  // "good", "refuses the unlock", "silent", "" (nothing plugged in)
        QString word;
        QString text;  // a part of the line
        QColor colour;  // invalid: the window's own
        std::optional<QStyle::StandardPixmap> icon;
        bool timed;
    };
    const std::vector<SlotCase> cases = {
        {"good", "PASS", "programmed in", kGreen, QStyle::SP_DialogApplyButton, true},
        {"refuses the unlock", "FAIL", "Failed: Stopped at Unlock Module: +CME ERROR: 10; take the modem out", kRed,
         QStyle::SP_MessageBoxCritical, true},
        {"silent", "EMPTY", "Waiting for a modem", QColor(), std::nullopt, false},
        {"", "NO PORT", "No port: no such device", QColor(), std::nullopt, false},
    };
    StationBench bench(int(cases.size()), 4);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const int slot = int(i) + 1;
        const std::string modem = cases[i].modem;
        ModemSimulator::Options options = modem == "silent" ? Silent(slot) : StationBench::Quick(slot);
        if (modem == "refuses the unlock")
            options.faults.cmeErrorOn = {"AT+WSPC"};
        if (!modem.empty())
            QVERIFY(bench.Plug(slot, options));
    }
    bench.Settings().Save();
    auto window = WindowOn(bench);

    QStringList wrong;
    QString counts, passDetails, noPortAdapter;
    RunModal(*window, [&] {
        for (std::size_t i = 0; i < 2; ++i) {
            if (!TileSays(*window, i, cases[i].word))
                wrong << QStringLiteral("slot %1 never said %2").arg(i + 1).arg(cases[i].word);
        }
        SpinUntil([&] { return window->countsLabel->text().startsWith(QStringLiteral("1 used")); });
        counts = window->countsLabel->text();
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SlotTile* tile = window->Tiles()[i];
            const SlotCase& c = cases[i];
            if (WordOf(tile) != c.word || !tile->textLabel->text().contains(c.text))
                wrong << QStringLiteral("slot %1: %2 / %3").arg(i + 1).arg(WordOf(tile), tile->textLabel->text());
            const QColor colour = c.colour.isValid() ? c.colour : window->palette().color(QPalette::WindowText);
            if (WordColour(tile) != colour)
                wrong << QStringLiteral("slot %1 in %2").arg(i + 1).arg(WordColour(tile).name());
            if (c.icon ? !IconIs(tile, *c.icon) : tile->banner->icon->isVisibleTo(tile))
                wrong << QStringLiteral("slot %1: the wrong icon").arg(i + 1);
            const bool timed = QRegularExpression(QStringLiteral("^\\d+:\\d\\d$")).match(tile->elapsedLabel->text()).hasMatch();
            if (timed != c.timed)
                wrong << QStringLiteral("slot %1: time '%2'").arg(i + 1).arg(tile->elapsedLabel->text());
            // Nothing to stop, nothing to release: the failed run never wrote
            // its MDN, so its entry went back to the list.
            if (tile->stopButton->isEnabled() || tile->releaseButton->isEnabled())
                wrong << QStringLiteral("slot %1 offers an action").arg(i + 1);
            // A screen reader hears the slot and its word, then its line.
            if (Accessible(tile, QAccessible::Name) != tile->nameLabel->text() + QStringLiteral(": ") + c.word ||
                !Accessible(tile, QAccessible::Description).startsWith(tile->textLabel->text()))
                wrong << QStringLiteral("slot %1 heard as %2").arg(i + 1).arg(Accessible(tile, QAccessible::Name));
        }
        passDetails = window->Tiles()[0]->detailsLabel->text();
        noPortAdapter = window->Tiles()[3]->adapterLabel->text();
        window->EndDialog(IDOK);
    });
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral("\n"))));
    QCOMPARE(counts, QStringLiteral("1 used \u00b7 0 claimed \u00b7 3 left (of 4)"));
    // The passed slot's particulars: its MDN, the modem's serial and rate.
    QVERIFY2(passDetails.contains(QRegularExpression(QStringLiteral(
                 "^MDN 555000000[12] \\(line [12]\\) \u00b7 serial 990000862471851 \u00b7 115200 baud"))),
             qPrintable(passDetails));
    QCOMPARE(noPortAdapter, QStringLiteral("not plugged in"));
}

void StationWindowTest::aRunShowsItsStepStopsAndItsEntryIsReleasedAfterAQuestion()
{
    StationBench bench(1, 2);
    QVERIFY(bench.Plug(1, Restarting(1)));
    bench.Settings().Save();
    auto window = WindowOn(bench);
    int answers = 0;
    window->release = [&](const QString&) { return ++answers == 2; };

    struct Seen {
        QString word, text, details, elapsed, counts;
        int bar = 0;
        bool stop = false, release = false;
    };
    auto seen = [&] {
        SlotTile* tile = window->Tiles()[0];
        return Seen{WordOf(tile),
                    tile->textLabel->text(),
                    tile->detailsLabel->text(),
                    tile->elapsedLabel->text(),
                    window->countsLabel->text(),
                    tile->bar->value(),
                    tile->stopButton->isEnabled(),
                    tile->releaseButton->isEnabled()};
    };
    const QString waitAt0 = QStringLiteral("Step 6 of 9 \u00b7 Wait For Reboot \u00b7 0 s (up to 30 s)");
    // 12 s skipped on a real clock: the redraw after it may come in the
    // second after.
    const QRegularExpression waitAt12(QStringLiteral("^Step 6 of 9 \u00b7 Wait For Reboot \u00b7 1[23] s \\(up to 30 s\\)$"));
    Seen inWait, later, stopped, afterNo, afterYes;
    EntryState storedAfterNo = EntryState::Used, storedAfterYes = EntryState::Used;
    QString note;
    RunModal(*window, [&] {
        SpinUntil([&] { return window->Tiles()[0]->textLabel->text() == waitAt0; });
        inWait = seen();
        // The time in the wait goes on without any event of the machine.
        bench.clock.Skip(12000);
        SpinUntil([&] { return waitAt12.match(window->Tiles()[0]->textLabel->text()).hasMatch(); }, 3000);
        later = seen();

        QTest::mouseClick(window->Tiles()[0]->stopButton, Qt::LeftButton);
        // The run's end reaches the store, which ties the entry to the modem.
        SpinUntil([&] { return window->Tiles()[0]->releaseButton->isEnabled(); });
        SpinUntil([&] { return window->countsLabel->text().contains(QStringLiteral("1 tied")); });
        stopped = seen();

        QTest::mouseClick(window->Tiles()[0]->releaseButton, Qt::LeftButton);
        Spin(300);
        afterNo = seen();
        storedAfterNo = bench.Store()->Find(StationBench::Mdn(1)).Value().state;
        QTest::mouseClick(window->Tiles()[0]->releaseButton, Qt::LeftButton);
        SpinUntil([&] { return !window->Tiles()[0]->releaseButton->isEnabled(); });
        SpinUntil([&] { return window->countsLabel->text().contains(QStringLiteral("2 left")); });
        afterYes = seen();
        storedAfterYes = bench.Store()->Find(StationBench::Mdn(1)).Value().state;
        note = window->noteLabel->text();
        window->EndDialog(IDOK);
    });

    QCOMPARE(inWait.word, QStringLiteral("RUNNING"));
    QCOMPARE(inWait.text, waitAt0);
    // Five steps and a ninth, and inside the wait the part of its limit
    // gone (the clock is real: a few hundred milliseconds).
    QVERIFY2(inWait.bar >= 555 && inWait.bar < 560, qPrintable(QString::number(inWait.bar)));
    QVERIFY(inWait.stop && !inWait.release);
    // What is known of the modem: the run came before its first signal poll.
    QCOMPARE(inWait.details, QStringLiteral("MDN 5550000001 (line 1) \u00b7 serial 990000862471851 \u00b7 115200 baud"));
    QCOMPARE(inWait.counts, QStringLiteral("0 used \u00b7 1 claimed \u00b7 1 left (of 2)"));
    QVERIFY2(waitAt12.match(later.text).hasMatch(), qPrintable(later.text));
    QVERIFY2(later.bar >= 599 && later.bar < 610, qPrintable(QString::number(later.bar)));
    // The run's time counts from its start: at least the 12 s skipped.
    QVERIFY2(later.elapsed.startsWith(QStringLiteral("0:1")), qPrintable(later.elapsed));

    QCOMPARE(stopped.word, QStringLiteral("STOPPED"));
    QCOMPARE(stopped.text, QStringLiteral("Stopped: Stopped by the user at Wait For Reboot; take the modem out"));
    QVERIFY(stopped.details.startsWith(QStringLiteral("MDN 5550000001 (line 1), tied to this modem")));
    QVERIFY(!stopped.stop && stopped.release);
    QCOMPARE(stopped.counts, QStringLiteral("0 used \u00b7 0 claimed \u00b7 1 tied \u00b7 1 left (of 2)"));

    // Asked first; No keeps the entry with its modem.
    QCOMPARE(window->questions.size(), 2);
    QCOMPARE(window->questions[0],
             QStringLiteral("Release MDN 5550000001 (line 1 of the work list)? It is tied for the modem with serial "
                            "990000862471851 in COM1; released, it goes to the next modem, and this modem gets "
                            "another MDN when it is tried again."));
    QCOMPARE(storedAfterNo, EntryState::Tied);
    QVERIFY(afterNo.release);
    QCOMPARE(storedAfterYes, EntryState::Free);
    QVERIFY(!afterYes.release);
    QVERIFY(afterYes.details.startsWith(QStringLiteral("MDN 5550000001 (line 1), released")));
    QCOMPARE(afterYes.counts, QStringLiteral("0 used \u00b7 0 claimed \u00b7 2 left (of 2)"));
    QCOMPARE(note, QStringLiteral("MDN 5550000001 released: line 1 of the work list is free again"));
}

void StationWindowTest::aPassedModemIsLeftAloneAfterARestartUntilProvisionAgainIsAnsweredYes()
{
    StationBench bench(1, 3);
    QVERIFY(bench.Plug(1, StationBench::Quick(1)));
    bench.Settings().Save();
    auto window = WindowOn(bench);

    // The window's own question box, answered No, then Yes.
    QStringList asked;
    QList<QMessageBox::StandardButton> defaults;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, window.get(), [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        asked << box->text();
        defaults << box->standardButton(box->defaultButton());
        box->button(asked.size() == 1 ? QMessageBox::No : QMessageBox::Yes)->click();
    });
    bool passed = false, offeredWhilePassed = true, offered = false, afterNo = false, passedAgain = false;
    QString word, text, details;
    RunModal(*window, [&] {
        passed = TileSays(*window, 0, QStringLiteral("PASS"));
        offeredWhilePassed = window->Tiles()[0]->reprovisionButton->isEnabled();
        // The station starts again over the modem left in place.
        window->Start(window->Settings(), *ReadWorkList(bench.listPath).list);
        TileSays(*window, 0, QStringLiteral("ALREADY DONE"));
        SlotTile* tile = window->Tiles()[0];
        word = WordOf(tile);
        text = tile->textLabel->text();
        details = tile->detailsLabel->text();
        offered = tile->reprovisionButton->isEnabled();
        watch.start(20);
        QTest::mouseClick(tile->reprovisionButton, Qt::LeftButton);
        Spin(1000);
        afterNo = WordOf(tile) == QStringLiteral("ALREADY DONE");
        QTest::mouseClick(tile->reprovisionButton, Qt::LeftButton);
        watch.stop();
        passedAgain = SpinUntil([&] {
            return WordOf(window->Tiles()[0]) == QStringLiteral("PASS") &&
                   window->Tiles()[0]->detailsLabel->text().startsWith(QStringLiteral("MDN 5550000002"));
        }, 15000);
        // The tile shows the pass when the run ends; its record reaches the
        // disk on the recorder's thread a moment later.
        SpinUntil([&] { return SplitLines(ReadWholeFile(bench.stateDir + "/runs.jsonl")).size() >= 2; }, 5000);
        window->EndDialog(IDOK);
    });
    QVERIFY(passed);
    QVERIFY(!offeredWhilePassed);
    QCOMPARE(word, QStringLiteral("ALREADY DONE"));
    QVERIFY2(text.startsWith(QStringLiteral("This modem is already provisioned with MDN 5550000001 at ")) &&
                 text.endsWith(QStringLiteral(" (run 1); take the modem out")),
             qPrintable(text));
    QVERIFY2(details.contains(Q(StationBench::Serial(1))), qPrintable(details));
    QVERIFY(offered);
    QVERIFY(afterNo);
    QCOMPARE(asked.size(), 2);
    QCOMPARE(defaults, (QList<QMessageBox::StandardButton>{QMessageBox::No, QMessageBox::No}));
    QVERIFY2(asked[0].startsWith(QStringLiteral("Provision the modem with serial 990000862471851 in COM1 again? It is "
                                                "already provisioned with MDN 5550000001 at ")),
             qPrintable(asked[0]));
    QVERIFY(passedAgain);

    // The runs as recorded: one MDN each, the second forced.
    const std::vector<std::string> lines = SplitLines(ReadWholeFile(bench.stateDir + "/runs.jsonl"));
    QCOMPARE(lines.size(), std::size_t(2));
    const std::optional<RunRecord> first = RunRecord::FromJson(lines[0]);
    const std::optional<RunRecord> second = RunRecord::FromJson(lines[1]);
    QVERIFY(first && second);
    QCOMPARE(first->mdn, StationBench::Mdn(1));
    QVERIFY(!first->reprovision);
    QCOMPARE(second->mdn, StationBench::Mdn(2));
    QVERIFY(second->reprovision);
    QCOMPARE(second->claim, std::optional<std::int64_t>(2));
    QCOMPARE(bench.Modem(1).State().mdn, StationBench::Mdn(2));
}

void StationWindowTest::aSlotsLogOpensOnClickOrEnter()
{
    StationBench bench(2, 2);
    QVERIFY(bench.Plug(1, StationBench::Quick(1)));
    QVERIFY(bench.Plug(2, StationBench::Quick(2)));
    bench.Settings().Save();
    auto window = WindowOn(bench);
    bool passed = false, shownByClick = false, shownByEnter = false, putAway = false;
    QString title, first, second;
    RunModal(*window, [&] {
        passed = TileSays(*window, 0, QStringLiteral("PASS")) && TileSays(*window, 1, QStringLiteral("PASS"));
        QTest::mouseClick(window->Tiles()[0], Qt::LeftButton);
        shownByClick = window->LogOf(0)->isVisible() && !window->LogOf(1)->isVisible();
        title = window->LogOf(0)->windowTitle();
        first = window->LogOf(0)->LogText();
        window->Tiles()[1]->setFocus();
        QTest::keyClick(window->Tiles()[1], Qt::Key_Return);
        shownByEnter = window->LogOf(1)->isVisible();
        second = window->LogOf(1)->LogText();
        QTest::keyClick(window->LogOf(1), Qt::Key_Escape);
        putAway = !window->LogOf(1)->isVisible();
        window->EndDialog(IDOK);
    });
    QVERIFY(passed);
    QVERIFY(shownByClick);
    QCOMPARE(title, QStringLiteral("COM1 \u2014 Log"));
    // Each slot's own log: its modem's run, from its banner to its end.
    QVERIFY(first.contains(QStringLiteral("Begin Check Version")));
    QVERIFY(first.contains(Q(StationBench::Serial(1))));
    QVERIFY(!first.contains(Q(StationBench::Serial(2))));
    QVERIFY(first.contains(QRegularExpression(QStringLiteral("MDN 555000000[12] \\(line [12] of the work list\\)"))));
    QVERIFY(shownByEnter);
    QVERIFY(second.contains(Q(StationBench::Serial(2))));
    QVERIFY(!second.contains(Q(StationBench::Serial(1))));
    QVERIFY(putAway);
}

void StationWindowTest::settingsAreRememberedAndUsedAtTheNextStart()
{
    StationBench bench(3, 3);
    for (int i = 1; i <= 3; ++i)
        QVERIFY(bench.Plug(i, Silent(i)));
    QStringList offered;
    {
        auto window = WindowOn(bench);
        window->setup = [&](StationSetupDialog& dialog) {
            dialog.worklistEdit->setText(Q(bench.listPath));
            for (int i = 0; i < dialog.slotList->count(); ++i) {
                QListWidgetItem* item = dialog.slotList->item(i);
                offered << item->text();
                // The first and the third port.
                item->setCheckState(i == 1 ? Qt::Unchecked : Qt::Checked);
            }
            dialog.settleSpin->setValue(1500);
            return true;
        };
        RunModal(*window, [&] {
            SpinUntil([&] { return !window->countsLabel->text().isEmpty() && window->Station()->Ready(); });
            window->EndDialog(IDOK);
        });
        QCOMPARE(window->setups, 1);
    }
    // The port list offers every port, as the port selection names it.
    QCOMPARE(offered.size(), 3);
    QVERIFY2(offered[0].startsWith(QStringLiteral("COM1 \u2014 ")), qPrintable(offered[0]));

    QSettings remembered(QStringLiteral("vavavediza"), QStringLiteral("vavavediza"));
    remembered.beginGroup(QStringLiteral("station"));
    QCOMPARE(remembered.value(QStringLiteral("worklist")).toString(), Q(bench.listPath));
    QCOMPARE(remembered.value(QStringLiteral("slots")).toStringList(),
             QStringList({Q(bench.links[0]), Q(bench.links[2])}));
    QCOMPARE(remembered.value(QStringLiteral("settleMs")).toInt(), 1500);
    QCOMPARE(remembered.value(QStringLiteral("store")).toString(), QString());
    // The settings file is the test's own, never the user's.
    QVERIFY2(remembered.fileName().startsWith(qEnvironmentVariable("XDG_CONFIG_HOME")),
             qPrintable(remembered.fileName()));

    // The next start asks nothing and runs with them.
    auto window = WindowOn(bench);
    QStringList names;
    RunModal(*window, [&] {
        for (SlotTile* tile : window->Tiles())
            names << tile->nameLabel->text();
        window->EndDialog(IDOK);
    });
    QCOMPARE(window->setups, 0);
    QCOMPARE(names, QStringList({QStringLiteral("COM1"), QStringLiteral("COM3")}));
    QCOMPARE(window->Settings().settleMs, 1500u);
}

void StationWindowTest::setupStartsNothingItRefuses_data()
{
    QTest::addColumn<QString>("list");   // the work list's text; empty: no file
    QTest::addColumn<bool>("slot");      // a slot chosen
    QTest::addColumn<QString>("store");
    QTest::addColumn<QString>("problem");  // what the setup says; "core": the core's words for the list
    QTest::addColumn<bool>("startable");   // Start enabled
    QTest::newRow("a bad line") << "5550000001\n55x\n5550000001\n" << true << "" << "core" << true;
    QTest::newRow("no such file") << "" << true << "" << "core" << true;
    QTest::newRow("no slot") << "5550000001\n" << false << "" << "Choose at least one slot" << true;
    QTest::newRow("a store that is no server") << "5550000001\n" << true << "mysql://db/vz"
                                               << "a store is a server's URL, postgresql://user@host/database "
                                                  "(without one, the state folder's store)"
                                               << false;
    QTest::newRow("a URL libpq cannot read") << "5550000001\n" << true << "postgresql://[::1"
                                             << "not a PostgreSQL URL:" << false;
}

void StationWindowTest::setupStartsNothingItRefuses()
{
    QFETCH(QString, list);
    QFETCH(bool, slot);
    QFETCH(QString, store);
    QFETCH(QString, problem);
    QFETCH(bool, startable);

    StationBench bench(1, 0);
    QVERIFY(bench.Plug(1, Silent(1)));
    const std::string path = bench.Path("given.txt");
    if (!list.isEmpty())
        std::ofstream(path) << list.toStdString();
    QString expected = problem;
    if (problem == "core") {
        const CheckedWorkList checked = ReadWorkList(path);
        QVERIFY(!checked.list);
        QStringList lines;
        for (const std::string& error : checked.errors)
            lines << Q(error);
        expected = lines.join(QStringLiteral("\n"));
    }
    auto window = WindowOn(bench);
    bool startEnabled = false;
    QString storeSays;
    window->setup = [&](StationSetupDialog& dialog) {
        dialog.worklistEdit->setText(Q(path));
        dialog.slotList->item(0)->setCheckState(slot ? Qt::Checked : Qt::Unchecked);
        dialog.storeEdit->setText(store);
        startEnabled = dialog.startButton->isEnabled();
        storeSays = dialog.storeProblem->isVisibleTo(&dialog) ? dialog.storeProblem->text() : QString();
        return true;
    };
    QString note;
    RunModal(*window, [&] {
        note = window->noteLabel->text();
        window->EndDialog(IDOK);
    });
    QCOMPARE(window->setups, 1);
    QCOMPARE(startEnabled, startable);
    if (startable)
        QCOMPARE(window->setupProblems, expected);
    else
        QVERIFY2(storeSays.startsWith(expected), qPrintable(storeSays));
    // Nothing started, nothing remembered, and the window says how to go on.
    QVERIFY(window->Tiles().empty());
    QVERIFY(!window->Station());
    QCOMPARE(note, QStringLiteral("No station runs: choose a work list and the slots with Setup\u2026"));
    QVERIFY(!StationSettings::Load().Complete());
}

void StationWindowTest::closingDuringARunAsksAndKeepsTheClaim_data()
{
    QTest::addColumn<bool>("yes");
    QTest::newRow("No: the run goes on") << false;
    QTest::newRow("Yes: stopped, the claim kept") << true;
}

void StationWindowTest::closingDuringARunAsksAndKeepsTheClaim()
{
    QFETCH(bool, yes);
    StationBench bench(1, 2);
    QVERIFY(bench.Plug(1, Restarting(1)));
    bench.Settings().Save();
    auto window = WindowOn(bench);
    window->stopRuns = [&](const QString&) { return yes; };
    bool running = false, escapeKept = false, goesOn = false;
    const int result = RunModal(*window, [&] {
        running = TileSays(*window, 0, QStringLiteral("RUNNING"));
        SpinUntil([&] { return window->Tiles()[0]->textLabel->text().contains(QStringLiteral("Wait For Reboot")); });
        QTest::keyClick(window.get(), Qt::Key_Escape);
        escapeKept = window->isVisible() && window->questions.isEmpty();
        window->close();
        if (!yes) {
            goesOn = window->isVisible() && window->AnyRun();
            window->stopRuns = [](const QString&) { return true; };
            window->close();
        }
    });
    QVERIFY(running);
    QVERIFY(escapeKept);
    QCOMPARE(result, int(IDCANCEL));
    QCOMPARE(window->questions.value(0), QStringLiteral("Runs are in progress in COM1. Stop them and close the "
                                                        "station? Their MDNs stay with their modems."));
    if (!yes)
        QVERIFY(goesOn);
    // The run was stopped as Stop does and recorded so; its MDN stays with
    // its modem.
    window.reset();
    const std::vector<RunRecord> records = RecordStore(bench.stateDir).ReadHistory(5);
    QCOMPARE(int(records.size()), 1);
    QCOMPARE(records[0].result, RunOutcome::Interrupted);
    QCOMPARE(records[0].mdn, StationBench::Mdn(1));
    const StoreResult<Entry> entry = bench.Store()->Find(StationBench::Mdn(1));
    QVERIFY(entry.Ok());
    QCOMPARE(entry.Value().state, EntryState::Claimed);
    QVERIFY(!entry.Value().running);
    QCOMPARE(entry.Value().serial, std::optional<std::string>(StationBench::Serial(1)));
}

void StationWindowTest::aStoreThatIsDownShowsOnTheSlots()
{
    StationBench bench(1, 2);
    bench.Settings().Save();
    auto window = WindowOn(bench);
    bool ready = false, down = false, back = false;
    QString text;
    QColor colour;
    bool warned = false;
    RunModal(*window, [&] {
        ready = SpinUntil([&] { return window->countsLabel->text().startsWith(QStringLiteral("0 used")); });
        *window->storeDown = true;
        bench.Plug(1, StationBench::Quick(1));
        down = TileSays(*window, 0, QStringLiteral("STORE DOWN"));
        text = window->Tiles()[0]->textLabel->text();
        colour = WordColour(window->Tiles()[0]);
        warned = IconIs(window->Tiles()[0], QStyle::SP_MessageBoxWarning);
        // Back: the slot asks again after its pause, and the modem runs.
        *window->storeDown = false;
        bench.clock.Skip(StationSlot::kStoreRetryMs);
        back = TileSays(*window, 0, QStringLiteral("PASS"));
        window->EndDialog(IDOK);
    });
    QVERIFY(ready);
    QVERIFY(down);
    QCOMPARE(text, QStringLiteral("Claim store unavailable: ") + Q(FlakyStore::kWhy));
    QCOMPARE(colour, kAmber);
    QVERIFY(warned);
    QVERIFY(back);
}

void StationWindowTest::aListTheStoreDidNotTakeIsSaid()
{
    StationBench bench(1, 2);
    QVERIFY(bench.Plug(1, StationBench::Quick(1)));
    bench.Settings().Save();
    auto window = WindowOn(bench);
    *window->storeDown = true;
    QString note, counts;
    QColor colour;
    bool untouched = false;
    RunModal(*window, [&] {
        SpinUntil([&] { return !window->noteLabel->text().isEmpty(); });
        note = window->noteLabel->text();
        counts = window->countsLabel->text();
        colour = window->noteLabel->palette().color(QPalette::WindowText);
        // The modem is found and left alone: nothing is claimed for it.
        Spin(1500);
        const ModemState state = bench.Modem(1).State();
        untouched = std::count(state.commands.begin(), state.commands.end(), "AT+GSN") == 0;
        window->EndDialog(IDOK);
    });
    QCOMPARE(note, QStringLiteral("The work list could not be brought into the claim store: ") + Q(FlakyStore::kWhy));
    QCOMPARE(colour, kRed);
    QVERIFY(untouched);
    // The heading no longer says the list is on its way.
    QCOMPARE(counts, QStringLiteral("Could not connect to the claim store"));
}

void StationWindowTest::aServersPasswordIsForTheSessionAndNeverKept()
{
    StationBench bench(1, 2);
    QVERIFY(bench.Plug(1, Silent(1)));
    // Nothing listens on port 1: the connection fails at once.
    const QString url = QStringLiteral("postgresql://vz@127.0.0.1:1/shop");
    const QString file = QSettings(QStringLiteral("vavavediza"), QStringLiteral("vavavediza")).fileName();

    // A password an earlier version kept in the file is taken out of it at
    // once, and kept for this session.
    {
        QSettings old(QStringLiteral("vavavediza"), QStringLiteral("vavavediza"));
        old.setValue(QStringLiteral("station/store"), QStringLiteral("postgresql://vz:Old%40PW@127.0.0.1:1/shop"));
    }
    QVERIFY(Contents(file).contains("Old%40PW"));
    const StationSettings loaded = StationSettings::Load();
    QCOMPARE(Q(loaded.store), url);
    QCOMPARE(Q(loaded.password), QStringLiteral("Old@PW"));
    QVERIFY2(!Contents(file).contains("Old"), Contents(file).constData());

    // Typed in the URL, the password moves to the password field once the
    // URL is left, and is used, shown nowhere and kept nowhere.
    OpenerSeenWindow window(bench.portMap.get(), &bench.clock, bench.stateDir);
    QString urlShown, passwordHeld;
    bool hidden = false;
    window.setup = [&](StationSetupDialog& dialog) {
        dialog.worklistEdit->setText(Q(bench.listPath));
        dialog.slotList->item(0)->setCheckState(Qt::Checked);
        dialog.passwordEdit->clear();
        dialog.storeEdit->setText(QStringLiteral("postgresql://vz:Sekr1t%40PW@127.0.0.1:1/shop"));
        emit dialog.storeEdit->editingFinished();
        urlShown = dialog.storeEdit->text();
        passwordHeld = dialog.passwordEdit->text();
        hidden = dialog.passwordEdit->echoMode() == QLineEdit::Password;
        return true;
    };
    QString note, counts, store;
    RunModal(window, [&] {
        SpinUntil([&] { return !window.noteLabel->text().isEmpty(); }, 15000);
        note = window.noteLabel->text();
        counts = window.countsLabel->text();
        store = window.storeLabel->text();
        window.EndDialog(IDOK);
    });
    QCOMPARE(urlShown, url);
    QCOMPARE(passwordHeld, QStringLiteral("Sekr1t@PW"));
    QVERIFY(hidden);
    QCOMPARE(Q(window.opened), url + QStringLiteral("?password=Sekr1t%40PW"));
    QCOMPARE(Q(window.Settings().password), QStringLiteral("Sekr1t@PW"));
    QCOMPARE(store, QStringLiteral("Claim store: ") + url);
    QVERIFY2(note.startsWith(QStringLiteral("The work list could not be brought into the claim store: ") + url),
             qPrintable(note));
    QVERIFY2(!note.contains(QStringLiteral("Sekr1t")), qPrintable(note));
    // The heading says the connection failed.
    QCOMPARE(counts, QStringLiteral("Could not connect to the claim store"));

    const QByteArray kept = Contents(file);
    QVERIFY2(kept.contains("127.0.0.1:1/shop"), kept.constData());
    QVERIFY2(!kept.contains("Sekr1t"), kept.constData());
    // The file, and its folder, are the user's alone.
    QCOMPARE(ModeOf(file), 0600);
    QCOMPARE(ModeOf(QFileInfo(file).absolutePath()), 0700);
}

void StationWindowTest::setupLabelsTakeTheirFieldsByAlt()
{
    StationBench bench(1, 0);
    StationSetupDialog dialog(*bench.portMap, StationSettings{}, bench.stateDir);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    // Each label's '&' marks its key, and is not shown: the label has its field.
    QLabel* worklistLabel = nullptr;
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        if (label->text() == QStringLiteral("&Work list"))
            worklistLabel = label;
    }
    QVERIFY(worklistLabel);
    QCOMPARE(worklistLabel->buddy(), static_cast<QWidget*>(dialog.worklistEdit));

    struct Key {
        Qt::Key key;
        QWidget* field;
    };
    dialog.storeEdit->setText(QStringLiteral("postgresql://vz@127.0.0.1:1/shop"));
    for (const Key& press : {Key{Qt::Key_W, dialog.worklistEdit}, Key{Qt::Key_S, dialog.storeEdit},
                             Key{Qt::Key_P, dialog.passwordEdit}}) {
        dialog.settleSpin->setFocus();
        QTest::keyClick(QApplication::focusWidget(), press.key, Qt::AltModifier);
        QCOMPARE(QApplication::focusWidget(), press.field);
    }
    // Alt+W typed nothing.
    QCOMPARE(dialog.worklistEdit->text(), QString());
}

void StationWindowTest::soundAtEachEndOnlyWhenChosen_data()
{
    QTest::addColumn<bool>("remembered");  // the box as remembered; unset by default
    QTest::addColumn<bool>("tick");        // the operator ticks it before the run ends
    QTest::addColumn<int>("sounds");
    QTest::newRow("off by default") << false << false << 0;
    QTest::newRow("ticked by the operator") << false << true << 1;
    QTest::newRow("remembered on") << true << false << 1;
}

void StationWindowTest::soundAtEachEndOnlyWhenChosen()
{
    QFETCH(bool, remembered);
    QFETCH(bool, tick);
    QFETCH(int, sounds);
    StationBench bench(1, 2);
    StationSettings settings = bench.Settings();
    if (remembered)
        settings.sound = true;
    settings.Save();
    auto window = WindowOn(bench);
    bool checkedAtStart = false, passed = false;
    RunModal(*window, [&] {
        checkedAtStart = window->soundCheck->isChecked();
        if (tick)
            QTest::mouseClick(window->soundCheck, Qt::LeftButton);
        QVERIFY(bench.Plug(1, StationBench::Quick(1)));
        passed = TileSays(*window, 0, QStringLiteral("PASS"));
        window->EndDialog(IDOK);
    });
    QCOMPARE(checkedAtStart, remembered);
    QVERIFY(passed);
    QCOMPARE(window->sounds, sounds);
    QCOMPARE(StationSettings::Load().sound, remembered || tick);
}

void StationWindowTest::tilesReadFromAMetreAndByKeyboard()
{
    StationBench bench(2, 2);
    QVERIFY(bench.Plug(1, Restarting(1)));
    QVERIFY(bench.Plug(2, Silent(2)));
    bench.Settings().Save();
    auto window = WindowOn(bench);
    QList<QWidget*> order;
    bool running = false, frame = false, logBySpace = false;
    double wordScale = 0, textScale = 0;
    RunModal(*window, [&] {
        running = SpinUntil([&] { return window->Tiles()[0]->stopButton->isEnabled(); });
        SlotTile* first = window->Tiles()[0];
        const QFont application = QApplication::font();
        wordScale = first->banner->text->fontInfo().pointSizeF() / QFontInfo(application).pointSizeF();
        textScale = first->textLabel->fontInfo().pointSizeF() / QFontInfo(application).pointSizeF();
        // Tab goes through each tile and what may be done there, then the
        // window's own controls.
        first->setFocus();
        frame = first->lineWidth() > 2;
        order << QApplication::focusWidget();
        for (int i = 0; i < 5; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            order << QApplication::focusWidget();
        }
        QTest::keyClick(window->Tiles()[1], Qt::Key_Space);
        logBySpace = window->LogOf(1)->isVisible();
        window->stopRuns = [](const QString&) { return true; };
        window->EndDialog(IDOK);
    });
    QVERIFY(running);
    QVERIFY2(wordScale >= 2.0, qPrintable(QString::number(wordScale)));
    QVERIFY2(textScale >= 1.5, qPrintable(QString::number(textScale)));
    QVERIFY(frame);
    const QList<QWidget*> expected = {window->Tiles()[0], window->Tiles()[0]->stopButton, window->Tiles()[1],
                                      window->soundCheck, window->setupButton, window->closeButton};
    QCOMPARE(order, expected);
    QVERIFY(logBySpace);
    QCOMPARE(Accessible(window->Tiles()[0]->bar, QAccessible::Name), QStringLiteral("Run progress"));
    QCOMPARE(Accessible(window->Tiles()[0]->stopButton, QAccessible::Name), QStringLiteral("Stop the run in COM1"));
    QCOMPARE(Accessible(window->countsLabel, QAccessible::Name), QStringLiteral("Work list counts"));
}

void StationWindowTest::besideTheMainWindowItRunsAndClosesWithIt()
{
    StationBench bench(1, 2);
    QVERIFY(bench.Plug(1, StationBench::Quick(1)));
    bench.Settings().Save();
    // The main window on a line of its own; its port map knows nothing of
    // the station's links, which its slots then open by their paths.
    FakeModemLine line;
    ScriptedMainDialog dialog(line.portMap.get());
    ScriptStartOn9600(dialog);
    bool modeless = false, passed = false, closedWithIt = false;
    QString name;
    StationWindow* station = nullptr;
    RunModal(dialog, [&] {
        station = dialog.OpenStation();
        modeless = station->isVisible() && !station->isModal() && !station->IsRunningModal();
        // Its slots are stepped while the main window is the modal one.
        passed = TileSays(*station, 0, QStringLiteral("PASS"));
        // Opened again: the same window.
        modeless = modeless && dialog.OpenStation() == station;
        name = station->Tiles()[0]->nameLabel->text();
        QTest::mouseClick(dialog.exitButton, Qt::LeftButton);
    });
    closedWithIt = station && !station->isVisible();
    QVERIFY(modeless);
    QVERIFY(passed);
    QCOMPARE(name, Q(bench.links[0]));
    QVERIFY(closedWithIt);
}

QTEST_MAIN(StationWindowTest)
#include "station_window_test.moc"
