#include "resources/resources.h"

// Q_INIT_RESOURCE must be used outside any namespace; calling it from this
// library also keeps the linker from dropping the compiled resource data.
static void InitVavavedizaResources()
{
    Q_INIT_RESOURCE(vavavediza);
}

void InitResources()
{
    static const bool done = (InitVavavedizaResources(), true);
    (void)done;
}

QIcon AppIcon()
{
    InitResources();
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/vavavediza_%1.png").arg(size), QSize(size, size));
    return icon;
}

QIcon LogHiddenIcon()
{
    InitResources();
    return QIcon(QStringLiteral(":/icons/log_hidden.png"));
}

QIcon LogShownIcon()
{
    InitResources();
    return QIcon(QStringLiteral(":/icons/log_shown.png"));
}
