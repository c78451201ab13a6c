#pragma once

#include <QFont>
#include <QString>
#include <string>

class QPushButton;

// The station window's type and buttons, shared by its tiles and the window
// itself.

inline QString ToQt(const std::string& text)
{
    return QString::fromStdString(text);
}

// `font` `factor` times as large: type that reads from a metre away.
QFont Scaled(QFont font, double factor, bool bold = false);

// A button whose caption has the style's margin on both sides, also where a
// layout gives it no more than it asks for.
void Roomy(QPushButton* button);
