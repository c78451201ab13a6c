// Claims per second on the SQLite claim store: one station process alone,
// then two processes racing for one list. A claim here is what a station
// does for each modem: ClaimEntry, then Finish as a success, two
// transactions, each synced to the disk before it returns, so the figure is
// mostly the disk's sync time.
//
//   vz_bench_claim [--entries N] [--dir FOLDER]
//
// The store goes into a fresh folder under FOLDER (the system's temporary
// folder by default), removed at the end; put FOLDER on the disk the
// stations will use.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "station/sqlite_claim_store.h"
#include "station/work_list.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

WorkList ListOf(int entries, const std::string& path)
{
    WorkList list;
    list.path = path;
    for (int i = 1; i <= entries; ++i) {
        const std::string mdn = std::to_string(5550000000LL + i);
        list.entries.push_back(WorkEntry{{mdn, mdn, std::nullopt}, i});
    }
    return list;
}

// Claims for new modems and ends each run as a success until the list is
// used up; the number of claims, or -1 on a store error (said).
int Drain(ClaimStore& store, const std::string& list, const std::string& slot)
{
    for (int n = 0;; ++n) {
        const auto claimed = store.ClaimEntry(ClaimRequest{list, slot, "/dev/" + slot, slot + std::to_string(n)});
        if (!claimed.Ok()) {
            std::fprintf(stderr, "%s\n", claimed.Error().text.c_str());
            return -1;
        }
        if (claimed.Value().kind == ClaimKind::UsedUp)
            return n;
        if (auto ended = store.Finish(claimed.Value().entry, RunEnd::Succeeded); !ended.Ok()) {
            std::fprintf(stderr, "%s\n", ended.Error().text.c_str());
            return -1;
        }
    }
}

std::unique_ptr<SqliteClaimStore> OpenOrExit(const std::string& dir)
{
    auto opened = SqliteClaimStore::Open(dir, SqliteClaimStore::Options{std::chrono::seconds(60)});
    if (!opened.Ok()) {
        std::fprintf(stderr, "%s\n", opened.Error().text.c_str());
        std::exit(1);
    }
    return std::move(opened.Value());
}

}  // namespace

int main(int argc, char** argv)
{
    int entries = 2000;
    std::string parent = std::filesystem::temp_directory_path().string();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--entries")
            entries = std::atoi(argv[i + 1]);
        else if (option == "--dir")
            parent = argv[i + 1];
    }
    if (entries < 1) {
        std::fprintf(stderr, "usage: vz_bench_claim [--entries N] [--dir FOLDER]\n");
        return 2;
    }
    std::string dir = parent + "/vz_bench_claim_XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror(dir.c_str());
        return 1;
    }
    std::printf("store: %s\n", SqliteClaimStore::StorePath(dir).c_str());
    int status = 0;
    {
        // One process: the list in, then every entry claimed and used.
        auto store = OpenOrExit(dir);
        const WorkList alone = ListOf(entries, "/bench/alone.txt");
        const auto importStart = Clock::now();
        if (!store->Import(alone).Ok())
            return 1;
        std::printf("import_ms: %.1f (%d entries, one transaction)\n", SecondsSince(importStart) * 1000, entries);
        const auto start = Clock::now();
        const int claims = Drain(*store, alone.path, "slot-1");
        const double seconds = SecondsSince(start);
        if (claims != entries)
            status = 1;
        std::printf("claims_per_second_one_process: %.0f (%d claims in %.2f s, each claimed and ended: two synced "
                    "transactions)\n",
                    claims / seconds, claims, seconds);

        // The second list's entries must not share MDNs with the first.
        WorkList raced = ListOf(entries, "/bench/raced.txt");
        for (WorkEntry& entry : raced.entries)
            entry.numbers.mdn = entry.numbers.min = "7" + entry.numbers.mdn;
        if (!store->Import(raced).Ok())
            return 1;
    }

    // Two processes, each with its own store object, started together.
    int go[2];
    int counts[2];
    if (::pipe(go) != 0 || ::pipe(counts) != 0)
        return 1;
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
        children[i] = ::fork();
        if (children[i] == 0) {
            ::close(go[1]);
            auto store = OpenOrExit(dir);
            char byte;
            if (::read(go[0], &byte, 1) != 0)  // the parent closes its end: go
                ::_exit(1);
            const int n = Drain(*store, "/bench/raced.txt", "slot-" + std::to_string(i + 2));
            const ssize_t written = ::write(counts[1], &n, sizeof n);
            ::_exit(n >= 0 && written == sizeof n ? 0 : 1);
        }
    }
    ::close(go[0]);
    ::close(counts[1]);
    usleep(200 * 1000);  // both stores open
    const auto start = Clock::now();
    ::close(go[1]);
    int total = 0;
    std::string split;
    for (int i = 0; i < 2; ++i) {
        int n = -1;
        if (::read(counts[0], &n, sizeof n) != static_cast<ssize_t>(sizeof n) || n < 0)
            status = 1;
        total += n;
        split += (i ? " and " : "") + std::to_string(n);
    }
    const double seconds = SecondsSince(start);
    for (const pid_t child : children) {
        int raw = 0;
        ::waitpid(child, &raw, 0);
        if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0)
            status = 1;
    }
    if (total != entries)
        status = 1;
    std::printf("claims_per_second_two_processes: %.0f together (%d claims in %.2f s, %s)\n", total / seconds, total,
                seconds, split.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
