#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "station/work_list.h"

// Who holds which MDN of a work list. A station asks for an entry for each
// modem plugged in, before any command reaches it, and tells how the run
// ended. The rules, whatever the store behind them:
//
// - A claim takes, for its modem, the entry of the list that is tied to
//   that modem (a retry), else the next free entry in file order, else
//   nothing: the list is used up.
// - A modem is known by its serial (AT+GSN), whatever bytes it is: two
//   serials that differ in any byte are two modems.
// - A run that succeeds makes its entry used, for good. A run that fails
//   before its MDN was written frees the entry for the next modem; once the
//   MDN was written (in this run or an earlier one of the same entry) the
//   entry stays tied to the modem: the same modem gets it again, any other
//   modem the next one.
// - An entry whose run never ended (its process died) stays claimed to its
//   modem: the same modem gets it back, no other modem ever does.
// - A modem that gives no serial cannot be told from the next one in its
//   slot: an entry its run tied, or left claimed when its process died,
//   goes to no modem at all and waits for a person (WaitsForAPerson). Only
//   its run still going holds its slot and port: a second claim from them
//   meanwhile gets nothing.
// - Only the operator's Release gives a claimed or tied entry back to the
//   list, and never one in a run that is still going, nor a used one.
// - An MDN is in one list only: the first list that brings it keeps it.
//
// Every operation is synchronous and returns its result or an error; none
// throws or ends the program, whatever the store does (a shared store may
// be slow or down). A store object is used from one thread; a station keeps
// one for its life, since a store tells the runs still going by the object
// that claimed them.

// An entry's state in the store.
enum class EntryState {
    Free,     // not handed out
    Claimed,  // handed to a modem whose run has not ended
    Tied,     // its run failed after the MDN was written: waits for the same modem
    Used,     // provisioned
};

// "free", "claimed", "tied", "used".
const char* EntryStateName(EntryState state);
// The state EntryStateName names; Free for anything else.
EntryState EntryStateFromName(const std::string& name);

// The modem that asks for an entry, and where it is.
struct ClaimRequest {
    std::string list;  // WorkList::path of an imported list
    std::string slot;  // the station's slot, e.g. "slot 3"
    std::string port;  // the port's stable name, e.g. a /dev/serial/by-id path
    std::optional<std::string> serial;  // the modem's ESN, MEID or IMEI; none: it gave none
    // The operator asked for this modem to be provisioned again, though it
    // has a successful run on the list: kept with the claim.
    bool reprovision = false;
    // Who does the run, as signed in; none: no one.
    std::optional<std::string> operatorName;
};

// A successful run of a modem on a list, as the store's claims keep it.
struct ProvisionedRun {
    std::string mdn;
    std::string at;            // when its success was stored, UTC, 2026-12-13T03:32:09.123Z
    std::int64_t claimId = 0;  // the run's claim: the run's id, also in its record ("claim")
    bool reprovision = false;  // the run was one the operator forced
};

// "already provisioned with MDN 5550000001 at 2026-12-13T03:32:09.123Z (run 17)".
std::string AlreadyProvisionedText(const ProvisionedRun& run);

// An entry as the store holds it, with its latest claim.
struct Entry {
    std::string list;
    int line = 0;  // its line in the list's file
    std::string mdn;
    std::string min;
    std::optional<int> rate;
    EntryState state = EntryState::Free;
    bool written = false;  // the MDN reached the modem in one of its runs
    // The latest claim, for a claimed, tied or used entry.
    std::int64_t claimId = 0;  // unique in the store; 0: none
    std::string slot;
    std::string port;
    std::optional<std::string> serial;
    std::string claimedAt;  // UTC, 2026-12-13T03:32:09.123Z
    int attempts = 0;       // runs started with this entry
    // A claimed entry whose claim's store object is still open: a run going
    // on. Claimed and not running: the process died in the run.
    bool running = false;
    // Running, and claimed through the very store object that read it: a
    // run of this station, also one whose claim's answer was lost on the way.
    bool ownRun = false;
};

enum class ClaimKind {
    Fresh,    // the next free entry
    Retry,    // the entry already tied to this modem
    UsedUp,   // nothing left for this modem: kWorkListUsedUp
    InRun,    // this modem's entry is in a run still going (the same serial
              // in two slots, or a slot that claims again before its run
              // ended): nothing is handed out
};

struct Claim {
    ClaimKind kind = ClaimKind::UsedUp;
    Entry entry;  // Fresh, Retry: now claimed to this modem; InRun: the entry in that run
};

// How a run with a claimed entry ended. The station says whether the MDN
// was written from the run's steps.
enum class RunEnd { Succeeded, FailedBeforeMdn, FailedAfterMdn };

// "succeeded", "failed before the MDN", "failed after the MDN": how a
// store's history of claims says it.
const char* RunEndName(RunEnd end);

// A tied entry, or a claimed one whose run is not going on, of a modem
// without a serial: no modem is known to be that one, so none gets it back;
// only the operator's Release gives it back to the list.
bool WaitsForAPerson(const Entry& entry);

// A serial as the stores keep it: printable ASCII as it is, every other byte
// (a backslash too) as \xHH. Any bytes a modem sends keep two modems apart in
// a text column of any store, and a plain serial reads as itself there.
std::string StoredSerial(const std::string& serial);
std::optional<std::string> StoredSerial(const std::optional<std::string>& serial);
// The modem's bytes of a serial StoredSerial gave.
std::string SerialFromStore(const std::string& stored);
std::optional<std::string> SerialFromStore(const std::optional<std::string>& stored);

// What a run's end makes of its claimed entry, by the rules above.
struct RunEndEffect {
    EntryState state = EntryState::Free;  // used, tied or free
    bool written = false;
};
RunEndEffect EffectOfRunEnd(bool writtenBefore, RunEnd end);

struct ImportReport {
    int added = 0;    // entries new to the store
    int kept = 0;     // entries of this list already there, their state kept
    int removed = 0;  // free entries no longer in the file
    // Entries of the file whose MDN another list holds: never handed out
    // from this one. "5551234567 (/path/other.txt)".
    std::vector<std::string> elsewhere;
};

struct ListCounts {
    int free = 0;
    int claimed = 0;
    int tied = 0;
    int used = 0;

    int Total() const { return free + claimed + tied + used; }
    // `n` more entries in `state`.
    void Add(EntryState state, int n);
};

// A slot as the shop's page shows it, reported by its station to a shared
// store so that a page of every bench can show it (ClaimStore::ReportSlots).
struct SlotReport {
    std::string slot;
    std::string state;  // SlotStateName
    std::string text;
    int permille = 0;
    std::optional<std::string> mdn;
    std::optional<std::string> serial;
    std::optional<std::string> result;  // of the slot's latest run
    std::string list;                   // the station's work list

    bool operator==(const SlotReport&) const = default;
};

// What ClaimStore::CopyRecords did.
struct RecordCopyReport {
    int copied = 0;       // records the store did not have yet
    bool behind = false;  // more are waiting: call again
};

struct StoreError {
    enum class Kind {
        Unavailable,  // the store cannot be reached, read or written, or is busy
        Refused,      // the rules say no (releasing a used entry, ending a claim that is gone),
                      // or the store will never take what it was given: asking again changes nothing
        NotFound,     // no such list or MDN
    };
    Kind kind = Kind::Unavailable;
    std::string text;  // one line, for the log or the slot
};

// Why the run of `claim` (as ClaimEntry gave it) cannot be ended, its entry
// being `now`: the entry is no longer in that claim. None when it can.
std::optional<StoreError> FinishRefusal(const Entry& claim, const Entry& now);
// Why the operator may not release `entry` (free, used, or in a run still
// going); none when it may be released.
std::optional<StoreError> ReleaseRefusal(const Entry& entry);

// A value or the error that kept it.
template <typename T>
class StoreResult {
public:
    StoreResult(T value) : result(std::move(value)) {}
    StoreResult(StoreError error) : failure(std::move(error)) {}

    bool Ok() const { return result.has_value(); }
    const T& Value() const { return *result; }
    T& Value() { return *result; }
    // Meaningful only when !Ok().
    const StoreError& Error() const { return failure; }

private:
    std::optional<T> result;
    StoreError failure;
};

class ClaimStore {
public:
    virtual ~ClaimStore() = default;

    // Brings the file's entries in: new MDNs are added in file order,
    // entries already there keep their state (a free one takes the file's
    // MIN, rate and line), free entries no longer in the file are dropped.
    virtual StoreResult<ImportReport> Import(const WorkList& list) = 0;

    // Claims an entry for the modem, as the rules above say.
    virtual StoreResult<Claim> ClaimEntry(const ClaimRequest& request) = 0;

    // The latest successful run on `list` of the modem with `serial`; none
    // when it has none. A station asks before it claims, so that a modem
    // provisioned once is not given a second MDN by accident (a station
    // restarted over it, the modem taken out and put back).
    virtual StoreResult<std::optional<ProvisionedRun>> Provisioned(const std::string& list,
                                                                   const std::string& serial) = 0;

    // Ends the claim `claim` (as ClaimEntry gave it) as the run ended; the
    // entry as it is now. Refused when the claim is no longer held (the
    // entry was released meanwhile).
    virtual StoreResult<Entry> Finish(const Entry& claim, RunEnd end) = 0;

    // The operator gives a claimed or tied entry back to its list; the
    // entry as it was. Refused for a free or used entry and for one in a run
    // still going.
    virtual StoreResult<Entry> Release(const std::string& mdn) = 0;

    virtual StoreResult<ListCounts> Counts(const std::string& list) = 0;

    // The claimed and tied entries of `list` (of every list when empty), in
    // list and line order.
    virtual StoreResult<std::vector<Entry>> Claims(const std::string& list) = 0;

    // One entry by its MDN.
    virtual StoreResult<Entry> Find(const std::string& mdn) = 0;

    // Copies the run records of the station's state folder that the store
    // has not got yet, for a store that keeps the records of several
    // machines; a store of one machine has nothing to copy (the records are
    // read in the state folder). Records are written there first in any
    // case: what could not be copied (the server down) is copied by a later
    // call. A station calls it after each run's record, and again while it
    // reports `behind`.
    virtual StoreResult<RecordCopyReport> CopyRecords() { return RecordCopyReport{}; }
    // The station's slots as they stand now, for the page of every bench
    // sharing the store; a store of one machine keeps none.
    virtual StoreResult<bool> ReportSlots(const std::vector<SlotReport>& /*slots*/) { return false; }
};
