#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "station/claim_store.h"

struct sqlite3;

// The claim store of one machine: an SQLite database in the state folder,
//   station.sqlite    (with its -wal and -shm files) the lists, the entries
//                     and every claim ever made, mode 0600
//   station.holders   a lock file: each open store holds a lock on a byte of
//                     its own, so a claim whose process died is told apart
//                     from one whose run is going on
// Several processes may use it at once. Every change is one transaction
// that takes the database's write lock first (BEGIN IMMEDIATE) and is on
// the disk (synchronous=FULL, write-ahead log) before the call returns, so a
// claim a station acts on survives a crash or a power cut, and two claims
// never see the same free entry.
class SqliteClaimStore final : public ClaimStore {
public:
    struct Options {
        // How long a call waits for another process's transaction.
        std::chrono::milliseconds busyTimeout{5000};
    };

    // Opens the store in `stateDir`, creating the folder (mode 0700) and the
    // store when missing. Refuses, writing nothing through it, a store path
    // that is a link, a folder or anything but our own database.
    static StoreResult<std::unique_ptr<SqliteClaimStore>> Open(const std::string& stateDir);
    static StoreResult<std::unique_ptr<SqliteClaimStore>> Open(const std::string& stateDir, Options options);

    static std::string StorePath(const std::string& stateDir);  // <stateDir>/station.sqlite

    ~SqliteClaimStore() override;
    SqliteClaimStore(const SqliteClaimStore&) = delete;
    SqliteClaimStore& operator=(const SqliteClaimStore&) = delete;

    StoreResult<ImportReport> Import(const WorkList& list) override;
    StoreResult<Claim> ClaimEntry(const ClaimRequest& request) override;
    StoreResult<std::optional<ProvisionedRun>> Provisioned(const std::string& list,
                                                           const std::string& serial) override;
    StoreResult<Entry> Finish(const Entry& claim, RunEnd end) override;
    StoreResult<Entry> Release(const std::string& mdn) override;
    StoreResult<ListCounts> Counts(const std::string& list) override;
    StoreResult<std::vector<Entry>> Claims(const std::string& list) override;
    StoreResult<Entry> Find(const std::string& mdn) override;

    class Impl;

private:
    explicit SqliteClaimStore(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl;
};
