// A station process for the claim store's tests: it reads a work list,
// imports it and claims entries, saying on standard output what it got as
// soon as the store has it.
//
//   vz_claim_worker STATE_DIR LIST SLOT drain [GO_FILE]
//       waits for GO_FILE (when given), then claims for a new modem (serial
//       SLOT-1, SLOT-2, ...), runs for 2 ms and ends the run as a success,
//       until the list is used up: "claimed MDN" a claim, "Work list used
//       up" at the end
//   vz_claim_worker STATE_DIR LIST SLOT hold SERIAL
//       claims one entry for the modem SERIAL, says "claimed MDN" and waits
//       to be killed, as a station would between its claim and its first
//       command
// Status 0 when done, 1 on any store error (said on standard error), 2 on
// bad usage.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <unistd.h>

#include "station/sqlite_claim_store.h"
#include "station/work_list.h"

namespace {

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

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5)
        return 2;
    const std::string stateDir = argv[1];
    const std::string slot = argv[3];
    const std::string mode = argv[4];
    const CheckedWorkList list = ReadWorkList(argv[2]);
    if (!list.list)
        return Fail(list.errors.front());
    // Far longer than any transaction of the other worker can take.
    auto opened = SqliteClaimStore::Open(stateDir, SqliteClaimStore::Options{std::chrono::seconds(60)});
    if (!opened.Ok())
        return Fail(opened.Error().text);
    ClaimStore& store = *opened.Value();
    if (auto imported = store.Import(*list.list); !imported.Ok())
        return Fail(imported.Error().text);
    const std::string port = "/dev/serial/by-id/" + slot;

    if (mode == "hold" && argc == 6) {
        const auto claimed = store.ClaimEntry(ClaimRequest{list.list->path, slot, port, std::string(argv[5])});
        if (!claimed.Ok())
            return Fail(claimed.Error().text);
        Say("claimed " + claimed.Value().entry.mdn);
        for (;;)
            ::pause();
    }
    if (mode != "drain")
        return 2;
    if (argc > 5) {
        while (::access(argv[5], F_OK) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int modem = 1;; ++modem) {
        const auto claimed =
            store.ClaimEntry(ClaimRequest{list.list->path, slot, port, slot + "-" + std::to_string(modem)});
        if (!claimed.Ok())
            return Fail(claimed.Error().text);
        if (claimed.Value().kind == ClaimKind::UsedUp) {
            Say(kWorkListUsedUp);
            return 0;
        }
        if (claimed.Value().kind != ClaimKind::Fresh)
            return Fail("a new modem got a " + std::string(EntryStateName(claimed.Value().entry.state)) + " entry");
        Say("claimed " + claimed.Value().entry.mdn);
        // The run, outside any transaction: another station gets its turn
        // at the store, as between real runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (auto ended = store.Finish(claimed.Value().entry, RunEnd::Succeeded); !ended.Ok())
            return Fail(ended.Error().text);
    }
}
