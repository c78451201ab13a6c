#include "log/log_window.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>

#include "log/log_text.h"
#include "platform/debug_output.h"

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
}

void LogWindow::Adopt(QWidget* owner)
{
    setParent(owner, Qt::Tool | Qt::FramelessWindowHint);
    hide();
}

void LogWindow::AppendText(std::string text)
{
    const std::string converted = ConvertLineEnds(text);
    DebugOutput(converted);
    if (!converted.empty()) {
        // Insert at the end only: rewriting the whole text on every append
        // would make a long run quadratic.
        QTextCursor end(logEdit->document());
        end.movePosition(QTextCursor::End);
        end.insertText(QString::fromStdString(converted));
    }
    QScrollBar* bar = logEdit->verticalScrollBar();
    bar->setValue(bar->maximum());
    repaint();
}

void LogWindow::ShowLogEdit(bool show)
{
    logEdit->setVisible(show);
}

QString LogWindow::LogText() const
{
    return logEdit->toPlainText();
}

void LogWindow::resizeEvent(QResizeEvent* e)
{
    Dialog::resizeEvent(e);
    logEdit->setGeometry(rect());
}
