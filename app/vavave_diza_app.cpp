/*
 * Reads the window program's command line without starting Qt, answers whether a window system
 * could be found, and then runs either the station window or the main dialog. ParseWindowOptions
 * checks each argument against the station, help and version flags and a table of Qt's own
 * options; only the platform value is kept. InitInstance connects the stop signals to the chosen
 * window, runs it modally and turns the signal that ended it into the exit code.
 */
#include "app/vavave_diza_app.h"

#include <csignal>
#include <cstdlib>
#include <string_view>

#include "app/station_window.h"
#include "app/vavave_diza_dlg.h"
#include "platform/signal_watch.h"
#include "provisioning/input_rules.h"

Cvavave_dizaApp theApp;

namespace {

// Qt's own options, which QApplication takes out of the command line: those
// of QGuiApplication, QApplication and the X11 platform, as Qt 6 reads them.
// Qt reads "--name" as "-name" too, and a value only as the next argument
// but for the few that also take "-name=value".
struct QtOption {
    std::string_view name;
    bool takesValue;
    bool takesValueAfterEquals;
};
// Names are stored without dashes. takesValueAfterEquals is what allows a "-style=fusion" form.
constexpr QtOption kQtOptions[] = {
    {"platform", true, false},        {"platformpluginpath", true, false}, {"platformtheme", true, false},
    {"plugin", true, false},          {"qwindowgeometry", true, false},    {"geometry", true, false},
    {"qwindowicon", true, false},     {"icon", true, false},               {"qwindowtitle", true, false},
    {"title", true, false},           {"session", true, false},            {"display", true, false},
    {"name", true, false},            {"visual", true, false},             {"style", true, true},
    {"stylesheet", true, true},       {"qmljsdebugger", false, true},      {"reverse", false, false},
    {"widgetcount", false, false},    {"nograb", false, false},            {"dograb", false, false},
    {"testability", false, false},
};

// An empty value counts as unset, so DISPLAY="" does not count as a display.
bool Set(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

WindowOptions ParseWindowOptions(int argc, const char* const argv[])
{
    WindowOptions options;
    // Only the first problem is kept, but parsing goes on, so a later --help is still seen.
    auto fail = [&options](const std::string& problem) {
        if (!options.problem)
            options.problem = problem;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--station") {
            options.station = true;
            continue;
        }
        if (argument == "-h" || argument == "--help" || argument == "-help") {
            options.help = true;
            continue;
        }
        if (argument == "--version" || argument == "-version") {
            options.version = true;
            continue;
        }
        // A lone "-" or a bare word such as "foo" is rejected here.
        if (argument.size() < 2 || argument[0] != '-') {
            fail("unexpected argument " + Quoted(argument));
            continue;
        }
        // Qt's "-name", "--name", "-name value" and "-name=value".
        std::string_view name = std::string_view(argument).substr(argument[1] == '-' ? 2 : 1);
        std::optional<std::string_view> attached;
        // "--style=fusion" gives name "style" and attached "fusion"; "-platform=xcb" then fails
        // below, since platform takes no value after '='.
        if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
            attached = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        const QtOption* qt = nullptr;
        // Table names are distinct, so at most one entry matches.
        for (const QtOption& option : kQtOptions)
            qt = option.name == name ? &option : qt;
        if (qt == nullptr || (attached && !qt->takesValueAfterEquals)) {
            fail("unknown option " + Quoted(argument));
            continue;
        }
        std::optional<std::string> value = attached ? std::optional<std::string>(*attached) : std::nullopt;
        // "-platform" as the last argument gives "-platform needs a value".
        if (!attached && qt->takesValue) {
            if (i + 1 == argc) {
                fail(argument + " needs a value");
                continue;
            }
            value = argv[++i];
        }
        if (name == "platform")
            options.platform = value;
    }
    return options;
}

bool LacksDisplay(const WindowOptions& options)
{
    // A platform given as an empty string counts as none chosen.
    if ((options.platform && !options.platform->empty()) || Set("QT_QPA_PLATFORM"))
        return false;
    return !Set("DISPLAY") && !Set("WAYLAND_DISPLAY");
}

bool Cvavave_dizaApp::InitInstance()
{
    // Taken over before the first window, handled from the event loop.
    SignalWatch stopSignals({SIGTERM, SIGINT, SIGHUP});
    if (station) {
        StationWindow window;
        QObject::connect(&stopSignals, &SignalWatch::Arrived, &window, &StationWindow::EndBySignal);
        window.DoModal();
        // Shell convention: a window ended by SIGTERM (15) gives exit code 143; a normal close
        // gives 0.
        exitCode = window.EndingSignal() != 0 ? 128 + window.EndingSignal() : 0;
        return false;
    }
    Cvavave_dizaDlg dialog;
    QObject::connect(&stopSignals, &SignalWatch::Arrived, &dialog, &Cvavave_dizaDlg::EndBySignal);
    dialog.DoModal();
    exitCode = dialog.EndingSignal() != 0 ? 128 + dialog.EndingSignal() : 0;
    return false;
}
