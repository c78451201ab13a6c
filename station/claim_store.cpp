/*
 * Free functions that carry out the store rules shared by every claim store: names for entry
 * states and run ends, the state a run's end leaves, the refusals for Finish and Release, and the
 * escaping that keeps a serial's bytes in a text column. None of them keeps state. A store can use
 * EffectOfRunEnd for what Finish writes, FinishRefusal and ReleaseRefusal for whether to refuse,
 * and StoredSerial with SerialFromStore on the way in and out.
 */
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
    // Free is not searched for: "free" and any unknown name both fall through to Free.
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
    // Written never goes back to false. For example, writtenBefore true with FailedBeforeMdn still
    // gives Tied with written true, so the entry waits for the same modem.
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
    // A claimId of 0 stands for no claim, so a claim without an id is refused even when the
    // entry's id is also 0.
    if (now.state == EntryState::Claimed && now.claimId == claim.claimId && claim.claimId != 0)
        return std::nullopt;
    return StoreError{StoreError::Kind::Refused, "MDN " + claim.mdn + " is no longer claimed by this run (it is " +
                                                     EntryStateName(now.state) + " now)"};
}

std::optional<StoreError> ReleaseRefusal(const Entry& entry)
{
    const std::string& mdn = entry.mdn;
    const std::string holder = entry.slot + " (" + entry.port + ")";
    // Claimed is refused only while its run is going. Claimed-but-dead and Tied fall through to no
    // refusal.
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

bool WaitsForAPerson(const Entry& entry)
{
    // Without a serial, no later modem can be matched to this entry, so a tied entry or a dead
    // run's claim stays put until Release.
    const bool held = entry.state == EntryState::Tied || (entry.state == EntryState::Claimed && !entry.running);
    return held && !entry.serial;
}

namespace {

bool KeptAsItIs(unsigned char byte)
{
    // The backslash is escaped too, so a serial that holds the text "\x41" is stored as "\x5Cx41"
    // and reads back as itself, not as "A".
    return byte >= 0x20 && byte <= 0x7e && byte != '\\';
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string StoredSerial(const std::string& serial)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string stored;
    stored.reserve(serial.size());
    for (const char c : serial) {
        const auto byte = static_cast<unsigned char>(c);
        if (KeptAsItIs(byte)) {
            stored += c;
            continue;
        }
        // A byte 0x0A becomes the four characters "\x0A", always in upper-case hex.
        stored += "\\x";
        stored += kHex[byte >> 4];
        stored += kHex[byte & 0xf];
    }
    return stored;
}

std::optional<std::string> StoredSerial(const std::optional<std::string>& serial)
{
    return serial ? std::optional<std::string>(StoredSerial(*serial)) : std::nullopt;
}

std::string SerialFromStore(const std::string& stored)
{
    std::string serial;
    serial.reserve(stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        // The i + 3 < size check makes sure both hex digits exist. Only upper-case digits decode,
        // so a lower-case "\x0a" is copied through as four characters.
        const bool escape = stored[i] == '\\' && i + 3 < stored.size() && stored[i + 1] == 'x';
        const int high = escape ? HexValue(stored[i + 2]) : -1;
        const int low = high >= 0 ? HexValue(stored[i + 3]) : -1;
        if (low >= 0) {
            // After high * 16 + low, skipping three more characters lands the loop past the
            // escape. For example, "\x1F" gives 1 * 16 + 15 = 31.
            serial += static_cast<char>(high * 16 + low);
            i += 3;
        } else {
            serial += stored[i];
        }
    }
    return serial;
}

std::optional<std::string> SerialFromStore(const std::optional<std::string>& stored)
{
    return stored ? std::optional<std::string>(SerialFromStore(*stored)) : std::nullopt;
}

std::string AlreadyProvisionedText(const ProvisionedRun& run)
{
    return "already provisioned with MDN " + run.mdn + " at " + run.at + " (run " + std::to_string(run.claimId) + ")";
}
