#include "station/postgres_claim_store.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <unistd.h>

#include "station/pg_connection.h"
#include "station/postgres_records.h"
#include "station/postgres_schema.h"
#include "station/record_outbox.h"

namespace {

// The entries a condition on e, c and l picks, with whether each claim's
// station is alive (its own store object, a session that holds the
// station's advisory lock, or the grace after the server started) and
// whether the claim is this store object's own. $1 is the
// lock space, $2 this store's holder, $3 the grace in ms; the condition's
// parameters start at $4.
constexpr const char* kEntrySelect = R"sql(
WITH alive AS (
  SELECT objid::bigint AS holder FROM pg_locks
  WHERE locktype = 'advisory' AND classid = $1::oid AND objsubid = 2 AND granted
    AND database = (SELECT oid FROM pg_database WHERE datname = current_database()))
SELECT l.path, e.line, e.mdn, e.min, e.rate, e.state, e.written, e.attempts, e.claim_id,
       c.slot, c.port, c.serial, to_char(c.claimed_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
       e.state = 'claimed' AND (c.holder = $2::integer OR c.holder IN (SELECT holder FROM alive)
                                OR now() < pg_postmaster_start_time() + $3::bigint * interval '1 millisecond'),
       e.state = 'claimed' AND c.holder = $2::integer
FROM vavavediza.entries e
JOIN vavavediza.lists l ON l.id = e.list_id
LEFT JOIN vavavediza.claims c ON c.id = e.claim_id
)sql";

std::string HostName()
{
    char host[256] = {};
    return ::gethostname(host, sizeof host - 1) == 0 ? std::string(host) : std::string();
}

}  // namespace

class PostgresClaimStore::Impl {
public:
    Impl(const std::string& url, std::string stateDir, Options options)
        : connection(url, PgConnection::Settings{options.timeout, "vavavediza station " + HostName()}),
          stateDir(std::move(stateDir)), options(options)
    {
    }

    // Runs `body` with the call's deadline on a connection with this
    // station's session. A connection found gone at the call's first
    // statement (the server restarted since the last call) is made again
    // once: nothing of the call had reached the server.
    template <typename Body>
    auto Call(Body body) -> decltype(body(PgDeadline{}))
    {
        const PgDeadline deadline = connection.Deadline();
        for (int attempt = 0;; ++attempt) {
            connection.BeginCall();
            try {
                if (!connection.Connected())
                    Session(deadline);
                return body(deadline);
            } catch (const PgLost& lost) {
                if (!lost.beforeAnything || attempt > 0)
                    throw StoreFailure{lost.error};
            }
        }
    }

    ImportReport Import(const WorkList& list, PgDeadline deadline);
    Claim ClaimEntry(const ClaimRequest& request, PgDeadline deadline);
    std::optional<ProvisionedRun> Provisioned(const std::string& list, const std::string& serial,
                                              PgDeadline deadline);
    Entry Finish(const Entry& claim, RunEnd end, PgDeadline deadline);
    Entry Release(const std::string& mdn, PgDeadline deadline);
    ListCounts Counts(const std::string& list, PgDeadline deadline);
    std::vector<Entry> Claims(const std::string& list, PgDeadline deadline);
    Entry Find(const std::string& mdn, PgDeadline deadline) { return MustFind(mdn, deadline); }
    RecordCopyReport CopyRecords();
    bool ReportSlots(const std::vector<SlotReport>& slots, PgDeadline deadline);

    const std::string& Name() const { return connection.Name(); }

    // A station that closes its store lets go of its claims' runs before
    // it returns, rather than when the server gets round to the session's
    // end; briefly, for a server that does not answer.
    void Close()
    {
        if (!connection.Connected())
            return;
        try {
            connection.BeginCall();
            connection.Exec("SELECT pg_advisory_unlock_all()",
                            PgClock::now() + std::min<std::chrono::milliseconds>(options.timeout, std::chrono::seconds(1)));
        } catch (const StoreFailure&) {
        }
        connection.Drop();
    }

private:
    void Session(PgDeadline deadline);
    void TakeHolderLock(PgDeadline deadline);
    std::int64_t ListId(const std::string& list, PgDeadline deadline);
    // The entries `where` picks, in list and line order; `lock`: their
    // rows locked to the end of the transaction.
    std::vector<Entry> LoadEntries(const std::string& where, PgParams params, PgDeadline deadline,
                                   bool lock = false);
    Entry MustFind(const std::string& mdn, PgDeadline deadline, bool lock = false);
    void RecordClaim(const ClaimRequest& request, std::int64_t claimId, const std::string& mdn, bool retry,
                     PgDeadline deadline);

    PgConnection connection;
    std::string stateDir;
    Options options;
    std::string storeId;
    std::int64_t holder = 0;  // this store's number, for good once given
};

void PostgresClaimStore::Impl::Session(PgDeadline deadline)
{
    try {
        connection.Connect(deadline);
        storeId = PreparePgSchema(connection, deadline);
        if (holder == 0)
            holder = connection.Exec("SELECT nextval('vavavediza.holders')", deadline).Int(0, 0);
        TakeHolderLock(deadline);
    } catch (...) {
        // A session without its lock would pass this station's runs off as
        // dead: it is not kept.
        connection.Drop();
        throw;
    }
}

void PostgresClaimStore::Impl::TakeHolderLock(PgDeadline deadline)
{
    const PgParams key{PgText(kPgLockSpace), PgText(holder)};
    if (connection.Exec("SELECT pg_try_advisory_lock($1::integer, $2::integer)", key, deadline).Bool(0, 0))
        return;
    // Our previous session still holds it: the connection went away without
    // the server seeing it yet. It is this station's own; end it.
    connection.Exec(
        "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND classid = $1::oid "
        "AND objid = $2::oid AND objsubid = 2 AND granted AND pid <> pg_backend_pid() "
        "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())",
        key, deadline);
    connection.Exec("SELECT pg_advisory_lock($1::integer, $2::integer)", key, deadline);
}

std::int64_t PostgresClaimStore::Impl::ListId(const std::string& list, PgDeadline deadline)
{
    const PgRows found = connection.Exec("SELECT id FROM vavavediza.lists WHERE path = $1", {list}, deadline);
    if (found.Count() == 0)
        ThrowStoreError(StoreError::Kind::NotFound, "no work list " + list + " in the claim store (import it first)");
    return found.Int(0, 0);
}

std::vector<Entry> PostgresClaimStore::Impl::LoadEntries(const std::string& where, PgParams params,
                                                         PgDeadline deadline, bool lock)
{
    params.insert(params.begin(), {PgText(kPgLockSpace), PgText(holder), PgText(options.restartGrace.count())});
    const PgRows rows = connection.Exec(std::string(kEntrySelect) + " WHERE " + where + " ORDER BY l.path, e.line" +
                                            (lock ? " FOR UPDATE OF e" : ""),
                                        params, deadline);
    std::vector<Entry> entries;
    for (int row = 0; row < rows.Count(); ++row) {
        Entry entry;
        entry.list = rows.Text(row, 0);
        entry.line = static_cast<int>(rows.Int(row, 1));
        entry.mdn = rows.Text(row, 2);
        entry.min = rows.Text(row, 3);
        entry.rate = rows.OptionalInt(row, 4);
        entry.state = EntryStateFromName(rows.Text(row, 5));
        entry.written = rows.Bool(row, 6);
        entry.attempts = static_cast<int>(rows.Int(row, 7));
        if (!rows.Null(row, 8)) {
            entry.claimId = rows.Int(row, 8);
            entry.slot = rows.Text(row, 9);
            entry.port = rows.Text(row, 10);
            entry.serial = SerialFromStore(rows.OptionalText(row, 11));
            entry.claimedAt = rows.Text(row, 12);
            entry.running = rows.Bool(row, 13);
            entry.ownRun = rows.Bool(row, 14);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

Entry PostgresClaimStore::Impl::MustFind(const std::string& mdn, PgDeadline deadline, bool lock)
{
    std::vector<Entry> found = LoadEntries("e.mdn = $4", {mdn}, deadline, lock);
    if (found.empty())
        ThrowStoreError(StoreError::Kind::NotFound, "no MDN " + mdn + " in the claim store");
    return std::move(found.front());
}

ImportReport PostgresClaimStore::Impl::Import(const WorkList& list, PgDeadline deadline)
{
    PgTransaction transaction(connection, deadline);
    // Imports take turns: two stations bringing in the same new list at once
    // would otherwise wait on each other's rows.
    connection.Exec("SELECT pg_advisory_xact_lock($1::integer, $2::integer)",
                    {PgText(kPgLockSpace + 2), PgText(kPgImportLock)}, deadline);
    const std::int64_t listId =
        connection
            .Exec("INSERT INTO vavavediza.lists (path, imported_at) VALUES ($1, now()) "
                  "ON CONFLICT (path) DO UPDATE SET imported_at = excluded.imported_at RETURNING id",
                  {list.path}, deadline)
            .Int(0, 0);

    std::vector<std::optional<std::string>> inFile;
    for (const WorkEntry& entry : list.entries)
        inFile.push_back(entry.numbers.mdn);
    const PgRows owners = connection.Exec(
        "SELECT e.mdn, e.list_id, l.path FROM vavavediza.entries e JOIN vavavediza.lists l ON l.id = e.list_id "
        "WHERE e.mdn = ANY($1::text[])",
        {PgTextArray(inFile)}, deadline);
    std::map<std::string, std::pair<std::int64_t, std::string>> ownerOf;
    for (int row = 0; row < owners.Count(); ++row)
        ownerOf[owners.Text(row, 0)] = {owners.Int(row, 1), owners.Text(row, 2)};

    // New entries, and this list's own (a free one follows the file; one
    // handed out keeps the MIN and rate it went out with).
    struct Columns {
        std::vector<std::optional<std::string>> mdn, line, min, rate;
        void Add(const WorkEntry& entry)
        {
            mdn.push_back(entry.numbers.mdn);
            line.push_back(PgText(entry.line));
            min.push_back(entry.numbers.min);
            rate.push_back(entry.numbers.rate ? std::optional<std::string>(PgText(*entry.numbers.rate)) : std::nullopt);
        }
        PgParams Params(std::int64_t listId) const
        {
            return {PgText(listId), PgTextArray(mdn), PgTextArray(line), PgTextArray(min), PgTextArray(rate)};
        }
    } added, kept;
    ImportReport report;
    std::set<std::string> seen;
    for (const WorkEntry& entry : list.entries) {
        const auto owner = ownerOf.find(entry.numbers.mdn);
        if (!seen.insert(entry.numbers.mdn).second) {
            ++report.kept;
        } else if (owner == ownerOf.end()) {
            added.Add(entry);
            ++report.added;
        } else if (owner->second.first == listId) {
            kept.Add(entry);
            ++report.kept;
        } else {
            report.elsewhere.push_back(entry.numbers.mdn + " (" + owner->second.second + ")");
        }
    }
    constexpr const char* kRows = "unnest($2::text[], $3::integer[], $4::text[], $5::integer[]) AS u(mdn, line, min, rate)";
    connection.Exec(std::string("INSERT INTO vavavediza.entries (mdn, list_id, line, min, rate) "
                                "SELECT u.mdn, $1, u.line, u.min, u.rate FROM ") +
                        kRows + " ON CONFLICT (mdn) DO NOTHING",
                    added.Params(listId), deadline);
    connection.Exec(std::string("UPDATE vavavediza.entries e SET line = u.line, "
                                "min = CASE e.state WHEN 'free' THEN u.min ELSE e.min END, "
                                "rate = CASE e.state WHEN 'free' THEN u.rate ELSE e.rate END FROM ") +
                        kRows + " WHERE e.mdn = u.mdn AND e.list_id = $1",
                    kept.Params(listId), deadline);
    report.removed = static_cast<int>(
        connection
            .Exec("DELETE FROM vavavediza.entries WHERE list_id = $1 AND state = 'free' AND NOT (mdn = ANY($2::text[]))",
                  {PgText(listId), PgTextArray(inFile)}, deadline)
            .Affected());
    transaction.Commit();
    return report;
}

void PostgresClaimStore::Impl::RecordClaim(const ClaimRequest& request, std::int64_t claimId, const std::string& mdn,
                                           bool retry, PgDeadline deadline)
{
    connection.Exec("INSERT INTO vavavediza.claims (id, mdn, slot, port, serial, holder, retry, claimed_at, reprovision, "
                    "operator) VALUES ($1, $2, $3, $4, $5, $6, $7, now(), $8, $9)",
                    {PgText(claimId), mdn, request.slot, request.port, StoredSerial(request.serial), PgText(holder),
                     std::string(retry ? "true" : "false"), std::string(request.reprovision ? "true" : "false"),
                     request.operatorName},
                    deadline);
}

Claim PostgresClaimStore::Impl::ClaimEntry(const ClaimRequest& request, PgDeadline deadline)
{
    PgTransaction transaction(connection, deadline);
    const std::int64_t listId = ListId(request.list, deadline);
    // One modem's claims take turns, wherever they are asked for, so that
    // the same modem in two slots is told InRun as on one machine.
    const std::optional<std::string> serial = StoredSerial(request.serial);
    const std::string modem = serial ? "serial " + *serial : "slot " + request.slot + "\n" + request.port;
    connection.Exec("SELECT pg_advisory_xact_lock($1::integer, hashtext($2))", {PgText(kPgLockSpace + 1), modem},
                    deadline);
    // This modem's own entry: by its serial, or without one by its slot and
    // port. In file order, so the oldest tie comes back first.
    std::vector<Entry> own = LoadEntries(
        "e.list_id = $4 AND e.state IN ('claimed', 'tied') AND "
        "(CASE WHEN $5::text IS NULL THEN c.serial IS NULL AND c.slot = $6 AND c.port = $7 ELSE c.serial = $5 END)",
        {PgText(listId), serial, request.slot, request.port}, deadline);
    for (const Entry& entry : own) {
        if (entry.running)
            return Claim{ClaimKind::InRun, entry};
    }
    // Without a serial, what this slot and port left is no modem's: it
    // waits for a person, and this modem gets the next free entry.
    if (!request.serial)
        own.clear();
    const std::int64_t claimId = connection.Exec("SELECT nextval('vavavediza.claim_ids')", deadline).Int(0, 0);
    std::string mdn;
    bool retry = false;
    if (!own.empty()) {
        const Entry& tie = own.front();
        // A claim still open (its station died in the run) ends here: the
        // same modem takes the entry over.
        connection.Exec("UPDATE vavavediza.claims SET ended_at = now(), outcome = 'abandoned' "
                        "WHERE id = $1 AND ended_at IS NULL",
                        {PgText(tie.claimId)}, deadline);
        const PgRows take = connection.Exec(
            "UPDATE vavavediza.entries SET state = 'claimed', claim_id = $2, attempts = attempts + 1 "
            "WHERE mdn = $1 AND claim_id = $3 AND state IN ('claimed', 'tied') RETURNING mdn",
            {tie.mdn, PgText(claimId), PgText(tie.claimId)}, deadline);
        if (take.Count() == 0)
            ThrowStoreError(StoreError::Kind::Unavailable,
                            Name() + ": MDN " + tie.mdn + " changed hands during its claim; ask again");
        mdn = tie.mdn;
        retry = true;
    } else {
        // The next free entry in file order, picked and taken in one
        // statement. An entry another station is taking this moment is
        // locked, and passed over rather than waited for.
        const std::string take =
            "UPDATE vavavediza.entries SET state = 'claimed', claim_id = $2, attempts = attempts + 1 "
            "WHERE state = 'free' AND mdn = (SELECT mdn FROM vavavediza.entries WHERE list_id = $1 AND "
            "state = 'free' ORDER BY line LIMIT 1 FOR UPDATE";
        const PgParams params{PgText(listId), PgText(claimId)};
        PgRows taken = connection.Exec(take + " SKIP LOCKED) RETURNING mdn", params, deadline);
        // All that is left is being taken by others: waiting for them tells
        // whether one comes back (a claim rolled back) or the list is used up.
        if (taken.Count() == 0)
            taken = connection.Exec(take + ") RETURNING mdn", params, deadline);
        if (taken.Count() == 0)
            return Claim{ClaimKind::UsedUp, Entry{}};
        mdn = taken.Text(0, 0);
    }
    RecordClaim(request, claimId, mdn, retry, deadline);
    Claim claim{retry ? ClaimKind::Retry : ClaimKind::Fresh, MustFind(mdn, deadline)};
    transaction.Commit();
    return claim;
}

std::optional<ProvisionedRun> PostgresClaimStore::Impl::Provisioned(const std::string& list, const std::string& serial,
                                                                    PgDeadline deadline)
{
    const std::int64_t listId = ListId(list, deadline);
    // The serial as ClaimEntry keeps it in the claim.
    const PgRows found = connection.Exec(
        "SELECT c.mdn, to_char(c.ended_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), c.id, c.reprovision "
        "FROM vavavediza.claims c JOIN vavavediza.entries e ON e.mdn = c.mdn "
        "WHERE e.list_id = $1 AND c.serial = $2 AND c.outcome = $3 ORDER BY c.id DESC LIMIT 1",
        {PgText(listId), StoredSerial(serial), std::string(RunEndName(RunEnd::Succeeded))}, deadline);
    if (found.Count() == 0)
        return std::nullopt;
    return ProvisionedRun{found.Text(0, 0), found.Text(0, 1), found.Int(0, 2), found.Bool(0, 3)};
}

Entry PostgresClaimStore::Impl::Finish(const Entry& claim, RunEnd end, PgDeadline deadline)
{
    PgTransaction transaction(connection, deadline);
    const Entry now = MustFind(claim.mdn, deadline, true);
    if (const auto refusal = FinishRefusal(claim, now)) {
        // The same end again: the answer to the first was lost on the way.
        const PgRows ended = connection.Exec("SELECT outcome FROM vavavediza.claims WHERE id = $1 AND mdn = $2",
                                             {PgText(claim.claimId), claim.mdn}, deadline);
        if (ended.Count() == 1 && ended.OptionalText(0, 0) == std::string(RunEndName(end)))
            return now;
        throw StoreFailure{*refusal};
    }
    const RunEndEffect effect = EffectOfRunEnd(now.written, end);
    connection.Exec("UPDATE vavavediza.claims SET ended_at = now(), outcome = $2 WHERE id = $1",
                    {PgText(claim.claimId), std::string(RunEndName(end))}, deadline);
    connection.Exec("UPDATE vavavediza.entries SET state = $2, written = $3, "
                    "claim_id = CASE $2 WHEN 'free' THEN NULL ELSE claim_id END WHERE mdn = $1",
                    {claim.mdn, std::string(EntryStateName(effect.state)), std::string(effect.written ? "true" : "false")},
                    deadline);
    Entry after = MustFind(claim.mdn, deadline);
    transaction.Commit();
    return after;
}

Entry PostgresClaimStore::Impl::Release(const std::string& mdn, PgDeadline deadline)
{
    PgTransaction transaction(connection, deadline);
    const Entry entry = MustFind(mdn, deadline, true);
    if (const auto refusal = ReleaseRefusal(entry))
        throw StoreFailure{*refusal};
    connection.Exec("UPDATE vavavediza.claims SET released_at = now(), ended_at = coalesce(ended_at, now()), "
                    "outcome = coalesce(outcome, 'abandoned') WHERE id = $1",
                    {PgText(entry.claimId)}, deadline);
    connection.Exec("UPDATE vavavediza.entries SET state = 'free', written = false, claim_id = NULL WHERE mdn = $1",
                    {mdn}, deadline);
    transaction.Commit();
    return entry;
}

ListCounts PostgresClaimStore::Impl::Counts(const std::string& list, PgDeadline deadline)
{
    const std::int64_t listId = ListId(list, deadline);
    const PgRows rows = connection.Exec(
        "SELECT state, count(*) FROM vavavediza.entries WHERE list_id = $1 GROUP BY state", {PgText(listId)},
        deadline);
    ListCounts counts;
    for (int row = 0; row < rows.Count(); ++row) {
        const int n = static_cast<int>(rows.Int(row, 1));
        counts.Add(EntryStateFromName(rows.Text(row, 0)), n);
    }
    return counts;
}

std::vector<Entry> PostgresClaimStore::Impl::Claims(const std::string& list, PgDeadline deadline)
{
    if (list.empty())
        return LoadEntries("e.state IN ('claimed', 'tied')", {}, deadline);
    return LoadEntries("e.list_id = $4 AND e.state IN ('claimed', 'tied')", {PgText(ListId(list, deadline))},
                       deadline);
}

bool PostgresClaimStore::Impl::ReportSlots(const std::vector<SlotReport>& slots, PgDeadline deadline)
{
    // One statement, a row per slot; a slot no longer reported leaves the
    // page once its row is old (ReadPgBenches), so that two stations of one
    // host never take each other's rows.
    std::vector<std::optional<std::string>> names, states, texts, permilles, mdns, serials, results, lists;
    for (const SlotReport& slot : slots) {
        names.push_back(slot.slot);
        states.push_back(slot.state);
        texts.push_back(slot.text);
        permilles.push_back(std::to_string(slot.permille));
        mdns.push_back(slot.mdn);
        serials.push_back(slot.serial ? std::optional<std::string>(StoredSerial(*slot.serial)) : std::nullopt);
        results.push_back(slot.result);
        lists.push_back(slot.list);
    }
    connection.Exec(
        "INSERT INTO vavavediza.slots (station, slot, state, text, permille, mdn, serial, result, list, reported_at) "
        "SELECT $1, * , now() FROM unnest($2::text[], $3::text[], $4::text[], $5::integer[], $6::text[], $7::text[], "
        "$8::text[], $9::text[]) "
        "ON CONFLICT (station, slot) DO UPDATE SET state = EXCLUDED.state, text = EXCLUDED.text, "
        "permille = EXCLUDED.permille, mdn = EXCLUDED.mdn, serial = EXCLUDED.serial, result = EXCLUDED.result, "
        "list = EXCLUDED.list, reported_at = EXCLUDED.reported_at",
        {HostName(), PgTextArray(names), PgTextArray(states), PgTextArray(texts), PgTextArray(permilles),
         PgTextArray(mdns), PgTextArray(serials), PgTextArray(results), PgTextArray(lists)},
        deadline);
    return true;
}

RecordCopyReport PostgresClaimStore::Impl::CopyRecords()
{
    RecordCopyReport report;
    // Bounded per call, so that a long backlog never holds the station's
    // store thread for long: the station calls again while it is behind.
    for (std::size_t sent = 0; sent < options.recordsPerCall; sent += options.recordBatch) {
        const bool more = Call([&](PgDeadline deadline) {
            const RecordOutbox outbox(stateDir, storeId);
            const RecordOutbox::Batch batch = outbox.Next(options.recordBatch);
            if (!batch.records.empty())
                report.copied += static_cast<int>(InsertPgRecords(connection, batch.records, deadline, batch.lineHashes, batch.linePrevs));
            outbox.Done(batch.end);
            return batch.records.size() == options.recordBatch;
        });
        if (!more)
            return report;
    }
    report.behind = true;
    return report;
}

PostgresClaimStore::PostgresClaimStore(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}
PostgresClaimStore::~PostgresClaimStore()
{
    impl->Close();
}

std::string PostgresClaimStore::Name() const
{
    return impl->Name();
}

StoreResult<std::unique_ptr<PostgresClaimStore>> PostgresClaimStore::Open(const std::string& url,
                                                                          const std::string& stateDir)
{
    return Open(url, stateDir, Options{});
}

StoreResult<std::unique_ptr<PostgresClaimStore>> PostgresClaimStore::Open(const std::string& url,
                                                                          const std::string& stateDir,
                                                                          Options options)
{
    if (const auto problem = PgUrlProblem(url))
        return StoreError{StoreError::Kind::Unavailable, "not a PostgreSQL URL: " + *problem};
    if (options.recordBatch == 0)
        options.recordBatch = 1;
    return std::unique_ptr<PostgresClaimStore>(
        new PostgresClaimStore(std::make_unique<Impl>(url, stateDir, options)));
}

namespace {

// A call of the station's: `body` with the call's deadline on the store's
// connection; what it throws becomes the call's error.
template <typename T, typename Body>
StoreResult<T> Answer(PostgresClaimStore::Impl& impl, Body body)
{
    return GuardedStoreCall([&]() -> StoreResult<T> { return impl.Call(body); });
}

}  // namespace

StoreResult<ImportReport> PostgresClaimStore::Import(const WorkList& list)
{
    return Answer<ImportReport>(*impl, [&](PgDeadline deadline) { return impl->Import(list, deadline); });
}

StoreResult<Claim> PostgresClaimStore::ClaimEntry(const ClaimRequest& request)
{
    return Answer<Claim>(*impl, [&](PgDeadline deadline) { return impl->ClaimEntry(request, deadline); });
}

StoreResult<std::optional<ProvisionedRun>> PostgresClaimStore::Provisioned(const std::string& list,
                                                                            const std::string& serial)
{
    return Answer<std::optional<ProvisionedRun>>(
        *impl, [&](PgDeadline deadline) { return impl->Provisioned(list, serial, deadline); });
}

StoreResult<Entry> PostgresClaimStore::Finish(const Entry& claim, RunEnd end)
{
    return Answer<Entry>(*impl, [&](PgDeadline deadline) { return impl->Finish(claim, end, deadline); });
}

StoreResult<Entry> PostgresClaimStore::Release(const std::string& mdn)
{
    return Answer<Entry>(*impl, [&](PgDeadline deadline) { return impl->Release(mdn, deadline); });
}

StoreResult<bool> PostgresClaimStore::ReportSlots(const std::vector<SlotReport>& slots)
{
    return Answer<bool>(*impl, [&](PgDeadline deadline) { return impl->ReportSlots(slots, deadline); });
}

StoreResult<ListCounts> PostgresClaimStore::Counts(const std::string& list)
{
    return Answer<ListCounts>(*impl, [&](PgDeadline deadline) { return impl->Counts(list, deadline); });
}

StoreResult<std::vector<Entry>> PostgresClaimStore::Claims(const std::string& list)
{
    return Answer<std::vector<Entry>>(*impl, [&](PgDeadline deadline) { return impl->Claims(list, deadline); });
}

StoreResult<Entry> PostgresClaimStore::Find(const std::string& mdn)
{
    return Answer<Entry>(*impl, [&](PgDeadline deadline) { return impl->Find(mdn, deadline); });
}

StoreResult<RecordCopyReport> PostgresClaimStore::CopyRecords()
{
    return GuardedStoreCall([&]() -> StoreResult<RecordCopyReport> { return impl->CopyRecords(); });
}
