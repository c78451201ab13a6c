#include "station/store_choice.h"

#include "records/record_store.h"
#include "station/pg_connection.h"
#include "station/postgres_claim_store.h"
#include "station/postgres_records.h"
#include "station/sqlite_claim_store.h"

namespace {

bool Starts(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

bool IsServerStoreSpec(const std::string& spec)
{
    return Starts(spec, "postgresql://") || Starts(spec, "postgres://");
}

std::optional<std::string> StoreSpecProblem(const std::string& spec)
{
    if (spec.empty())
        return std::nullopt;
    if (!IsServerStoreSpec(spec))
        return std::string("a store is a server's URL, postgresql://user@host/database (without one, the state "
                           "folder's store)");
    if (auto problem = PgSpecProblem(spec))
        return "not a PostgreSQL URL: " + *problem;
    return std::nullopt;
}

std::string StoreSpecName(const std::string& spec, const std::string& stateDir)
{
    return spec.empty() ? SqliteClaimStore::StorePath(stateDir) : PgDisplayName(spec);
}

StoreResult<std::unique_ptr<ClaimStore>> OpenClaimStore(const std::string& spec, const std::string& stateDir)
{
    if (auto problem = StoreSpecProblem(spec))
        return StoreError{StoreError::Kind::Unavailable, *problem};
    auto opened = [](auto result) -> StoreResult<std::unique_ptr<ClaimStore>> {
        if (!result.Ok())
            return result.Error();
        return std::unique_ptr<ClaimStore>(std::move(result.Value()));
    };
    if (spec.empty())
        return opened(SqliteClaimStore::Open(stateDir));
    return opened(PostgresClaimStore::Open(spec, stateDir));
}

std::function<StoreResult<std::unique_ptr<ClaimStore>>()> ClaimStoreOpener(std::string spec, std::string stateDir)
{
    return [spec = std::move(spec), stateDir = std::move(stateDir)] { return OpenClaimStore(spec, stateDir); };
}

bool ScanStoreRecords(const std::string& spec, const std::string& stateDir, const HistoryFilter& filter,
                      const std::function<bool(RunRecord&&)>& take, std::string* error)
{
    if (auto problem = StoreSpecProblem(spec)) {
        if (error != nullptr)
            *error = *problem;
        return false;
    }
    if (spec.empty())
        return RecordStore(stateDir).Scan(filter, take, error);
    return ScanPgRecords(spec, filter, take, error);
}
