#include "app/vavave_diza_app.h"

#include "app/vavave_diza_dlg.h"

Cvavave_dizaApp theApp;

bool Cvavave_dizaApp::InitInstance()
{
    Cvavave_dizaDlg dialog;
    dialog.DoModal();
    return false;
}
