/*
 * Turns a parsed command line into a StationRequest for one of three modes: releasing an MDN,
 * serving the shop page alone, or running a station. Checks come in a fixed order: repeated
 * options, the store options every mode shares, then --release, which must stand alone, then
 * --serve, then the station's own options. The result holds either a request with an empty error,
 * or no request and the first problem found.
 */
#include "cli/station_options.h"

#include <algorithm>

#include "cli/options.h"
#include "provisioning/input_rules.h"
#include "station/store_choice.h"

bool AsksForStation(const StationCommandLine& line)
{
    // --store, --json or --events alone do not count as asking for a station.
    return line.station || line.worklist || line.settleMs || line.release || !line.reprovision.empty() ||
           line.requireOperator || line.serve;
}

CheckedStationRequest CheckStationCommandLine(const StationCommandLine& line)
{
    auto fail = [](std::string error) { return CheckedStationRequest{std::nullopt, std::move(error)}; };
    StationRequest request;
    request.json = line.json;
    request.events = line.events;

    // Checked before anything else, so the message names the first option given twice.
    if (!line.repeated.empty())
        return fail(line.repeated.front() + " is given more than once");
    // The store and its password file are checked before the modes split because --release uses
    // them too; the password file is checked even when no store is given.
    if (line.store) {
        if (auto problem = StoreOptionProblem(*line.store))
            return fail(*problem);
        request.store = *line.store;
    }
    if (auto problem = StorePasswordFileProblem(line.store, line.storePasswordFile))
        return fail(*problem);
    request.storePasswordFile = line.storePasswordFile.value_or("");

    if (line.release) {
        // The store knows every MDN it was given and its list.
        if (line.station || line.worklist || line.settleMs || !line.ports.empty() || line.json || line.events ||
            !line.reprovision.empty() || !line.others.empty() || line.operatorName || line.requireOperator ||
            line.label || line.printer || line.scanEachLabel || line.scanModemFirst || line.scanFifo || line.serve)
            return fail("--release goes alone: --release MDN [--store URL [--store-password-file FILE]]");
        // Only the MDN's form is checked here; whether the store knows it is left to the release.
        if (auto problem = NumberProblem("the MDN", *line.release))
            return fail("--release: " + *problem);
        request.mode = StationRequest::Mode::Release;
        request.mdn = *line.release;
        return {request, {}};
    }

    // The address is parsed before the split, so a bad one fails both the page alone and a station
    // that serves.
    if (line.serve) {
        std::string problem;
        request.serve = ParseServeAddress(*line.serve, problem);
        if (!request.serve)
            return fail(problem);
    }
    if (line.serve && !line.station) {
        // The shop's page alone: what the shared store knows of every bench.
        if (line.worklist || line.settleMs || !line.ports.empty() || line.json || line.events ||
            !line.reprovision.empty() || !line.others.empty() || line.operatorName || line.requireOperator ||
            line.label || line.printer || line.scanEachLabel || line.scanModemFirst || line.scanFifo)
            return fail("--serve without --station goes alone: --serve [ADDR:]PORT --store postgresql://…");
        // An empty store means the state folder's, which holds only this bench, so the page alone
        // takes only a server's store.
        if (!IsServerStore(request.store))
            return fail("--serve without --station serves every bench of a shared store: it wants --store "
                        "postgresql://…");
        request.mode = StationRequest::Mode::Serve;
        return {request, {}};
    }
    // With neither --station nor --serve, whichever station option was given is named;
    // --require-operator gets its own message.
    if (!line.station)
        return fail(line.requireOperator ? "--require-operator goes with --station"
                                         : "--worklist, --settle-ms and --reprovision go with --station");
    if (!line.others.empty())
        return fail("--station takes --worklist, --port, --settle-ms, --store, --store-password-file, --reprovision, "
                    "--operator, --require-operator, --label, --printer, --scan-each-label, --scan-modem-first, "
                    "--scan-fifo, --serve and --json or --events, not " +
                    line.others.front());
    if (line.json && line.events)
        return fail(kEventsOrJson);
    if (!line.worklist || line.worklist->empty())
        return fail("--station wants --worklist FILE");
    if (line.ports.empty())
        return fail("--station wants a --port for each slot");
    for (std::size_t i = 0; i < line.ports.size(); ++i) {
        const std::string& port = line.ports[i];
        if (port.empty())
            return fail("--port wants a port: COMn, a device path or a by-id or by-path name");
        if (port == "auto")
            return fail("--port auto finds one modem; a station names each slot's port");
        // Ports are compared as text against the earlier ones only: with COM3, COM4, COM3 the
        // check fails at the third; two spellings of one device are caught later, when
        // RunStationCommand resolves the ports.
        if (std::find(line.ports.begin(), line.ports.begin() + static_cast<long>(i), port) !=
            line.ports.begin() + static_cast<long>(i))
            return fail("--port " + Quoted(port) + " is given twice");
    }
    if (line.settleMs) {
        const std::string& given = *line.settleMs;
        // At most nine digits keeps stoul within range before the limit is applied: "0700" gives
        // 700, "600001" fails.
        if (!AllDigits(given) || given.empty() || given.size() > 9 || std::stoul(given) > kLongestSettleMs)
            return fail("--settle-ms wants milliseconds, 0 to " + std::to_string(kLongestSettleMs) + ", not " +
                        Quoted(given));
        request.settleMs = static_cast<uint32_t>(std::stoul(given));
    }
    for (const std::string& serial : line.reprovision) {
        if (serial.empty())
            return fail("--reprovision wants the modem's serial number, as AT+GSN gives it");
    }
    if (line.operatorName) {
        if (auto problem = OperatorProblem("--operator", *line.operatorName))
            return fail(*problem);
        request.operatorName = *line.operatorName;
    }
    request.requireOperator = line.requireOperator;
    if (auto problem = LabelOptionsProblem(line.label, line.printer))
        return fail(*problem);
    // A label scan needs a label to scan, and a FIFO is only read when one of the two scans is
    // asked.
    if (line.scanEachLabel && !line.label)
        return fail("--scan-each-label wants --label and --printer: a label to scan");
    if (line.scanFifo && line.scanFifo->empty())
        return fail("--scan-fifo wants a FIFO's path");
    if (line.scanFifo && !line.scanEachLabel && !line.scanModemFirst)
        return fail("--scan-fifo goes with --scan-each-label or --scan-modem-first");
    // Options not given become empty strings, which the request reads as none.
    request.label = line.label.value_or("");
    request.printer = line.printer.value_or("");
    request.scanEachLabel = line.scanEachLabel;
    request.scanModemFirst = line.scanModemFirst;
    request.scanFifo = line.scanFifo.value_or("");
    request.worklist = *line.worklist;
    request.ports = line.ports;
    request.reprovision = line.reprovision;
    return {request, {}};
}
