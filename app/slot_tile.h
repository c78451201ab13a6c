#pragma once

#include <QFrame>
#include <QString>
#include <optional>

#include "app/station_face.h"

class QLabel;
class QProgressBar;
class QPushButton;
class ResultBanner;

// One slot of the station as a tile, in type that reads from a metre away:
// the slot's name and the time in its state, the adapter, a word in its
// look (an icon and a colour with it, never the colour alone), the slot's
// line as the core says it, the bar, the modem's particulars, and Stop and
// Release for the operator. Clicking it, or Enter or Space on it, opens
// the slot's log. A screen reader hears the slot and the word as its name,
// the line and the particulars as its description.
class SlotTile : public QFrame {
    Q_OBJECT
public:
    SlotTile(const QString& name, QWidget* parent = nullptr);

    void SetAdapter(const QString& adapter);
    void Show(const SlotFace& face, int permille, const QString& elapsed, bool stoppable, bool releasable);
    // Provision again… is offered only to a modem provisioned before.
    void ShowReprovisionable(bool reprovisionable);
    // The slot's label: printed, not printed and why, its scan asked for or
    // compared; empty hides the line.
    void ShowLabel(const QString& text, bool problem);

    QLabel* nameLabel;
    QLabel* elapsedLabel;
    QLabel* adapterLabel;
    ResultBanner* banner;
    QLabel* textLabel;
    QProgressBar* bar;
    QLabel* detailsLabel;
    QLabel* labelLabel;
    QPushButton* stopButton;
    QPushButton* releaseButton;
    QPushButton* reprovisionButton;

signals:
    void Activated();
    void StopPressed();
    void ReleasePressed();
    void ReprovisionPressed();
    // A scanner typed a code and Enter while the tile had the focus.
    void Scanned(const QString& code);

protected:
    void mouseReleaseEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

private:
    QString name;
    std::optional<SlotTone> tone;
    QString typed;  // a scan as it is typed, up to its Enter
};
