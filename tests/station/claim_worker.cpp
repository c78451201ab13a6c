// A station process for the claim store's tests: it reads a work list,
// imports it and claims entries, saying on standard output what it got as
// soon as the store has it.
//
//   vz_claim_worker [OPTIONS] STATE_DIR LIST SLOT drain [GO_FILE]
//       waits for GO_FILE (when given), then claims for a new modem (serial
//       SLOT-1, SLOT-2, ...), runs for 2 ms and ends the run as a success,
//       until the list is used up: "claimed MDN" a claim, "Work list used
//       up" at the end
//   vz_claim_worker [OPTIONS] STATE_DIR LIST SLOT hold SERIAL
//       claims one entry for the modem SERIAL, says "claimed MDN" and waits
//       to be killed, as a station would between its claim and its first
//       command
//   vz_claim_worker --store URL STATE_DIR - SLOT copy
//       copies the run records of STATE_DIR to the store, says "copied N"
//
// OPTIONS:
//   --store URL   the store on a server instead of the state folder's; a
//                 store that is unavailable is asked again every 50 ms, as a
//                 station makes no new claim until it is back ("unavailable:
//                 WHY" each time it is not)
//   --records     each run leaves its record in STATE_DIR, copied to the
//                 store after the run (and all that is left at the end)
//   --run-ms N    each run takes N ms (2)
// Status 0 when done, 1 on any store error it does not wait out (said on
// standard error), 2 on bad usage.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "records/record_store.h"
#include "station/sqlite_claim_store.h"
#include "station/store_choice.h"
#include "station/work_list.h"

namespace {

using namespace std::chrono_literals;

void Say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int Fail(const std::string& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
}

struct Options {
    std::string store;
    bool records = false;
    int runMs = 2;
};

// Asks `call` until it answers anything but Unavailable, when the store is
// on a server; once otherwise.
template <typename Call>
auto Ask(const Options& options, Call call) -> decltype(call())
{
    for (;;) {
        auto result = call();
        if (result.Ok() || options.store.empty() || result.Error().kind != StoreError::Kind::Unavailable)
            return result;
        Say("unavailable: " + result.Error().text);
        std::this_thread::sleep_for(50ms);
    }
}

// Copies what is waiting, for as long as the store stays unavailable.
bool CopyAll(const Options& options, ClaimStore& store, int& copied)
{
    for (;;) {
        const auto report = Ask(options, [&] { return store.CopyRecords(); });
        if (!report.Ok())
            return false;
        copied += report.Value().copied;
        if (!report.Value().behind)
            return true;
    }
}

RunRecord RecordOf(const Entry& entry, const std::string& slot, const std::string& serial, int runMs)
{
    RunRecord record;
    record.port = slot;
    record.device = entry.port;
    record.result = RunOutcome::Success;
    record.mdn = entry.mdn;
    record.min = entry.min;
    record.serial = serial;
    record.durationMs = runMs;
    record.startedAt = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    record.station = slot;
    record.worklist = entry.list;
    record.entry = entry.line;
    record.programVersion = "test";
    return record;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    int arg = 1;
    for (; arg < argc && std::string(argv[arg]).rfind("--", 0) == 0; ++arg) {
        const std::string option = argv[arg];
        if (option == "--store" && arg + 1 < argc)
            options.store = argv[++arg];
        else if (option == "--records")
            options.records = true;
        else if (option == "--run-ms" && arg + 1 < argc)
            options.runMs = std::atoi(argv[++arg]);
        else
            return 2;
    }
    if (argc - arg < 4)
        return 2;
    const std::string stateDir = argv[arg];
    const std::string slot = argv[arg + 2];
    const std::string mode = argv[arg + 3];
    const int rest = arg + 4;

    std::unique_ptr<ClaimStore> opened;
    if (options.store.empty()) {
        // Far longer than any transaction of the other worker can take.
        auto sqlite = SqliteClaimStore::Open(stateDir, SqliteClaimStore::Options{std::chrono::seconds(60)});
        if (!sqlite.Ok())
            return Fail(sqlite.Error().text);
        opened = std::move(sqlite.Value());
    } else {
        auto server = OpenClaimStore(options.store, stateDir);
        if (!server.Ok())
            return Fail(server.Error().text);
        opened = std::move(server.Value());
    }
    ClaimStore& store = *opened;
    if (mode == "copy") {
        int copied = 0;
        if (!CopyAll(options, store, copied))
            return Fail("records not copied");
        Say("copied " + std::to_string(copied));
        return 0;
    }

    const CheckedWorkList list = ReadWorkList(argv[arg + 1]);
    if (!list.list)
        return Fail(list.errors.front());
    if (auto imported = Ask(options, [&] { return store.Import(*list.list); }); !imported.Ok())
        return Fail(imported.Error().text);
    const std::string port = "/dev/serial/by-id/" + slot;

    if (mode == "hold" && argc - rest == 1) {
        const auto claimed = store.ClaimEntry(ClaimRequest{list.list->path, slot, port, std::string(argv[rest])});
        if (!claimed.Ok())
            return Fail(claimed.Error().text);
        Say("claimed " + claimed.Value().entry.mdn);
        for (;;)
            ::pause();
    }
    if (mode != "drain")
        return 2;
    if (argc > rest) {
        while (::access(argv[rest], F_OK) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const RecordStore records(stateDir);
    int copied = 0;
    for (int modem = 1;; ++modem) {
        const std::string serial = slot + "-" + std::to_string(modem);
        const auto claimed = Ask(options, [&] { return store.ClaimEntry(ClaimRequest{list.list->path, slot, port, serial}); });
        if (!claimed.Ok())
            return Fail(claimed.Error().text);
        const Claim& claim = claimed.Value();
        if (claim.kind == ClaimKind::UsedUp) {
            if (options.records && !CopyAll(options, store, copied))
                return Fail("records not copied");
            Say(kWorkListUsedUp);
            return 0;
        }
        // A claim asked again after its answer was lost is this slot's own,
        // in no run: the slot takes it, as a station does.
        const bool ownLost = claim.kind == ClaimKind::InRun && claim.entry.slot == slot &&
                             claim.entry.port == port && claim.entry.serial == serial;
        if (claim.kind != ClaimKind::Fresh && !ownLost)
            return Fail("a new modem got a " + std::string(EntryStateName(claim.entry.state)) + " entry");
        Say("claimed " + claim.entry.mdn);
        // The run, outside any transaction: another station gets its turn
        // at the store, as between real runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(options.runMs));
        if (options.records) {
            if (const RecordWriteResult written = records.Append(RecordOf(claim.entry, slot, serial, options.runMs));
                !written.Ok())
                return Fail(written.message);
        }
        if (auto ended = Ask(options, [&] { return store.Finish(claim.entry, RunEnd::Succeeded); }); !ended.Ok())
            return Fail(ended.Error().text);
        if (options.records) {
            // Not waited for: what is not copied now goes with a later copy.
            const auto report = store.CopyRecords();
            if (report.Ok())
                copied += report.Value().copied;
            else
                Say("records not copied yet: " + report.Error().text);
        }
    }
}
