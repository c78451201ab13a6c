#include "log/log_window.h"

#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QFile>
#include <QFileInfo>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <cerrno>
#include <cstring>
#include <string>

#include "log/log_text.h"
#include "platform/debug_output.h"

namespace {

qsizetype Utf8Length(QStringView text)
{
    qsizetype bytes = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // A surrogate pair is 4 bytes, 2 for each half.
        bytes += u < 0x80 ? 1 : u < 0x800 || c.isSurrogate() ? 2 : 3;
    }
    return bytes;
}

// `text` with a line break after every kMaxLineChars characters of a line;
// `column` is where the log's last line stands and is left where `text`
// ends.
QString BreakLongLines(const QString& text, int& column)
{
    const int limit = LogWindow::kMaxLineChars;
    QString broken;
    qsizetype copied = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('\n')) {
            column = 0;
            continue;
        }
        // The two halves of a surrogate pair stay together.
        if (column >= limit && !text[i].isLowSurrogate()) {
            broken.append(QStringView(text).mid(copied, i - copied));
            broken.append(QLatin1Char('\n'));
            copied = i;
            column = 0;
        }
        ++column;
    }
    if (copied == 0)
        return text;
    broken.append(QStringView(text).mid(copied));
    return broken;
}

}  // namespace

static_assert(LogWindow::kMaxBytes == 4 * 1024 * 1024 && LogWindow::kMaxLines == 50000,
              "the note names the bounds");
const QString LogWindow::kDroppedNote = QStringLiteral(
    "[earlier lines dropped: the log window keeps the last 4 MiB or 50,000 lines; "
    "the whole log is on standard error and in the run's log file]");

LogWindow::LogWindow() : Dialog(nullptr), logEdit(new QPlainTextEdit(this))
{
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    setAccessibleName(QStringLiteral("Log"));  // frameless: no title to name it
    logEdit->setReadOnly(true);
    logEdit->setAccessibleName(QStringLiteral("Log"));
    logEdit->setLineWrapMode(QPlainTextEdit::NoWrap);
    logEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    logEdit->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    logEdit->setUndoRedoEnabled(false);  // an undo stack would double the log
    logEdit->setGeometry(rect());
    logEdit->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(logEdit, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) {
        QMenu* menu = CreateContextMenu(position);
        menu->exec(logEdit->viewport()->mapToGlobal(position));
        delete menu;
    });
    paintTimer.setSingleShot(true);
    connect(&paintTimer, &QTimer::timeout, this, &LogWindow::PaintNow);
}

void LogWindow::Adopt(QWidget* owner)
{
    setParent(owner, Qt::Tool | Qt::FramelessWindowHint);
    hide();
}

std::string LogWindow::AppendText(const std::string& text)
{
    std::string shown = LogDisplayText(text);
    if (copyToDebugOutput)
        DebugOutput(shown);
    if (!shown.empty()) {
        QTextDocument* document = logEdit->document();
        int column = document->lastBlock().length() - 1;
        const QString text = BreakLongLines(QString::fromStdString(shown), column);
        // Insert at the end only: rewriting the whole text on every append
        // would make a long run quadratic.
        QTextCursor end(document);
        end.movePosition(QTextCursor::End);
        end.insertText(text);
        contentBytes += Utf8Length(text);
        KeepBounded();
    }
    QScrollBar* bar = logEdit->verticalScrollBar();
    bar->setValue(bar->maximum());
    PaintSoon();
    return shown;
}

void LogWindow::KeepBounded()
{
    QTextDocument* document = logEdit->document();
    static const qsizetype noteBytes = Utf8Length(kDroppedNote) + 1;
    if (contentBytes + (noteShown ? noteBytes : 0) <= kMaxBytes && document->blockCount() <= kMaxLines)
        return;

    // Down to three quarters of each bound, note included, so that the next
    // cut is a quarter of the bound away.
    const qsizetype keepBytes = kMaxBytes / 4 * 3 - noteBytes;
    const int keepLines = kMaxLines / 4 * 3 - 1;
    const int noteLines = noteShown ? 1 : 0;
    int lines = document->blockCount() - noteLines;
    QTextBlock block = document->findBlockByNumber(noteLines);
    const QTextBlock last = document->lastBlock();
    int dropped = 0;
    while (block != last && (contentBytes > keepBytes || lines > keepLines)) {
        contentBytes -= Utf8Length(block.text()) + 1;
        --lines;
        ++dropped;
        block = block.next();
    }
    // The document's own block limit drops blocks from the top and lets it
    // reclaim their text; blocks removed through a cursor would leave their
    // text in the document's buffer for good.
    document->setMaximumBlockCount(document->blockCount() - dropped - noteLines);
    document->setMaximumBlockCount(0);
    QTextCursor top(document);
    top.movePosition(QTextCursor::Start);
    top.insertText(kDroppedNote + QLatin1Char('\n'));
    noteShown = true;
}

void LogWindow::PaintSoon()
{
    if (paintTimer.isActive())
        return;  // the picture is due anyway
    const qint64 since = sinceLastPaint.isValid() ? sinceLastPaint.elapsed() : kPaintGapMs;
    if (since >= kPaintGapMs) {
        PaintNow();
        return;
    }
    // A modem that floods the log must not have every piece painted; the
    // text's own repaint requests wait for the timer too.
    logEdit->viewport()->setUpdatesEnabled(false);
    paintTimer.start(static_cast<int>(kPaintGapMs - since));
}

void LogWindow::PaintNow()
{
    paintTimer.stop();
    logEdit->viewport()->setUpdatesEnabled(true);
    // Painted when the loop goes round, not inside the caller's tick: the
    // modem's next command never waits for a picture.
    update();
    sinceLastPaint.start();
}

void LogWindow::ShowLogEdit(bool show)
{
    logEdit->setVisible(show);
}

QString LogWindow::LogText() const
{
    return logEdit->toPlainText();
}

QMenu* LogWindow::CreateContextMenu(const QPoint& position)
{
    QMenu* menu = logEdit->createStandardContextMenu(position);
    menu->addSeparator();
    QAction* save = menu->addAction(QStringLiteral("Save Log As\u2026"));
    save->setObjectName(QStringLiteral("saveLogAs"));
    connect(save, &QAction::triggered, this, &LogWindow::SaveLogAs);
    return menu;
}

QString LogWindow::SuggestedFileName() const
{
    QString name = QStringLiteral("vavavediza-") +
                   QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const std::string mdn = currentMdn ? currentMdn() : std::string();
    if (!mdn.empty())
        name += QLatin1Char('-') + QString::fromStdString(mdn);
    return QDir::home().filePath(name + QStringLiteral(".log"));
}

QString LogWindow::AskSaveFileName(const QString& suggested)
{
    return QFileDialog::getSaveFileName(this, QStringLiteral("Save Log As"), suggested,
                                        QStringLiteral("Log files (*.log);;All files (*)"));
}

void LogWindow::SaveLogAs()
{
    const QString path = AskSaveFileName(SuggestedFileName());
    if (path.isEmpty())
        return;
    QString error;
    if (!SaveLogTo(path, error))
        ShowMessage(QStringLiteral("The log could not be saved to %1:\n%2").arg(QDir::toNativeSeparators(path), error));
}

bool LogWindow::SaveLogTo(const QString& path, QString& error) const
{
    // A link is followed: the file it names is the one replaced.
    const QFileInfo info(path);
    const QString target = info.isSymLink() && !info.canonicalFilePath().isEmpty() ? info.canonicalFilePath() : path;
    // Written beside it and renamed over it when complete: a failed save
    // leaves an existing file as it was, and its mode stays.
    if (QFileInfo(target).isDir()) {
        // Qt words this one its own way; the system's reason reads as
        // every other.
        error = QString::fromLocal8Bit(std::strerror(EISDIR));
        return false;
    }
    QSaveFile file(target);
    if (file.open(QIODevice::WriteOnly) && file.write(LogText().toUtf8()) >= 0 && file.commit())
        return true;
    error = file.errorString();
    return false;
}

void LogWindow::resizeEvent(QResizeEvent* e)
{
    Dialog::resizeEvent(e);
    logEdit->setGeometry(rect());
}
