#pragma once

#include "station/postgres_claim_store.h"
#include "tests/support/pg_cluster.h"

// What the tests' stores wait: long enough for a loaded machine, and no
// grace after the server's start (it has just started: the claims of a
// station that died would count as running).
inline PostgresClaimStore::Options TestStoreOptions()
{
    PostgresClaimStore::Options options;
    options.timeout = std::chrono::seconds(10);
    options.restartGrace = std::chrono::milliseconds(0);
    return options;
}
