// Cost of one log append while the log holds 1,000 lines and while it holds
// 49,000 lines (just below the window's bound of 50,000, where it starts to
// drop its oldest lines), with the log slid out beside the main dialog as
// during a run. One sample is a single AppendText of a 60-byte modem reply
// plus the event handling it leaves behind (layout and paint), so deferred
// work is not hidden outside the timed window; samples are further apart
// than the log's paint gap, as replies in a run are, so each one paints.
// After each sample the appended text is cut off again, untimed, so every
// sample sees the same log length. Prints medians and their ratio.
//
//   vz_bench_log [samples]     (default 301 per length)

#include <QApplication>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/vavave_diza_dlg.h"
#include "link/port_map.h"

namespace {

using Ms = std::chrono::duration<double, std::milli>;

// Echo, one information line and the result, as the modem sends them.
std::string TypicalReply()
{
    return "ATI3\r\r\nVZ-SIM Modem 2.1.7 build 0415 rev C 2006-3-14\r\n\r\nOK\r\n";
}

// A stretch of log as a run writes it: headings, echoes and replies.
std::string RunLikeLines(int lines)
{
    static const char* const kLines[] = {
        "---------- Check Signal Strength ----------", "AT+CSQ", "", "+CSQ: 20,99", "", "OK", "",
        "---------- Enter MDN ----------",             "AT+WMDN=5551234567", "", "OK",
    };
    std::string text;
    for (int i = 0; i < lines; ++i) {
        text += kLines[i % (sizeof kLines / sizeof kLines[0])];
        text += '\n';
    }
    return text;
}

int LineCount(const LogWindow& log)
{
    return log.logEdit->document()->blockCount();
}

// Fills the log up to `lines` lines in a few large appends.
void FillTo(LogWindow& log, int lines)
{
    while (LineCount(log) < lines) {
        const int missing = lines - LineCount(log);
        log.AppendText(RunLikeLines(std::min(missing, 10000)));
        QCoreApplication::processEvents();
    }
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Figures {
    int target = 0;
    int lines = 0;
    double medianMs = 0;
    double minMs = 0;
    double maxMs = 0;
};

Figures Measure(LogWindow& log, int lines, int samples, const std::string& reply)
{
    FillTo(log, lines);
    QTextDocument* document = log.logEdit->document();
    Figures figures;
    figures.target = lines;
    figures.lines = LineCount(log);
    std::vector<double> times;
    times.reserve(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        const int before = document->characterCount();
        const auto start = std::chrono::steady_clock::now();
        log.AppendText(reply);
        QCoreApplication::processEvents();
        times.push_back(Ms(std::chrono::steady_clock::now() - start).count());

        // Back to the same length for the next sample.
        QTextCursor cut(document);
        cut.setPosition(before - 1);
        cut.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cut.removeSelectedText();
        QCoreApplication::processEvents();
        QThread::msleep(LogWindow::kPaintGapMs + 1);
    }
    figures.medianMs = Median(times);
    figures.minMs = *std::min_element(times.begin(), times.end());
    figures.maxMs = *std::max_element(times.begin(), times.end());
    return figures;
}

}  // namespace

int main(int argc, char* argv[])
{
    const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 301;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    // Every append is also copied to standard error; here that copy goes to
    // /dev/null, the cheapest place it can go, and the figures go to stdout.
    std::fflush(stderr);
    const int savedStderr = ::dup(STDERR_FILENO);
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDERR_FILENO);

    // The main dialog shown with its log slid out, as after Start.
    QTemporaryDir noSys;
    PortMap map(noSys.path().toStdString(), "");
    Cvavave_dizaDlg dialog(&map);
    dialog.show();
    dialog.logWindow.Adopt(&dialog);
    dialog.OnShowLog();
    QCoreApplication::processEvents();
    const bool visible = dialog.logWindow.isVisible() && dialog.logWindow.logEdit->isVisible();

    const std::string reply = TypicalReply();
    const Figures small = Measure(dialog.logWindow, 1000, samples, reply);
    const Figures large = Measure(dialog.logWindow, LogWindow::kMaxLines - 1000, samples, reply);

    std::fflush(stderr);
    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);
    ::close(devNull);

    if (!visible) {
        std::fprintf(stderr, "vz_bench_log: the log window did not slide out\n");
        return EXIT_FAILURE;
    }
    const double ratio = large.medianMs / small.medianMs;
    std::printf("method: median of %d samples; one sample = AppendText of a %zu-byte reply + the events it "
                "leaves, log visible beside the main dialog (offscreen), cut back untimed\n",
                samples, reply.size());
    for (const Figures& f : {small, large})
        std::printf("log_append_%d: %.3f ms (lines held %d, min %.3f, max %.3f)\n", f.target,
                    f.medianMs, f.lines, f.minMs, f.maxMs);
    std::printf("log_append_ratio: %.2f x (target: within 2x)\n", ratio);
    return EXIT_SUCCESS;
}
