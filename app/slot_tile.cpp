/*
 * Builds one slot's tile and keeps it current. The constructor lays out the labels, the banner,
 * the bar and three buttons once, with room for their longest text. After that, Show, ShowLabel,
 * SetAdapter and ShowReprovisionable only change text, enabled state and what a screen reader
 * hears. The buttons' clicks go out as the tile's own signals, and a click on the tile, or Enter
 * or Space with nothing typed, emits Activated. Printable keys collect in `typed` until Enter
 * emits Scanned, and losing the focus drops them.
 */
#include "app/slot_tile.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "app/result_banner.h"
#include "app/station_look.h"
#include "platform/frame_pacer.h"

namespace {

// The look of a tile's word: a run's end as the main window shows it; the
// operator's attention in amber with a warning; the rest in the window's
// colour without an icon.
ResultLook LookOfTone(SlotTone tone)
{
    // Pass, Fail and Stopped borrow the looks of a run's ending, so a tile and the main window
    // agree. Busy and Quiet fall through to a default ResultLook: an invalid colour, which means
    // the window's text colour, and no icon.
    switch (tone) {
    case SlotTone::Pass:
        return LookOf(RunProgress::Ending::Success);
    case SlotTone::Fail:
        return LookOf(RunProgress::Ending::Failed);
    case SlotTone::Stopped:
        return LookOf(RunProgress::Ending::Stopped);
    case SlotTone::Attention:
        return {QColor(0x8a, 0x4b, 0x00), true, QStyle::SP_MessageBoxWarning, "dialog-warning"};
    case SlotTone::Busy:
    case SlotTone::Quiet:
        break;
    }
    return {};
}

}  // namespace

SlotTile::SlotTile(const QString& slotName, QWidget* parent) : QFrame(parent), name(slotName)
{
    setFrameStyle(QFrame::StyledPanel | QFrame::Raised);
    setLineWidth(2);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setToolTip(QStringLiteral("Click, or press Enter, for this slot's log"));
    const QFont base = QApplication::font();
    // Children without a font of their own inherit this 1.5 times size, as textLabel does. The
    // others are scaled from `base` and not from this, so their factors are of the application's
    // size.
    setFont(Scaled(base, 1.5));

    nameLabel = new QLabel(name, this);
    nameLabel->setFont(Scaled(base, 2.0, true));
    nameLabel->setTextFormat(Qt::PlainText);
    elapsedLabel = new QLabel(this);
    elapsedLabel->setFont(Scaled(base, 2.0));
    elapsedLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    elapsedLabel->setAccessibleName(QStringLiteral("Time in this state"));
    adapterLabel = new QLabel(this);
    adapterLabel->setFont(Scaled(base, 1.15));
    adapterLabel->setWordWrap(true);
    adapterLabel->setTextFormat(Qt::PlainText);
    banner = new ResultBanner(this);
    banner->text->setFont(Scaled(base, 2.4, true));
    // The icon is one line of the banner's bold 2.4 times type tall, and its gap is a third of
    // that: a 36-pixel line gives a 36-pixel icon and a 12-pixel gap. The font must be set first,
    // since fontMetrics reads it.
    const int side = banner->text->fontMetrics().height();
    banner->SetIconSide(side, side / 3);
    textLabel = new QLabel(this);
    textLabel->setWordWrap(true);
    textLabel->setTextFormat(Qt::PlainText);  // a modem's reply is no markup
    bar = new QProgressBar(this);
    // Thousandths, the unit of Show's permille.
    bar->setRange(0, 1000);
    bar->setTextVisible(false);
    bar->setAccessibleName(QStringLiteral("Run progress"));
    detailsLabel = new QLabel(this);
    detailsLabel->setFont(Scaled(base, 1.15));
    detailsLabel->setWordWrap(true);
    detailsLabel->setTextFormat(Qt::PlainText);
    labelLabel = new QLabel(this);
    labelLabel->setFont(Scaled(base, 1.15));
    labelLabel->setWordWrap(true);
    labelLabel->setTextFormat(Qt::PlainText);  // a scan is no markup
    labelLabel->setAccessibleName(QStringLiteral("Label"));
    // Hidden while there is no label, yet it keeps its place in the layout, so the buttons below
    // it do not move when a label appears.
    QSizePolicy kept = labelLabel->sizePolicy();
    kept.setRetainSizeWhenHidden(true);
    labelLabel->setSizePolicy(kept);
    labelLabel->hide();
    stopButton = new QPushButton(QStringLiteral("Stop"), this);
    releaseButton = new QPushButton(QStringLiteral("Release\u2026"), this);
    reprovisionButton = new QPushButton(QStringLiteral("Provision again\u2026"), this);
    // Roomy comes after setFont, since it measures the caption in the button's own font.
    for (QPushButton* button : {stopButton, releaseButton, reprovisionButton}) {
        button->setAutoDefault(false);
        button->setFont(Scaled(base, 1.3));
        Roomy(button);
    }
    stopButton->setAccessibleName(QStringLiteral("Stop the run in ") + name);
    releaseButton->setAccessibleName(QStringLiteral("Release the MDN of ") + name);
    reprovisionButton->setAccessibleName(QStringLiteral("Provision the modem in ") + name + QStringLiteral(" again"));
    // Stays off until ShowReprovisionable turns it on.
    reprovisionButton->setEnabled(false);
    // Measured in textLabel's inherited 1.5 times font: 34 average characters.
    setMinimumWidth(textLabel->fontMetrics().averageCharWidth() * 34);
    // Room for the longest line and particulars a slot shows (a failure
    // with the modem's reply wraps to three lines) from the start: a tile
    // that grows later would push its neighbours out of the window.
    textLabel->setMinimumHeight(3 * textLabel->fontMetrics().lineSpacing());
    detailsLabel->setMinimumHeight(3 * detailsLabel->fontMetrics().lineSpacing());
    textLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    detailsLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Show hides the particulars when they are empty, and this keeps their three-line height
    // reserved while they are hidden.
    QSizePolicy keep = detailsLabel->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    detailsLabel->setSizePolicy(keep);

    auto* top = new QHBoxLayout;
    top->addWidget(nameLabel, 1);
    top->addWidget(elapsedLabel);
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    actions->addWidget(stopButton);
    actions->addWidget(releaseButton);
    actions->addWidget(reprovisionButton);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(adapterLabel);
    layout->addWidget(banner);
    layout->addWidget(textLabel);
    layout->addWidget(bar);
    layout->addWidget(detailsLabel);
    layout->addWidget(labelLabel);
    layout->addStretch(1);
    layout->addLayout(actions);
    // Tab from the tile goes to Stop, then Release, then Provision again.
    setTabOrder(this, stopButton);
    setTabOrder(stopButton, releaseButton);
    setTabOrder(releaseButton, reprovisionButton);

    connect(stopButton, &QPushButton::clicked, this, &SlotTile::StopPressed);
    connect(releaseButton, &QPushButton::clicked, this, &SlotTile::ReleasePressed);
    connect(reprovisionButton, &QPushButton::clicked, this, &SlotTile::ReprovisionPressed);
}

void SlotTile::SetAdapter(const QString& adapter)
{
    adapterLabel->setText(adapter);
}

void SlotTile::Show(const SlotFace& face, int permille, const QString& elapsed, bool stoppable, bool releasable)
{
    const QString word = ToQt(face.word);
    const QString text = ToQt(face.text);
    const QString details = ToQt(face.details);
    // Shown at every tick: only what changed is redrawn and told to a
    // screen reader.
    if (word != banner->text->text() || face.tone != tone) {
        // Also reached on the first call: `tone` starts without a value, and that differs from
        // every face's tone.
        tone = face.tone;
        banner->Show(word, QString(), LookOfTone(face.tone));
    }
    textLabel->setText(text);
    detailsLabel->setText(details);
    detailsLabel->setVisible(!details.isEmpty());
    elapsedLabel->setText(elapsed);
    // A permille outside 0 to 1000 is pinned to the bar's range: -5 shows an empty bar, 1200 a
    // full one.
    SetBarValue(*bar, std::clamp(permille, 0, 1000));
    stopButton->setEnabled(stoppable);
    releaseButton->setEnabled(releasable);
    // For example "S1: RUNNING", with the line, or the line and ". " and the particulars, as the
    // description.
    const QString heard = name + QStringLiteral(": ") + word;
    const QString described = details.isEmpty() ? text : text + QStringLiteral(". ") + details;
    if (accessibleName() != heard)
        setAccessibleName(heard);
    if (accessibleDescription() != described)
        setAccessibleDescription(described);
}

void SlotTile::ShowReprovisionable(bool reprovisionable)
{
    reprovisionButton->setEnabled(reprovisionable);
}

void SlotTile::mouseReleaseEvent(QMouseEvent* e)
{
    // Only a left-button release still inside the tile counts as a click, so moving off the tile
    // before letting go cancels it.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) {
        e->accept();
        emit Activated();
        return;
    }
    QFrame::mouseReleaseEvent(e);
}

void SlotTile::ShowLabel(const QString& text, bool problem)
{
    labelLabel->setText(text);
    // Starts again from the tile's palette each time, so the amber of a problem does not stay on a
    // later plain text.
    QPalette colours = palette();
    if (problem)
        colours.setColor(QPalette::WindowText, QColor(0x8a, 0x4b, 0x00));
    labelLabel->setPalette(colours);
    // Empty text hides the line, but its place is kept.
    labelLabel->setVisible(!text.isEmpty());
}

// A scanner is a keyboard: it types the code and Enter into the tile with
// the focus. Enter or Space alone still open the log.
void SlotTile::keyPressEvent(QKeyEvent* e)
{
    const QString text = e->text();
    // A key counts only if its first character prints and neither Control nor Alt is held, so
    // shortcuts go on to QFrame and stay out of the scan.
    const bool printable = !text.isEmpty() && text.at(0).isPrint() &&
                           (e->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) == 0;
    switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        e->accept();
        // Enter with nothing typed, or only spaces, opens the log and drops the spaces.
        if (typed.trimmed().isEmpty()) {
            typed.clear();
            emit Activated();
            return;
        }
        // std::exchange empties `typed` in the same step that hands out the trimmed code.
        emit Scanned(std::exchange(typed, QString()).trimmed());
        return;
    case Qt::Key_Space:
        e->accept();
        // Space opens the log only before a scan has begun. Inside a scan it is part of the code:
        // "AB 12" and then Enter gives Scanned("AB 12").
        if (typed.isEmpty())
            emit Activated();
        else
            typed += text;
        return;
    case Qt::Key_Escape:
        // Escape first throws away a half-typed scan. With nothing typed, it goes on to QFrame.
        if (!typed.isEmpty()) {
            typed.clear();
            e->accept();
            return;
        }
        break;
    default:
        // Characters past 200 are not kept and go on to QFrame, so the scan keeps only its first
        // 200.
        if (printable && typed.size() < 200) {
            typed += text;
            e->accept();
            return;
        }
        break;
    }
    QFrame::keyPressEvent(e);
}

void SlotTile::focusInEvent(QFocusEvent* e)
{
    QFrame::focusInEvent(e);
    // The focus shows as a thick frame, seen from the bench too.
    setLineWidth(5);
}

void SlotTile::focusOutEvent(QFocusEvent* e)
{
    QFrame::focusOutEvent(e);
    // Half a scan is no scan.
    typed.clear();
    // Back to the constructor's line width of 2.
    setLineWidth(2);
}
