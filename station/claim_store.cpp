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

EntryState EntryStateFromName(const std::string& name)
{
    for (const EntryState state : {EntryState::Claimed, EntryState::Tied, EntryState::Used}) {
        if (name == EntryStateName(state))
            return state;
    }
    return EntryState::Free;
}

const char* RunEndName(RunEnd end)
{
    switch (end) {
    case RunEnd::Succeeded:
        return "succeeded";
    case RunEnd::FailedBeforeMdn:
        return "failed before the MDN";
    case RunEnd::FailedAfterMdn:
        return "failed after the MDN";
    }
    return "?";
}

RunEndEffect EffectOfRunEnd(bool writtenBefore, RunEnd end)
{
    const bool written = writtenBefore || end == RunEnd::FailedAfterMdn || end == RunEnd::Succeeded;
    if (end == RunEnd::Succeeded)
        return RunEndEffect{EntryState::Used, written};
    return RunEndEffect{written ? EntryState::Tied : EntryState::Free, written};
}

void ListCounts::Add(EntryState state, int n)
{
    switch (state) {
    case EntryState::Free:
        free += n;
        break;
    case EntryState::Claimed:
        claimed += n;
        break;
    case EntryState::Tied:
        tied += n;
        break;
    case EntryState::Used:
        used += n;
        break;
    }
}

std::optional<StoreError> FinishRefusal(const Entry& claim, const Entry& now)
{
    if (now.state == EntryState::Claimed && now.claimId == claim.claimId && claim.claimId != 0)
        return std::nullopt;
    return StoreError{StoreError::Kind::Refused, "MDN " + claim.mdn + " is no longer claimed by this run (it is " +
                                                     EntryStateName(now.state) + " now)"};
}

std::optional<StoreError> ReleaseRefusal(const Entry& entry)
{
    const std::string& mdn = entry.mdn;
    const std::string holder = entry.slot + " (" + entry.port + ")";
    switch (entry.state) {
    case EntryState::Free:
        return StoreError{StoreError::Kind::Refused, "MDN " + mdn + " is not claimed: nothing to release"};
    case EntryState::Used:
        return StoreError{StoreError::Kind::Refused,
                          "MDN " + mdn + " is used: it was provisioned on " + holder + " and is never handed out again"};
    case EntryState::Claimed:
        if (entry.running)
            return StoreError{StoreError::Kind::Refused,
                              "MDN " + mdn + " is in a run on " + holder + ": stop that run first"};
        break;
    case EntryState::Tied:
        break;
    }
    return std::nullopt;
}

std::string AlreadyProvisionedText(const ProvisionedRun& run)
{
    return "already provisioned with MDN " + run.mdn + " at " + run.at + " (run " + std::to_string(run.claimId) + ")";
}
