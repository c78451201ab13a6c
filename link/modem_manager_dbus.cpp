/*
 * Implements ModemManagerLink over the system D-Bus. FindClaim first asks the bus whether the
 * service has an owner, then reads the service's managed objects, and ClaimIn walks them for a
 * modem whose primary port or port list names the port; Inhibit calls InhibitDevice. Both go
 * through Call, which answers at once when there is no bus or the mode is Blocking. Otherwise it
 * answers through a watcher parented to pending, so watchers still waiting are deleted with the
 * link and their callbacks never run.
 */
#include "link/modem_manager_dbus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QObject>
#include <QVariantMap>

namespace {

const QString kService = QStringLiteral("org.freedesktop.ModemManager1");
const QString kPath = QStringLiteral("/org/freedesktop/ModemManager1");
const QString kModemInterface = QStringLiteral("org.freedesktop.ModemManager1.Modem");

bool UsesPort(const QVariantMap& modem, const QString& port)
{
    // The primary port alone settles it; the full list is read only otherwise.
    if (modem.value(QStringLiteral("PrimaryPort")).toString() == port)
        return true;
    const QVariant ports = modem.value(QStringLiteral("Ports"));
    if (!ports.canConvert<QDBusArgument>())
        return false;
    // a(su): each port's name and kind.
    const QDBusArgument list = ports.value<QDBusArgument>();
    if (list.currentType() != QDBusArgument::ArrayType)
        return false;
    bool found = false;
    list.beginArray();
    while (!list.atEnd()) {
        QString name;
        uint kind = 0;
        list.beginStructure();
        list >> name >> kind;
        list.endStructure();
        // Every entry is read even after a match, so the array is consumed to its end before
        // endArray.
        found = found || name == port;
    }
    list.endArray();
    return found;
}

// The modem among GetManagedObjects' answer (a{oa{sa{sv}}}) that uses `port`.
ModemManagerClaim ClaimIn(const QDBusMessage& reply, const QString& port)
{
    // A failed or malformed reply counts as no modem using the port, not as no service.
    ModemManagerClaim claim{ModemManagerClaim::Kind::Nobody, {}};
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty() ||
        !reply.arguments().first().canConvert<QDBusArgument>())
        return claim;
    const QDBusArgument objects = reply.arguments().first().value<QDBusArgument>();
    objects.beginMap();
    while (!objects.atEnd()) {
        QDBusObjectPath path;
        objects.beginMapEntry();
        objects >> path;
        objects.beginMap();
        while (!objects.atEnd()) {
            QString interface;
            QVariantMap properties;
            objects.beginMapEntry();
            objects >> interface >> properties;
            objects.endMapEntry();
            // The first modem found wins; later ones are still read to keep the nested maps
            // balanced.
            if (interface == kModemInterface && claim.kind != ModemManagerClaim::Kind::Modem &&
                UsesPort(properties, port)) {
                claim.kind = ModemManagerClaim::Kind::Modem;
                claim.uid = properties.value(QStringLiteral("Device")).toString().toStdString();
            }
        }
        objects.endMap();
        objects.endMapEntry();
    }
    objects.endMap();
    return claim;
}

}  // namespace

DBusModemManagerLink::DBusModemManagerLink(Mode mode, int timeoutMs)
    : mode(mode), timeoutMs(timeoutMs), pending(std::make_unique<QObject>())
{
}

DBusModemManagerLink::~DBusModemManagerLink() = default;

void DBusModemManagerLink::Call(const QDBusMessage& message, std::function<void(const QDBusMessage& reply)> done)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        // An error reply built from the call itself, so callers see this failure the same way as
        // one from the service.
        done(message.createErrorReply(QDBusError::Disconnected, QStringLiteral("no system bus")));
        return;
    }
    if (mode == Mode::Blocking) {
        done(bus.call(message, QDBus::Block, timeoutMs));
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, timeoutMs), pending.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, done] {
        // deleteLater only queues the deletion, so the reply can still be read from the watcher
        // after it.
        watcher->deleteLater();
        done(watcher->reply());
    });
}

void DBusModemManagerLink::FindClaim(const std::string& portName,
                                     std::function<void(const ModemManagerClaim&)> done)
{
    // Asked first whether it runs: a call to its name would start it.
    QDBusMessage running = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    running << kService;
    const QString port = QString::fromStdString(portName);
    // Capturing this holds because, when not blocking, the callback runs only while its watcher, a
    // child of pending, exists.
    Call(running, [this, port, done](const QDBusMessage& reply) {
        // An error answer or false both mean no ModemManager, which callers take as nothing to
        // ask.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty() ||
            !reply.arguments().first().toBool()) {
            done({ModemManagerClaim::Kind::NoService, {}});
            return;
        }
        const QDBusMessage objects = QDBusMessage::createMethodCall(
            kService, kPath, QStringLiteral("org.freedesktop.DBus.ObjectManager"),
            QStringLiteral("GetManagedObjects"));
        Call(objects, [port, done](const QDBusMessage& modems) { done(ClaimIn(modems, port)); });
    });
}

void DBusModemManagerLink::Inhibit(const std::string& uid, bool inhibit,
                                   std::function<void(const std::string& error)> done)
{
    // The manager object's own interface carries the service's name.
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("InhibitDevice"));
    call << QString::fromStdString(uid) << inhibit;
    Call(call, [done](const QDBusMessage& reply) {
        if (reply.type() == QDBusMessage::ReplyMessage) {
            done({});
            return;
        }
        const QString text = reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
        // A failure always yields non-empty text, since empty tells the caller it succeeded.
        done(text.isEmpty() ? std::string("no answer") : text.toStdString());
    });
}
