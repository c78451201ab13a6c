#include <QPlainTextEdit>
#include <QScrollBar>
#include <QToolButton>
#include <QtTest>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "log/log_text.h"
#include "log/log_window.h"
#include "resources/resources.h"
#include "tests/ui/ui_test_support.h"

namespace {

bool SameIcon(const QIcon& a, const QIcon& b)
{
    return a.pixmap(16, 16).toImage() == b.pixmap(16, 16).toImage();
}

// Everything written to standard error while `action` runs.
std::string CaptureStderr(const std::function<void()>& action)
{
    std::fflush(stderr);
    char path[] = "/tmp/vz_stderr_XXXXXX";
    const int file = ::mkstemp(path);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    action();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string text;
    char buffer[256];
    ::lseek(file, 0, SEEK_SET);
    ssize_t n;
    while ((n = ::read(file, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    ::close(file);
    ::unlink(path);
    return text;
}

// A main dialog up and shown (not modal: the slide does not need ticks).
struct ShownMainDialog {
    ShownMainDialog() : dialog(line.portMap.get())
    {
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
};

void LogWindowTest::appendConvertsLineEnds_data()
{
    QTest::addColumn<QByteArrayList>("appends");
    QTest::addColumn<QString>("shown");
    QTest::newRow("CR LF gives an empty line") << QByteArrayList{"OK\r\n"} << "OK\n\n";
    QTest::newRow("lone CR") << QByteArrayList{"x\ry"} << "x\ny";
    QTest::newRow("lone LF") << QByteArrayList{"x\ny"} << "x\ny";
    QTest::newRow("tab breaks the line") << QByteArrayList{"a\tb"} << "a\nb";
    QTest::newRow("empty") << QByteArrayList{""} << "";
    QTest::newRow("zero byte placeholder") << QByteArrayList{QByteArray("A\0B", 3)}
                                           << QString("A") + QChar(0x2400) + "B";
    QTest::newRow("Latin-1 byte") << QByteArrayList{"caf\xE9"} << QString("caf") + QChar(0xE9);
    QTest::newRow("appends run on without a separator")
        << QByteArrayList{"first", "second\n", "", "third"} << "firstsecond\nthird";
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
    for (int i = 0; i < 300; ++i)
        log.AppendText("line " + std::to_string(i) + "\r");
    QScrollBar* bar = log.logEdit->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());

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
    QCOMPARE(log.logEdit->geometry(), log.rect());
    log.resize(90, 300);
    QTRY_COMPARE(log.logEdit->geometry(), log.rect());
    QVERIFY(log.logEdit->isReadOnly());
    QCOMPARE(log.logEdit->lineWrapMode(), QPlainTextEdit::NoWrap);
}

void LogWindowTest::textAppendedWhileHiddenIsThereAfterSlideOut()
{
    ShownMainDialog main;
    QVERIFY(main.initialised && main.shown);
    QVERIFY(!main.dialog.logWindow.isVisible());
    main.dialog.AddToLog("\n********** Vavavediza Initializing **********\n");

    main.dialog.OnShowLog();
    QVERIFY(main.dialog.logWindow.isVisible());
    QVERIFY(main.dialog.logWindow.logEdit->isVisible());
    QCOMPARE(main.dialog.logWindow.LogText(), QStringLiteral("\n********** Vavavediza Initializing **********\n"));
}

void LogWindowTest::slideOutLeavesLogOnePixelNarrower()
{
    ShownMainDialog main;
    QVERIFY(main.initialised && main.shown);
    QVERIFY(!main.dialog.IsLogShown());
    QVERIFY(SameIcon(main.dialog.showLogButton->icon(), LogHiddenIcon()));

    main.dialog.OnShowLog();
    QVERIFY(main.dialog.IsLogShown());
    const QRect frame = main.Frame();
    const QRect log = main.Log();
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
    main.dialog.OnShowLog();
    QVERIFY(!main.dialog.IsLogShown());
    QVERIFY(!main.dialog.logWindow.isVisible());
    QVERIFY(SameIcon(main.dialog.showLogButton->icon(), LogHiddenIcon()));

    const QRect logBefore = main.Log();
    const QPoint target = main.dialog.pos() + QPoint(-25, 40);
    main.dialog.move(target);
    QTRY_COMPARE(main.dialog.pos(), target);
    QCOMPARE(main.Log(), logBefore);
    QVERIFY(!main.dialog.logWindow.isVisible());
}

QTEST_MAIN(LogWindowTest)
#include "log_window_test.moc"
