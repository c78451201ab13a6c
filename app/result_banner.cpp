#include "app/result_banner.h"

#include <QLabel>
#include <QPixmapCache>
#include <algorithm>

namespace {

// A style's icon decodes its picture when first drawn. Kept in the
// application's pixmap cache, a banner shows one without decoding it again:
// a station has a banner per slot, and the end of a run should cost the
// tick that ends it nothing.
QPixmap IconPixmap(const QWidget& widget, QStyle::StandardPixmap which, int side)
{
    const QString key = QStringLiteral("vz-banner-%1-%2").arg(static_cast<int>(which)).arg(side);
    QPixmap pixmap;
    if (!QPixmapCache::find(key, &pixmap)) {
        pixmap = widget.style()->standardIcon(which, nullptr, &widget).pixmap(QSize(side, side));
        QPixmapCache::insert(key, pixmap);
    }
    return pixmap;
}

}  // namespace

ResultLook LookOf(RunProgress::Ending ending)
{
    switch (ending) {
    case RunProgress::Ending::Success:
        return {QColor(0x00, 0x64, 0x00), true, QStyle::SP_DialogApplyButton, "emblem-default"};
    case RunProgress::Ending::Stopped:
        return {QColor(), true, QStyle::SP_MessageBoxWarning, "dialog-warning"};
    case RunProgress::Ending::Failed:
    case RunProgress::Ending::TimedOut:
    case RunProgress::Ending::PortLost:
        break;
    }
    return {QColor(0xb0, 0x00, 0x20), true, QStyle::SP_MessageBoxCritical, "dialog-error"};
}

ResultBanner::ResultBanner(QWidget* parent) : QWidget(parent), icon(new QLabel(this)), text(new QLabel(this))
{
    text->setWordWrap(true);
    text->setTextFormat(Qt::PlainText);  // a modem's reply is no markup
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QFont strong = text->font();
    strong.setBold(true);
    text->setFont(strong);
    Place();
}

void ResultBanner::SetIconSide(int side, int gap)
{
    iconSide = side;
    iconGap = gap;
    // Made now, with the window, rather than when a run ends.
    for (const RunProgress::Ending ending :
         {RunProgress::Ending::Success, RunProgress::Ending::Stopped, RunProgress::Ending::Failed})
        IconPixmap(*this, LookOf(ending).icon, side);
    Place();
    updateGeometry();
}

void ResultBanner::Show(const QString& word, const QString& line, const ResultLook& look)
{
    icon->setVisible(look.hasIcon);
    if (look.hasIcon)
        icon->setPixmap(IconPixmap(*this, look.icon, iconSide));
    QPalette colours = palette();
    if (look.colour.isValid())
        colours.setColor(QPalette::WindowText, look.colour);
    text->setPalette(colours);
    text->setText(line.isEmpty() ? word : word + QStringLiteral(" \u2014 ") + line);
    text->setToolTip(text->text());
    // A screen reader hears the word first, then what happened.
    text->setAccessibleName(word);
    text->setAccessibleDescription(line);
    Place();
    updateGeometry();
}

void ResultBanner::Clear()
{
    text->clear();
    text->setToolTip(QString());
    text->setAccessibleName(QString());
    text->setAccessibleDescription(QString());
    icon->clear();
}

void ResultBanner::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    Place();
}

int ResultBanner::TextLeft() const
{
    return icon->isVisibleTo(this) ? iconSide + iconGap : 0;
}

void ResultBanner::Place()
{
    icon->setGeometry(0, 0, iconSide, iconSide);
    const int left = TextLeft();
    text->setGeometry(left, 0, std::max(0, width() - left), height());
}

QSize ResultBanner::sizeHint() const
{
    const QSize textSize = text->sizeHint();
    return {TextLeft() + textSize.width(), std::max(iconSide, textSize.height())};
}

QSize ResultBanner::minimumSizeHint() const
{
    return {TextLeft() + text->minimumSizeHint().width(), iconSide};
}

int ResultBanner::heightForWidth(int width) const
{
    return std::max(iconSide, text->heightForWidth(std::max(1, width - TextLeft())));
}
