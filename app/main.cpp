#include <QApplication>

#include "app/vavave_diza_app.h"
#include "platform/standard_streams.h"

int main(int argc, char* argv[])
{
    KeepStandardStreamsOpen();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vavavediza"));
    // Lets the desktop match the window to its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("vavavediza"));
    theApp.InitInstance();
    return theApp.ExitCode();
}
