#include "station/store_choice.h"

#include <vector>

#include "records/record_store.h"
#include "station/pg_connection.h"
#include "station/postgres_claim_store.h"
#include "station/postgres_records.h"
#include "station/sqlite_claim_store.h"

namespace {

bool Starts(const std::string& text, const char* prefix)
{
    // rfind starting at position 0 can only match at the very start, so this is a prefix test.
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

bool IsServerStore(const std::string& store)
{
    return Starts(store, "postgresql://") || Starts(store, "postgres://");
}

std::optional<std::string> StoreChoiceProblem(const std::string& store)
{
    // An empty choice is valid: it selects the state folder's store.
    if (store.empty())
        return std::nullopt;
    if (!IsServerStore(store))
        return std::string("a store is a server's URL, postgresql://user@host/database (without one, the state "
                           "folder's store)");
    if (auto problem = StoreUrlPasswordProblem(store))
        return problem;
    if (auto problem = PgUrlProblem(store))
        return "not a PostgreSQL URL: " + *problem;
    return std::nullopt;
}

std::string StoreDisplayName(const std::string& store, const std::string& stateDir)
{
    // A server store is named by its URL with the password removed.
    return store.empty() ? SqliteClaimStore::StorePath(stateDir) : StoreUrlWithoutPassword(store);
}

StoreResult<std::unique_ptr<ClaimStore>> OpenClaimStore(const std::string& store, const std::string& stateDir)
{
    if (auto problem = StoreChoiceProblem(store))
        return StoreError{StoreError::Kind::Unavailable, *problem};
    // Turns the concrete store's result into one holding a ClaimStore pointer, passing its error
    // through unchanged.
    auto opened = [](auto result) -> StoreResult<std::unique_ptr<ClaimStore>> {
        if (!result.Ok())
            return result.Error();
        return std::unique_ptr<ClaimStore>(std::move(result.Value()));
    };
    if (store.empty())
        return opened(SqliteClaimStore::Open(stateDir));
    return opened(PostgresClaimStore::Open(store, stateDir));
}

std::function<StoreResult<std::unique_ptr<ClaimStore>>()> ClaimStoreOpener(std::string store, std::string stateDir)
{
    // Captures both strings by value, so the opener can be called after the caller's strings are
    // gone.
    return [store = std::move(store), stateDir = std::move(stateDir)] { return OpenClaimStore(store, stateDir); };
}

bool ScanStoreRecords(const std::string& store, const std::string& stateDir, const HistoryFilter& filter,
                      const std::function<bool(RunRecord&&)>& take, std::string* error, UnreadLines* unread)
{
    // Cleared before anything else, even when the choice is rejected; only the state folder's
    // RecordStore fills it.
    if (unread != nullptr)
        *unread = UnreadLines{};
    if (auto problem = StoreChoiceProblem(store)) {
        if (error != nullptr)
            *error = *problem;
        return false;
    }
    if (store.empty())
        return RecordStore(stateDir).Scan(filter, take, error, unread);
    return ScanPgRecords(store, filter, take, error);
}

std::optional<std::string> StoreRecordLines(const std::string& store, const std::string& stateDir,
                                            const HistoryFilter& filter, std::size_t limit,
                                            const std::function<std::string(const RunRecord&)>& line,
                                            std::string& error, UnreadLines* unread)
{
    std::vector<std::string> lines;
    const bool read = ScanStoreRecords(store, stateDir, filter, [&](RunRecord&& record) {
        lines.push_back(line(record));
        // Returning false stops the scan; with a limit of 3, the third line stops it.
        return lines.size() < limit;
    }, &error, unread);
    if (!read)
        return std::nullopt;
    std::string text;
    // Lines are joined in reverse of scan order, so the last record scanned comes first.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        text += *it;
    return text;
}
