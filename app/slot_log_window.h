#pragma once

#include <QString>

#include "log/log_window.h"

// A slot's log: the log window's text and bounds, in a window of its own
// that the close box and Escape put away.
class SlotLogWindow : public LogWindow {
    Q_OBJECT
public:
    explicit SlotLogWindow(const QString& slot);

protected:
    void OnCancel() override { hide(); }
};
