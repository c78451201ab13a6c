#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "station/claim_store.h"

// The claim store of a workshop: the stations of several machines share
// their work lists in one PostgreSQL database (postgresql://… URL), with the
// claim rules of the store of one machine:
//
// - Every claim is one transaction. The entry is picked and taken in one
//   statement, `UPDATE … WHERE mdn = (SELECT … WHERE state = 'free' ORDER BY
//   line LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING …`: the row lock is the
//   entry's, held to the commit, so no other station can take the same
//   entry, and a station never waits for another's claim but takes the next
//   entry. A partial unique index (one open claim per MDN) refuses a second
//   claim of an MDN whatever a statement did. The claims of one modem take
//   turns (a transaction's advisory lock on its serial, or slot and port).
// - Whether a claim's station is alive is its session's: each store object
//   holds a session-level advisory lock on a number of its own for as long
//   as its connection lives, and the server lets go of it when the session
//   ends (a process that dies closes its socket at once; a machine that
//   vanished is noticed by the keepalives in about 25 s). A lost connection
//   is made again at the next call, with the same number.
// - Every wait is bounded (Options::timeout: connecting, each call, the
//   server's own statement and lock waits), and a server that is down or
//   goes away is an Unavailable error; the next call connects again. A
//   transaction cut off is rolled back by the server. An answer lost after
//   the commit leaves the claim with its modem (the next claim for it says
//   InRun with the entry; Finish it), and a Finish repeated with the same
//   end is answered as the first was.
//
// The tables are made on first use (see postgres_schema.h). Run records are
// copied to the server by CopyRecords, from runs.jsonl in the state folder.
class PostgresClaimStore final : public ClaimStore {
public:
    struct Options {
        // The longest a call waits on the server, connecting included.
        std::chrono::milliseconds timeout{5000};
        // After the server (re)started, the claims of stations that have not
        // connected again yet count as in their runs for this long: they are
        // neither taken over by their modem elsewhere nor released.
        std::chrono::milliseconds restartGrace{std::chrono::seconds(60)};
        // Records sent in one statement, and at most per CopyRecords call.
        std::size_t recordBatch = 500;
        std::size_t recordsPerCall = 5000;
    };

    // A store on the server `url` (postgresql://user[:password]@host[:port]/database[?…]),
    // copying the run records of `stateDir`. Nothing is connected yet: a
    // server that is down is told by the calls. Refuses only a URL libpq
    // cannot read.
    static StoreResult<std::unique_ptr<PostgresClaimStore>> Open(const std::string& url, const std::string& stateDir);
    static StoreResult<std::unique_ptr<PostgresClaimStore>> Open(const std::string& url, const std::string& stateDir,
                                                                 Options options);

    ~PostgresClaimStore() override;
    PostgresClaimStore(const PostgresClaimStore&) = delete;
    PostgresClaimStore& operator=(const PostgresClaimStore&) = delete;

    StoreResult<ImportReport> Import(const WorkList& list) override;
    StoreResult<Claim> ClaimEntry(const ClaimRequest& request) override;
    StoreResult<std::optional<ProvisionedRun>> Provisioned(const std::string& list,
                                                           const std::string& serial) override;
    StoreResult<Entry> Finish(const Entry& claim, RunEnd end) override;
    StoreResult<Entry> Release(const std::string& mdn) override;
    StoreResult<ListCounts> Counts(const std::string& list) override;
    StoreResult<std::vector<Entry>> Claims(const std::string& list) override;
    StoreResult<Entry> Find(const std::string& mdn) override;
    StoreResult<RecordCopyReport> CopyRecords() override;
    StoreResult<bool> ReportSlots(const std::vector<SlotReport>& slots) override;

    // The server as messages name it, without the password.
    std::string Name() const;

    class Impl;

private:
    explicit PostgresClaimStore(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl;
};
