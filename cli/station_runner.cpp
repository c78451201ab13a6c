/*
 * Runs a station from the command line: RunStationCommand checks the work list, resolves each
 * --port to a slot place, checks the open-file limit and loads the label setup, then
 * StationRunner::Run builds a StationRig and drives it in one PollLoop together with the label,
 * scan and, with --serve, shop server drivers until they all finish or a stop signal comes. The
 * runner passes itself to the rig, and its Slot, record, list and count methods turn what it
 * reports into console lines, the event feed, labels, the shop board and each modem's exit status.
 * Its station and rig pointers point into the rig local to Run and are null outside it, which
 * Show, Scan and StatusLines check. ReleaseCommand frees one MDN in the claim store and prints
 * what it had been.
 */
#include "cli/station_runner.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include <unistd.h>


#include "station/event_json.h"
#include "cli/open_files.h"
#include "platform/poll_loop.h"
#include "cli/port_resolver.h"
#include "cli/result_line.h"
#include "cli/say.h"
#include "station/shop_server.h"
#include "link/net_port.h"
#include "link/port_map.h"
#include "link/stable_names.h"
#include "platform/terminal_text.h"
#include "platform/write_all.h"
#include "provisioning/input_rules.h"
#include "records/record_store.h"
#include "station/port_lookup.h"
#include "station/station_rig.h"
#include "station/store_choice.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/descriptor.h"

namespace {

// The scanner's lines, from standard input or a FIFO; read only when poll
// says they are there, so the loop never waits for them.
class ScanDriver : public LoopDriver {
public:
    ScanDriver(int fd, StationRunner& runner, const StationLabels& labels, const StationRig& rig, bool& closed)
        : fd(fd), runner(runner), labels(labels), rig(rig), closed(closed)
    {
    }
    NextTick Step() override
    {
        // Once closed the driver gives no descriptor and only waits on timers.
        if (closed)
            return NextTick::AtTimer();
        pollfd p{fd, POLLIN, 0};
        // A zero timeout makes this a check: at most 1024 bytes are read, each whole line is
        // handed to the runner, and the rest waits in pending, so "slot1 12\nslo" scans "slot1 12"
        // and keeps "slo".
        if (::poll(&p, 1, 0) > 0) {
            char buffer[1024];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                pending.append(buffer, static_cast<std::size_t>(n));
                for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                    const std::string line = pending.substr(0, end);
                    pending.erase(0, end + 1);
                    runner.Scan(line);
                }
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                closed = true;
            }
        }
        return {.onInput = !closed};
    }
    int Descriptor() const override { return closed ? -1 : fd; }
    // Done once stopped, once input closed, or once the rig has ended and no label still waits for
    // a scan.
    bool Finished() const override { return interrupted || closed || (rig.Ended() && !labels.AnyScanWanted()); }
    void Interrupt() override { interrupted = true; }

private:
    int fd;
    StationRunner& runner;
    const StationLabels& labels;
    const StationRig& rig;
    // Shared with Run's inputClosed, so closing the input also lets the labels driver finish.
    bool& closed;
    bool interrupted = false;
    std::string pending;
};


std::string ModemKey(const StationSlot& slot, const RunRecord& record)
{
    // Runs of one modem share its serial as the key, so the last run's status is the one counted;
    // without a serial the slot's name and stable place name stand in.
    return record.serial ? "serial " + *record.serial : "slot " + slot.Name() + " " + slot.Place().StableName();
}

}  // namespace

StationRunner::StationRunner(Clock& clock, std::string stateDir, Console& console, Options options)
    : clock(clock),
      stateDir(std::move(stateDir)),
      console(console),
      options(options),
      feed(options.events ? std::function<void(const std::string&)>([this](const std::string& line) {
          // The feed only gets an output callback with --events; otherwise the result lines are
          // written by SlotRunEnded.
          this->console.Out(line);
      }) : nullptr),
      labels(this->stateDir, StationLabels::Events{.said = [this](const std::string& slot, const std::string& line) {
          this->console.Log(slot, "\n" + line + "\n");
      }})
{
    labels.Configure({this->options.label, this->options.scanEachLabel});
}

StationRunner::~StationRunner() = default;

int StationRunner::Run(const WorkList& list, const std::vector<SlotPlace>& places, SignalPipe* stopSignals)
{
    listPath = list.path;
    StationRig here(list, places, clock, *this,
                    {.stateDir = stateDir,
                     .store = options.store,
                     .settleMs = options.settleMs,
                     .scanModemFirst = options.scanModemFirst,
                     .reprovision = options.reprovision,
                     .operatorName = options.operatorName,
                     .requireOperator = options.requireOperator});
    // Both point into here and are reset to null on each return after this, because here ends with
    // Run.
    rig = &here;
    station = &here.Station();
    PollLoop loop(clock, stopSignals);
    for (LoopDriver* driver : here.Drivers())
        loop.Add(*driver);
    // Scans come as lines: standard input, or a FIFO kept open for writing
    // too, so that a scanner's program may come and go.
    bool inputClosed = !options.scanEachLabel && !options.scanModemFirst;
    Descriptor fifo;
    // Descriptor 0 is standard input, used unless a FIFO is named.
    int scanFd = 0;
    if (!inputClosed && !options.scanFifo.empty()) {
        // O_NONBLOCK lets the open return without waiting for a writer; a failure ends the run
        // with the usage status and errno's text before any slot starts.
        fifo = Descriptor(::open(options.scanFifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!fifo.Valid()) {
            console.Err(Said("--scan-fifo " + options.scanFifo + ": " + std::strerror(errno)));
            return kUsageStatus;
        }
        scanFd = fifo.Get();
    }
    // Past the station's end: until the last label is printed, and scanned
    // where a scan is asked and can still come.
    StationLabelsDriver labelsDriver(labels, [&] {
        return here.Ended() && !labels.Busy() && (inputClosed || !labels.AnyScanWanted());
    });
    ScanDriver scanDriver(scanFd, *this, labels, here, inputClosed);
    if (options.label)
        loop.Add(labelsDriver);
    if (!inputClosed)
        loop.Add(scanDriver);
    // Every slot's state starts now, so the status line counts seconds from the start.
    for (const auto& slot : station->Slots())
        stateSince[slot->Name()] = clock.GetTickCount();

    std::optional<ShopBoard> shopBoard;
    std::unique_ptr<ShopServer> shop;
    if (options.serve) {
        // The board is named after this bench and begins with today's runs from the state folder;
        // the shop counts as finished once the rig has ended.
        shopBoard.emplace(BenchName());
        shopBoard->Begin(TodaysRuns(stateDir));
        shop = std::make_unique<ShopServer>(clock, *shopBoard,
                                            ShopServer::Settings{.where = *options.serve,
                                                                 .hosts = {},
                                                                 .stateDir = stateDir,
                                                                 .store = options.store},
                                            [&here] { return here.Ended(); });
        // If the page cannot be served the run ends with 1 before here.Begin, so no slot has
        // started.
        if (const std::string problem = shop->Start(); !problem.empty()) {
            console.Err(Said("--serve: " + problem));
            station = nullptr;
            rig = nullptr;
            return 1;
        }
        console.Err(Said(ServeNotice(*options.serve, shop->Port())));
        // The board is set only once the server listens, which is what makes Show work from here;
        // every slot is shown now and again on each refresh.
        feed.board = &*shopBoard;
        for (const auto& slot : station->Slots())
            Show(*slot);
        shop->refresh = [this] {
            for (const auto& slot : station->Slots())
                Show(*slot);
        };
        for (LoopDriver* driver : shop->Drivers())
            loop.Add(*driver);
    }
    // The rig begins only after every driver has been added to the loop.
    here.Begin();
    if (console.Progress()) {
        console.SetStatusSource([this] { return StatusLines(); });
        console.Redraw();
        loop.SetPeriodic(kProgressPeriodMs, [this] { console.Redraw(); });
    }
    const int signal = loop.Run();
    // The board is detached before shop and shopBoard go out of scope, so no later Show reaches
    // them.
    feed.board = nullptr;
    console.ClearStatus();
    for (const SlotPlace& place : places)
        console.EndLog(place.name);
    station = nullptr;
    rig = nullptr;

    // A failed import outranks every run's status.
    if (importFailed != 0)
        return importFailed;
    int status = 0;
    // The largest status of any modem wins: statuses 0 and 2 give 2.
    for (const auto& [modem, modemState] : modemStatus)
        status = std::max(status, modemState);
    // A stop signal gives at least the status of an interrupted run.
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

void StationRunner::Show(const StationSlot& slot)
{
    // Nothing is shown before the board is set or after Run has ended.
    if (feed.board == nullptr || station == nullptr)
        return;
    // Only a slot that the live station still holds is shown.
    for (const auto& held : station->Slots()) {
        if (held.get() == &slot)
            feed.SlotShown(slot.Name(), held->View());
    }
}

void StationRunner::SlotChanged(const StationSlot& slot)
{
    // Restarts the time shown beside the slot's state.
    stateSince[slot.Name()] = clock.GetTickCount();
    // A new modem, or none: the last one's label is history.
    if (slot.State() != SlotState::Passed)
        labels.Clear(slot.Name());
    Show(slot);
    // A modem provisioned before: how to run it again, once it is said.
    bool& said = saidProvisioned[slot.Name()];
    // The hint is printed once per stay in that state: said stays true while it lasts and turns
    // false on any other state, so a later return prints it again.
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
    feed.SlotChanged(slot);
}

void StationRunner::SlotRunEvent(const StationSlot& slot, const ProvisioningEvent& event)
{
    // Event times count from the program's start, as given in eventsStart.
    feed.RunEvent(slot.Name(), TicksSince(EventTick(event, clock.GetTickCount()), options.eventsStart), event);
}

void StationRunner::SlotRunEnded(const StationSlot& slot, const RunRecord& record)
{
    console.EndLog(slot.Name());
    // With --events the feed's line is the result; otherwise a JSON record or a text line is
    // written.
    const std::string resultLine =
        feed.RunEnded(slot.Name(), TicksSince(clock.GetTickCount(), options.eventsStart), record, WallNow());
    if (options.events) {
        console.Out(resultLine);
    } else {
        const std::string serial = record.serial ? "serial " + *record.serial : "no serial";
        console.Out(options.json ? record.ToJson() : ResultLine(record, serial));
    }
    // This modem's status replaces any earlier run's under the same key.
    modemStatus[ModemKey(slot, record)] = ExitStatusOf(record.result);
}

void StationRunner::SlotRecordWritten(const StationSlot& slot, const RunRecord& record, const std::string& problem)
{
    labels.RecordWritten(slot.Name(), record, problem);
}

void StationRunner::Scan(const std::string& line)
{
    // Blank lines are dropped without a word; other lines that do not parse are named on standard
    // error.
    const std::optional<ScanLine> scan = ParseScanLine(line);
    if (!scan) {
        if (line.find_first_not_of(" \t\r") != std::string::npos)
            console.Err(Said("scan " + Quoted(line) + ": expected the slot and the code, as in \"slot2 990000862471851\""));
        return;
    }
    StationSlot* found = nullptr;
    if (station != nullptr) {
        const auto& slots = station->Slots();
        for (std::size_t i = 0; i < slots.size(); ++i) {
            // A slot is found by its name or its place from 1: with ports COM3 and COM4, "slot2"
            // finds COM4's slot.
            if (scan->slot == slots[i]->Name() || scan->slot == "slot" + std::to_string(i + 1))
                found = slots[i].get();
        }
    }
    if (found == nullptr) {
        console.Err(Said("scan for " + Quoted(scan->slot) + ": no such slot (slot1, slot2, … or a --port)"));
        return;
    }
    // A label waiting for its scan takes the code first; only otherwise does a modem-first scan
    // hand it to the slot and wake it.
    if (labels.LabelScan(found->Name(), scan->code))
        return;
    if (options.scanModemFirst) {
        found->Scanned(scan->code);
        found->Wake();
        return;
    }
    console.Err(Said("scan for " + found->Name() + " ignored: it waits for no scan"));
}

void StationRunner::RecordsCopied(const StoreResult<RecordCopyReport>& result)
{
    // Said once while it fails, and once when it goes through again.
    if (!result.Ok()) {
        // copyFailing keeps a run of failures to one message.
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
        // Run returns this 1, and ending the rig lets the loop finish.
        importFailed = 1;
        if (rig != nullptr)
            rig->End();
        return;
    }
    const ImportReport& report = result.Value();
    if (!report.elsewhere.empty()) {
        std::string which;
        // The entries are joined with commas, as in "a, b, c".
        for (const std::string& entry : report.elsewhere)
            which += (which.empty() ? "" : ", ") + entry;
        console.Err(Said(listPath + ": " + std::to_string(report.elsewhere.size()) +
                         " MDN(s) of another work list, never handed out from this one: " + which));
    }
}

void StationRunner::CountsChanged(const ListCounts& counts)
{
    feed.Counts(counts);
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
        // The third field is whole seconds since the slot last changed state.
        lines.push_back({slot->Name(), view.text, TicksSince(now, stateSince[slot->Name()]) / 1000, std::nullopt});
    }
    return lines;
}

int RunStationCommand(const StationRequest& request, PortResolver& resolver, SignalPipe& stopSignals,
                      uint32_t programStart)
{
    const CheckedWorkList checked = ReadWorkList(request.worklist);
    if (!checked.list) {
        std::vector<std::string> errors;
        const std::string file = ShownValue(request.worklist);
        for (const std::string& error : checked.errors) {
            // The list stops at kMostProblemsListed: with a limit of 5 and 8 errors, 5 are listed
            // and then "3 more problems not listed".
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
        SlotPlaceLookup lookup = LookUpSlotPlace(given, resolver.Map());
        if (!lookup.place) {
            Say({lookup.error});
            return kUsageStatus;
        }
        for (const SlotPlace& other : places) {
            // The same device under two spellings is caught here, by stable name or by device,
            // which the option check's text comparison cannot see.
            if (other.StableName() == lookup.place->StableName() || SameDevice(other.port.device, lookup.place->port.device)) {
                Say({"--port " + Quoted(given) + " is the port of --port " + Quoted(other.name) + " again"});
                return kUsageStatus;
            }
        }
        places.push_back(*lookup.place);
    }
    // The open-file limit is checked for this many slots before any port is opened.
    if (auto problem = OpenFileProblem(places.size(), OpenDescriptors(), RaiseOpenFileLimit())) {
        Say({*problem});
        return kUsageStatus;
    }
    std::optional<LabelSetup> label;
    if (!request.label.empty()) {
        std::string problem;
        label = LoadLabelSetup(request.label, request.printer, problem);
        if (!label) {
            Say({problem});
            return kUsageStatus;
        }
    }
    Console console(TerminalConsoleOptions(2, std::getenv("TERM"), true));
    StationRunner runner(SystemClock::Instance(), StateDir(), console,
                         StationRunner::Options{.json = request.json,
                                                .settleMs = request.settleMs,
                                                .events = request.events,
                                                .eventsStart = programStart,
                                                .store = request.store,
                                                .reprovision = request.reprovision,
                                                .operatorName = request.operatorName,
                                                .requireOperator = request.requireOperator,
                                                .label = label,
                                                .scanEachLabel = request.scanEachLabel,
                                                .scanModemFirst = request.scanModemFirst,
                                                .scanFifo = request.scanFifo,
                                                .serve = request.serve});
    const int status = runner.Run(*checked.list, places, &stopSignals);
    // A failed write to standard output is reported after the run, without changing its status.
    if (console.OutError() != 0)
        Say({std::string("the results could not be written to standard output: ") +
             std::strerror(console.OutError())});
    return status;
}

int ReleaseCommand(const StationRequest& request)
{
    // Opening the store needs no work list; a failure gives 1.
    auto opened = OpenClaimStore(request.store, StateDir());
    if (!opened.Ok()) {
        Say({"the claim store: " + opened.Error().text});
        return 1;
    }
    const StoreResult<Entry> released = opened.Value()->Release(request.mdn);
    if (!released.Ok()) {
        const StoreError& error = released.Error();
        Say({"--release " + request.mdn + ": " + error.text});
        // An unavailable store gives 1; any other store error, such as an unknown MDN, gives the
        // usage status.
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
    // The line goes out through PrintableText; a failed write gives the usage status.
    if (const int error = WriteAll(1, PrintableText(line) + "\n"); error != 0) {
        Say({std::string("standard output: ") + std::strerror(error)});
        return kUsageStatus;
    }
    return 0;
}
