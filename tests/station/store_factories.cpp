#include "tests/station/store_factories.h"

#include <gtest/gtest.h>

#include "station/sqlite_claim_store.h"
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

}  // namespace

std::vector<StoreKind> StoreKinds()
{
    return {StoreKind{"Sqlite", [] { return std::make_unique<SqliteFactory>(); }}};
}
