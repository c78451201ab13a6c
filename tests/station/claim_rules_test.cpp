// The claim rules, as a table run on every kind of claim store: which entry
// each modem gets, what a run's end does to it, what the operator may
// release, and what a station that dies leaves behind.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <tuple>

#include "station/claim_queue.h"
#include "station/claim_store.h"
#include "tests/station/store_factories.h"

namespace {

// Runs the station's claim rules on every store kind that StoreKinds() yields. Each RuleCase is a
// list of Steps. Hold imports ThreeEntries into a new store and walks those steps, calling
// ClaimEntry, Finish, Release or Counts, or reopening the store through its factory to stand for a
// station that died. Hold keeps each modem's latest Fresh or Retry claim so that a later End step
// can hand that Entry to Finish. The ClaimStoreOf fixture imports the same list in SetUp and
// checks listing, re-import, availability and provisioned lookups, where a second factory Open
// stands for another station on the same store.
constexpr const char* kList = "/lists/march.txt";
// The list's entries, on lines 1, 3 and 4.
constexpr const char* kA = "5550000001";
constexpr const char* kB = "5550000002";
constexpr const char* kC = "5550000003";

// B gets a MIN that differs from its MDN, plus a rate, while A and C have neither, so the listing
// test can tell that the store returns those fields as imported.
WorkList ThreeEntries()
{
    WorkList list;
    list.path = kList;
    list.entries = {WorkEntry{{kA, kA, std::nullopt}, 1}, WorkEntry{{kB, "5559870002", 9600}, 3},
                    WorkEntry{{kC, kC, std::nullopt}, 4}};
    return list;
}

// The three fields go into a ClaimRequest as slot, port and serial; an empty serial leaves the
// store nothing that names the modem itself.
struct Modem {
    std::string slot;
    std::string port;
    std::optional<std::string> serial;
};

// m1 and m2 have serials; "bare" modems answer no serial: only a run going
// on holds their slot and port. m1@slot2 is m1 put in slot 2. The serials
// of nul1 and nul2 differ after a zero byte, those of byte1 and byte2 in a
// byte that is not UTF-8, and that of text1 spells byte1's in escapes.
const std::map<std::string, Modem>& Modems()
{
    // Built once on first call, and looked up with at(), so a misspelled modem name in a rule
    // throws instead of claiming for an empty modem. The nul serials pass an explicit length of 16
    // so the leading zero byte is kept, and the byte serials split the literal so the hex escape
    // ends where it should and does not take in the digits after it.
    static const std::map<std::string, Modem> modems = {
        {"m1", {"slot 1", "/dev/serial/by-id/usb-FTDI_A1-if00-port0", "A10000123456AB"}},
        {"m1@slot2", {"slot 2", "/dev/serial/by-id/usb-FTDI_A2-if00-port0", "A10000123456AB"}},
        {"m2", {"slot 2", "/dev/serial/by-id/usb-FTDI_A2-if00-port0", "352099001761481"}},
        {"m3", {"slot 3", "/dev/serial/by-id/usb-FTDI_A3-if00-port0", "0x80A1B2C3"}},
        {"bare3", {"slot 3", "/dev/serial/by-id/usb-FTDI_A3-if00-port0", std::nullopt}},
        {"bare4", {"slot 4", "/dev/serial/by-id/usb-FTDI_A4-if00-port0", std::nullopt}},
        // Another station's slot of the same name, on its own port.
        {"bare3@elsewhere", {"slot 3", "/dev/serial/by-id/usb-FTDI_B3-if00-port0", std::nullopt}},
        // Slot 3's port under another slot name (the station's ports named
        // anew).
        {"bare3@slot9", {"slot 9", "/dev/serial/by-id/usb-FTDI_A3-if00-port0", std::nullopt}},
        {"nul1", {"slot 1", "/dev/serial/by-id/usb-FTDI_A1-if00-port0", std::string("\0" "999000000000001", 16)}},
        {"nul2", {"slot 2", "/dev/serial/by-id/usb-FTDI_A2-if00-port0", std::string("\0" "999000000000002", 16)}},
        {"byte1", {"slot 1", "/dev/serial/by-id/usb-FTDI_A1-if00-port0", "A1\xE9" "99\\"}},
        {"byte2", {"slot 2", "/dev/serial/by-id/usb-FTDI_A2-if00-port0", "A1\xE8" "99\\"}},
        {"text1", {"slot 4", "/dev/serial/by-id/usb-FTDI_A4-if00-port0", "A1\\xE999\\x5C"}},
    };
    return modems;
}

// Crash is what StationDies produces; Count compares the store's ListCounts with the step's.
enum class Op { Claim, End, Release, Crash, Count };

// Which fields a step uses depends on op. A Claim step with an empty mdn expects the returned
// entry's MDN to be empty, and Hold checks that for UsedUp claims too.
struct Step {
    Op op = Op::Count;
    std::string who;  // Claim, End: a modem; Release: an MDN
    ClaimKind kind = ClaimKind::UsedUp;
    std::string mdn;  // Claim: the entry it gets (or the one in a run)
    RunEnd end = RunEnd::Succeeded;
    std::optional<EntryState> after;          // End: the entry's state after it
    std::optional<StoreError::Kind> refused;  // End, Release: the error instead
    ListCounts counts;                        // Count
};

// The aggregate sets only op, who, kind and mdn, leaving end, after and refused at their defaults;
// UsedUp steps rely on the empty default MDN.
Step Claims(const char* modem, ClaimKind kind, const char* mdn = "")
{
    return Step{Op::Claim, modem, kind, mdn};
}
// Leaves refused empty, so Hold takes the success branch and compares the returned state with
// after.
Step Ends(const char* modem, RunEnd end, EntryState after)
{
    Step step{Op::End, modem};
    step.end = end;
    step.after = after;
    return step;
}
// Only the Refused kind is ever expected from Finish in this table; after stays empty and Hold
// never reads it on this path.
Step EndRefused(const char* modem, RunEnd end)
{
    Step step{Op::End, modem};
    step.end = end;
    step.refused = StoreError::Kind::Refused;
    return step;
}
// who holds an MDN here, not a modem name; with refused empty, Hold expects the release to succeed
// and the entry to read Free afterwards.
Step Releases(const char* mdn, std::optional<StoreError::Kind> refused = std::nullopt)
{
    Step step{Op::Release, mdn};
    step.refused = refused;
    return step;
}
// The station that made the claims so far dies (its store is closed
// without ending them); another station goes on.
Step StationDies()
{
    // Hold answers this step by destroying the store and opening a new one through the same
    // factory.
    return Step{Op::Crash};
}
// Arguments follow ListCounts' order; for example, Counts(2, 0, 0, 1) is what three entries give
// after one run succeeded and nothing else is held.
Step Counts(int free, int claimed, int tied, int used)
{
    Step step{Op::Count};
    step.counts = ListCounts{free, claimed, tied, used};
    return step;
}

// Short aliases keep the rows of the rule table on few lines.
constexpr auto Fresh = ClaimKind::Fresh;
constexpr auto Retry = ClaimKind::Retry;
constexpr auto UsedUp = ClaimKind::UsedUp;
constexpr auto InRun = ClaimKind::InRun;
constexpr auto Succeeded = RunEnd::Succeeded;
constexpr auto BeforeMdn = RunEnd::FailedBeforeMdn;
constexpr auto AfterMdn = RunEnd::FailedAfterMdn;
constexpr auto Refused = StoreError::Kind::Refused;

// name ends up in the generated test name, so it stays to letters only, as gtest requires
// alphanumerics or underscores there.
struct RuleCase {
    const char* name;
    std::vector<Step> steps;
};

const std::vector<RuleCase>& Rules()
{
    // Each case starts on a store holding only A, B and C, so steps count from that. In
    // FailureAfterTheMdnTiesTheEntryToItsModem, m1 takes A and fails after the MDN (2 free, 1
    // tied). m2 then gets B as the next free entry in file order, and m1's retry gets A back,
    // giving 1 free and 2 claimed.
    static const std::vector<RuleCase> rules = {
        {"ClaimTakesEntriesInFileOrder",
         {Claims("m1", Fresh, kA), Claims("m2", Fresh, kB), Claims("bare3", Fresh, kC), Counts(0, 3, 0, 0)}},
        {"SuccessUsesTheEntryForGood",
         {Claims("m1", Fresh, kA), Ends("m1", Succeeded, EntryState::Used), Counts(2, 0, 0, 1),
          // The same modem back (provisioned again) is a new job.
          Claims("m1", Fresh, kB), Releases(kA, Refused)}},
        {"FailureBeforeTheMdnFreesTheEntry",
         {Claims("m1", Fresh, kA), Ends("m1", BeforeMdn, EntryState::Free), Counts(3, 0, 0, 0),
          Claims("m2", Fresh, kA)}},
        {"FailureAfterTheMdnTiesTheEntryToItsModem",
         {Claims("m1", Fresh, kA), Ends("m1", AfterMdn, EntryState::Tied), Counts(2, 0, 1, 0),
          Claims("m2", Fresh, kB), Claims("m1", Retry, kA), Counts(1, 2, 0, 0)}},
        {"RetryBySerialInAnotherSlot",
         {Claims("m1", Fresh, kA), Ends("m1", AfterMdn, EntryState::Tied), Claims("m1@slot2", Retry, kA),
          Ends("m1@slot2", Succeeded, EntryState::Used), Counts(2, 0, 0, 1)}},
        {"RetryThatFailsBeforeTheMdnStaysTied",
         {Claims("m1", Fresh, kA), Ends("m1", AfterMdn, EntryState::Tied), Claims("m1", Retry, kA),
          Ends("m1", BeforeMdn, EntryState::Tied), Claims("m2", Fresh, kB), Claims("m1", Retry, kA)}},
        // The next modem in a slot, which may be another one, never gets
        // what a modem without a serial left tied there: that waits for a
        // person.
        {"ModemWithoutSerialLeavesWhatItTiedToAPerson",
         {Claims("bare3", Fresh, kA), Ends("bare3", AfterMdn, EntryState::Tied), Claims("bare3", Fresh, kB),
          Ends("bare3", AfterMdn, EntryState::Tied), Claims("bare3", Fresh, kC),
          Ends("bare3", Succeeded, EntryState::Used), Claims("bare3", UsedUp), Claims("bare4", UsedUp),
          Counts(0, 0, 2, 1), Releases(kA), Claims("bare3", Fresh, kA)}},
        {"ModemWithoutSerialHoldsItsSlotAndPortOnlyWhileItsRunGoes",
         {Claims("bare3", Fresh, kA), Claims("bare3@elsewhere", Fresh, kB), Claims("bare3@slot9", Fresh, kC),
          Claims("bare3", InRun, kA), Ends("bare3", BeforeMdn, EntryState::Free), Claims("bare3", Fresh, kA)}},
        {"SerialsThatDifferInAnyByteAreTwoModems",
         {Claims("nul1", Fresh, kA), Ends("nul1", AfterMdn, EntryState::Tied), Claims("nul2", Fresh, kB),
          Ends("nul2", AfterMdn, EntryState::Tied), Claims("byte1", Fresh, kC),
          Ends("byte1", AfterMdn, EntryState::Tied), Claims("byte2", UsedUp), Claims("text1", UsedUp),
          Claims("nul2", Retry, kB), Claims("byte1", Retry, kC), Claims("nul1", Retry, kA)}},
        {"ReleaseGivesATiedEntryBackInFileOrder",
         {Claims("m1", Fresh, kA), Ends("m1", AfterMdn, EntryState::Tied), Claims("m2", Fresh, kB),
          Releases(kA), Counts(2, 1, 0, 0), Claims("m3", Fresh, kA), Claims("m1", Fresh, kC)}},
        {"ReleaseRefusesWhatIsNotHeld",
         {Releases(kA, Refused), Releases("5559999999", StoreError::Kind::NotFound), Claims("m1", Fresh, kA),
          Releases(kA, Refused), Ends("m1", Succeeded, EntryState::Used), Releases(kA, Refused),
          Counts(2, 0, 0, 1)}},
        {"ListUsedUp",
         {Claims("m1", Fresh, kA), Ends("m1", Succeeded, EntryState::Used), Claims("m2", Fresh, kB),
          Ends("m2", Succeeded, EntryState::Used), Claims("m3", Fresh, kC), Ends("m3", Succeeded, EntryState::Used),
          Claims("bare4", UsedUp), Counts(0, 0, 0, 3)}},
        {"UsedUpForOthersWhileAnEntryWaitsForItsModem",
         {Claims("m1", Fresh, kA), Ends("m1", AfterMdn, EntryState::Tied), Claims("m2", Fresh, kB),
          Claims("m3", Fresh, kC), Claims("bare4", UsedUp), Claims("m1", Retry, kA)}},
        {"SameModemTwiceWhileItsRunGoesOnGetsNothing",
         {Claims("m1", Fresh, kA), Claims("m1@slot2", InRun, kA), Claims("bare3", Fresh, kB),
          Claims("bare3", InRun, kB), Counts(1, 2, 0, 0)}},
        {"RunOfADeadStationStaysWithItsModem",
         {Claims("m1", Fresh, kA), StationDies(), Claims("m2", Fresh, kB), Releases(kB, Refused),
          Counts(1, 2, 0, 0), Claims("m1", Retry, kA), Ends("m1", Succeeded, EntryState::Used)}},
        {"RunOfADeadStationWithoutSerialWaitsForAPerson",
         {Claims("bare3", Fresh, kA), StationDies(), Claims("bare4", Fresh, kB), Claims("bare3", Fresh, kC),
          Releases(kA), Claims("m1", Fresh, kA)}},
        {"RunOfADeadStationIsReleasedByTheOperator",
         {Claims("m1", Fresh, kA), StationDies(), Releases(kA), Claims("m2", Fresh, kA),
          // The dead run's claim is gone: its end changes nothing.
          EndRefused("m1", AfterMdn), Ends("m2", Succeeded, EntryState::Used)}},
        {"RunEndSentAgainIsAnsweredAsTheFirst",
         {Claims("m1", Fresh, kA), Ends("m1", AfterMdn, EntryState::Tied), Ends("m1", AfterMdn, EntryState::Tied),
          EndRefused("m1", Succeeded), Claims("m2", Fresh, kB), Ends("m2", Succeeded, EntryState::Used),
          Ends("m2", Succeeded, EntryState::Used), Counts(1, 0, 1, 1)}},
        {"RunEndsOnce",
         {Claims("m1", Fresh, kA), Ends("m1", AfterMdn, EntryState::Tied), EndRefused("m1", Succeeded),
          Claims("m1", Retry, kA), Ends("m1", Succeeded, EntryState::Used), EndRefused("m1", BeforeMdn),
          Counts(2, 0, 0, 1)}},
    };
    // A static table, so the references that ValuesIn copies from stay valid for the whole run.
    return rules;
}

// gtest finds this by argument-dependent lookup in the same namespace and prints a failing case by
// its name instead of by its bytes.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

// Combine crosses every store kind with every rule case, so each rule runs once per store.
class ClaimRules : public ::testing::TestWithParam<std::tuple<StoreKind, RuleCase>> {};

TEST_P(ClaimRules, Hold)
{
    // rules is a single RuleCase, the one of this instance.
    const auto& [kind, rules] = GetParam();
    // The factory lives for the whole test because Crash steps reopen the store through it.
    std::unique_ptr<StoreFactory> factory = kind.make();
    // A non-empty reason means this store kind can't run here; the test is reported as skipped,
    // not failed.
    if (const std::string why = factory->Skip(); !why.empty())
        GTEST_SKIP() << why;
    std::unique_ptr<ClaimStore> station = factory->Open();
    ASSERT_TRUE(station);
    // Every step refers to kList's entries, so the import has to succeed before the first step.
    ASSERT_TRUE(station->Import(ThreeEntries()).Ok());
    // Only Fresh and Retry claims are stored, so an End step uses the modem's last real claim.
    // m1@slot2 is a key of its own, and an End for a modem that never got such a claim throws from
    // at().
    std::map<std::string, Entry> claimOf;  // each modem's latest claim

    for (std::size_t i = 0; i < rules.steps.size(); ++i) {
        const Step& step = rules.steps[i];
        // Failures are labelled with the 1-based step number and its who, for example "step 3
        // (bare3)"; Crash and Count steps show empty brackets.
        SCOPED_TRACE("step " + std::to_string(i + 1) + " (" + step.who + ")");
        switch (step.op) {
        case Op::Claim: {
            const Modem& modem = Modems().at(step.who);
            // ClaimRequest takes list, slot, port and serial in that order; the serial may be
            // empty for bare modems.
            const auto claimed = station->ClaimEntry(ClaimRequest{kList, modem.slot, modem.port, modem.serial});
            ASSERT_TRUE(claimed.Ok()) << claimed.Error().text;
            const Claim& claim = claimed.Value();
            EXPECT_EQ(claim.kind, step.kind);
            EXPECT_EQ(claim.entry.mdn, step.mdn);
            // Only these two kinds hand an entry to a new run, so only they must come back Claimed
            // and running, with the modem's slot, port and serial and a nonzero claim id.
            if (step.kind == Fresh || step.kind == Retry) {
                EXPECT_EQ(claim.entry.state, EntryState::Claimed);
                EXPECT_TRUE(claim.entry.running);
                EXPECT_EQ(claim.entry.list, kList);
                EXPECT_EQ(claim.entry.slot, modem.slot);
                EXPECT_EQ(claim.entry.port, modem.port);
                EXPECT_EQ(claim.entry.serial, modem.serial);
                EXPECT_NE(claim.entry.claimId, 0);
                claimOf[step.who] = claim.entry;
            }
            // Every claim so far is this station's: the entry of a run
            // going on is its own.
            EXPECT_EQ(claim.entry.ownRun, step.kind != UsedUp);
            break;
        }
        case Op::End: {
            // The Entry passed is the one saved at claim time, with its claimId. After a release
            // and a new claim of the same MDN, that stale Entry is what
            // RunOfADeadStationIsReleasedByTheOperator expects Finish to refuse.
            const auto ended = station->Finish(claimOf.at(step.who), step.end);
            // When a refusal is set it is checked instead of after, so EndRefused steps never read
            // an empty state.
            if (step.refused) {
                ASSERT_FALSE(ended.Ok());
                EXPECT_EQ(ended.Error().kind, *step.refused) << ended.Error().text;
            } else {
                ASSERT_TRUE(ended.Ok()) << ended.Error().text;
                EXPECT_EQ(ended.Value().state, *step.after);
            }
            break;
        }
        case Op::Release: {
            // Release is keyed by MDN, the same string the step carries in who.
            const auto released = station->Release(step.who);
            if (step.refused) {
                ASSERT_FALSE(released.Ok());
                EXPECT_EQ(released.Error().kind, *step.refused) << released.Error().text;
                // The refusal's text must name the MDN it concerns, for example "5559999999" in
                // the NotFound case.
                EXPECT_NE(released.Error().text.find(step.who), std::string::npos) << released.Error().text;
            } else {
                ASSERT_TRUE(released.Ok()) << released.Error().text;
                EXPECT_EQ(released.Value().mdn, step.who);
                // The entry is read back through Find, so the store itself, not only the returned
                // entry, must show it Free.
                EXPECT_EQ(station->Find(step.who).Value().state, EntryState::Free);
            }
            break;
        }
        case Op::Crash:
            // Resetting first closes the old store before the new Open, so the two stations never
            // overlap and the dead one's claims stay unfinished.
            station.reset();
            station = factory->Open();
            ASSERT_TRUE(station);
            break;
        case Op::Count: {
            // Counts are per list, so they cover only kList's three entries.
            const auto counts = station->Counts(kList);
            ASSERT_TRUE(counts.Ok()) << counts.Error().text;
            EXPECT_EQ(counts.Value().free, step.counts.free);
            EXPECT_EQ(counts.Value().claimed, step.counts.claimed);
            EXPECT_EQ(counts.Value().tied, step.counts.tied);
            EXPECT_EQ(counts.Value().used, step.counts.used);
            break;
        }
        }
        // Stops the walk at the first fatal failure so that later steps do not run on a state the
        // rule no longer describes.
        if (HasFatalFailure())
            return;
    }
}

// Test names read as the store kind's name, an underscore, then the rule's name.
INSTANTIATE_TEST_SUITE_P(Station, ClaimRules,
                         ::testing::Combine(::testing::ValuesIn(StoreKinds()), ::testing::ValuesIn(Rules())),
                         [](const auto& info) {
                             return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

// What a station shows: the claims of its list with the modem each is tied
// to, and whether its run goes on.
class ClaimStoreOf : public ::testing::TestWithParam<StoreKind> {
protected:
    // GTEST_SKIP in SetUp skips the test body, and a fatal failure here keeps the body from
    // running at all.
    void SetUp() override
    {
        factory = GetParam().make();
        if (const std::string why = factory->Skip(); !why.empty())
            GTEST_SKIP() << why;
        station = factory->Open();
        ASSERT_TRUE(station);
        ASSERT_TRUE(station->Import(ThreeEntries()).Ok());
    }

    // On a store error this records a nonfatal failure and returns an empty Claim{}, so a test
    // goes on and fails on its later checks.
    Claim ClaimFor(const std::string& modemName)
    {
        const Modem& modem = Modems().at(modemName);
        auto claimed = station->ClaimEntry(ClaimRequest{kList, modem.slot, modem.port, modem.serial});
        EXPECT_TRUE(claimed.Ok()) << claimed.Error().text;
        return claimed.Ok() ? claimed.Value() : Claim{};
    }

    // Kept as members so a test can open a second station on the same store or reopen after
    // resetting station.
    std::unique_ptr<StoreFactory> factory;
    std::unique_ptr<ClaimStore> station;
};

TEST_P(ClaimStoreOf, ClaimsListTiedAndRunningEntriesWithTheirModems)
{
    // Trace: m1 takes A and fails after the MDN, so A is tied to m1. bare4 gets B, m2 gets C, and
    // m1 retries A and succeeds, so the listing holds only B and C, in file order, while A is used
    // after two attempts.
    const Entry a = ClaimFor("m1").entry;
    ASSERT_TRUE(station->Finish(a, RunEnd::FailedAfterMdn).Ok());
    ClaimFor("bare4");
    ClaimFor("m2");
    ASSERT_TRUE(station->Finish(ClaimFor("m1").entry, RunEnd::Succeeded).Ok());  // A again, now used

    const auto claims = station->Claims(kList);
    ASSERT_TRUE(claims.Ok()) << claims.Error().text;
    ASSERT_EQ(claims.Value().size(), 2u);
    const Entry& b = claims.Value()[0];
    EXPECT_EQ(b.mdn, kB);
    EXPECT_EQ(b.line, 3);
    EXPECT_EQ(b.min, "5559870002");
    EXPECT_EQ(b.rate, 9600);
    EXPECT_EQ(b.state, EntryState::Claimed);
    EXPECT_TRUE(b.running);
    EXPECT_EQ(b.slot, "slot 4");
    EXPECT_FALSE(b.serial.has_value());
    EXPECT_EQ(claims.Value()[1].mdn, kC);
    EXPECT_EQ(claims.Value()[1].serial, "352099001761481");

    const auto used = station->Find(kA);
    ASSERT_TRUE(used.Ok());
    EXPECT_EQ(used.Value().state, EntryState::Used);
    EXPECT_EQ(used.Value().attempts, 2);
    EXPECT_TRUE(used.Value().written);
    // Only the width is checked, against a timestamp with milliseconds and a trailing Z.
    EXPECT_EQ(used.Value().claimedAt.size(), std::string("2026-12-13T03:32:09.123Z").size());

    // B's run was started by this station and goes on; A's run has ended, so it is nobody's own
    // run.
    EXPECT_TRUE(b.ownRun);
    EXPECT_FALSE(used.Value().ownRun);

    // Another station sees the runs going on, not as its own, and may not
    // release them.
    std::unique_ptr<ClaimStore> other = factory->Open();
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->Find(kB).Value().running);
    EXPECT_FALSE(other->Find(kB).Value().ownRun);
    EXPECT_EQ(other->Release(kB).Error().kind, StoreError::Kind::Refused);

    // Every list at once, and a station that died: its claims stay, no
    // longer running.
    station.reset();
    // After the first station is gone, B and C stay claimed but no longer running; an empty list
    // path asks across lists.
    const auto all = other->Claims("");
    ASSERT_TRUE(all.Ok());
    ASSERT_EQ(all.Value().size(), 2u);
    EXPECT_FALSE(all.Value()[0].running);
    EXPECT_EQ(all.Value()[0].state, EntryState::Claimed);
}

TEST_P(ClaimStoreOf, UnknownListsAndMdnsAreNotFound)
{
    // Each call names a list or MDN the store never imported, and each must fail with NotFound
    // rather than an empty result.
    for (const auto& error :
         {station->Counts("/lists/other.txt").Error(), station->Claims("/lists/other.txt").Error(),
          station->ClaimEntry(ClaimRequest{"/lists/other.txt", "slot 1", "port", "A1"}).Error(),
          station->Provisioned("/lists/other.txt", "A1").Error(),
          station->Find("5559999999").Error()})
        EXPECT_EQ(error.kind, StoreError::Kind::NotFound) << error.text;
}

TEST_P(ClaimStoreOf, ImportAgainKeepsEveryState)
{
    // Before the re-import, A is used, B is claimed by m2 and C is free; the import must leave all
    // three states as they were.
    const Entry a = ClaimFor("m1").entry;
    ASSERT_TRUE(station->Finish(a, RunEnd::Succeeded).Ok());
    ClaimFor("m2");

    const auto again = station->Import(ThreeEntries());
    ASSERT_TRUE(again.Ok()) << again.Error().text;
    EXPECT_EQ(again.Value().added, 0);
    EXPECT_EQ(again.Value().kept, 3);
    EXPECT_EQ(again.Value().removed, 0);
    EXPECT_TRUE(again.Value().elsewhere.empty());
    const ListCounts counts = station->Counts(kList).Value();
    EXPECT_EQ(counts.used, 1);
    EXPECT_EQ(counts.claimed, 1);
    EXPECT_EQ(counts.free, 1);
    // C is the only free entry left, so the next modem gets it.
    EXPECT_EQ(ClaimFor("m3").entry.mdn, kC);
}

TEST_P(ClaimStoreOf, ImportFollowsAnEditedFileForFreeEntriesOnly)
{
    ClaimFor("m1");  // A out; B and C free
    WorkList edited;
    edited.path = kList;
    // C first now, with its own MIN; B gone; A (claimed) with another MIN;
    // D new.
    edited.entries = {WorkEntry{{kC, "5551110003", 115200}, 1}, WorkEntry{{kA, "5551110001", std::nullopt}, 2},
                      WorkEntry{{"5550000004", "5550000004", std::nullopt}, 3}};
    const auto report = station->Import(edited);
    ASSERT_TRUE(report.Ok()) << report.Error().text;
    EXPECT_EQ(report.Value().added, 1);
    EXPECT_EQ(report.Value().kept, 2);
    EXPECT_EQ(report.Value().removed, 1);

    EXPECT_EQ(station->Find(kB).Error().kind, StoreError::Kind::NotFound);
    EXPECT_EQ(station->Find(kA).Value().min, kA);  // handed out with its MIN, kept
    // C now leads the file, so it is handed out first, with its new MIN, rate and line.
    const Entry c = ClaimFor("m2").entry;
    EXPECT_EQ(c.mdn, kC);
    EXPECT_EQ(c.min, "5551110003");
    EXPECT_EQ(c.rate, 115200);
    EXPECT_EQ(c.line, 1);
    EXPECT_EQ(ClaimFor("m3").entry.mdn, "5550000004");
    // With A claimed, C and D taken, and B removed, nothing is left for a fourth modem.
    EXPECT_EQ(ClaimFor("bare4").kind, ClaimKind::UsedUp);
}

TEST_P(ClaimStoreOf, ImportOfAFileWithoutEntriesHandedOutKeepsThem)
{
    // After these three steps A is used, B tied to m2 and C claimed. The new file names only D,
    // yet none of them is removed, so the total is 4 and m2 still retries B.
    ASSERT_TRUE(station->Finish(ClaimFor("m1").entry, RunEnd::Succeeded).Ok());  // A used
    ASSERT_TRUE(station->Finish(ClaimFor("m2").entry, RunEnd::FailedAfterMdn).Ok());  // B tied
    ClaimFor("m3");  // C claimed
    WorkList none;
    none.path = kList;
    none.entries = {WorkEntry{{"5550000004", "5550000004", std::nullopt}, 1}};
    const auto report = station->Import(none);
    ASSERT_TRUE(report.Ok()) << report.Error().text;
    EXPECT_EQ(report.Value().added, 1);
    EXPECT_EQ(report.Value().removed, 0);
    EXPECT_EQ(station->Find(kA).Value().state, EntryState::Used);
    EXPECT_EQ(station->Find(kB).Value().state, EntryState::Tied);
    EXPECT_EQ(station->Find(kC).Value().state, EntryState::Claimed);
    EXPECT_EQ(station->Counts(kList).Value().Total(), 4);
    EXPECT_EQ(ClaimFor("m2").kind, ClaimKind::Retry);
}

TEST_P(ClaimStoreOf, AnEntryOfAModemWithoutSerialWaitsForAPersonOnceItsRunIsNotGoing)
{
    // A is tied to a modem without a serial, B is tied to m1's serial, and C's run is still going.
    // Only A waits for a person until the station is reopened, when C's bare run is no longer
    // running either.
    const Entry tied = ClaimFor("bare3").entry;
    ASSERT_TRUE(station->Finish(tied, RunEnd::FailedAfterMdn).Ok());
    const Entry tiedBySerial = ClaimFor("m1").entry;
    ASSERT_TRUE(station->Finish(tiedBySerial, RunEnd::FailedAfterMdn).Ok());
    const Entry running = ClaimFor("bare4").entry;
    EXPECT_TRUE(WaitsForAPerson(station->Find(tied.mdn).Value()));
    EXPECT_FALSE(WaitsForAPerson(station->Find(tiedBySerial.mdn).Value()));
    EXPECT_FALSE(WaitsForAPerson(station->Find(running.mdn).Value()));
    // Its station gone, the claim of a run without a serial waits too.
    station.reset();
    station = factory->Open();
    ASSERT_TRUE(station);
    EXPECT_TRUE(WaitsForAPerson(station->Find(running.mdn).Value()));
}

// What waits for a person is nothing a new modem could get: the list is
// used up for it.
TEST_P(ClaimStoreOf, AnEntryWaitingForAPersonLeavesNothingForANewModem)
{
    ASSERT_TRUE(station->Finish(ClaimFor("bare3").entry, RunEnd::FailedAfterMdn).Ok());  // A: a person's
    ASSERT_TRUE(station->Finish(ClaimFor("m1").entry, RunEnd::FailedAfterMdn).Ok());     // B: m1's
    ClaimFor("m2");                                                                        // C: in its run
    // A is a person's, B waits for m1 and C is in its run: no free entry, and waiting counts B
    // alone. Once m1's retry of B succeeds, waiting drops to 0 and the list is used up, though A
    // is still tied.
    StoreResult<ListAvailability> now = AvailabilityOf(*station, kList);
    ASSERT_TRUE(now.Ok()) << now.Error().text;
    EXPECT_EQ(now.Value().counts.free, 0);
    EXPECT_EQ(now.Value().waiting, 1);
    EXPECT_FALSE(now.Value().UsedUp());

    ASSERT_TRUE(station->Finish(ClaimFor("m1").entry, RunEnd::Succeeded).Ok());
    now = AvailabilityOf(*station, kList);
    ASSERT_TRUE(now.Ok()) << now.Error().text;
    EXPECT_EQ(now.Value().waiting, 0);
    EXPECT_TRUE(now.Value().UsedUp());
}

TEST_P(ClaimStoreOf, AnMdnBelongsToTheFirstListThatBringsIt)
{
    WorkList other;
    other.path = "/lists/april.txt";
    // B already belongs to kList, so this import adds only 5550000009 and reports B in elsewhere
    // as the MDN followed by its list in brackets.
    other.entries = {WorkEntry{{kB, kB, std::nullopt}, 1}, WorkEntry{{"5550000009", "5550000009", std::nullopt}, 2}};
    const auto report = station->Import(other);
    ASSERT_TRUE(report.Ok()) << report.Error().text;
    EXPECT_EQ(report.Value().added, 1);
    EXPECT_EQ(report.Value().elsewhere, std::vector<std::string>{std::string(kB) + " (" + kList + ")"});

    const Modem& m1 = Modems().at("m1");
    const Modem& m2 = Modems().at("m2");
    const auto first = station->ClaimEntry(ClaimRequest{other.path, m1.slot, m1.port, m1.serial});
    ASSERT_TRUE(first.Ok());
    EXPECT_EQ(first.Value().entry.mdn, "5550000009");
    EXPECT_EQ(first.Value().entry.list, other.path);
    // The april list holds one entry and m1 has it, so m2 finds that list used up while kList's
    // three entries stay free.
    EXPECT_EQ(station->ClaimEntry(ClaimRequest{other.path, m2.slot, m2.port, m2.serial}).Value().kind,
              ClaimKind::UsedUp);
    EXPECT_EQ(station->Counts(other.path).Value().Total(), 1);
    EXPECT_EQ(station->Counts(kList).Value().free, 3);
}

// What a station asks before it claims for a modem: whether that modem
// passed on the list already, and with which run.
TEST_P(ClaimStoreOf, AModemsSuccessOnTheListIsFoundByItsSerialAndNothingElseIs)
{
    const std::string m1 = *Modems().at("m1").serial;
    const std::string m2 = *Modems().at("m2").serial;
    // Records a failure and returns no run on a store error, so the checks below read an error as
    // no success.
    auto provisioned = [&](const std::string& serial) {
        const auto found = station->Provisioned(kList, serial);
        EXPECT_TRUE(found.Ok()) << found.Error().text;
        return found.Ok() ? found.Value() : std::nullopt;
    };
    EXPECT_FALSE(provisioned(m1));

    // A run that failed, and one still going (m2 with A, freed by that
    // failure), are no success.
    ASSERT_TRUE(station->Finish(ClaimFor("m1").entry, RunEnd::FailedBeforeMdn).Ok());
    ASSERT_EQ(ClaimFor("m2").entry.mdn, kA);
    EXPECT_FALSE(provisioned(m1));
    EXPECT_FALSE(provisioned(m2));

    // A is held by m2, so m1 gets B, the next free entry.
    const Entry a = ClaimFor("m1").entry;
    ASSERT_EQ(a.mdn, kB);
    ASSERT_TRUE(station->Finish(a, RunEnd::Succeeded).Ok());
    const std::optional<ProvisionedRun> passed = provisioned(m1);
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->mdn, kB);
    EXPECT_EQ(passed->claimId, a.claimId);
    EXPECT_FALSE(passed->reprovision);
    EXPECT_EQ(passed->at.size(), std::string("2026-12-13T03:32:09.123Z").size()) << passed->at;
    EXPECT_EQ(passed->at.back(), 'Z');
    // Both times share one fixed format, so comparing the strings compares the times.
    EXPECT_GE(passed->at, a.claimedAt);
    // The message carries the MDN, the time and the claim id; for example, claim id 7 ends it with
    // "(run 7)".
    EXPECT_EQ(AlreadyProvisionedText(*passed),
              "already provisioned with MDN " + std::string(kB) + " at " + passed->at + " (run " +
                  std::to_string(a.claimId) + ")");

    // Another serial, one that only begins alike, and another list: nothing.
    for (const std::string& other : {m2, std::string("A10000123456"), std::string("a10000123456ab"),
                                     *Modems().at("m3").serial})
        EXPECT_FALSE(provisioned(other)) << other;
    WorkList april;
    april.path = "/lists/april.txt";
    april.entries = {WorkEntry{{"5550000009", "5550000009", std::nullopt}, 1}};
    ASSERT_TRUE(station->Import(april).Ok());
    // The success is recorded per list, so the same serial finds nothing on april.
    const auto onApril = station->Provisioned(april.path, m1);
    ASSERT_TRUE(onApril.Ok()) << onApril.Error().text;
    EXPECT_FALSE(onApril.Value());

    // Another station on the store knows it too.
    std::unique_ptr<ClaimStore> other = factory->Open();
    ASSERT_TRUE(other);
    // The success is read from the store, so a second station opened on it finds the same claim
    // id.
    const auto seen = other->Provisioned(kList, m1);
    ASSERT_TRUE(seen.Ok() && seen.Value()) << (seen.Ok() ? "none" : seen.Error().text);
    EXPECT_EQ(seen.Value()->claimId, a.claimId);

    // The operator forces a new run: the next free entry, kept as forced,
    // and the latest success is that one.
    ClaimRequest forced{kList, "slot 2", "/dev/serial/by-id/usb-FTDI_A2-if00-port0", m1};
    // The forced claim gets C, the next free entry, as a Fresh claim. Once it succeeds,
    // Provisioned reports C, marked as reprovisioned, and B stays used.
    forced.reprovision = true;
    const auto again = station->ClaimEntry(forced);
    ASSERT_TRUE(again.Ok()) << again.Error().text;
    EXPECT_EQ(again.Value().kind, ClaimKind::Fresh);
    EXPECT_EQ(again.Value().entry.mdn, kC);
    ASSERT_TRUE(station->Finish(again.Value().entry, RunEnd::Succeeded).Ok());
    const std::optional<ProvisionedRun> latest = provisioned(m1);
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->mdn, kC);
    EXPECT_EQ(latest->claimId, again.Value().entry.claimId);
    EXPECT_TRUE(latest->reprovision);
    EXPECT_EQ(station->Find(kB).Value().state, EntryState::Used);
}

// One instance per store kind, each named by the kind's name.
INSTANTIATE_TEST_SUITE_P(Station, ClaimStoreOf, ::testing::ValuesIn(StoreKinds()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
