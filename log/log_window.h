#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <functional>
#include <string>

#include "platform/dialog.h"

class QMenu;
class QPlainTextEdit;

// The log: a frameless pop-up owned by the main dialog that slides out of its
// right edge, holding one read-only text that grows at its end.
//
// Whatever the modem sends, the window holds a bounded text: beyond
// kMaxBytes or kMaxLines the oldest lines are dropped, a quarter of the bound
// at a time, and kDroppedNote heads what is left. A line longer than
// kMaxLineChars continues on the next line of the window. Standard error
// keeps the whole log as it was written.
class LogWindow : public Dialog {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxBytes = 4 * 1024 * 1024;  // of the text as UTF-8
    static constexpr int kMaxLines = 50000;
    static constexpr int kMaxLineChars = 1024;
    static const QString kDroppedNote;
    // Text shows at once; the picture follows at most this often.
    static constexpr int kPaintGapMs = 40;

    // Constructed without an owner; the main dialog adopts it with Adopt.
    LogWindow();

    // Makes the window an owned, frameless pop-up of `owner`, hidden.
    void Adopt(QWidget* owner);

    // Converts the line ends (LogDisplayText), copies the text to the debug
    // output (unless copyToDebugOutput is off), appends it at the end of the log, keeps the log within its
    // bounds and scrolls to the end. Returns the text as the log shows it.
    std::string AppendText(const std::string& text);
    void ShowLogEdit(bool show);

    // The whole log as the edit holds it (lines joined by "\n").
    QString LogText() const;

    // The edit's standard context menu with "Save Log As…" added; the
    // caller owns it. `position` is in the edit's viewport.
    QMenu* CreateContextMenu(const QPoint& position);
    // Asks for a file (AskSaveFileName) and writes the log there; a failure
    // is told in a message box.
    void SaveLogAs();
    // Writes the whole log as UTF-8 text to `path`, replacing the file only
    // once all of it is written. False with the system's reason in `error`.
    bool SaveLogTo(const QString& path, QString& error) const;
    // vavavediza-<local time>-<MDN>.log in the home folder.
    QString SuggestedFileName() const;

    // The MDN for the suggested file name; unset or empty: none.
    std::function<std::string()> currentMdn;
    // AppendText copies the text to standard error; a face that writes its
    // own lines there (a station's, each after its slot's name) turns it off.
    bool copyToDebugOutput = true;

    QPlainTextEdit* logEdit;

protected:
    // The file dialog, replaceable in tests: the chosen path, empty when the
    // user cancelled.
    virtual QString AskSaveFileName(const QString& suggested);

    void resizeEvent(QResizeEvent* e) override;
    // Escape or Enter in the log must not close it: only the main dialog
    // slides it in and out.
    void OnOK() override {}
    void OnCancel() override {}

private:
    void KeepBounded();
    void PaintSoon();
    void PaintNow();

    qsizetype contentBytes = 0;  // UTF-8 bytes of the text below the note
    bool noteShown = false;
    QTimer paintTimer;
    QElapsedTimer sinceLastPaint;
};
