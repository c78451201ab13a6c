#include "station/sqlite_claim_store.h"

#include "platform/descriptor.h"
#include "station/store_failure.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kStoreFile = "station.sqlite";
constexpr const char* kHoldersFile = "station.holders";
// "VZCL" in the database header: a database of another program is refused
// instead of having our tables added to it.
constexpr int kApplicationId = 0x565A434C;
constexpr int kSchemaVersion = 4;

// Every claim ever made stays in `claims`, so the store also tells which
// modem got which MDN and when. Used entries and entries out of the free
// pool cannot be dropped or brought back by any statement: the triggers
// guard what the code already does.
constexpr const char* kSchema = R"sql(
CREATE TABLE schema_version (version INTEGER NOT NULL);
CREATE TABLE lists (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  imported_at TEXT NOT NULL
);
CREATE TABLE claims (
  id INTEGER PRIMARY KEY,
  mdn TEXT NOT NULL,
  slot TEXT NOT NULL,
  port TEXT NOT NULL,
  serial TEXT, -- as StoredSerial gives it
  holder INTEGER NOT NULL,
  retry INTEGER NOT NULL,
  claimed_at TEXT NOT NULL,
  ended_at TEXT,
  outcome TEXT,
  released_at TEXT
);
CREATE TABLE entries (
  mdn TEXT PRIMARY KEY,
  list_id INTEGER NOT NULL REFERENCES lists(id),
  line INTEGER NOT NULL,
  min TEXT NOT NULL,
  rate INTEGER,
  state TEXT NOT NULL DEFAULT 'free' CHECK (state IN ('free', 'claimed', 'tied', 'used')),
  written INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  claim_id INTEGER REFERENCES claims(id) DEFERRABLE INITIALLY DEFERRED,
  CHECK ((state = 'free') = (claim_id IS NULL))
);
CREATE INDEX entries_by_list ON entries(list_id, state, line);
CREATE TRIGGER used_stays_used BEFORE UPDATE OF state ON entries
  WHEN OLD.state = 'used' AND NEW.state <> 'used'
  BEGIN SELECT RAISE(ABORT, 'a used entry stays used'); END;
CREATE TRIGGER only_free_entries_go BEFORE DELETE ON entries
  WHEN OLD.state <> 'free'
  BEGIN SELECT RAISE(ABORT, 'only a free entry may leave the store'); END;
)sql";

// Version 3: a claim the operator forced for a modem already provisioned;
// a modem's successful runs looked up by its serial before each claim.
constexpr const char* kReprovisionColumn =
    "ALTER TABLE claims ADD COLUMN reprovision INTEGER NOT NULL DEFAULT 0;"
    "CREATE INDEX claims_by_serial ON claims(serial, outcome);";

// Version 4: who did the run, as signed in.
constexpr const char* kOperatorColumn = "ALTER TABLE claims ADD COLUMN operator TEXT;";

// The columns LoadEntries reads, in this order.
constexpr const char* kEntrySelect = R"sql(
SELECT l.path, e.line, e.mdn, e.min, e.rate, e.state, e.written, e.attempts, e.claim_id,
       c.slot, c.port, c.serial, c.claimed_at, c.holder
FROM entries e JOIN lists l ON l.id = e.list_id LEFT JOIN claims c ON c.id = e.claim_id
)sql";

constexpr const char* kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

[[noreturn]] void Throw(StoreError::Kind kind, std::string text)
{
    ThrowStoreError(kind, std::move(text));
}

std::string Errno(const std::string& path, int error)
{
    return path + ": " + std::strerror(error);
}

// A prepared statement; a step that fails throws with the database's own
// words and the store's path.
class Statement {
public:
    Statement(sqlite3* db, const std::string& where, const char* sql) : db(db), where(where)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
            Fail();
    }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Bind(int index, const std::string& text)
    {
        Check(sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& Bind(int index, std::int64_t value)
    {
        Check(sqlite3_bind_int64(stmt, index, value));
        return *this;
    }
    Statement& Bind(int index, const std::optional<std::string>& text)
    {
        return text ? Bind(index, *text) : BindNull(index);
    }
    Statement& Bind(int index, const std::optional<int>& value)
    {
        return value ? Bind(index, std::int64_t{*value}) : BindNull(index);
    }
    Statement& BindNull(int index)
    {
        Check(sqlite3_bind_null(stmt, index));
        return *this;
    }

    // True while there is a row.
    bool Step()
    {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            Fail();
        return false;
    }
    // The first column of the first row, if any; the statement is then run
    // to its end and ready for reuse.
    std::optional<std::int64_t> OneInt() { return One(&Statement::Int); }
    std::optional<std::string> OneText() { return One(&Statement::Text); }
    // Runs a statement that gives no row; for reuse in a loop.
    void Run()
    {
        while (Step()) {
        }
        Reset();
    }
    void Reset()
    {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }

    bool Null(int column) const { return sqlite3_column_type(stmt, column) == SQLITE_NULL; }
    std::int64_t Int(int column) const { return sqlite3_column_int64(stmt, column); }
    std::string Text(int column) const
    {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
        return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))) : std::string();
    }
    std::optional<std::string> OptionalText(int column) const
    {
        return Null(column) ? std::nullopt : std::optional<std::string>(Text(column));
    }

private:
    template <typename T>
    std::optional<T> One(T (Statement::*column)(int) const)
    {
        std::optional<T> value;
        if (Step())
            value = (this->*column)(0);
        Reset();
        return value;
    }
    void Check(int rc)
    {
        if (rc != SQLITE_OK)
            Fail();
    }
    [[noreturn]] void Fail();

    sqlite3* db;
    const std::string& where;
    sqlite3_stmt* stmt = nullptr;
};

[[noreturn]] void ThrowDatabase(sqlite3* db, const std::string& where)
{
    const int code = sqlite3_extended_errcode(db);
    const std::string why = sqlite3_errmsg(db);
    if ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED)
        Throw(StoreError::Kind::Unavailable, where + ": busy: another station held the claim store too long");
    // What the database will never take, however often it is asked: a rule
    // of the schema, a value it cannot hold.
    if ((code & 0xff) == SQLITE_CONSTRAINT || code == SQLITE_TOOBIG || code == SQLITE_MISMATCH ||
        code == SQLITE_RANGE)
        Throw(StoreError::Kind::Refused, where + ": " + why);
    if (code == SQLITE_NOTADB)
        Throw(StoreError::Kind::Unavailable, where + " is not a claim store (" + why + "); nothing was written to it");
    Throw(StoreError::Kind::Unavailable, where + ": " + why);
}

void Statement::Fail()
{
    ThrowDatabase(db, where);
}

void Execute(sqlite3* db, const std::string& where, const char* sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        ThrowDatabase(db, where);
}

// One write transaction. BEGIN IMMEDIATE takes the database's write lock at
// once (waiting up to the busy timeout), so what the transaction reads is
// what it changes: no other process can claim in between. Rolled back
// unless committed.
class Transaction {
public:
    Transaction(sqlite3* db, const std::string& where) : db(db), where(where)
    {
        Execute(db, where, "BEGIN IMMEDIATE");
    }
    ~Transaction()
    {
        if (!done)
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Returns once the transaction is in the write-ahead log and synced.
    void Commit()
    {
        Execute(db, where, "COMMIT");
        done = true;
    }

private:
    sqlite3* db;
    const std::string& where;
    bool done = false;
};

// The state folder, made with mode 0700 when missing (what is missing above
// it is made as the system makes folders).
void MakeStateFolder(const std::string& dir)
{
    std::error_code error;
    const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
    if (!parent.empty())
        std::filesystem::create_directories(parent, error);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        Throw(StoreError::Kind::Unavailable, Errno(dir, errno));
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0)
        Throw(StoreError::Kind::Unavailable, Errno(dir, errno));
    if (!S_ISDIR(st.st_mode))
        Throw(StoreError::Kind::Unavailable, dir + " is not a folder");
}

// The state folder with every link in its path resolved, for SQLite: its
// NOFOLLOW refuses a link anywhere in the path, and a home on another disk
// or a state folder reached through a link is the user's to choose. Only
// the store's own files must not be links.
std::string ResolvedFolder(const std::string& dir)
{
    char* real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr)
        Throw(StoreError::Kind::Unavailable, Errno(dir, errno));
    std::string resolved(real);
    std::free(real);
    return resolved;
}

constexpr const char* kIsALink = " is a symbolic link, not a claim store; nothing was written to it";

// Refuses a store path that is not a regular file of ours to write, and
// creates a missing one with mode 0600 (SQLite gives its -wal and -shm files
// the same mode). True when it made the file.
bool PrepareStoreFile(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            Throw(StoreError::Kind::Unavailable, Errno(path, errno));
        if (Descriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)).Valid())
            return true;
        if (errno != EEXIST)
            Throw(StoreError::Kind::Unavailable, Errno(path, errno));
        // Another process made it just now: check what it made.
        if (::lstat(path.c_str(), &st) != 0)
            Throw(StoreError::Kind::Unavailable, Errno(path, errno));
    }
    const char* what = nullptr;
    if (S_ISLNK(st.st_mode))
        what = "a symbolic link";
    else if (S_ISDIR(st.st_mode))
        what = "a folder";
    else if (!S_ISREG(st.st_mode))
        what = "a special file";
    if (what)
        Throw(StoreError::Kind::Unavailable,
              path + " is " + what + ", not a claim store; nothing was written to it");
    return false;
}

}  // namespace

class SqliteClaimStore::Impl {
public:
    // `path` as messages name it; `openPath` the same file with the links
    // above it resolved.
    Impl(std::string path, std::string openPath, std::string holdersPath)
        : path(std::move(path)), openPath(std::move(openPath)), holdersPath(std::move(holdersPath))
    {
    }
    ~Impl()
    {
        sqlite3_close_v2(db);
    }

    void Open(const Options& options);

    ImportReport Import(const WorkList& list);
    Claim ClaimEntry(const ClaimRequest& request);
    std::optional<ProvisionedRun> Provisioned(const std::string& list, const std::string& serial);
    Entry Finish(const Entry& claim, RunEnd end);
    Entry Release(const std::string& mdn);
    ListCounts Counts(const std::string& list);
    std::vector<Entry> Claims(const std::string& list);
    Entry Find(const std::string& mdn);

private:
    void OpenDatabase(const Options& options);
    void SetUp();
    void CheckSchema(bool mayCreate);
    // Brings an older store up to this version, in a transaction of its own.
    std::int64_t Migrate();
    // The steps from `version` up, inside the caller's transaction; the
    // version it is at then.
    std::int64_t MigrateFrom(std::int64_t version);
    void TakeHolderLock();
    bool HolderAlive(std::int64_t id) const;
    std::int64_t ListId(const std::string& list);
    // The entries `where` (an SQL condition on e, c and l, with ?1, ?2, …
    // bound by `bind`) selects, in list and line order.
    template <typename Bind>
    std::vector<Entry> LoadEntries(const char* where, Bind bind);
    std::optional<Entry> LoadEntry(const std::string& mdn);
    Entry MustFind(const std::string& mdn);
    // Records claim `claimId` of `mdn`, just handed to the modem of
    // `request`; the entry as it is now.
    Entry RecordClaim(const ClaimRequest& request, std::int64_t claimId, const std::string& mdn, bool retry);

    std::string path;
    std::string openPath;
    std::string holdersPath;
    sqlite3* db = nullptr;
    Descriptor holdersFd;
    std::int64_t holder = 0;  // the byte of station.holders this store locks
};

void SqliteClaimStore::Impl::Open(const Options& options)
{
    const bool made = PrepareStoreFile(path);
    try {
        OpenDatabase(options);
    } catch (...) {
        // An empty file made just now is no store: left, it would only
        // stand in the way. One that holds anything is another's or ours.
        sqlite3_close_v2(db);
        db = nullptr;
        struct stat st;
        if (made && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
            ::unlink(path.c_str());
        throw;
    }
}

void SqliteClaimStore::Impl::OpenDatabase(const Options& options)
{
    // Not SQLITE_OPEN_CREATE: the file is ours from above. NOFOLLOW: a link
    // put there meanwhile is refused.
    if (sqlite3_open_v2(openPath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        if (db == nullptr)
            Throw(StoreError::Kind::Unavailable, path + ": out of memory");
        if (sqlite3_extended_errcode(db) == SQLITE_CANTOPEN_SYMLINK)
            Throw(StoreError::Kind::Unavailable, path + kIsALink);
        ThrowDatabase(db, path);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, static_cast<int>(options.busyTimeout.count()));
    // Two stations that open a new store at once: one finds the other
    // switching its journal, and SQLite answers busy without waiting for
    // it. Opening is not a claim: it is tried again until the busy timeout.
    const auto deadline = std::chrono::steady_clock::now() + options.busyTimeout;
    for (;;) {
        try {
            SetUp();
            break;
        } catch (const StoreFailure&) {
            if ((sqlite3_extended_errcode(db) & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
                throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    TakeHolderLock();
}

void SqliteClaimStore::Impl::SetUp()
{
    // Read first: a file that is not ours is refused before anything, the
    // journal mode included, is written to it.
    CheckSchema(false);

    // The write-ahead log lets a claim commit with one synced append, and
    // readers never block the writer.
    if (Statement(db, path, "PRAGMA journal_mode=WAL").OneText() != "wal")
        Throw(StoreError::Kind::Unavailable, path + ": the claim store cannot keep a write-ahead log here");
    // FULL: the log is synced at every commit, so a claim that returned is
    // on the disk, power cut or not. NORMAL could lose the last claims.
    Execute(db, path, "PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON");
    CheckSchema(true);
}

void SqliteClaimStore::Impl::CheckSchema(bool mayCreate)
{
    auto tables = [&] { return Statement(db, path, "SELECT count(*) FROM sqlite_schema").OneInt(); };
    auto applicationId = [&] { return Statement(db, path, "PRAGMA application_id").OneInt(); };
    if (tables() == 0 && applicationId() == 0) {
        if (!mayCreate)
            return;
        Transaction transaction(db, path);
        // Another process may have made it while we waited for the lock.
        if (tables() == 0) {
            Execute(db, path, ("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str());
            Execute(db, path, kSchema);
            // A new store is made at version 1 and brought up as an old one is.
            Statement(db, path, "INSERT INTO schema_version (version) VALUES (1)").Run();
            MigrateFrom(1);
        }
        transaction.Commit();
    }
    if (applicationId() != kApplicationId)
        Throw(StoreError::Kind::Unavailable,
              path + " is a database of another program, not a claim store; nothing was written to it");
    std::int64_t version = Statement(db, path, "SELECT max(version) FROM schema_version").OneInt().value_or(0);
    if (mayCreate && version >= 1 && version < kSchemaVersion)
        version = Migrate();
    if (version > kSchemaVersion || (mayCreate && version != kSchemaVersion))
        Throw(StoreError::Kind::Unavailable, path + " is a claim store of version " + std::to_string(version) +
                                                 "; this program reads version " + std::to_string(kSchemaVersion));
}

std::int64_t SqliteClaimStore::Impl::Migrate()
{
    Transaction transaction(db, path);
    // Another process may have done it while we waited for the lock.
    const std::int64_t found = Statement(db, path, "SELECT max(version) FROM schema_version").OneInt().value_or(0);
    const std::int64_t version = MigrateFrom(found);
    transaction.Commit();
    return version;
}

std::int64_t SqliteClaimStore::Impl::MigrateFrom(std::int64_t version)
{
    if (version == 1) {
        // Version 1 kept a serial's bytes as they came; a serial is now kept
        // as StoredSerial gives it, which a plain serial already is.
        std::vector<std::pair<std::int64_t, std::string>> changed;
        Statement serials(db, path, "SELECT id, serial FROM claims WHERE serial IS NOT NULL");
        while (serials.Step()) {
            const std::string raw = serials.Text(1);
            if (StoredSerial(raw) != raw)
                changed.emplace_back(serials.Int(0), StoredSerial(raw));
        }
        Statement update(db, path, "UPDATE claims SET serial = ?2 WHERE id = ?1");
        for (const auto& [id, serial] : changed)
            update.Bind(1, id).Bind(2, serial).Run();
        version = 2;
    }
    if (version == 2) {
        Execute(db, path, kReprovisionColumn);
        version = 3;
    }
    if (version == 3) {
        Execute(db, path, kOperatorColumn);
        version = 4;
    }
    Statement(db, path, "UPDATE schema_version SET version = ?1").Bind(1, version).Run();
    return version;
}

void SqliteClaimStore::Impl::TakeHolderLock()
{
    holdersFd = Descriptor(::open(holdersPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!holdersFd.Valid() && errno == ELOOP)
        Throw(StoreError::Kind::Unavailable, holdersPath + " is a symbolic link, not the claim store's lock file");
    if (!holdersFd.Valid())
        Throw(StoreError::Kind::Unavailable, Errno(holdersPath, errno));
    struct stat st;
    if (::fstat(holdersFd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        Throw(StoreError::Kind::Unavailable, holdersPath + " is not a regular file");
    // An open file description lock: held by this store object alone (not
    // the whole process), and let go by the kernel when the process dies,
    // however it dies. A random byte, so no two stores share one.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::uint64_t random = 0;
        if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            Throw(StoreError::Kind::Unavailable, Errno("getrandom", errno));
        holder = static_cast<std::int64_t>(random >> 2) + 1;
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = holder;
        lock.l_len = 1;
        if (::fcntl(holdersFd.Get(), F_OFD_SETLK, &lock) == 0)
            return;
        if (errno != EAGAIN && errno != EACCES)
            Throw(StoreError::Kind::Unavailable, Errno(holdersPath, errno));
    }
    Throw(StoreError::Kind::Unavailable, holdersPath + ": no free holder lock");
}

bool SqliteClaimStore::Impl::HolderAlive(std::int64_t id) const
{
    if (id == holder)
        return true;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = id;
    lock.l_len = 1;
    // When the lock cannot be told, the claim counts as in a run: it is then
    // neither retried nor released, which is the safe side.
    if (::fcntl(holdersFd.Get(), F_OFD_GETLK, &lock) != 0)
        return true;
    return lock.l_type != F_UNLCK;
}

std::int64_t SqliteClaimStore::Impl::ListId(const std::string& list)
{
    Statement find(db, path, "SELECT id FROM lists WHERE path = ?1");
    find.Bind(1, list);
    if (!find.Step())
        Throw(StoreError::Kind::NotFound, "no work list " + list + " in the claim store (import it first)");
    return find.Int(0);
}

template <typename Bind>
std::vector<Entry> SqliteClaimStore::Impl::LoadEntries(const char* where, Bind bind)
{
    const std::string sql = std::string(kEntrySelect) + " WHERE " + where + " ORDER BY l.path, e.line";
    Statement select(db, path, sql.c_str());
    bind(select);
    std::vector<Entry> entries;
    while (select.Step()) {
        Entry entry;
        entry.list = select.Text(0);
        entry.line = static_cast<int>(select.Int(1));
        entry.mdn = select.Text(2);
        entry.min = select.Text(3);
        if (!select.Null(4))
            entry.rate = static_cast<int>(select.Int(4));
        entry.state = EntryStateFromName(select.Text(5));
        entry.written = select.Int(6) != 0;
        entry.attempts = static_cast<int>(select.Int(7));
        if (!select.Null(8)) {
            entry.claimId = select.Int(8);
            entry.slot = select.Text(9);
            entry.port = select.Text(10);
            entry.serial = SerialFromStore(select.OptionalText(11));
            entry.claimedAt = select.Text(12);
            entry.running = entry.state == EntryState::Claimed && HolderAlive(select.Int(13));
            entry.ownRun = entry.state == EntryState::Claimed && select.Int(13) == holder;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<Entry> SqliteClaimStore::Impl::LoadEntry(const std::string& mdn)
{
    std::vector<Entry> found = LoadEntries("e.mdn = ?1", [&](Statement& s) { s.Bind(1, mdn); });
    if (found.empty())
        return std::nullopt;
    return std::move(found.front());
}

Entry SqliteClaimStore::Impl::MustFind(const std::string& mdn)
{
    std::optional<Entry> entry = LoadEntry(mdn);
    if (!entry)
        Throw(StoreError::Kind::NotFound, "no MDN " + mdn + " in the claim store");
    return std::move(*entry);
}

ImportReport SqliteClaimStore::Impl::Import(const WorkList& list)
{
    Transaction transaction(db, path);
    Statement upsertList(db, path,
                         (std::string("INSERT INTO lists (path, imported_at) VALUES (?1, ") + kNow +
                          ") ON CONFLICT (path) DO UPDATE SET imported_at = excluded.imported_at RETURNING id")
                             .c_str());
    const std::int64_t listId = *upsertList.Bind(1, list.path).OneInt();

    Statement owner(db, path,
                    "SELECT e.list_id, e.state, l.path FROM entries e JOIN lists l ON l.id = e.list_id "
                    "WHERE e.mdn = ?1");
    Statement insert(db, path, "INSERT INTO entries (mdn, list_id, line, min, rate) VALUES (?1, ?2, ?3, ?4, ?5)");
    // A free entry follows the file; one handed out keeps the MIN and rate
    // it went out with.
    Statement update(db, path,
                     "UPDATE entries SET line = ?2, "
                     "min = CASE state WHEN 'free' THEN ?3 ELSE min END, "
                     "rate = CASE state WHEN 'free' THEN ?4 ELSE rate END WHERE mdn = ?1");
    ImportReport report;
    std::set<std::string> inFile;
    for (const WorkEntry& entry : list.entries) {
        const ModemNumbers& numbers = entry.numbers;
        inFile.insert(numbers.mdn);
        owner.Bind(1, numbers.mdn);
        const bool known = owner.Step();
        const std::int64_t ownerId = known ? owner.Int(0) : 0;
        const std::string ownerPath = known ? owner.Text(2) : std::string();
        owner.Reset();
        if (!known) {
            insert.Bind(1, numbers.mdn).Bind(2, listId).Bind(3, std::int64_t{entry.line}).Bind(4, numbers.min);
            insert.Bind(5, numbers.rate).Run();
            ++report.added;
        } else if (ownerId == listId) {
            update.Bind(1, numbers.mdn).Bind(2, std::int64_t{entry.line}).Bind(3, numbers.min).Bind(4, numbers.rate);
            update.Run();
            ++report.kept;
        } else {
            report.elsewhere.push_back(numbers.mdn + " (" + ownerPath + ")");
        }
    }

    Statement freeOnes(db, path, "SELECT mdn FROM entries WHERE list_id = ?1 AND state = 'free'");
    freeOnes.Bind(1, listId);
    std::vector<std::string> gone;
    while (freeOnes.Step()) {
        if (!inFile.count(freeOnes.Text(0)))
            gone.push_back(freeOnes.Text(0));
    }
    Statement drop(db, path, "DELETE FROM entries WHERE mdn = ?1 AND state = 'free'");
    for (const std::string& mdn : gone) {
        drop.Bind(1, mdn).Run();
        ++report.removed;
    }
    transaction.Commit();
    return report;
}

Entry SqliteClaimStore::Impl::RecordClaim(const ClaimRequest& request, std::int64_t claimId,
                                          const std::string& mdn, bool retry)
{
    Statement(db, path,
              (std::string("INSERT INTO claims (id, mdn, slot, port, serial, holder, retry, claimed_at, reprovision, "
                           "operator) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ") +
               kNow + ", ?8, ?9)")
                  .c_str())
        .Bind(1, claimId)
        .Bind(2, mdn)
        .Bind(3, request.slot)
        .Bind(4, request.port)
        .Bind(5, StoredSerial(request.serial))
        .Bind(6, holder)
        .Bind(7, std::int64_t{retry})
        .Bind(8, std::int64_t{request.reprovision})
        .Bind(9, request.operatorName)
        .Run();
    return MustFind(mdn);
}

Claim SqliteClaimStore::Impl::ClaimEntry(const ClaimRequest& request)
{
    Transaction transaction(db, path);
    const std::int64_t listId = ListId(request.list);
    // This modem's own entry: by its serial, or without one by its slot and
    // port. In file order, so the oldest tie comes back first.
    std::vector<Entry> own = LoadEntries(
        "e.list_id = ?1 AND e.state IN ('claimed', 'tied') AND "
        "(CASE WHEN ?2 IS NULL THEN c.serial IS NULL AND c.slot = ?3 AND c.port = ?4 ELSE c.serial = ?2 END)",
        [&](Statement& s) {
            s.Bind(1, listId).Bind(2, StoredSerial(request.serial)).Bind(3, request.slot).Bind(4, request.port);
        });
    for (const Entry& entry : own) {
        if (entry.running)
            return Claim{ClaimKind::InRun, entry};
    }
    // Without a serial, what this slot and port left is no modem's: it
    // waits for a person, and this modem gets the next free entry.
    if (!request.serial)
        own.clear();
    // Claims are never deleted, so an id is never given twice.
    Statement next(db, path, "SELECT coalesce(max(id), 0) + 1 FROM claims");
    const std::int64_t claimId = *next.OneInt();
    Claim claim;
    if (!own.empty()) {
        const Entry& tie = own.front();
        // A claim still open (its process died in the run) ends here: the
        // same modem takes the entry over.
        Statement(db, path,
                  (std::string("UPDATE claims SET ended_at = ") + kNow +
                   ", outcome = 'abandoned' WHERE id = ?1 AND ended_at IS NULL")
                      .c_str())
            .Bind(1, tie.claimId)
            .Run();
        Statement take(db, path,
                       "UPDATE entries SET state = 'claimed', claim_id = ?2, attempts = attempts + 1 "
                       "WHERE mdn = ?1 AND state IN ('claimed', 'tied') RETURNING mdn");
        take.Bind(1, tie.mdn).Bind(2, claimId);
        if (!take.OneText())
            Throw(StoreError::Kind::Unavailable, path + ": MDN " + tie.mdn + " changed hands during its claim");
        claim = Claim{ClaimKind::Retry, RecordClaim(request, claimId, tie.mdn, true)};
    } else {
        // The next free entry in file order, picked and taken in one
        // statement, under the write lock the transaction holds.
        Statement take(db, path,
                       "UPDATE entries SET state = 'claimed', claim_id = ?2, attempts = attempts + 1 "
                       "WHERE mdn = (SELECT mdn FROM entries WHERE list_id = ?1 AND state = 'free' "
                       "ORDER BY line LIMIT 1) RETURNING mdn");
        take.Bind(1, listId).Bind(2, claimId);
        const std::optional<std::string> mdn = take.OneText();
        if (!mdn)
            return Claim{ClaimKind::UsedUp, Entry{}};
        claim = Claim{ClaimKind::Fresh, RecordClaim(request, claimId, *mdn, false)};
    }
    transaction.Commit();
    return claim;
}

std::optional<ProvisionedRun> SqliteClaimStore::Impl::Provisioned(const std::string& list, const std::string& serial)
{
    const std::int64_t listId = ListId(list);
    // The serial as ClaimEntry keeps it in the claim.
    Statement find(db, path,
                   "SELECT c.mdn, c.ended_at, c.id, c.reprovision FROM claims c JOIN entries e ON e.mdn = c.mdn "
                   "WHERE e.list_id = ?1 AND c.serial = ?2 AND c.outcome = ?3 ORDER BY c.id DESC LIMIT 1");
    find.Bind(1, listId).Bind(2, StoredSerial(serial)).Bind(3, std::string(RunEndName(RunEnd::Succeeded)));
    if (!find.Step())
        return std::nullopt;
    return ProvisionedRun{find.Text(0), find.Text(1), find.Int(2), find.Int(3) != 0};
}

Entry SqliteClaimStore::Impl::Finish(const Entry& claim, RunEnd end)
{
    Transaction transaction(db, path);
    const Entry now = MustFind(claim.mdn);
    if (const auto refusal = FinishRefusal(claim, now)) {
        // The same end again: the station did not hear the answer to the
        // first, as a server's station may not; it is answered alike.
        Statement ended(db, path, "SELECT outcome FROM claims WHERE id = ?1 AND mdn = ?2");
        ended.Bind(1, claim.claimId).Bind(2, claim.mdn);
        if (ended.Step() && ended.OptionalText(0) == std::string(RunEndName(end)))
            return now;
        throw StoreFailure{*refusal};
    }
    const RunEndEffect effect = EffectOfRunEnd(now.written, end);
    Statement(db, path,
              (std::string("UPDATE claims SET ended_at = ") + kNow + ", outcome = ?2 WHERE id = ?1").c_str())
        .Bind(1, claim.claimId)
        .Bind(2, std::string(RunEndName(end)))
        .Run();
    Statement(db, path,
              "UPDATE entries SET state = ?2, written = ?3, "
              "claim_id = CASE ?2 WHEN 'free' THEN NULL ELSE claim_id END WHERE mdn = ?1")
        .Bind(1, claim.mdn)
        .Bind(2, std::string(EntryStateName(effect.state)))
        .Bind(3, std::int64_t{effect.written})
        .Run();
    Entry after = MustFind(claim.mdn);
    transaction.Commit();
    return after;
}

Entry SqliteClaimStore::Impl::Release(const std::string& mdn)
{
    Transaction transaction(db, path);
    const Entry entry = MustFind(mdn);
    if (const auto refusal = ReleaseRefusal(entry))
        throw StoreFailure{*refusal};
    Statement(db, path,
              (std::string("UPDATE claims SET released_at = ") + kNow +
               ", ended_at = coalesce(ended_at, released_at), outcome = coalesce(outcome, 'abandoned') "
               "WHERE id = ?1")
                  .c_str())
        .Bind(1, entry.claimId)
        .Run();
    Statement(db, path, "UPDATE entries SET state = 'free', written = 0, claim_id = NULL WHERE mdn = ?1")
        .Bind(1, mdn)
        .Run();
    transaction.Commit();
    return entry;
}

ListCounts SqliteClaimStore::Impl::Counts(const std::string& list)
{
    const std::int64_t listId = ListId(list);
    Statement count(db, path, "SELECT state, count(*) FROM entries WHERE list_id = ?1 GROUP BY state");
    count.Bind(1, listId);
    ListCounts counts;
    while (count.Step()) {
        const int n = static_cast<int>(count.Int(1));
        counts.Add(EntryStateFromName(count.Text(0)), n);
    }
    return counts;
}

std::vector<Entry> SqliteClaimStore::Impl::Claims(const std::string& list)
{
    if (list.empty())
        return LoadEntries("e.state IN ('claimed', 'tied')", [](Statement&) {});
    const std::int64_t listId = ListId(list);
    return LoadEntries("e.list_id = ?1 AND e.state IN ('claimed', 'tied')",
                       [&](Statement& s) { s.Bind(1, listId); });
}

Entry SqliteClaimStore::Impl::Find(const std::string& mdn)
{
    return MustFind(mdn);
}

SqliteClaimStore::SqliteClaimStore(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}
SqliteClaimStore::~SqliteClaimStore() = default;

std::string SqliteClaimStore::StorePath(const std::string& stateDir)
{
    return stateDir + "/" + kStoreFile;
}

StoreResult<std::unique_ptr<SqliteClaimStore>> SqliteClaimStore::Open(const std::string& stateDir)
{
    return Open(stateDir, Options{});
}

StoreResult<std::unique_ptr<SqliteClaimStore>> SqliteClaimStore::Open(const std::string& stateDir,
                                                                      Options options)
{
    if (stateDir.empty())
        return StoreError{StoreError::Kind::Unavailable, "no state folder for the claim store"};
    return GuardedStoreCall([&]() -> StoreResult<std::unique_ptr<SqliteClaimStore>> {
        MakeStateFolder(stateDir);
        auto impl = std::make_unique<Impl>(StorePath(stateDir), StorePath(ResolvedFolder(stateDir)),
                                           stateDir + "/" + kHoldersFile);
        impl->Open(options);
        return std::unique_ptr<SqliteClaimStore>(new SqliteClaimStore(std::move(impl)));
    });
}

StoreResult<ImportReport> SqliteClaimStore::Import(const WorkList& list)
{
    return GuardedStoreCall([&]() -> StoreResult<ImportReport> { return impl->Import(list); });
}

StoreResult<Claim> SqliteClaimStore::ClaimEntry(const ClaimRequest& request)
{
    return GuardedStoreCall([&]() -> StoreResult<Claim> { return impl->ClaimEntry(request); });
}

StoreResult<std::optional<ProvisionedRun>> SqliteClaimStore::Provisioned(const std::string& list,
                                                                          const std::string& serial)
{
    return GuardedStoreCall(
        [&]() -> StoreResult<std::optional<ProvisionedRun>> { return impl->Provisioned(list, serial); });
}

StoreResult<Entry> SqliteClaimStore::Finish(const Entry& claim, RunEnd end)
{
    return GuardedStoreCall([&]() -> StoreResult<Entry> { return impl->Finish(claim, end); });
}

StoreResult<Entry> SqliteClaimStore::Release(const std::string& mdn)
{
    return GuardedStoreCall([&]() -> StoreResult<Entry> { return impl->Release(mdn); });
}

StoreResult<ListCounts> SqliteClaimStore::Counts(const std::string& list)
{
    return GuardedStoreCall([&]() -> StoreResult<ListCounts> { return impl->Counts(list); });
}

StoreResult<std::vector<Entry>> SqliteClaimStore::Claims(const std::string& list)
{
    return GuardedStoreCall([&]() -> StoreResult<std::vector<Entry>> { return impl->Claims(list); });
}

StoreResult<Entry> SqliteClaimStore::Find(const std::string& mdn)
{
    return GuardedStoreCall([&]() -> StoreResult<Entry> { return impl->Find(mdn); });
}
