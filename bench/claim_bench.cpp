// Claims per second on each claim store: one station process alone, then
// two processes racing for one list. A claim here is what a station does
// for each modem: ClaimEntry, then Finish as a success, two transactions.
//
// - SQLite in a state folder: each transaction synced to the disk before it
//   returns, so the figure is mostly the disk's sync time.
// - PostgreSQL: a server of the bench's own (a cluster made in a temporary
//   folder, fsync and synchronous commits on, as a workshop's server keeps
//   them), reached over TCP on 127.0.0.1; or the server --pg URL names
//   (its database gets the bench's lists, which it leaves there).
//
//   vz_bench_claim [--entries N] [--dir FOLDER] [--pg URL | --no-pg]
//
// The SQLite store goes into a fresh folder under FOLDER (the system's
// temporary folder by default), removed at the end; put FOLDER on the disk
// the stations will use. The bench's own server lives in the system's
// temporary folder (its user, postgres when the bench runs as root, must
// reach it).

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "station/postgres_claim_store.h"
#include "station/sqlite_claim_store.h"
#include "station/work_list.h"
#include "tests/support/pg_cluster.h"

namespace {

using Clock = std::chrono::steady_clock;
using Opener = std::function<std::unique_ptr<ClaimStore>()>;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// `entries` entries from `first` on; each run of the bench has MDNs of its
// own, so a server's database may be used again.
WorkList ListOf(int entries, const std::string& path, long long first)
{
    WorkList list;
    list.path = path;
    for (int i = 1; i <= entries; ++i) {
        const std::string mdn = std::to_string(first + i);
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

// The figures of one store: `name` in the keys ("" for the SQLite store,
// whose keys came first), `what` in the text. False when a figure failed.
bool Measure(const std::string& name, const std::string& what, const Opener& open, int entries, long long first)
{
    const std::string key = name.empty() ? "" : name + "_";
    bool ok = true;
    const std::string alonePath = "/bench/alone-" + std::to_string(first) + ".txt";
    const std::string racedPath = "/bench/raced-" + std::to_string(first) + ".txt";
    {
        // One process: the list in, then every entry claimed and used.
        std::unique_ptr<ClaimStore> store = open();
        if (!store)
            return false;
        const WorkList alone = ListOf(entries, alonePath, first);
        const auto importStart = Clock::now();
        if (auto imported = store->Import(alone); !imported.Ok()) {
            std::fprintf(stderr, "%s\n", imported.Error().text.c_str());
            return false;
        }
        std::printf("%simport_ms: %.1f (%d entries, one transaction)\n", key.c_str(),
                    SecondsSince(importStart) * 1000, entries);
        const auto start = Clock::now();
        const int claims = Drain(*store, alone.path, "slot-1");
        const double seconds = SecondsSince(start);
        ok = claims == entries;
        std::printf("claims_per_second_%sone_process: %.0f (%s, %d claims in %.2f s, each claimed and ended: two "
                    "transactions)\n",
                    key.c_str(), claims / seconds, what.c_str(), claims, seconds);
        if (!store->Import(ListOf(entries, racedPath, first + entries)).Ok())
            return false;
    }

    // Two processes, each with its own store object, started together.
    int go[2];
    int counts[2];
    if (::pipe(go) != 0 || ::pipe(counts) != 0)
        return false;
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
        children[i] = ::fork();
        if (children[i] == 0) {
            ::close(go[1]);
            std::unique_ptr<ClaimStore> store = open();
            char byte;
            if (!store || ::read(go[0], &byte, 1) != 0)  // the parent closes its end: go
                ::_exit(1);
            const int n = Drain(*store, racedPath, "slot-" + std::to_string(i + 2));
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
            ok = false;
        total += n;
        split += (i ? " and " : "") + std::to_string(n);
    }
    const double seconds = SecondsSince(start);
    ::close(counts[0]);
    for (const pid_t child : children) {
        int raw = 0;
        ::waitpid(child, &raw, 0);
        if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0)
            ok = false;
    }
    std::printf("claims_per_second_%stwo_processes: %.0f together (%s, %d claims in %.2f s, %s)\n", key.c_str(),
                total / seconds, what.c_str(), total, seconds, split.c_str());
    return ok && total == entries;
}

}  // namespace

int main(int argc, char** argv)
{
    int entries = 2000;
    std::string parent = std::filesystem::temp_directory_path().string();
    std::string pg;
    bool withPg = true;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--no-pg")
            withPg = false;
        else if (i + 1 >= argc)
            entries = 0;
        else if (option == "--entries")
            entries = std::atoi(argv[++i]);
        else if (option == "--dir")
            parent = argv[++i];
        else if (option == "--pg")
            pg = argv[++i];
        else
            entries = 0;
    }
    if (entries < 1) {
        std::fprintf(stderr, "usage: vz_bench_claim [--entries N] [--dir FOLDER] [--pg URL | --no-pg]\n");
        return 2;
    }
    std::string dir = parent + "/vz_bench_claim_XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror(dir.c_str());
        return 1;
    }
    std::printf("store: %s\n", SqliteClaimStore::StorePath(dir).c_str());
    bool ok = Measure("", "SQLite, synced", [&]() -> std::unique_ptr<ClaimStore> {
        auto opened = SqliteClaimStore::Open(dir, SqliteClaimStore::Options{std::chrono::seconds(60)});
        if (!opened.Ok()) {
            std::fprintf(stderr, "%s\n", opened.Error().text.c_str());
            return nullptr;
        }
        return std::move(opened.Value());
    }, entries, 5550000000LL);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);

    if (withPg) {
        std::unique_ptr<PgCluster> own;
        std::string where = "the server at --pg";
        if (pg.empty()) {
            own = std::make_unique<PgCluster>(PgCluster::Settings{.durable = true});
            if (!own->Problem().empty()) {
                std::fprintf(stderr, "no PostgreSQL server for the bench: %s\n", own->Problem().c_str());
                return 1;
            }
            pg = own->CreateDatabase();
            where = "a server of the bench's own over TCP, fsync on";
        }
        std::printf("server: %s\n", where.c_str());
        // Lists of their own each time: a server's database keeps them.
        const long long first = 7000000000LL + (static_cast<long long>(::time(nullptr)) % 100000) * 10000;
        ok = Measure("postgresql", "PostgreSQL", [&]() -> std::unique_ptr<ClaimStore> {
            PostgresClaimStore::Options options;
            options.timeout = std::chrono::seconds(30);
            auto opened = PostgresClaimStore::Open(pg, dir, options);
            if (!opened.Ok()) {
                std::fprintf(stderr, "%s\n", opened.Error().text.c_str());
                return nullptr;
            }
            return std::move(opened.Value());
        }, entries, first) && ok;
    }
    return ok ? 0 : 1;
}
