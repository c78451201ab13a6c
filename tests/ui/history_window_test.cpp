/*
 * Checks the run-history window against a runs.jsonl written into a temporary folder. The four
 * records, oldest first, are a failed run with a log, a run without a log, a run whose log name
 * climbs out of the runs folder, and a run whose log file is never made. Each test builds a
 * HistoryWindow on that folder and waits for its Loaded signal before reading the table, because
 * rows arrive after construction. Rows are read back through RecordAtRow in the view's current
 * order, so sorting and filtering are checked on the records themselves. The last test opens the
 * window through the main dialog's context menu.
 */
#include <QAction>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QtTest>
#include <fstream>
#include <sys/stat.h>

#include "app/history_window.h"
#include "app/vavave_diza_dlg.h"
#include "link/port_map.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono;

// 2026-12-<day> at hh:mm UTC, which the test takes as local time too.
RecordTime At(int day, int h, int m)
{
    return sys_days(year(2026) / December / day) + hours(h) + minutes(m);
}

// Builds one record with a fixed port and device and the MIN equal to the MDN. A null serial or
// log name leaves that field at its default, which gives the third record no serial and the second
// no log.
RunRecord Run(const std::string& mdn, const char* serial, RunOutcome result, RecordTime start, int durationMs,
              const char* logFile = nullptr)
{
    RunRecord r;
    r.port = "COM1";
    r.device = "/dev/ttyUSB0";
    r.mdn = mdn;
    r.min = mdn;
    if (serial != nullptr)
        r.serial = serial;
    r.result = result;
    r.startedAt = start;
    r.durationMs = durationMs;
    r.programVersion = "0.1.0";
    if (logFile != nullptr)
        r.logFile = logFile;
    return r;
}

// Oldest first, as runs.jsonl has them.
std::vector<RunRecord> Records()
{
    // opensARunsLog walks these four cases in this order: a readable log under runs/, no log name,
    // a name that leaves the folder through "..", and a name whose file never exists. Only the
    // third record has no serial. Only the fourth MDN lacks "555000". The filter rows rely on both
    // facts.
    return {
        Run("5550000001", "IMEI-A", RunOutcome::Error, At(12, 8, 0), 9000, "runs/a.log"),
        Run("5550000001", "IMEI-A", RunOutcome::Success, At(12, 9, 0), 100000),
        Run("5550000002", nullptr, RunOutcome::Success, At(13, 8, 0), 5000, "runs/../../secret"),
        Run("5559990003", "IMEI-B", RunOutcome::Interrupted, At(13, 9, 0), 40000, "runs/missing.log"),
    };
}

// Writes one JSON object per line, in the order given. The stream closes when out leaves scope, so
// the file is complete before any window reads it.
void WriteRecords(const std::string& dir, const std::vector<RunRecord>& records)
{
    std::ofstream out(dir + "/runs.jsonl");
    for (const RunRecord& record : records)
        out << record.ToJson() << "\n";
}

bool WaitLoaded(HistoryWindow& window)
{
    // The spy is made after the window, which works only because loading finishes after the
    // constructor returns. It yields false if no signal comes within 5 s.
    QSignalSpy loaded(&window, &HistoryWindow::Loaded);
    return loaded.wait(5000);
}

QStringList Mdns(const HistoryWindow& window)
{
    QStringList mdns;
    // Collects the MDN of every row in the view's order, so one list comparison checks both which
    // runs pass a filter and that they stay newest first.
    for (int row = 0; row < window.table->model()->rowCount(); ++row)
        mdns << QString::fromStdString(window.RecordAtRow(row).mdn);
    return mdns;
}

}  // namespace

class HistoryWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // With TZ set to UTC and re-read by tzset, local time equals the UTC times At builds. The
        // started column then shows 09:00:00 for At(13, 9, 0) on any host.
        qputenv("TZ", "UTC");
        ::tzset();
    }

    void newestFirstAndSortedByValue()
    {
        TempDir dir("vz_history");
        WriteRecords(dir.path, Records());
        HistoryWindow window(dir.path);
        QVERIFY(WaitLoaded(window));
        // All four records load, row 0 is the newest (day 13 at 09:00), and the status line counts
        // them.
        QCOMPARE(window.table->model()->rowCount(), 4);
        QCOMPARE(window.RecordAtRow(0).startedAt, At(13, 9, 0));
        QCOMPARE(window.table->model()->index(0, HistoryModel::Started).data().toString(),
                 QStringLiteral("2026-12-13 09:00:00"));
        QCOMPARE(window.statusLabel->text(), QStringLiteral("4 runs."));

        // Durations sort as times, not as their text ("100.0 s" < "40.0 s").
        window.table->sortByColumn(HistoryModel::Duration, Qt::AscendingOrder);
        // Ascending by duration gives 5000, 9000, 40000, 100000 ms. The 100000 ms run lands last
        // and shows as "100.0 s", although that text would sort before "40.0 s".
        QList<std::int64_t> durations;
        for (int row = 0; row < 4; ++row)
            durations << window.RecordAtRow(row).durationMs;
        QCOMPARE(durations, (QList<std::int64_t>{5000, 9000, 40000, 100000}));
        QCOMPARE(window.table->model()->index(3, HistoryModel::Duration).data().toString(), QStringLiteral("100.0 s"));
    }

    void filters_data()
    {
        QTest::addColumn<QString>("mdn");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("result");  // empty: any
        QTest::addColumn<QDate>("from");      // null: any day
        QTest::addColumn<QDate>("to");
        QTest::addColumn<QStringList>("mdns");  // newest first
        // A null QDate marks a date limit the row leaves untouched.
        const QDate any;
        // "555000" matches both 555000000x numbers (three runs) but not 5559990003. Each expected
        // list runs newest first.
        QTest::newRow("part of an MDN") << "555000" << "" << "" << any << any
                                        << QStringList{"5550000002", "5550000001", "5550000001"};
        QTest::newRow("part of a serial") << "" << "IMEI" << "" << any << any
                                          << QStringList{"5559990003", "5550000001", "5550000001"};
        QTest::newRow("result") << "" << "" << "success" << any << any
                                << QStringList{"5550000002", "5550000001"};
        // The from row keeps both day-13 runs. The to row keeps both day-12 runs, at 08:00 and
        // 09:00, so the upper limit covers that whole day.
        QTest::newRow("from a day") << "" << "" << "" << QDate(2026, 12, 13) << any
                                    << QStringList{"5559990003", "5550000002"};
        QTest::newRow("to a day, inclusive") << "" << "" << "" << any << QDate(2026, 12, 12)
                                             << QStringList{"5550000001", "5550000001"};
        // Only the first record is an error run of 5550000001 with IMEI-A on day 12.
        QTest::newRow("combined") << "5550000001" << "IMEI-A" << "error" << QDate(2026, 12, 12)
                                  << QDate(2026, 12, 12) << QStringList{"5550000001"};
        // IMEI-B's only run was interrupted, so also asking for success leaves no rows.
        QTest::newRow("nothing matches") << "" << "IMEI-B" << "success" << any << any << QStringList{};
    }

    void filters()
    {
        QFETCH(QString, mdn);
        QFETCH(QString, serial);
        QFETCH(QString, result);
        QFETCH(QDate, from);
        QFETCH(QDate, to);
        QFETCH(QStringList, mdns);
        TempDir dir("vz_history");
        WriteRecords(dir.path, Records());
        HistoryWindow window(dir.path);
        QVERIFY(WaitLoaded(window));

        // This spy starts after the first load, so it counts only the reloads that the filter
        // changes cause.
        QSignalSpy loaded(&window, &HistoryWindow::Loaded);
        window.mdnEdit->setText(mdn);
        window.serialEdit->setText(serial);
        // An empty result or an invalid date leaves that control at its starting value, which
        // applies no limit.
        if (!result.isEmpty())
            window.resultCombo->setCurrentText(result);
        if (from.isValid())
            window.fromEdit->setDate(from);
        if (to.isValid())
            window.toEdit->setDate(to);
        // Typing settles first; the last reading answers the last filters.
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty() && Mdns(window) == mdns, 5000);
    }

    void opensARunsLog()
    {
        TempDir dir("vz_history");
        WriteRecords(dir.path, Records());
        ::mkdir(dir.File("runs").c_str(), 0700);
        const std::string log = "2026-12-12T08:00:00.000Z Begin Check Version\n2026-12-12T08:00:00.150Z OK\n";
        std::ofstream(dir.File("runs/a.log")) << log;
        std::ofstream(dir.File("secret")) << "not a log";
        HistoryWindow window(dir.path);
        QVERIFY(WaitLoaded(window));
        // Sorted oldest first, view rows 0 to 3 follow the order of Records(), which the refused
        // table below indexes by row.
        window.table->sortByColumn(HistoryModel::Started, Qt::AscendingOrder);

        // OpenLog returns a viewer dialog holding the file's exact text in a read-only
        // QPlainTextEdit. On refusal it returns nullptr and puts the reason on the status label.
        QDialog* viewer = window.OpenLog(0);
        QVERIFY(viewer != nullptr);
        QCOMPARE(viewer->findChild<QPlainTextEdit*>()->toPlainText(), QString::fromStdString(log));
        QVERIFY(viewer->findChild<QPlainTextEdit*>()->isReadOnly());
        viewer->close();

        // Selecting a row with a log enables the button.
        window.table->selectRow(0);
        QVERIFY(window.openLogButton->isEnabled());
        window.table->selectRow(1);
        QVERIFY(!window.openLogButton->isEnabled());

        // Pairs each view row with the start of the status it must show: row 1 has no log name,
        // row 2's name leaves the runs folder, and row 3's file is absent.
        const struct {
            int row;
            const char* status;
        } refused[] = {
            {1, "This run has no log"},
            {2, "The log's name is not one of a run's log"},
            {3, "The log cannot be read"},
        };
        for (const auto& c : refused) {
            QCOMPARE(window.OpenLog(c.row), nullptr);
            // On failure the message prints the actual status text.
            QVERIFY2(window.statusLabel->text().startsWith(QString::fromLatin1(c.status)),
                     qPrintable(window.statusLabel->text()));
        }
    }

    // A flooded run's log: its end, from a line's start, and where the rest is.
    void aLongLogShowsItsEnd()
    {
        TempDir dir("vz_history");
        WriteRecords(dir.path, {Run("5550000001", nullptr, RunOutcome::Success, At(12, 8, 0), 1, "runs/big.log")});
        ::mkdir(dir.File("runs").c_str(), 0700);
        // Lines are added until the log reaches one and a half times kMaxLogBytes, so the viewer
        // must leave out the log's beginning.
        std::string log;
        for (int i = 0; log.size() < 3 * HistoryWindow::kMaxLogBytes / 2; ++i)
            log += "2026-12-12T08:00:00.000Z line " + std::to_string(i) + "\n";
        std::ofstream(dir.File("runs/big.log")) << log;
        HistoryWindow window(dir.path);
        QVERIFY(WaitLoaded(window));
        QDialog* viewer = window.OpenLog(0);
        QVERIFY(viewer != nullptr);
        const QString shown = viewer->findChild<QPlainTextEdit*>()->toPlainText();
        // The viewer first names the full path of the whole log. It then shows a tail that starts
        // at a line's timestamp, is a suffix of the file and fits within kMaxLogBytes.
        const QString note = QStringLiteral("[the log's beginning is left out here; the whole log is %1]\n")
                                 .arg(QString::fromStdString(dir.File("runs/big.log")));
        QVERIFY2(shown.startsWith(note + "2026-12-12T08:00:00.000Z line "), qPrintable(shown.left(200)));
        QVERIFY(QString::fromStdString(log).endsWith(shown.mid(note.size())));
        QVERIFY(shown.size() - note.size() <= HistoryWindow::kMaxLogBytes);
        viewer->close();
    }

    void unreadableRecordsSayWhy()
    {
        TempDir dir("vz_history");
        ::mkdir(dir.File("runs.jsonl").c_str(), 0700);
        // With a folder standing where runs.jsonl should be, reading fails. The window still emits
        // Loaded, shows no rows and gives the reason after the path.
        HistoryWindow window(dir.path);
        QVERIFY(WaitLoaded(window));
        QCOMPARE(window.table->model()->rowCount(), 0);
        QVERIFY2(window.statusLabel->text().endsWith(QStringLiteral("/runs.jsonl: a folder, not a regular file")),
                 qPrintable(window.statusLabel->text()));
    }

    // The main window's context menu opens one history window, however often.
    void historyFromTheMainWindow()
    {
        TempDir sys("vz_sys");
        // A port map over an empty temporary folder is enough to build the main dialog.
        PortMap map(sys.path, "");
        Cvavave_dizaDlg dialog(&map);
        for (int i = 0; i < 2; ++i) {
            // Emitting the signal directly pops up the dialog's context menu, as a right click
            // would.
            emit dialog.customContextMenuRequested(QPoint(5, 5));
            QMenu* menu = dialog.findChild<QMenu*>();
            QVERIFY(menu != nullptr);
            QAction* history = nullptr;
            for (QAction* action : menu->actions())
                if (action->text() == QStringLiteral("History…"))
                    history = action;
            QVERIFY(history != nullptr);
            history->trigger();
            menu->close();
            // Waits until the closed menu is deleted, so the next round's findChild finds only the
            // new menu.
            QTRY_COMPARE(dialog.findChildren<QMenu*>().size(), 0);
        }
        // Triggering History twice leaves a single HistoryWindow child, shown, not a second
        // window.
        QCOMPARE(dialog.findChildren<HistoryWindow*>().size(), 1);
        QVERIFY(dialog.findChild<HistoryWindow*>()->isVisible());
    }
};

QTEST_MAIN(HistoryWindowTest)
#include "history_window_test.moc"
