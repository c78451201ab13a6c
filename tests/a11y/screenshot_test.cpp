// The main dialog with the log slid out, photographed at the scale given by
// QT_SCALE_FACTOR, saved as main-<percent>.png under the artifacts folder,
// and checked for what breaks first at a new scale: clipped texts, controls
// outside their window, a picture of the wrong size. Then a run in three
// pictures, main-<moment>-<percent>.png: in the over-air update, after a
// success and after an error (docs/ keeps the 100% ones for the README).
// Last the station window with a slot in each state a bench shows most,
// station-<percent>.png.
#include <QAbstractButton>
#include <QDir>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QtTest>
#include <cmath>
#include <set>
#include <vector>

#include "tests/ui/station_test_support.h"
#include "tests/ui/ui_test_support.h"

namespace {

const char* const kPollReply = "\r\n+CSQ: 20,99\r\n\r\nOK\r\n";

double RequestedScale()
{
    bool ok = false;
    const double scale = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&ok);
    return ok ? scale : 1.0;
}

QString ArtifactPath(int percent, const QString& moment = {})
{
    const QString name = moment.isEmpty() ? QStringLiteral("main-%1.png").arg(percent)
                                          : QStringLiteral("main-%1-%2.png").arg(moment).arg(percent);
    return QStringLiteral(VZ_ARTIFACTS_DIR "/") + name;
}

// The part of the screen that dialog and log cover, window frames included.
QRect ScreenArea(QWidget& dialog, QWidget& log)
{
    return dialog.frameGeometry().united(log.frameGeometry());
}

// Dialog and log side by side as a user sees them, in device pixels; the
// window frame, which the platform draws, as a plain grey border.
QImage Compose(QWidget& dialog, QWidget& log)
{
    const QRect area = ScreenArea(dialog, log);
    const qreal ratio = dialog.devicePixelRatioF();
    QImage image((QSizeF(area.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (QWidget* window : {&dialog, &log}) {
        painter.fillRect(window->frameGeometry().translated(-area.topLeft()), QColor(0x70, 0x70, 0x70));
        painter.drawPixmap(window->geometry().topLeft() - area.topLeft(), window->grab());
    }
    return image;
}

// Number of colours in the part of `image` under `logical` (widget pixels).
size_t ColoursIn(const QImage& image, QRect logical)
{
    const qreal ratio = image.devicePixelRatio();
    const QRect area = QRect((QPointF(logical.topLeft()) * ratio).toPoint(), (QSizeF(logical.size()) * ratio).toSize())
                           .intersected(image.rect());
    std::set<QRgb> colours;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            colours.insert(image.pixel(x, y));
    return colours.size();
}

// Room for a push button's caption: the button less the style's margins.
int CaptionRoom(QAbstractButton* button)
{
    return button->width() - 2 * button->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
}

// What is wrong in a picture of `dialog` and `log`: texts that do not fit
// their room, controls outside their window, labels drawn without ink.
struct Problems {
    QStringList clipped, outside, blank;
};

Problems ProblemsIn(QWidget& dialog, QWidget& log, const QImage& shot, QPoint dialogOrigin)
{
    Problems found;
    QStringList& clipped = found.clipped;
    QStringList& outside = found.outside;
    QStringList& blank = found.blank;
    for (QWidget* window : {static_cast<QWidget*>(&dialog), static_cast<QWidget*>(&log)}) {
        for (QWidget* child : window->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (!child->isWindow() && child->isVisible() && !window->rect().contains(child->geometry()))
                outside << QStringLiteral("%1 %2").arg(child->metaObject()->className(),
                                                      child->accessibleName());
        }
    }
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty())
            continue;
        const QFontMetrics fm = label->fontMetrics();
        const QRect room = label->contentsRect();
        // A label that wraps its words needs its lines' height; one that
        // does not, its text's width.
        const QSize needed = label->wordWrap()
                                 ? fm.boundingRect(room, Qt::TextWordWrap | label->alignment(), label->text()).size()
                                 : QSize(fm.horizontalAdvance(label->text()), fm.height());
        if (needed.width() > room.width() || needed.height() > room.height())
            clipped << label->text();
        // Ink where the text is: a missing font leaves the label empty.
        const QRect inDialog(label->mapTo(&dialog, QPoint(0, 0)), label->size());
        if (ColoursIn(shot, inDialog.translated(dialogOrigin)) < 2)
            blank << label->text();
    }
    for (QPushButton* button : dialog.findChildren<QPushButton*>())
        if (button->fontMetrics().horizontalAdvance(button->text()) > CaptionRoom(button))
            clipped << button->text();
    for (QGroupBox* frame : dialog.findChildren<QGroupBox*>())
        if (frame->fontMetrics().horizontalAdvance(frame->title()) > frame->width())
            clipped << frame->title();
    return found;
}

}  // namespace

class ScreenshotTest : public QObject {
    Q_OBJECT
private slots:
    void mainWindowWithLogOut();
    void runInPictures();
    void stationWindow();
};

void ScreenshotTest::mainWindowWithLogOut()
{
    FakeModemLine line;
    ScriptedMainDialog dialog(line.portMap.get());
    ScriptStartOn9600(dialog);

    QImage shot;
    QRect dialogFrame, logFrame, area;
    QPoint dialogOrigin;  // of the dialog's inside, in the picture
    QStringList clipped, outside, blank;
    bool polled = false;
    RunModal(dialog, [&] {
        // A real signal reading first, so the meter and its value show.
        std::string written;
        SpinUntil([&] { return (written += line.ReadAll()).find("AT+CSQ\r") != std::string::npos; });
        line.Write(kPollReply);
        polled = SpinUntil([&] { return !dialog.machine.Wanted().onInput && !dialog.fields.signalText.empty(); });
        // Stop the clock: the picture is of this moment (a run sends no
        // polls).
        dialog.KillTimer(2);

        // Start slides the log out and writes the run's first banner.
        QTest::keyClicks(dialog.mdnEdit, "5551234567");
        QTest::mouseClick(dialog.startButton, Qt::LeftButton);
        Spin(50);

        LogWindow& log = dialog.logWindow;
        shot = Compose(dialog, log);
        dialogFrame = dialog.frameGeometry();
        logFrame = log.frameGeometry();
        area = ScreenArea(dialog, log);
        dialogOrigin = dialog.geometry().topLeft() - area.topLeft();

        const Problems found = ProblemsIn(dialog, log, shot, dialogOrigin);
        clipped = found.clipped;
        outside = found.outside;
        blank = found.blank;
        dialog.EndDialog(IDOK);
    });

    QVERIFY(polled);
    QVERIFY(!shot.isNull());
    const double scale = RequestedScale();
    QCOMPARE(shot.devicePixelRatio(), scale);
    const int percent = qRound(scale * 100);
    QVERIFY(QDir().mkpath(QStringLiteral(VZ_ARTIFACTS_DIR)));
    QVERIFY(shot.save(ArtifactPath(percent)));
    qInfo("saved %s (%dx%d)", qPrintable(ArtifactPath(percent)), shot.width(), shot.height());

    // The log is out, beside the dialog and as tall; the slide's last step
    // leaves it a pixel narrower than the dialog.
    QCOMPARE(logFrame.topLeft(), dialogFrame.topRight() + QPoint(1, 0));
    QCOMPARE(logFrame.height(), dialogFrame.height());
    QCOMPARE(logFrame.width(), dialogFrame.width() - 1);

    QVERIFY2(clipped.isEmpty(), qPrintable("clipped: " + clipped.join(" | ")));
    QVERIFY2(outside.isEmpty(), qPrintable("outside their window: " + outside.join(" | ")));
    QVERIFY2(blank.isEmpty(), qPrintable("drawn without text: " + blank.join(" | ")));

    // The picture scales with the screen: the same layout in more pixels.
    QCOMPARE(shot.size(), (QSizeF(area.size()) * scale).toSize());
    if (percent != 100) {
        const QImage reference(ArtifactPath(100));
        QVERIFY2(!reference.isNull(), "the 100% picture is missing; it is taken by the 100% run");
        const double across = double(shot.width()) / reference.width();
        const double down = double(shot.height()) / reference.height();
        QVERIFY2(std::abs(across - scale) < 0.05 * scale && std::abs(down - scale) < 0.05 * scale,
                 qPrintable(QStringLiteral("%1x%2 against %3x%4")
                                .arg(shot.width())
                                .arg(shot.height())
                                .arg(reference.width())
                                .arg(reference.height())));
    }
}

void ScreenshotTest::runInPictures()
{
    RunWindow w;
    ScriptedMainDialog& dialog = w.dialog;
    struct Picture {
        QString moment;
        QString status;  // what the status line or the result says then
        QImage shot;
        Problems problems;
    };
    std::vector<Picture> pictures;
    auto take = [&](const QString& moment, QLabel* saying) {
        LogWindow& log = dialog.logWindow;
        // The log paints its latest text within its gap; until then its
        // picture is not drawn at all.
        Spin(3 * LogWindow::kPaintGapMs);
        const QRect area = ScreenArea(dialog, log);
        Picture picture{moment, saying->text(), Compose(dialog, log), {}};
        picture.problems = ProblemsIn(dialog, log, picture.shot, dialog.geometry().topLeft() - area.topLeft());
        pictures.push_back(picture);
    };
    RunModal(dialog, [&] {
        // A signal reading first, so the meter shows.
        w.Skip(1000);
        if (w.modem.Await("AT+CSQ\r"))
            w.modem.Answer("AT+CSQ\r", "+CSQ: 20,99\r\n\r\nOK\r\n");
        SpinUntil([&] { return !dialog.fields.signalText.empty(); });
        dialog.KillTimer(2);

        // 34 s into the over-air update.
        w.Start();
        PlayGoodRun(w.modem, "AT+CDV*95955\r");
        w.modem.Answer("AT+CDV*95955\r", "OK\r\n");
        w.clock.now += 34000;
        SpinUntil([&] { return dialog.runStatusLabel->text().contains(QStringLiteral("34 s")); });
        take(QStringLiteral("update"), dialog.runStatusLabel);

        w.modem.Write("\r\n+WROM: 1\r\n");
        if (w.modem.Await("ATS0=1+CICB=0;+IFC=0,0;+IPR=9600;&W\r"))
            w.modem.Answer("ATS0=1+CICB=0;+IFC=0,0;+IPR=9600;&W\r", "OK\r\n");
        SpinUntil([&] { return !dialog.IsRunInProgress(); });
        take(QStringLiteral("success"), dialog.resultText);

        // The next modem refuses to be unlocked.
        w.Start();
        PlayGoodRun(w.modem, "AT+WSPC=1,418263\r");
        w.modem.Answer("AT+WSPC=1,418263\r", "+CME ERROR: 10\r\n");
        SpinUntil([&] { return !dialog.IsRunInProgress(); });
        take(QStringLiteral("error"), dialog.resultText);
        dialog.EndDialog(IDOK);
    });

    const QStringList expected = {
        QStringLiteral("Over-air update \u2014 do not unplug the modem \u00b7 34 s (up to 90 s)"),
        QStringLiteral("Success \u2014 MDN 5551234567 programmed in 36 s"),
        QStringLiteral("Failed \u2014 Stopped at Unlock Module: +CME ERROR: 10"),
    };
    QCOMPARE(int(pictures.size()), int(expected.size()));
    const int percent = qRound(RequestedScale() * 100);
    QVERIFY(QDir().mkpath(QStringLiteral(VZ_ARTIFACTS_DIR)));
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const Picture& picture = pictures[i];
        QCOMPARE(picture.status, expected[int(i)]);
        const Problems& found = picture.problems;
        QVERIFY2(found.clipped.isEmpty(), qPrintable(picture.moment + " clipped: " + found.clipped.join(" | ")));
        QVERIFY2(found.outside.isEmpty(),
                 qPrintable(picture.moment + " outside their window: " + found.outside.join(" | ")));
        QVERIFY2(found.blank.isEmpty(), qPrintable(picture.moment + " drawn without text: " + found.blank.join(" | ")));
        QVERIFY(picture.shot.save(ArtifactPath(percent, picture.moment)));
        qInfo("saved %s", qPrintable(ArtifactPath(percent, picture.moment)));
    }
}

void ScreenshotTest::stationWindow()
{
    // A passed modem, one that refused its unlock, one in its restart and a
    // slot whose line is silent.
    StationBench bench(4, 12);
    ModemSimulator::Options refusing = StationBench::Quick(2);
    refusing.faults.cmeErrorOn = {"AT+WSPC"};
    ModemSimulator::Options restarting = StationBench::Quick(3);
    restarting.restartTime = std::chrono::milliseconds(600000);
    ModemSimulator::Options silent = StationBench::Quick(4);
    silent.faults.silent = true;
    QVERIFY(bench.Plug(1, StationBench::Quick(1)));
    QVERIFY(bench.Plug(2, refusing));
    // The third slot's modem comes later; its port is there from the start.
    ModemSimulator::Options notYet = silent;
    notYet.serial = StationBench::Serial(3);
    QVERIFY(bench.Plug(3, notYet));
    QVERIFY(bench.Plug(4, silent));
    bench.Settings().Save();
    auto window = WindowOn(bench);

    QStringList words;
    QImage shot;
    Problems found;
    RunModal(*window, [&] {
        auto says = [&](std::size_t i, const char* word) {
            return SpinUntil([&] { return WordOf(window->Tiles()[i]) == QString::fromLatin1(word); }, 15000);
        };
        if (says(0, "PASS") && says(1, "FAIL") && bench.Plug(3, restarting))
            SpinUntil([&] { return window->Tiles()[2]->textLabel->text().contains(QStringLiteral("Wait For Reboot")); },
                      15000);
        // A few seconds into the wait (the clock is real: a passed modem
        // not heard for 10 s would count as taken out).
        Spin(3000);
        for (SlotTile* tile : window->Tiles())
            words << WordOf(tile);
        shot = window->grab().toImage();
        found = ProblemsIn(*window, *window, shot, QPoint(0, 0));
        window->stopRuns = [](const QString&) { return true; };
        window->EndDialog(IDOK);
    });

    QVERIFY(!shot.isNull());
    const int percent = qRound(RequestedScale() * 100);
    QVERIFY(QDir().mkpath(QStringLiteral(VZ_ARTIFACTS_DIR)));
    const QString path = QStringLiteral(VZ_ARTIFACTS_DIR "/station-%1.png").arg(percent);
    QVERIFY(shot.save(path));
    qInfo("saved %s", qPrintable(path));
    QCOMPARE(words, QStringList({"PASS", "FAIL", "RUNNING", "EMPTY"}));
    QVERIFY2(found.clipped.isEmpty(), qPrintable("clipped: " + found.clipped.join(" | ")));
    QVERIFY2(found.outside.isEmpty(), qPrintable("outside their window: " + found.outside.join(" | ")));
    QVERIFY2(found.blank.isEmpty(), qPrintable("drawn without text: " + found.blank.join(" | ")));
}

QTEST_MAIN(ScreenshotTest)
#include "screenshot_test.moc"
