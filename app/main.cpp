#include <QApplication>

#include <unistd.h>

#include <cstring>
#include <string>

#include "app/vavave_diza_app.h"
#include "platform/standard_streams.h"
#include "platform/terminal_text.h"
#include "platform/write_all.h"
#include "records/run_recorder.h"

namespace {

const char kHelp[] =
    "Usage: vavavediza [--station] [Qt options]\n"
    "Prepares a cellular modem for a datalogger over a serial port, in a window:\n"
    "choose the port, let the modem's rate be found, type the MDN and press Start.\n"
    "\n"
    "Options:\n"
    "  --station   The station window instead: each modem plugged into one of its\n"
    "              slots is provisioned with the next MDN of a work list.\n"
    "  -h, --help  Show this help.\n"
    "  --version   Show the program's version.\n"
    "Qt's own options (-platform, -style, ...) are taken too.\n"
    "\n"
    "Environment: VAVAVEDIZA_PORTS, a colon-separated list of further serial\n"
    "devices to offer; VAVAVEDIZA_STATE_DIR, the folder for run records and the\n"
    "station's claim store.\n"
    "Without a display, vavavediza-cli does the same job from a terminal.\n"
    "\n"
    "Exit status: 0 when the window was closed; 1 without a display; 2 for an\n"
    "option it does not know; 128 + N when signal N ended it.\n"
    "See vavavediza(1).\n";

const char kProgram[] = "vavavediza";

// Status 1: there is no window system to open a window on.
constexpr int kNoDisplayStatus = 1;
// Status 2: the command line is not one; nothing was done.
constexpr int kUsageStatus = 2;

int Say(const std::string& message, int status)
{
    WriteAll(2, std::string(kProgram) + ": " + message + "\n");
    return status;
}

// Where the same job is done without a window.
std::string FromATerminal(bool station)
{
    return station ? "from a terminal, vavavediza-cli --station runs a station"
                   : "from a terminal, vavavediza-cli does the same job (see vavavediza-cli --help)";
}

bool stationAsked = false;
QtMessageHandler qtHandler = nullptr;

// While the window system starts: Qt ends with a fatal message when it can
// reach none (a DISPLAY whose server is gone, a platform that will not
// load). Its message is kept, and the program ends as without a display
// instead of aborting.
void OnStartingMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (qtHandler)
        qtHandler(type, context, message);
    if (type != QtFatalMsg)
        return;
    Say("the window system could not be started; " + FromATerminal(stationAsked), 0);
    _exit(kNoDisplayStatus);
}

}  // namespace

int main(int argc, char* argv[])
{
    KeepStandardStreamsOpen();
    // Help, version, a usage error and the lack of a display are answered
    // before the window system is asked for: without a display Qt could only
    // abort.
    const WindowOptions options = ParseWindowOptions(argc, argv);
    if (options.problem)
        return Say(PrintableText(*options.problem) + "\nTry '" + kProgram + " --help'.", kUsageStatus);
    if (options.help || options.version) {
        const std::string answer =
            options.help ? std::string(kHelp) : std::string(kProgram) + " " + kProgramVersion + "\n";
        if (const int error = WriteAll(1, answer))
            return Say(std::string("standard output: ") + std::strerror(error), kUsageStatus);
        return 0;
    }
    if (LacksDisplay(options)) {
        return Say(std::string(options.station ? "the station window" : "the window") +
                       " needs a display, and there is none (neither DISPLAY nor WAYLAND_DISPLAY is set); " +
                       FromATerminal(options.station),
                   kNoDisplayStatus);
    }
    stationAsked = options.station;
    qtHandler = qInstallMessageHandler(OnStartingMessage);
    QApplication application(argc, argv);
    qInstallMessageHandler(qtHandler);
    QApplication::setApplicationName(QStringLiteral("Vavavediza"));
    // Lets the desktop match the window to its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("vavavediza"));
    theApp.station = options.station;
    theApp.InitInstance();
    return theApp.ExitCode();
}
