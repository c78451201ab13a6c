#include <QApplication>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "app/vavave_diza_app.h"
#include "platform/standard_streams.h"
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
    "See vavavediza(1).\n";

// --help and --version are answered before the window system is asked for:
// they work without a display, and nothing is shown.
std::optional<std::string> Answer(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "-h" || argument == "--help" || argument == "-help")
            return kHelp;
        if (argument == "--version" || argument == "-version")
            return std::string("vavavediza ") + kProgramVersion + "\n";
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char* argv[])
{
    KeepStandardStreamsOpen();
    if (const std::optional<std::string> answer = Answer(argc, argv)) {
        if (const int error = WriteAll(1, *answer)) {
            WriteAll(2, std::string("vavavediza: standard output: ") + std::strerror(error) + "\n");
            return 2;
        }
        return 0;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vavavediza"));
    // Lets the desktop match the window to its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("vavavediza"));
    for (int i = 1; i < argc; ++i)
        theApp.station = theApp.station || std::string_view(argv[i]) == "--station";
    theApp.InitInstance();
    return theApp.ExitCode();
}
