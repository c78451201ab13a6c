/*
 * Tests LogWindow alone and as the log panel that slides out beside the main dialog. AppendText
 * converts modem bytes for display and writes the same converted text to standard error, which
 * CaptureStderr reads back through a temporary file. The display is checked against its limits on
 * bytes, lines and line length while a modem floods it. SavingLogWindow swaps the save-file
 * question and the message box for plain fields, so saving runs without modal windows. The sliding
 * tests build a shown, initialised main dialog through ShownMainDialog and compare frame
 * rectangles.
 */
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QToolButton>
#include <QtTest>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "log/log_text.h"
#include "log/log_window.h"
#include "resources/resources.h"
#include "tests/ui/ui_test_support.h"

namespace {

bool SameIcon(const QIcon& a, const QIcon& b)
{
    // Compares icons by their 16×16 images, since QIcon has no equality operator.
    return a.pixmap(16, 16).toImage() == b.pixmap(16, 16).toImage();
}

// Everything written to standard error while `action` runs.
std::string CaptureStderr(const std::function<void()>& action)
{
    // Flushing first keeps output buffered before the capture from landing in the file.
    std::fflush(stderr);
    char path[] = "/tmp/vz_stderr_XXXXXX";
    const int file = ::mkstemp(path);
    // The real standard error is kept in saved and restored after action; the temporary file takes
    // its place in between.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    action();
    // Flushes again so stdio's buffer reaches the file before the descriptor is put back.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string text;
    char buffer[256];
    ::lseek(file, 0, SEEK_SET);
    // After writing, the file offset stands at the end. The lseek back to 0 lets the read loop get
    // everything from the start.
    ssize_t n;
    while ((n = ::read(file, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    ::close(file);
    ::unlink(path);
    return text;
}

// A main dialog up and shown (not modal: the slide does not need ticks).
struct ShownMainDialog {
    // line is declared before dialog and members are built in declaration order, so line.portMap
    // already exists when the dialog receives it.
    ShownMainDialog() : dialog(line.portMap.get())
    {
        // ScriptStartOn9600 before Init gives a start-up on 9600. Whether Init succeeded and the
        // window was exposed is kept for each test to check.
        ScriptStartOn9600(dialog);
        initialised = dialog.Init();
        dialog.show();
        shown = QTest::qWaitForWindowExposed(&dialog);
    }
    QRect Frame() const { return dialog.frameGeometry(); }
    QRect Log() const { return dialog.logWindow.frameGeometry(); }

    FakeModemLine line;
    ScriptedMainDialog dialog;
    bool initialised = false;
    bool shown = false;
};

// A log window whose file dialog answers with a given path and whose
// message boxes are noted.
class SavingLogWindow : public LogWindow {
public:
    QString answer;  // empty: the user cancels
    // The name the window offered, kept so tests can check what SaveLogAs proposes.
    QString suggested;
    // Every message the window would have shown, in order.
    std::vector<QString> messages;

protected:
    // Stands in for the file dialog: it notes the offered name and returns answer without opening
    // any window.
    QString AskSaveFileName(const QString& offered) override
    {
        suggested = offered;
        return answer;
    }
    void ShowMessage(const QString& text) override { messages.push_back(text); }
};

QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    // A failed open yields a marker text instead of empty bytes, so a missing file never equals an
    // empty log.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// `count` bytes of what a flooding modem might send, `kind` picking which.
std::string Flood(const QString& kind, std::size_t count)
{
    // "long lines" gives 202 bytes per line: the line number padded with dots to 200 characters,
    // then CR LF. Any other kind besides the next two gives 22-byte lines. "empty lines" repeats
    // CR LF, and "endless line" cycles digits with no break. The final resize cuts the last line
    // so the flood is exactly count bytes.
    std::string text;
    text.reserve(count);
    std::size_t n = 0;
    while (text.size() < count) {
        if (kind == "endless line") {
            text += static_cast<char>('0' + n % 10);
        } else if (kind == "empty lines") {
            text += "\r\n";
        } else {
            // For example, n = 7 in "short lines" gives "7" followed by 19 dots, then CR LF.
            const std::size_t length = kind == "long lines" ? 200 : 20;
            const std::string number = std::to_string(n);
            text += number + std::string(length - number.size(), '.') + "\r\n";
        }
        ++n;
    }
    text.resize(count);
    return text;
}

}  // namespace

class LogWindowTest : public QObject {
    Q_OBJECT
private slots:
    void appendConvertsLineEnds_data();
    void appendConvertsLineEnds();
    void emptyAppendChangesNothingButScrollsToEnd();
    void appendGoesToDebugOutputConverted();
    void logEditCoversWindow();
    void textAppendedWhileHiddenIsThereAfterSlideOut();
    void slideOutLeavesLogOnePixelNarrower();
    void moveDocksLogAtFullWidth();
    void slideInHidesLogAndMovesNoLonger();
    void floodStaysWithinBoundsWithNewestTextIntact_data();
    void floodStaysWithinBoundsWithNewestTextIntact();
    void longLineContinuesOnNextLines();
    void contextMenuAddsSaveToStandardEntries();
    void saveWritesWholeLogAsUtf8();
    void cancelledSaveWritesNothing();
    void failedSaveSaysWhy_data();
    void failedSaveSaysWhy();
};

void LogWindowTest::appendConvertsLineEnds_data()
{
    QTest::addColumn<QByteArrayList>("appends");
    QTest::addColumn<QString>("shown");
    // CR and LF each become their own line break, so CR LF shows as two breaks.
    QTest::newRow("CR LF gives an empty line") << QByteArrayList{"OK\r\n"} << "OK\n\n";
    QTest::newRow("lone CR") << QByteArrayList{"x\ry"} << "x\ny";
    QTest::newRow("lone LF") << QByteArrayList{"x\ny"} << "x\ny";
    // A tab is shown as a line break.
    QTest::newRow("tab breaks the line") << QByteArrayList{"a\tb"} << "a\nb";
    QTest::newRow("empty") << QByteArrayList{""} << "";
    // A zero byte shows as U+2400, and byte 0xE9 shows as é, so incoming bytes are read as
    // Latin-1.
    QTest::newRow("zero byte placeholder") << QByteArrayList{QByteArray("A\0B", 3)}
                                           << QString("A") + QChar(0x2400) + "B";
    QTest::newRow("Latin-1 byte") << QByteArrayList{"caf\xE9"} << QString("caf") + QChar(0xE9);
    // Appends join with nothing between them, and an empty append adds nothing.
    QTest::newRow("appends run on without a separator")
        << QByteArrayList{"first", "second\n", "", "third"} << "firstsecond\nthird";
    // The reply's CR CR LF becomes three breaks after the command.
    QTest::newRow("heading and reply")
        << QByteArrayList{"\n---------- Enter MDN ----------\n", "AT+WMDN=1234\r\r\nOK\r\n"}
        << "\n---------- Enter MDN ----------\nAT+WMDN=1234\n\n\nOK\n\n";
}

void LogWindowTest::appendConvertsLineEnds()
{
    QFETCH(QByteArrayList, appends);
    QFETCH(QString, shown);

    LogWindow log;
    for (const QByteArray& text : appends)
        log.AppendText(text.toStdString());
    QCOMPARE(log.LogText(), shown);
}

void LogWindowTest::emptyAppendChangesNothingButScrollsToEnd()
{
    LogWindow log;
    log.resize(300, 200);
    log.show();
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    // 300 CR-ended lines make the view scroll, and each append leaves the scroll bar at its
    // maximum.
    for (int i = 0; i < 300; ++i)
        log.AppendText("line " + std::to_string(i) + "\r");
    QScrollBar* bar = log.logEdit->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());

    // After the bar is moved to the top, even an empty append scrolls back to the end, while the
    // text stays as it was.
    bar->setValue(0);
    const QString before = log.LogText();
    log.AppendText("");
    QCOMPARE(log.LogText(), before);
    QCOMPARE(bar->value(), bar->maximum());
}

void LogWindowTest::appendGoesToDebugOutputConverted()
{
    LogWindow log;
    const std::string written = CaptureStderr([&] {
        // Standard error gets exactly the converted text, with each CR, LF and tab as a break and
        // nothing added.
        log.AppendText("AT\r\nOK\r");
        log.AppendText("\tend");
    });
    QCOMPARE(QString::fromStdString(written), QStringLiteral("AT\n\nOK\n\nend"));
}

void LogWindowTest::logEditCoversWindow()
{
    LogWindow log;
    log.setGeometry(100, 100, 250, 180);
    log.show();
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    // The edit fills the window's rect and keeps doing so after a resize. QTRY waits because the
    // layout follows the resize event later.
    QCOMPARE(log.logEdit->geometry(), log.rect());
    log.resize(90, 300);
    QTRY_COMPARE(log.logEdit->geometry(), log.rect());
    QVERIFY(log.logEdit->isReadOnly());
    // Wrapping is off; over-long lines are broken by the window itself, as
    // longLineContinuesOnNextLines shows.
    QCOMPARE(log.logEdit->lineWrapMode(), QPlainTextEdit::NoWrap);
}

void LogWindowTest::textAppendedWhileHiddenIsThereAfterSlideOut()
{
    ShownMainDialog main;
    QVERIFY(main.initialised && main.shown);
    // Text added while the log is hidden must be there once it slides out.
    QVERIFY(!main.dialog.logWindow.isVisible());
    main.dialog.AddToLog("\n********** Vavavediza Initializing **********\n");

    // OnShowLog toggles the panel, here sliding it out.
    main.dialog.OnShowLog();
    QVERIFY(main.dialog.logWindow.isVisible());
    QVERIFY(main.dialog.logWindow.logEdit->isVisible());
    QCOMPARE(main.dialog.logWindow.LogText(), QStringLiteral("\n********** Vavavediza Initializing **********\n"));
}

void LogWindowTest::slideOutLeavesLogOnePixelNarrower()
{
    ShownMainDialog main;
    QVERIFY(main.initialised && main.shown);
    QVERIFY(!main.dialog.logShown);
    QVERIFY(SameIcon(main.dialog.showLogButton->icon(), LogHiddenIcon()));

    main.dialog.OnShowLog();
    QVERIFY(main.dialog.logShown);
    const QRect frame = main.Frame();
    const QRect log = main.Log();
    // Slid out, the log touches the right edge of the dialog's frame, with the same top and height
    // and one pixel less width.
    QCOMPARE(log.left(), frame.left() + frame.width());
    QCOMPARE(log.top(), frame.top());
    QCOMPARE(log.height(), frame.height());
    QCOMPARE(log.width(), frame.width() - 1);
    QVERIFY(SameIcon(main.dialog.showLogButton->icon(), LogShownIcon()));
}

void LogWindowTest::moveDocksLogAtFullWidth()
{
    ShownMainDialog main;
    QVERIFY(main.initialised && main.shown);
    main.dialog.OnShowLog();

    // After the dialog moves by (37, 21), the log follows it and now takes the full frame width.
    const QPoint target = main.dialog.pos() + QPoint(37, 21);
    main.dialog.move(target);
    QTRY_COMPARE(main.dialog.pos(), target);
    const QRect frame = main.Frame();
    QTRY_COMPARE(main.Log(), QRect(frame.left() + frame.width(), frame.top(), frame.width(), frame.height()));
}

void LogWindowTest::slideInHidesLogAndMovesNoLonger()
{
    ShownMainDialog main;
    QVERIFY(main.initialised && main.shown);
    main.dialog.OnShowLog();
    // A second OnShowLog slides the log back in, hides it and shows the hidden icon again.
    main.dialog.OnShowLog();
    QVERIFY(!main.dialog.logShown);
    QVERIFY(!main.dialog.logWindow.isVisible());
    QVERIFY(SameIcon(main.dialog.showLogButton->icon(), LogHiddenIcon()));

    // A hidden log keeps its old rectangle while the dialog moves.
    const QRect logBefore = main.Log();
    const QPoint target = main.dialog.pos() + QPoint(-25, 40);
    main.dialog.move(target);
    QTRY_COMPARE(main.dialog.pos(), target);
    QCOMPARE(main.Log(), logBefore);
    QVERIFY(!main.dialog.logWindow.isVisible());
}

void LogWindowTest::floodStaysWithinBoundsWithNewestTextIntact_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("megabytes");
    QTest::newRow("long lines: the byte bound") << "long lines" << 12;
    QTest::newRow("short lines: the line bound") << "short lines" << 6;
    QTest::newRow("empty lines") << "empty lines" << 1;
    QTest::newRow("one endless line") << "endless line" << 10;
}

void LogWindowTest::floodStaysWithinBoundsWithNewestTextIntact()
{
    QFETCH(QString, kind);
    QFETCH(int, megabytes);

    // The flood's length is megabytes × 1024 × 1024 bytes.
    const std::string flood = Flood(kind, std::size_t(megabytes) * 1024 * 1024);
    LogWindow log;
    const QTextDocument* document = log.logEdit->document();
    qsizetype mostCharacters = 0;
    int mostLines = 0;
    const std::string written = CaptureStderr([&] {
        // In pieces as a serial port delivers them.
        for (std::size_t at = 0; at < flood.size(); at += 4096) {
            log.AppendText(flood.substr(at, 4096));
            // The count has one more, the end of the last line.
            mostCharacters = std::max(mostCharacters, qsizetype(document->characterCount() - 1));
            // The largest block count is kept after every piece, so a limit that held only at the
            // end would not pass.
            mostLines = std::max(mostLines, document->blockCount());
        }
    });
    // LogDisplayText converts the whole flood. It serves as the reference for standard error and
    // for the tail the window keeps.
    const std::string shown = LogDisplayText(flood);
    QVERIFY(written == shown);  // standard error keeps everything

    // Plain ASCII apart from the note: a character is a byte.
    QVERIFY2(mostCharacters <= LogWindow::kMaxBytes, qPrintable(QString::number(mostCharacters)));
    QVERIFY2(mostLines <= LogWindow::kMaxLines, qPrintable(QString::number(mostLines)));
    const QString text = log.LogText();
    QVERIFY(text.toUtf8().size() <= LogWindow::kMaxBytes);
    // Once text has been dropped, the window starts with kDroppedNote on its own line, and only
    // once however many cuts happened.
    QVERIFY(text.startsWith(LogWindow::kDroppedNote + QLatin1Char('\n')));
    QCOMPARE(text.count(LogWindow::kDroppedNote), 1);

    // kept is the window's text after the note and its line break.
    const QString kept = text.mid(LogWindow::kDroppedNote.size() + 1);
    // Cut a quarter at a time, not to nothing.
    QVERIFY(kept.size() > LogWindow::kMaxBytes / 2 || kept.count(QLatin1Char('\n')) > LogWindow::kMaxLines / 2);
    if (kind == "endless line") {
        // Continued on further lines of the window, and otherwise whole.
        for (const QString& line : kept.split(QLatin1Char('\n')))
            QVERIFY(line.size() <= LogWindow::kMaxLineChars);
        // Each piece of the endless line fits kMaxLineChars, and removing the inserted breaks
        // gives a suffix of the converted flood.
        QVERIFY(QString::fromStdString(shown).endsWith(QString(kept).remove(QLatin1Char('\n'))));
    } else {
        // Whole lines, the newest last.
        const std::string tail = kept.toStdString();
        // The kept tail is shorter than the flood, ends it, and follows a '\n', so the cut fell at
        // the start of a line.
        QVERIFY(shown.size() > tail.size());
        QCOMPARE(shown.compare(shown.size() - tail.size(), tail.size(), tail), 0);
        QCOMPARE(shown[shown.size() - tail.size() - 1], '\n');
    }
}

void LogWindowTest::longLineContinuesOnNextLines()
{
    LogWindow log;
    // Worked case: limit−10 a's leave room for 10 b's on the first line, and the other 10 b's
    // continue on the next. The CR ends that line, limit c's fill a line exactly, and the 5 d's
    // start another. Splitting the a's and b's across two appends shows the character count
    // carries over between calls.
    const int limit = LogWindow::kMaxLineChars;
    log.AppendText(std::string(limit - 10, 'a'));
    log.AppendText(std::string(20, 'b') + "\r" + std::string(limit, 'c') + std::string(5, 'd'));
    const QStringList lines = log.LogText().split(QLatin1Char('\n'));
    QCOMPARE(lines, (QStringList{QString(limit - 10, 'a') + QString(10, 'b'), QString(10, 'b'), QString(limit, 'c'),
                                 QString(5, 'd')}));
}

void LogWindowTest::contextMenuAddsSaveToStandardEntries()
{
    LogWindow log;
    log.AppendText("OK\r\n");
    // CreateContextMenu returns the standard edit menu with the save entry added; the unique_ptr
    // owns it.
    std::unique_ptr<QMenu> menu(log.CreateContextMenu(QPoint(2, 2)));
    QStringList entries;
    // The shortcut text after a tab and the '&' mnemonic marks are removed, so entries compare by
    // plain name.
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator())
            entries << action->text().section(QLatin1Char('\t'), 0, 0).remove(QLatin1Char('&'));
    }
    QVERIFY2(entries.contains(QStringLiteral("Copy")), qPrintable(entries.join(',')));
    QVERIFY2(entries.contains(QStringLiteral("Select All")), qPrintable(entries.join(',')));
    QCOMPARE(entries.last(), QStringLiteral("Save Log As\u2026"));
    // Save is enabled because the log holds text.
    QVERIFY(menu->actions().last()->isEnabled());
}

void LogWindowTest::saveWritesWholeLogAsUtf8()
{
    QTemporaryDir folder;
    SavingLogWindow log;
    // currentMdn supplies the MDN that goes into the suggested file name.
    log.currentMdn = [] { return std::string("5551234567"); };
    log.AppendText("\n---------- Enter MDN ----------\n");
    log.AppendText(std::string("AT+WMDN=5551234567\r\r\nOK\r\ncaf\xE9 ") + '\0' + "!");
    log.answer = folder.filePath(QStringLiteral("saved.log"));

    std::unique_ptr<QMenu> menu(log.CreateContextMenu(QPoint(2, 2)));
    // The last action is Save Log As. Triggering it saves at once, because AskSaveFileName returns
    // answer.
    menu->actions().last()->trigger();

    QCOMPARE(ReadFile(log.answer), log.LogText().toUtf8());
    // The file holds the shown text in UTF-8, with line breaks already converted. é takes two
    // bytes and the zero byte's U+2400 placeholder takes three.
    QCOMPARE(ReadFile(log.answer), QByteArray("\n---------- Enter MDN ----------\nAT+WMDN=5551234567\n\n\nOK\n\ncaf\xC3\xA9 "
                                              "\xE2\x90\x80!"));
    QVERIFY(log.messages.empty());
    // The suggested name is a fixed prefix, eight digits, six digits, the MDN and ".log", placed
    // in the home folder.
    const QRegularExpression name(QStringLiteral("^vavavediza-\\d{8}-\\d{6}-5551234567\\.log$"));
    const QFileInfo suggested(log.suggested);
    QVERIFY2(name.match(suggested.fileName()).hasMatch(), qPrintable(log.suggested));
    QCOMPARE(suggested.absolutePath(), QDir::homePath());

    // With no MDN, the name ends right after the digits.
    log.currentMdn = [] { return std::string(); };
    QVERIFY(QRegularExpression(QStringLiteral("^vavavediza-\\d{8}-\\d{6}\\.log$"))
                .match(QFileInfo(log.SuggestedFileName()).fileName())
                .hasMatch());
}

void LogWindowTest::cancelledSaveWritesNothing()
{
    QTemporaryDir folder;
    SavingLogWindow log;
    log.AppendText("OK\r\n");
    log.SaveLogAs();  // the dialog answers with no path
    // A name was still offered, but with no path given nothing is written and no message is shown.
    QVERIFY(!log.suggested.isEmpty());
    QVERIFY(QDir(folder.path()).isEmpty());
    QVERIFY(log.messages.empty());
}

void LogWindowTest::failedSaveSaysWhy_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<int>("error");
    // CI runs as root, whom permissions do not stop.
    QTest::newRow("missing folder") << "missing/saved.log" << ENOENT;
    // "missing/saved.log" lies in a folder that is never made, giving ENOENT. "folder" is the
    // directory made below, giving EISDIR.
    QTest::newRow("a folder in the way") << "folder" << EISDIR;
}

void LogWindowTest::failedSaveSaysWhy()
{
    QFETCH(QString, where);
    QFETCH(int, error);

    QTemporaryDir folder;
    QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("folder")));
    SavingLogWindow log;
    log.AppendText("OK\r\n");
    log.answer = folder.filePath(where);
    const QString before = log.LogText();
    log.SaveLogAs();

    // Exactly one message must appear, naming the path and the system's text for the error,
    // matched without regard to case. The log stays unchanged and no file is left behind.
    QCOMPARE(log.messages.size(), std::size_t(1));
    const QString& message = log.messages[0];
    QVERIFY2(message.contains(log.answer), qPrintable(message));
    QVERIFY2(message.contains(QString::fromLocal8Bit(std::strerror(error)), Qt::CaseInsensitive), qPrintable(message));
    QCOMPARE(log.LogText(), before);
    QVERIFY(!QFileInfo(log.answer).isFile());
}

QTEST_MAIN(LogWindowTest)
#include "log_window_test.moc"
