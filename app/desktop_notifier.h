#pragma once

#include <QString>

// A line on the desktop through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus), for a run that ends
// while the technician looks elsewhere. The call goes out asynchronously and
// its answer is not waited for; where there is no session bus or no service
// on it, nothing happens and nothing is said.
class DesktopNotifier {
public:
    // The session bus; or the connection of this name (QDBusConnection's),
    // as a test makes it.
    explicit DesktopNotifier(QString connectionName = {}) : connectionName(std::move(connectionName)) {}

    // `icon` is a freedesktop icon name ("dialog-error").
    void Notify(const QString& summary, const QString& body, const QString& icon);

    // "Vavavediza", as the service shows the sender.
    static const QString kAppName;

private:
    QString connectionName;
};
