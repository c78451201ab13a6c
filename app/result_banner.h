#pragma once

#include <QColor>
#include <QStyle>
#include <QWidget>

#include "provisioning/run_progress.h"

class QLabel;

// How a result (or a station slot's state) looks: never its colour alone, a
// word and an icon go with it.
struct ResultLook {
    QColor colour;  // invalid: the window's own text colour
    // Whether there is an icon, and which.
    bool hasIcon = false;
    QStyle::StandardPixmap icon = QStyle::SP_MessageBoxInformation;
    const char* iconName = "";  // the same for the desktop's notification
};

// A run's end: green with a tick, red with an error icon, or the window's
// colour with a warning for a stop by the user.
ResultLook LookOf(RunProgress::Ending ending);

// A word and a line in their look: the icon on the left, then "word — line"
// (the word alone without a line), wrapped. A screen reader hears the word
// as the text's name and the line as its description.
class ResultBanner : public QWidget {
    Q_OBJECT
public:
    explicit ResultBanner(QWidget* parent = nullptr);

    // The icon's side and the gap after it, in pixels.
    void SetIconSide(int side, int gap);
    void Show(const QString& word, const QString& line, const ResultLook& look);
    void Clear();

    QLabel* icon;
    QLabel* text;

    // For a layout: as tall as the wrapped text, or the icon.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    void Place();
    // Where the text begins.
    int TextLeft() const;

    int iconSide = 16;
    int iconGap = 6;
};
