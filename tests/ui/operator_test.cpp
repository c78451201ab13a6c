// Signing in: the operator's dialog (typed, or a badge a scanner types with
// its Enter), the main window's Operator… and the station window's Sign
// in…, and a station that waits for an operator. The one signed in is in
// the records of the runs that follow.

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include "app/operator_dialog.h"
#include "records/record_store.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/ui/station_test_support.h"
#include "tests/ui/ui_test_support.h"

namespace {

// A main dialog whose Operator… answers from the test.
class SigningMainDialog : public ScriptedMainDialog {
public:
    using ScriptedMainDialog::ScriptedMainDialog;
    // What Operator… gets back; left unset, it is nullopt.
    std::optional<std::string> answer;
    std::vector<std::string> asked;  // the name shown each time

protected:
    // Records the name the window passes in as current, then gives back the scripted answer.
    std::optional<std::string> AskOperator(const std::string& current) override
    {
        asked.push_back(current);
        return answer;
    }
};

// A station window whose Sign in… answers from the test.
class SigningStationWindow : public ScriptedStationWindow {
public:
    using ScriptedStationWindow::ScriptedStationWindow;
    std::optional<std::string> answer;

protected:
    // Ignores the current name and returns the scripted answer, nullopt when unset.
    std::optional<std::string> AskOperator(const std::string&) override { return answer; }
};

// Types `text` as a keyboard (or a scanner) does, letters beyond ASCII
// among it.
void Type(QWidget* widget, const QString& text)
{
    // ASCII characters go through keyClick with their Latin-1 byte. Any other character is sent as
    // a key event with Key_unknown and the character as its text. For "Zoë", Z and o are clicked
    // and ë is sent as text.
    for (const QChar c : text) {
        if (c.unicode() < 0x80)
            QTest::keyClick(widget, c.toLatin1());
        else
            QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

}  // namespace

class OperatorTest : public QObject {
    Q_OBJECT
private slots:
    void dialogSignsInWithEnter_data();
    void dialogSignsInWithEnter();
    void dialogRefusesANameItCannotKeep_data();
    void dialogRefusesANameItCannotKeep();
    void operatorTextNeverCarriesControlCharacters();
    void mainWindowSignInNamesTheOperatorAndTheirRecords();
    void stationWaitsForAnOperatorThenRecordsThem();
};

void OperatorTest::dialogSignsInWithEnter_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("name");
    // Columns: the name the dialog opens with, what is typed, and the Name() expected after Enter.
    // Blanks are trimmed, and an emptied field gives an empty name.
    QTest::newRow("typed") << QString() << QStringLiteral("Zoë O'Brien") << QStringLiteral("Zoë O'Brien");
    // A scanner types the badge's code over the name selected, then Enter.
    QTest::newRow("scanned badge over the last name") << QStringLiteral("Ann") << QStringLiteral("BADGE-0042")
                                                      << QStringLiteral("BADGE-0042");
    QTest::newRow("blanks around") << QString() << QStringLiteral("  Ann  ") << QStringLiteral("Ann");
    QTest::newRow("emptied: signed out") << QStringLiteral("Ann") << QString() << QString();
}

void OperatorTest::dialogSignsInWithEnter()
{
    QFETCH(QString, current);
    QFETCH(QString, typed);
    QFETCH(QString, name);
    OperatorDialog dialog(current.toStdString());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.nameEdit->text(), current);
    // Typing nothing would leave the pre-filled name in place, so the field is cleared to sign
    // out.
    if (typed.isEmpty())
        dialog.nameEdit->clear();
    else
        Type(dialog.nameEdit, typed);
    // Return in the field accepts the dialog, just as a scanner's Enter does.
    QTest::keyClick(dialog.nameEdit, Qt::Key_Return);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(!dialog.isVisible());
    QCOMPARE(QString::fromStdString(dialog.Name()), name);
}

void OperatorTest::dialogRefusesANameItCannotKeep_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("says");
    QTest::newRow("a control character") << QStringLiteral("Ann\u0007") << QStringLiteral("may not hold control characters");
    // 201 ASCII letters make 201 bytes, one past the 200-byte limit.
    QTest::newRow("too long") << QString(201, QLatin1Char('a')) << QStringLiteral("longer than 200 bytes");
}

void OperatorTest::dialogRefusesANameItCannotKeep()
{
    QFETCH(QString, name);
    QFETCH(QString, says);
    OperatorDialog dialog("");
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.nameEdit->setText(name);
    // A refused name keeps the dialog open with the problem label shown.
    QTest::mouseClick(dialog.signInButton, Qt::LeftButton);
    QVERIFY(dialog.isVisible());
    QVERIFY(dialog.problemLabel->isVisible());
    QVERIFY2(dialog.problemLabel->text().contains(says), qPrintable(dialog.problemLabel->text()));
}

void OperatorTest::operatorTextNeverCarriesControlCharacters()
{
    // An empty name reads "none". A control character such as ESC becomes '?' while the rest is
    // kept: "Ann\x1b[2J" gives "Operator: Ann?[2J". A letter like ë passes unchanged.
    QCOMPARE(OperatorText(""), QStringLiteral("Operator: none"));
    QCOMPARE(OperatorText("Zoë"), QStringLiteral("Operator: Zoë"));
    QCOMPARE(OperatorText("Ann\x1b[2J"), QStringLiteral("Operator: Ann?[2J"));
}

void OperatorTest::mainWindowSignInNamesTheOperatorAndTheirRecords()
{
    QTemporaryDir state;
    // The state directory is set only while the dialog is built and unset again right after, yet
    // the run's record is read from it later.
    std::optional<ScopedEnv> stateDir(std::in_place, "VAVAVEDIZA_STATE_DIR", state.path().toStdString());
    FakeModemLine line;
    SigningMainDialog dialog(line.portMap.get());
    stateDir.reset();
    ScriptStartOn9600(dialog);
    QString title;
    RunModal(dialog, [&] {
        dialog.answer = "Zoë O'Brien";
        // The Operator… action is found by its text in the window's context menu and triggered
        // directly.
        QMenu* menu = dialog.OpenContextMenu(dialog.mapToGlobal(QPoint(10, 10)));
        QAction* signIn = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == QStringLiteral("Operator\u2026"))
                signIn = action;
        QVERIFY(signIn != nullptr);
        signIn->trigger();
        menu->close();
        title = dialog.windowTitle();
        QTest::keyClicks(dialog.mdnEdit, "1234567890");
        // Clicking Start then Stop ends the run. QTRY_VERIFY then waits until its record has been
        // written.
        QTest::mouseClick(dialog.startButton, Qt::LeftButton);  // start
        QTest::mouseClick(dialog.startButton, Qt::LeftButton);  // stop
        QTRY_VERIFY(!RecordStore(state.path().toStdString()).ReadHistory(1).empty());
        dialog.EndDialog(IDOK);
    });
    // Asked once, with "" as the current name, since nobody had signed in yet.
    QCOMPARE(dialog.asked, std::vector<std::string>{""});
    QCOMPARE(title, QStringLiteral("Vavavediza - COM1 Settings - Operator: Zoë O'Brien"));
    QCOMPARE(dialog.OperatorName(), std::string("Zoë O'Brien"));
    const std::vector<RunRecord> records = RecordStore(state.path().toStdString()).ReadHistory(1);
    QCOMPARE(records.size(), size_t(1));
    QCOMPARE(records[0].operatorName, std::optional<std::string>("Zoë O'Brien"));
    // The record's line is linked into the file's chain.
    ChainReport report;
    // VerifyChain fills the report, and Clean() must hold for the new line to count as linked.
    QVERIFY(RecordStore(state.path().toStdString()).VerifyChain(report));
    QVERIFY2(report.Clean(), report.Text().c_str());

    // Signed out: the title names the port alone again.
    dialog.SignIn("");
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Vavavediza - COM1 Settings"));
}

void OperatorTest::stationWaitsForAnOperatorThenRecordsThem()
{
    StationBench bench(1, 3);
    // A quick modem is plugged into slot 1.
    QVERIFY(bench.Plug(1, StationBench::Quick(1)));
    StationSettings settings = bench.Settings();
    settings.requireOperator = true;
    // Saved before the window is built, so the new window requires an operator.
    settings.Save();
    SigningStationWindow window(bench.portMap.get(), &bench.clock, bench.stateDir);
    QString waiting, labelBefore, labelAfter;
    bool passed = false;
    RunModal(window, [&] {
        // Waits up to 10 s for the first tile to report that the modem was found but the run has
        // not started for lack of an operator.
        SpinUntil([&] {
            return !window.Tiles().empty() &&
                   window.Tiles()[0]->textLabel->text().endsWith(QStringLiteral("not started: no operator signed in"));
        }, 10000);
        waiting = window.Tiles().empty() ? QString() : window.Tiles()[0]->textLabel->text();
        labelBefore = window.operatorLabel->text();
        window.answer = "BADGE-0042";
        // Signing in updates the operator label at once and lets the waiting slot start.
        QTest::mouseClick(window.signInButton, Qt::LeftButton);
        labelAfter = window.operatorLabel->text();
        passed = SpinUntil([&] { return WordOf(window.Tiles()[0]) == QStringLiteral("PASS"); }, 15000);
        SpinUntil([&] { return !RecordStore(bench.stateDir).ReadHistory(1).empty(); }, 5000);
        window.EndDialog(IDOK);
    });
    QVERIFY2(waiting.startsWith(QStringLiteral("Modem found at ")), qPrintable(waiting));
    QCOMPARE(labelBefore, QStringLiteral("Operator: none"));
    QCOMPARE(labelAfter, QStringLiteral("Operator: BADGE-0042"));
    QVERIFY(passed);
    const std::vector<RunRecord> records = RecordStore(bench.stateDir).ReadHistory(1);
    QCOMPARE(records.size(), size_t(1));
    QCOMPARE(records[0].operatorName, std::optional<std::string>("BADGE-0042"));
    // The saved requirement for an operator still holds after the run.
    QVERIFY(StationSettings::Load().requireOperator);
}

QTEST_MAIN(OperatorTest)
#include "operator_test.moc"
