#pragma once

#include <optional>
#include <string>

// The window program's command line, read before the window system is
// started: without a display Qt can only abort, so everything that needs no
// window (help, version, a usage error, the lack of a display) is answered
// first. Qt's own options (-platform, -style, ...) are known here so that
// they pass on to it; anything else is a usage error.
struct WindowOptions {
    bool help = false;
    bool version = false;
    bool station = false;
    // The platform -platform names, if any (Qt takes it over QT_QPA_PLATFORM).
    std::optional<std::string> platform;
    // Why the command line is not one: "unknown option '--stattion'".
    std::optional<std::string> problem;
};

WindowOptions ParseWindowOptions(int argc, const char* const argv[]);

// Whether Qt would find no window system to start: no platform chosen (by
// -platform or QT_QPA_PLATFORM) and neither DISPLAY nor WAYLAND_DISPLAY set.
bool LacksDisplay(const WindowOptions& options);

// The application object: runs the main dialog once, or the station window
// (--station); the program ends when it closes.
class Cvavave_dizaApp {
public:
    Cvavave_dizaApp() = default;
    virtual ~Cvavave_dizaApp() = default;

    // Runs the main dialog modally, with SIGTERM, SIGINT and SIGHUP ending it
    // as Exit does after a Stop. Returns false: there is nothing to run
    // after it.
    virtual bool InitInstance();

    // The program's exit status: 0, or 128 + the signal that ended it.
    int ExitCode() const { return exitCode; }

    // The station window instead of the main dialog.
    bool station = false;

private:
    int exitCode = 0;
};

extern Cvavave_dizaApp theApp;
