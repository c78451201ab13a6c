#pragma once

#include <exception>
#include <string>
#include <utility>

#include "station/claim_store.h"

// Inside a store's own files: a failed statement or rule throws its
// StoreError, and every public call turns what it throws into its result,
// so nothing leaves a store.

struct StoreFailure {
    StoreError error;
};

[[noreturn]] inline void ThrowStoreError(StoreError::Kind kind, std::string text)
{
    throw StoreFailure{StoreError{kind, std::move(text)}};
}

// Runs `body`, turning what it throws into the call's error.
template <typename Body>
auto GuardedStoreCall(Body body) -> decltype(body())
{
    try {
        return body();
    } catch (const StoreFailure& failure) {
        return failure.error;
    } catch (const std::exception& error) {
        return StoreError{StoreError::Kind::Unavailable, std::string("claim store: ") + error.what()};
    }
}
