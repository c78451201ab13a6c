#include <QApplication>

#include "app/vavave_diza_app.h"

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vavavediza"));
    theApp.InitInstance();
    return 0;
}
