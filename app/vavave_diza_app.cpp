#include "app/vavave_diza_app.h"

#include <csignal>

#include "app/station_window.h"
#include "app/vavave_diza_dlg.h"
#include "platform/signal_watch.h"

Cvavave_dizaApp theApp;

bool Cvavave_dizaApp::InitInstance()
{
    // Taken over before the first window, handled from the event loop.
    SignalWatch stopSignals({SIGTERM, SIGINT, SIGHUP});
    if (station) {
        StationWindow window;
        QObject::connect(&stopSignals, &SignalWatch::Arrived, &window, &StationWindow::EndBySignal);
        window.DoModal();
        exitCode = window.EndingSignal() != 0 ? 128 + window.EndingSignal() : 0;
        return false;
    }
    Cvavave_dizaDlg dialog;
    QObject::connect(&stopSignals, &SignalWatch::Arrived, &dialog, &Cvavave_dizaDlg::EndBySignal);
    dialog.DoModal();
    exitCode = dialog.EndingSignal() != 0 ? 128 + dialog.EndingSignal() : 0;
    return false;
}
