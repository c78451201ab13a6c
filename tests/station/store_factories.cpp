#include "tests/station/store_factories.h"

#include <gtest/gtest.h>

#include "station/postgres_claim_store.h"
#include "station/sqlite_claim_store.h"
#include "tests/station/pg_server.h"
#include "tests/support/temp_dir.h"

namespace {

// A store in a state folder of its own.
class SqliteFactory : public StoreFactory {
public:
    std::unique_ptr<ClaimStore> Open() override
    {
        auto opened = SqliteClaimStore::Open(dir.path);
        if (!opened.Ok()) {
            ADD_FAILURE() << opened.Error().text;
            return nullptr;
        }
        return std::move(opened.Value());
    }

private:
    TempDir dir{"vz_claims"};
};

// A database of its own on the test's server; each station with a state
// folder of its own, as on machines of their own.
class PostgresFactory : public StoreFactory {
public:
    std::unique_ptr<ClaimStore> Open() override
    {
        if (url.empty()) {
            ADD_FAILURE() << "no database: " << TestServer().Problem();
            return nullptr;
        }
        states.push_back(std::make_unique<TempDir>("vz_station"));
        auto opened = PostgresClaimStore::Open(url, states.back()->path, TestStoreOptions());
        if (!opened.Ok()) {
            ADD_FAILURE() << opened.Error().text;
            return nullptr;
        }
        return std::move(opened.Value());
    }

    std::string Skip() const override { return TestServer().Missing() ? TestServer().Problem() : std::string(); }

private:
    std::string url = TestServer().Missing() ? std::string() : TestServer().CreateDatabase();
    std::vector<std::unique_ptr<TempDir>> states;
};

}  // namespace

std::vector<StoreKind> StoreKinds()
{
    return {StoreKind{"Sqlite", [] { return std::make_unique<SqliteFactory>(); }},
            StoreKind{"Postgres", [] { return std::make_unique<PostgresFactory>(); }}};
}
