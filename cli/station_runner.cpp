#include "cli/station_runner.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>


#include "cli/event_json.h"
#include "cli/open_files.h"
#include "platform/poll_loop.h"
#include "cli/port_resolver.h"
#include "cli/result_line.h"
#include "cli/say.h"
#include "link/net_port.h"
#include "link/port_map.h"
#include "link/stable_names.h"
#include "platform/terminal_text.h"
#include "platform/write_all.h"
#include "provisioning/input_rules.h"
#include "records/record_store.h"
#include "station/station_rig.h"
#include "station/store_choice.h"

namespace {

std::string ModemKey(const StationSlot& slot, const RunRecord& record)
{
    return record.serial ? "serial " + *record.serial : "slot " + slot.Name() + " " + slot.Place().stableName;
}

}  // namespace

SlotPlaceLookup LookUpSlotPlace(const std::string& given, PortResolver& resolver, const std::string& devRoot)
{
    SlotPlaceLookup lookup;
    PortId port{given, given};
    std::string stable;
    std::optional<PortEntry> entry;
    if (IsNetworkPortName(given)) {
        // A port on another machine: its name is all there is to it.
        if (!ParseNetworkPortName(given)) {
            lookup.error = ShownValue(given) + ": " + DescribeNetworkFailure(given, kNetBadName);
            return lookup;
        }
        if (TransportOf(given) == "socket") {
            lookup.error = ShownValue(given) + ": the rate cannot be set over socket:// (raw TCP): a station's "
                                               "slot needs rfc2217://";
            return lookup;
        }
        port.transport = TransportOf(given);
        lookup.place = SlotPlace{given, port, given};
        return lookup;
    }
    if (IsStableName(devRoot, given)) {
        // The adapter or the socket itself: opened by that name, whichever
        // device it leads to now, or waited for while it leads nowhere.
        stable = given;
        if (!DeviceOfStableName(devRoot, given).empty())
            entry = resolver.Map().Resolve(given);
    } else if (ComNumber(given) > 0) {
        entry = resolver.Map().Resolve(given);
        if (!entry) {
            lookup.error = "unknown port " + Quoted(given) + " (see --list-ports)";
            return lookup;
        }
    } else if (given.find('/') != std::string::npos) {
        // A path with nothing there yet is waited for.
        bool missing = false;
        lookup.error = FileProblem(given, missing);
        if (!lookup.error.empty())
            return lookup;
        if (!missing)
            entry = resolver.Map().Resolve(given);
    } else {
        lookup.error = "unknown port " + Quoted(given) + " (COMn as --list-ports shows, a device path, or a by-id "
                       "or by-path name)";
        return lookup;
    }
    if (entry) {
        port = entry->Id();
        port.name = given;
        if (stable.empty())
            stable = port.StableName();
    }
    // "/x/./slot1" is "/x/slot1": one slot, however it is spelled.
    if (stable.empty())
        stable = std::filesystem::path(given).lexically_normal().string();
    port.device = stable;
    lookup.place = SlotPlace{given, port, stable};
    return lookup;
}

StationRunner::StationRunner(Clock& clock, std::string stateDir, Console& console, Options options)
    : clock(clock), stateDir(std::move(stateDir)), console(console), options(options)
{
}

StationRunner::~StationRunner() = default;

int StationRunner::Run(const WorkList& list, const std::vector<SlotPlace>& places, SignalPipe* stopSignals)
{
    listPath = list.path;
    StationRig here(list, places, clock, *this,
                    {.stateDir = stateDir,
                     .store = options.store,
                     .settleMs = options.settleMs,
                     .reprovision = options.reprovision});
    rig = &here;
    station = &here.Station();
    PollLoop loop(clock, stopSignals);
    for (LoopDriver* driver : here.Drivers())
        loop.Add(*driver);
    for (const auto& slot : station->Slots())
        stateSince[slot->Name()] = clock.GetTickCount();
    here.Begin();
    if (console.Progress()) {
        console.SetStatusSource([this] { return StatusLines(); });
        console.Redraw();
        loop.SetPeriodic(kProgressPeriodMs, [this] { console.Redraw(); });
    }
    const int signal = loop.Run();
    console.ClearStatus();
    for (const SlotPlace& place : places)
        console.EndLog(place.name);
    station = nullptr;
    rig = nullptr;

    if (importFailed != 0)
        return importFailed;
    int status = 0;
    for (const auto& [modem, modemState] : modemStatus)
        status = std::max(status, modemState);
    if (signal != 0)
        return std::max(status, ExitStatusOf(RunOutcome::Interrupted));
    if (const auto& counts = here.Station().Counts())
        console.Err(Said(std::string("every entry of ") + list.path + " is used (" +
                         std::to_string(counts->used) + ")"));
    return status;
}

void StationRunner::SlotLog(const StationSlot& slot, const std::string& shown)
{
    console.Log(slot.Name(), shown);
}

void StationRunner::SlotChanged(const StationSlot& slot)
{
    stateSince[slot.Name()] = clock.GetTickCount();
    // A modem provisioned before: how to run it again, once it is said.
    bool& said = saidProvisioned[slot.Name()];
    if (slot.State() == SlotState::AlreadyProvisioned && !said && station != nullptr) {
        for (const auto& held : station->Slots()) {
            if (held.get() != &slot)
                continue;
            const SlotView view = held->View();
            console.Err(Said(std::string("[") + slot.Name() + "] " + view.text + " (--reprovision " +
                             view.serial.value_or("SERIAL") + " provisions it again)"));
        }
    }
    said = slot.State() == SlotState::AlreadyProvisioned;
    const auto events = runEvents.find(slot.Name());
    if (events == runEvents.end() || events->second.live)
        return;
    // The run got its entry: what it held goes out, the rest as it comes.
    // A run that ends without one (nothing for this modem, stopped, its port
    // gone) was no run of the list.
    if (slot.State() == SlotState::Running) {
        for (const std::string& line : events->second.held)
            console.Out(line);
        events->second.held.clear();
        events->second.live = true;
    } else if (!slot.InRun()) {
        runEvents.erase(events);
    }
}

void StationRunner::SlotRunEvent(const StationSlot& slot, const ProvisioningEvent& event)
{
    if (!options.events)
        return;
    const std::optional<std::string> line =
        EventLine(slot.Name(), TicksSince(EventTick(event, clock.GetTickCount()), options.eventsStart), event);
    if (!line)
        return;
    RunEvents& events = runEvents[slot.Name()];
    if (events.live)
        console.Out(*line);
    else
        events.held.push_back(*line);
}

void StationRunner::SlotRunEnded(const StationSlot& slot, const RunRecord& record)
{
    console.EndLog(slot.Name());
    if (options.events) {
        runEvents.erase(slot.Name());
        console.Out(ResultEventLine(slot.Name(), TicksSince(clock.GetTickCount(), options.eventsStart), record));
    } else {
        const std::string serial = record.serial ? "serial " + *record.serial : "no serial";
        console.Out(options.json ? record.ToJson() : ResultLine(record, serial));
    }
    modemStatus[ModemKey(slot, record)] = ExitStatusOf(record.result);
}

void StationRunner::RecordsCopied(const StoreResult<RecordCopyReport>& result)
{
    // Said once while it fails, and once when it goes through again.
    if (!result.Ok()) {
        if (!copyFailing)
            console.Err(Said(std::string("the run records are not copied to the claim store yet: ") +
                             result.Error().text + "; they are copied once it answers"));
        copyFailing = true;
    } else if (copyFailing && !result.Value().behind) {
        console.Err(Said("the run records are copied to the claim store again"));
        copyFailing = false;
    }
}

void StationRunner::ListImported(const StoreResult<ImportReport>& result)
{
    if (!result.Ok()) {
        console.Err(Said(std::string("the work list could not be brought into the claim store: ") +
                         result.Error().text));
        importFailed = 1;
        if (rig != nullptr)
            rig->End();
        return;
    }
    const ImportReport& report = result.Value();
    if (!report.elsewhere.empty()) {
        std::string which;
        for (const std::string& entry : report.elsewhere)
            which += (which.empty() ? "" : ", ") + entry;
        console.Err(Said(listPath + ": " + std::to_string(report.elsewhere.size()) +
                         " MDN(s) of another work list, never handed out from this one: " + which));
    }
}

void StationRunner::CountsChanged(const ListCounts& counts)
{
    console.Err(Said(std::string("work list: ") + std::to_string(counts.used) + " used, " +
                     std::to_string(counts.claimed) + " claimed, " + std::to_string(counts.tied) + " tied, " +
                     std::to_string(counts.free) + " free (of " + std::to_string(counts.Total()) + ")"));
}

std::vector<StatusLine> StationRunner::StatusLines()
{
    std::vector<StatusLine> lines;
    if (station == nullptr)
        return lines;
    const uint32_t now = clock.GetTickCount();
    for (const auto& slot : station->Slots()) {
        const SlotView view = slot->View();
        lines.push_back({slot->Name(), view.text, TicksSince(now, stateSince[slot->Name()]) / 1000, std::nullopt});
    }
    return lines;
}

int RunStationCommand(const StationRequest& request, PortResolver& resolver, const std::string& devRoot,
                      SignalPipe& stopSignals, uint32_t programStart)
{
    const CheckedWorkList checked = ReadWorkList(request.worklist);
    if (!checked.list) {
        std::vector<std::string> errors;
        const std::string file = ShownValue(request.worklist);
        for (const std::string& error : checked.errors) {
            if (errors.size() == kMostProblemsListed) {
                errors.push_back(file + ": " + std::to_string(checked.errors.size() - kMostProblemsListed) +
                                 " more problems not listed");
                break;
            }
            // A file that cannot be read names itself already.
            errors.push_back(error.rfind("line ", 0) == 0 ? file + ": " + error : error);
        }
        Say(errors);
        return kUsageStatus;
    }
    std::vector<SlotPlace> places;
    for (const std::string& given : request.ports) {
        SlotPlaceLookup lookup = LookUpSlotPlace(given, resolver, devRoot);
        if (!lookup.place) {
            Say({lookup.error});
            return kUsageStatus;
        }
        for (const SlotPlace& other : places) {
            if (other.stableName == lookup.place->stableName || SameDevice(other.port.device, lookup.place->port.device)) {
                Say({"--port " + Quoted(given) + " is the port of --port " + Quoted(other.name) + " again"});
                return kUsageStatus;
            }
        }
        places.push_back(*lookup.place);
    }
    if (auto problem = OpenFileProblem(places.size(), OpenDescriptors(), RaiseOpenFileLimit())) {
        Say({*problem});
        return kUsageStatus;
    }
    Console console(TerminalConsoleOptions(2, std::getenv("TERM"), true));
    StationRunner runner(SystemClock::Instance(), StateDir(), console,
                         StationRunner::Options{.json = request.json,
                                                .settleMs = request.settleMs,
                                                .events = request.events,
                                                .eventsStart = programStart,
                                                .store = request.store,
                                                .reprovision = request.reprovision});
    const int status = runner.Run(*checked.list, places, &stopSignals);
    if (console.OutError() != 0)
        Say({std::string("the results could not be written to standard output: ") +
             std::strerror(console.OutError())});
    return status;
}

int ReleaseCommand(const StationRequest& request)
{
    auto opened = OpenClaimStore(request.store, StateDir());
    if (!opened.Ok()) {
        Say({"the claim store: " + opened.Error().text});
        return 1;
    }
    const StoreResult<Entry> released = opened.Value()->Release(request.mdn);
    if (!released.Ok()) {
        const StoreError& error = released.Error();
        Say({"--release " + request.mdn + ": " + error.text});
        return error.kind == StoreError::Kind::Unavailable ? 1 : kUsageStatus;
    }
    const Entry& was = released.Value();
    std::string line = "MDN " + was.mdn + " released: line " + std::to_string(was.line) + " of " + was.list +
                       " is free again (it was " + EntryStateName(was.state) + " for ";
    line += was.serial ? "serial " + *was.serial : "the modem without a serial";
    line += " in " + was.slot;
    if (WaitsForAPerson(was))
        line += ": no modem could be told to be that one, so it waited for a person";
    line += ")";
    if (const int error = WriteAll(1, PrintableText(line) + "\n"); error != 0) {
        Say({std::string("standard output: ") + std::strerror(error)});
        return kUsageStatus;
    }
    return 0;
}
