#include "station/claim_store.h"

const char* EntryStateName(EntryState state)
{
    switch (state) {
    case EntryState::Free:
        return "free";
    case EntryState::Claimed:
        return "claimed";
    case EntryState::Tied:
        return "tied";
    case EntryState::Used:
        return "used";
    }
    return "?";
}
