#pragma once

// The application object: runs the main dialog once; the program ends when
// it closes.
class Cvavave_dizaApp {
public:
    Cvavave_dizaApp() = default;
    virtual ~Cvavave_dizaApp() = default;

    // Runs the main dialog modally. Returns false: there is nothing to run
    // after it.
    virtual bool InitInstance();
};

extern Cvavave_dizaApp theApp;
