#include "app/desktop_notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QFileInfo>
#include <QStringList>
#include <QVariantMap>

const QString DesktopNotifier::kAppName = QStringLiteral("Vavavediza");

namespace {

// Whether a session bus is there to be had without starting one: libdbus
// would otherwise launch a bus of its own (X11 autolaunch) just for this.
bool SessionBusNamed()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo(runtime + QStringLiteral("/bus")).exists();
}

}  // namespace

void DesktopNotifier::Notify(const QString& summary, const QString& body, const QString& icon)
{
    if (connectionName.isEmpty() && !SessionBusNamed())
        return;
    QDBusConnection bus = connectionName.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(connectionName);
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints,
    // expire_timeout): a new notification, no actions, the server's own time.
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("vavavediza")}};
    call << kAppName << 0u << icon << summary << body << QStringList() << hints << -1;
    // Whatever comes back (the notification's id, or an error where no
    // service runs) changes nothing.
    bus.asyncCall(call);
}
