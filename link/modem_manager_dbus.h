#pragma once

#include <functional>
#include <memory>
#include <string>

#include "link/modem_manager.h"

class QDBusMessage;
class QObject;

// ModemManager over the system bus (QtDBus). Every call is bounded by
// `timeoutMs`. Async answers from the event loop, for the window; Blocking
// answers before the call returns, for the command-line program before and
// after its own loop. Without a system bus, or without ModemManager on it,
// every port is NoService and nothing is asked; ModemManager is never
// started by being asked.
class DBusModemManagerLink : public ModemManagerLink {
public:
    enum class Mode { Async, Blocking };

    explicit DBusModemManagerLink(Mode mode, int timeoutMs = 2000);
    ~DBusModemManagerLink() override;

    void FindClaim(const std::string& portName, std::function<void(const ModemManagerClaim&)> done) override;
    void Inhibit(const std::string& uid, bool inhibit, std::function<void(const std::string& error)> done) override;

private:
    void Call(const QDBusMessage& message, std::function<void(const QDBusMessage& reply)> done);

    Mode mode;
    int timeoutMs;
    // The pending calls' watchers live here: when the link goes, their
    // answers go with it.
    std::unique_ptr<QObject> pending;
};
