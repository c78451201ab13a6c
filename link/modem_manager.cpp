#include "link/modem_manager.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

std::string ModemManagerPortName(const std::string& device)
{
    std::error_code error;
    fs::path path = fs::canonical(device, error);
    if (error)
        path = device;
    const fs::path inside = path.lexically_relative("/dev");
    if (!inside.empty() && *inside.begin() != "..")
        return inside.string();
    return path.filename().string();
}

ModemManagerHold::ModemManagerHold(ModemManagerLink& link, Log log)
    : link(link), log(std::move(log)), self(std::make_shared<ModemManagerHold*>(this))
{
}

ModemManagerHold::~ModemManagerHold()
{
    End();
    // ModemManager's answer to the release finds nobody to tell.
    *self = nullptr;
}

void ModemManagerHold::Begin(const std::string& portDevice, std::function<void()> whenReady)
{
    if (state != State::Idle)
        return;
    device = portDevice;
    ready = std::move(whenReady);
    endWanted = false;
    state = State::Asking;
    std::weak_ptr<ModemManagerHold*> alive = self;
    link.FindClaim(ModemManagerPortName(device), [alive](const ModemManagerClaim& claim) {
        if (auto hold = alive.lock(); hold && *hold != nullptr)
            (*hold)->Claimed(claim);
    });
}

void ModemManagerHold::Claimed(const ModemManagerClaim& claim)
{
    if (state != State::Asking)
        return;
    if (endWanted || claim.kind != ModemManagerClaim::Kind::Modem) {
        state = State::Idle;
        Ready();
        return;
    }
    uid = claim.uid;
    state = State::Inhibiting;
    std::weak_ptr<ModemManagerHold*> alive = self;
    link.Inhibit(uid, true, [alive](const std::string& error) {
        if (auto hold = alive.lock(); hold && *hold != nullptr)
            (*hold)->Inhibited(error);
    });
}

void ModemManagerHold::Inhibited(const std::string& error)
{
    if (state != State::Inhibiting)
        return;
    if (!error.empty()) {
        state = State::Idle;
        log("ModemManager did not let go of the modem on " + device + ": " + error);
        Ready();
        return;
    }
    state = State::Held;
    log("ModemManager lets go of the modem on " + device + " while Vavavediza uses it");
    if (endWanted)
        Release();
    else
        Ready();
}

void ModemManagerHold::End()
{
    switch (state) {
    case State::Idle:
        break;
    case State::Asking:
    case State::Inhibiting:
        // The answer decides: nothing to give back, or give it back at once.
        endWanted = true;
        ready = nullptr;
        break;
    case State::Held:
        Release();
        break;
    }
}

void ModemManagerHold::Release()
{
    state = State::Idle;
    ready = nullptr;
    // The answer may come after the hold is gone; a refusal is worth a line
    // only while there is someone to read it.
    std::weak_ptr<ModemManagerHold*> alive = self;
    const std::string where = device;
    link.Inhibit(uid, false, [alive, where](const std::string& error) {
        if (error.empty())
            return;
        if (auto hold = alive.lock(); hold && *hold != nullptr)
            (*hold)->log("ModemManager did not take back the modem on " + where + ": " + error);
    });
}

void ModemManagerHold::Ready()
{
    if (auto call = std::exchange(ready, nullptr))
        call();
}
