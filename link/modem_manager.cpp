/*
 * Keeps ModemManager off one port's modem through a chain of link callbacks: Begin asks for the
 * port's claim, Claimed asks that the modem be inhibited, and Inhibited logs and runs ready; End
 * or the destructor gives it back. Each Begin's Request is shared with the callbacks, so a late
 * answer still sees ended or held. Callbacks reach the hold only through the weak self.
 */
#include "link/modem_manager.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

std::string ModemManagerPortName(const std::string& device)
{
    std::error_code error;
    // canonical follows links; when it fails, for example for a device that is gone, the name is
    // used as given.
    fs::path path = fs::canonical(device, error);
    if (error)
        path = device;
    const fs::path inside = path.lexically_relative("/dev");
    // Outside /dev the relative path starts with ".." ("/tmp/x" gives "../tmp/x"), and a relative
    // name gives an empty one; both fall back to the last component, here "x".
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
    // Answers still to come find nobody to tell.
    *self = nullptr;
}

bool ModemManagerHold::Holding() const
{
    return current && current->held;
}

void ModemManagerHold::Begin(const std::string& device, std::function<void()> ready)
{
    if (current)
        return;
    auto request = std::make_shared<Request>();
    request->device = device;
    request->ready = std::move(ready);
    current = request;
    std::weak_ptr<ModemManagerHold*> alive = self;
    link.FindClaim(ModemManagerPortName(device), [alive, request](const ModemManagerClaim& claim) {
        if (auto hold = alive.lock(); hold && *hold != nullptr)
            (*hold)->Claimed(request, claim);
    });
}

void ModemManagerHold::Claimed(const std::shared_ptr<Request>& request, const ModemManagerClaim& claim)
{
    if (request->ended)
        return;
    if (claim.kind != ModemManagerClaim::Kind::Modem) {
        // std::exchange empties ready before it runs, so it runs at most once whichever answer
        // comes.
        if (auto ready = std::exchange(request->ready, nullptr))
            ready();
        return;
    }
    request->uid = claim.uid;
    // The answer is followed even when the hold is gone by then: a device
    // let go of is given back.
    std::weak_ptr<ModemManagerHold*> alive = self;
    // Kept as a pointer so the answer can still give the device back when the hold is gone.
    ModemManagerLink* through = &link;
    link.Inhibit(request->uid, true, [alive, request, through](const std::string& error) {
        if (auto hold = alive.lock(); hold && *hold != nullptr) {
            (*hold)->Inhibited(request, error);
        } else if (error.empty()) {
            request->held = true;
            GiveBack(*through, *request, alive);
        }
    });
}

void ModemManagerHold::Inhibited(const std::shared_ptr<Request>& request, const std::string& error)
{
    if (!error.empty()) {
        if (!request->ended) {
            log("ModemManager did not let go of the modem on " + request->device + ": " + error);
            if (auto ready = std::exchange(request->ready, nullptr))
                ready();
        }
        return;
    }
    request->held = true;
    // End came while the inhibit was on its way: the device is handed straight back.
    if (request->ended) {
        GiveBack(link, *request, self);
        return;
    }
    log("ModemManager lets go of the modem on " + request->device + " while Vavavediza uses it");
    if (auto ready = std::exchange(request->ready, nullptr))
        ready();
}

void ModemManagerHold::End()
{
    // Clearing current first lets the next Begin start while this request's answers are still out;
    // one not yet in sees ended and gives back itself.
    const std::shared_ptr<Request> request = std::exchange(current, nullptr);
    if (!request)
        return;
    request->ended = true;
    request->ready = nullptr;
    if (request->held)
        GiveBack(link, *request, self);
}

void ModemManagerHold::GiveBack(ModemManagerLink& link, Request& request, std::weak_ptr<ModemManagerHold*> hold)
{
    request.held = false;
    // Copied into the callback, which may run after the Request is gone.
    const std::string where = request.device;
    link.Inhibit(request.uid, false, [hold, where](const std::string& error) {
        if (error.empty())
            return;
        if (auto alive = hold.lock(); alive && *alive != nullptr)
            (*alive)->log("ModemManager did not take back the modem on " + where + ": " + error);
    });
}
