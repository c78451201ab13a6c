#pragma once

#include <QString>
#include <string>

#include "platform/dialog.h"

class QPlainTextEdit;

// The log: a frameless pop-up owned by the main dialog that slides out of its
// right edge, holding one read-only text that only ever grows.
class LogWindow : public Dialog {
    Q_OBJECT
public:
    // Constructed without an owner; the main dialog adopts it with Adopt.
    LogWindow();

    // Makes the window an owned, frameless pop-up of `owner`, hidden.
    void Adopt(QWidget* owner);

    // Converts the line ends, copies the text to the debug output, appends
    // it at the end of the log, scrolls to the end and repaints at once.
    void AppendText(std::string text);
    void ShowLogEdit(bool show);

    // The whole log as the edit holds it (lines joined by "\n").
    QString LogText() const;

    QPlainTextEdit* logEdit;

protected:
    void resizeEvent(QResizeEvent* e) override;
    // Escape or Enter in the log must not close it: only the main dialog
    // slides it in and out.
    void OnOK() override {}
    void OnCancel() override {}
};
