#include "app/slot_log_window.h"

SlotLogWindow::SlotLogWindow(const QString& slot)
{
    setWindowFlags(Qt::Window);
    setWindowTitle(slot + QStringLiteral(" \u2014 Log"));
    setAccessibleName(slot + QStringLiteral(" log"));
    // The station writes each line to standard error after its slot's name.
    copyToDebugOutput = false;
    resize(760, 520);
}
