#pragma once

#include <functional>
#include <memory>
#include <string>

// ModemManager, the system's modem service, opens the ports of every modem
// it finds and keeps them. While this program provisions a modem it must let
// go of it; the service takes it back when asked, or by itself when this
// program's bus connection goes (killed or not).

// What ModemManager has of a port.
struct ModemManagerClaim {
    enum class Kind {
        NoService,  // no ModemManager on the system bus, or no system bus
        Nobody,     // none of its modems uses the port
        Modem,      // one of its modems uses the port
    };
    Kind kind = Kind::NoService;
    std::string uid;  // Modem: the device's uid, what InhibitDevice takes
};

// The calls made to ModemManager; each answers through its callback, at once
// or later. The QtDBus one is DBusModemManagerLink.
class ModemManagerLink {
public:
    virtual ~ModemManagerLink() = default;
    // Which of its modems uses the port `portName`: the device's path under
    // /dev ("ttyUSB0", "pts/3"), as ModemManager names ports.
    virtual void FindClaim(const std::string& portName, std::function<void(const ModemManagerClaim&)> done) = 0;
    // InhibitDevice(uid, inhibit): let go of the device, or take it back.
    // `done` gets the service's error text, empty when it did.
    virtual void Inhibit(const std::string& uid, bool inhibit, std::function<void(const std::string& error)> done) = 0;
};

// The name ModemManager gives the port of `device`: its path under /dev,
// links followed ("/tmp/modem" -> "/dev/pts/3" -> "pts/3").
std::string ModemManagerPortName(const std::string& device);

// Keeps ModemManager off the modem of one port while this program uses it.
// Begin asks whether one of its modems sits on the port and, if so, that it
// let go of it; one log line says so. End, or the hold's end, gives it back.
// Never waits: with a link that answers later, each step follows its answer.
class ModemManagerHold {
public:
    using Log = std::function<void(const std::string& line)>;

    ModemManagerHold(ModemManagerLink& link, Log log);
    ~ModemManagerHold();
    ModemManagerHold(const ModemManagerHold&) = delete;
    ModemManagerHold& operator=(const ModemManagerHold&) = delete;

    // `ready` runs once ModemManager has let go of the modem, or there was
    // nothing to ask of it, or it refused (the log says so); not after End.
    // A hold that already holds or asks does nothing.
    void Begin(const std::string& device, std::function<void()> ready = {});
    // Gives the modem back when it was let go, also when ModemManager's
    // answer comes only later; the next Begin may follow at once.
    void End();

    // ModemManager has let go of a modem for this hold.
    bool Holding() const;

private:
    // What one Begin asked for; answers find it even after End.
    struct Request {
        std::string device;
        std::string uid;
        bool ended = false;  // End came: nothing more is wanted
        bool held = false;   // ModemManager has let go of the device
        std::function<void()> ready;
    };

    void Claimed(const std::shared_ptr<Request>& request, const ModemManagerClaim& claim);
    void Inhibited(const std::shared_ptr<Request>& request, const std::string& error);
    // Asks ModemManager to take the device back; a refusal is logged while
    // the hold is there to log it.
    static void GiveBack(ModemManagerLink& link, Request& request, std::weak_ptr<ModemManagerHold*> hold);

    ModemManagerLink& link;
    Log log;
    std::shared_ptr<Request> current;  // from Begin to End
    // Answers that come after the hold is gone find this expired.
    std::shared_ptr<ModemManagerHold*> self;
};
