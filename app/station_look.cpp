/*
 * Helps the station window with type and buttons: Scaled keeps a font's unit, points or pixels,
 * and Roomy widens a button to fit its caption.
 */
#include "app/station_look.h"

#include <QPushButton>
#include <QStyle>
#include <cmath>

QFont Scaled(QFont font, double factor, bool bold)
{
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    else
        font.setPixelSize(static_cast<int>(std::lround(font.pixelSize() * factor)));
    font.setBold(bold);
    return font;
}

void Roomy(QPushButton* button)
{
    const int margin = button->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
    button->setMinimumWidth(button->fontMetrics().horizontalAdvance(button->text()) + 3 * margin);
}
