#include "app/result_banner.h"

#include <QLabel>
#include <algorithm>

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
    Place();
    updateGeometry();
}

void ResultBanner::Show(const QString& word, const QString& line, const ResultLook& look)
{
    icon->setVisible(look.hasIcon);
    if (look.hasIcon)
        icon->setPixmap(style()->standardIcon(look.icon, nullptr, this).pixmap(icon->size()));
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
