#pragma once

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
