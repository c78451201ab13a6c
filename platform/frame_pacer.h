#pragma once

#include <QObject>
#include <QTimer>

class QProgressBar;
class QWidget;

// Paints a window at most once a frame, a frame after the change that asked
// for it. Without it, a window repaints in the loop round right after the
// tick that changed it, and a modem's answer that comes meanwhile waits for
// the picture (on two cores, a millisecond or more an exchange); with it, a
// burst of exchanges costs one picture. Windows that show themselves or are
// uncovered still paint at once: only repaint requests wait.
class FramePacer : public QObject {
public:
    static constexpr int kFrameMs = 16;

    // Paces `window`, a top-level widget, for as long as it lives.
    static void Pace(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit FramePacer(QWidget* window);
    void Paint();

    QTimer frame;
    bool passing = false;
};

// QProgressBar::setValue paints the bar at once, inside the caller's tick;
// this asks for the picture the way every other control does.
void SetBarValue(QProgressBar& bar, int value);
