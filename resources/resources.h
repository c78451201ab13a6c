#pragma once

#include <QIcon>

// The program's icons, compiled into the binary.
//   128: the application icon (caption, task bar, dialogs)
//   134: the Show Log handle while the log is in (triangle pointing right)
//   135: the Show Log handle while the log is out (triangle pointing left)
QIcon AppIcon();
QIcon LogHiddenIcon();
QIcon LogShownIcon();

// Registers the compiled resources; the icon functions call it, so code that
// only loads ":/icons/..." paths itself should call it once first.
void InitResources();
