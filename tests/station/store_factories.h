#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "station/claim_store.h"

// One kind of claim store for the tests every store must pass. A factory
// stands for one store, empty when made; each Open() is another station
// using it (the stations of a shared store are several processes, or
// several store objects in one).
class StoreFactory {
public:
    virtual ~StoreFactory() = default;
    // Another station on the same store; null (with a test failure) when it
    // cannot be opened.
    virtual std::unique_ptr<ClaimStore> Open() = 0;
    // Why this kind cannot be tried on this machine (its server's programs
    // are not installed); empty when it can.
    virtual std::string Skip() const { return {}; }
};

struct StoreKind {
    std::string name;
    std::function<std::unique_ptr<StoreFactory>()> make;
};

inline void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.name; }

// Every store kind built here: SQLite in a state folder, PostgreSQL on a
// server the test process starts (a database of its own per factory).
std::vector<StoreKind> StoreKinds();
