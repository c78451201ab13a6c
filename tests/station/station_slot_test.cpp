// A station's slots on a fake clock, with scripted modems plugged into and
// taken out of scripted ports, and a real claim store whose answers come
// when the test lets them: which modem gets which entry, when a run starts,
// what a modem left in place, a used-up list, a store that is down and a
// station that stops leave behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "records/record_store.h"
#include "station/provisioning_station.h"
#include "station/sqlite_claim_store.h"
#include "tests/records/failing_calls.h"
#include "tests/station/manual_claim_queue.h"
#include "tests/support/fakes.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kModemRate = 115200;
const std::string kGsn = "AT+GSN\r";

struct Modem {
    std::optional<std::string> serial;
    // Commands answered with ERROR, by their beginning ("AT+WIMI").
    std::vector<std::string> errorOn{};
    int rate = kModemRate;
    // Commands never answered, by their beginning.
    std::vector<std::string> silentOn{};
};

// One port of the station: an adapter that stays, and the modem in it, if
// any, answering at its rate.
class Socket {
public:
    Socket()
    {
        port.onWrite = [this](const std::string& command) { Answer(command); };
    }

    void Plug(Modem plugged) { modem = std::move(plugged); }
    void Unplug()
    {
        modem.reset();
        port.input.clear();
    }
    // The adapter itself is pulled out (or was never there).
    void Remove()
    {
        Unplug();
        port.open = false;
        port.openable = false;
        port.lastError = ENOENT;
    }
    void PutBack()
    {
        port.openable = true;
        port.lastError = 0;
    }
    int Count(const std::string& command) const
    {
        return static_cast<int>(std::count(port.commands.begin(), port.commands.end(), command));
    }

    ScriptedPort port;
    std::optional<Modem> modem;

private:
    void Answer(const std::string& command)
    {
        if (!modem || port.lastBaudRate != modem->rate)
            return;
        for (const std::string& silent : modem->silentOn) {
            if (command.rfind(silent, 0) == 0)
                return;
        }
        for (const std::string& refused : modem->errorOn) {
            if (command.rfind(refused, 0) == 0) {
                port.input += command + "\r\nERROR\r\n";
                return;
            }
        }
        std::string reply = command + "\r\nOK\r\n";
        if (command == "AT+CSQ\r")
            reply = command + "\r\n+CSQ: 20,99\r\n\r\nOK\r\n";
        if (command == kGsn)
            reply = modem->serial ? command + "\r\n" + *modem->serial + "\r\n\r\nOK\r\n" : command + "\r\nERROR\r\n";
        if (command == "AT+WCMT=1\r")
            reply += "\r\n+WIND: 3\r\n";
        if (command == "AT+CDV*95955\r")
            reply += "\r\n+WROM: 1\r\n";
        port.input += reply;
    }
};

// Everything the station tells, kept.
class Told : public StationEvents {
public:
    void SlotLog(const StationSlot& slot, const std::string& shown) override { logs[slot.Name()] += shown; }
    void SlotChanged(const StationSlot& slot) override { states[slot.Name()].push_back(slot.State()); }
    void SlotRunEnded(const StationSlot&, const RunRecord& record) override { records.push_back(record); }
    void ListImported(const StoreResult<ImportReport>& result) override { imported = result.Ok(); }
    void CountsChanged(const ListCounts& now) override { counts = now; }
    void SlotRunEvent(const StationSlot& slot, const ProvisioningEvent& event) override
    {
        std::string what = "?";
        if (std::holds_alternative<RunStarted>(event))
            what = "started";
        else if (const auto* step = std::get_if<StepBegun>(&event))
            what = "step " + std::to_string(step->index) + " " + std::string(step->step);
        else if (std::holds_alternative<WaitBegun>(event))
            what = "wait";
        else if (std::holds_alternative<SignalRead>(event))
            what = "signal";
        else if (std::holds_alternative<SerialRead>(event))
            what = "serial";
        else if (std::holds_alternative<PortLost>(event))
            what = "port lost";
        runEvents[slot.Name()].push_back(what);
    }
    void RecordsCopied(const StoreResult<RecordCopyReport>& result) override
    {
        copies.push_back(result.Ok() ? "copied " + std::to_string(result.Value().copied) +
                                           (result.Value().behind ? ", behind" : "")
                                     : "failed: " + result.Error().text);
    }

    std::map<std::string, std::string> logs;
    std::map<std::string, std::vector<std::string>> runEvents;
    std::vector<std::string> copies;
    std::map<std::string, std::vector<SlotState>> states;
    std::vector<RunRecord> records;
    bool imported = false;
    std::optional<ListCounts> counts;
};

class Slots : public ::testing::Test {
protected:
    // A station of `slots` slots over a list of `entries` MDNs, 5550000001 up.
    void Build(int slots, int entries, uint32_t settleMs = 2000)
    {
        std::ofstream out(dir.File("list.txt"));
        for (int i = 1; i <= entries; ++i)
            out << Mdn(i) << "\n";
        out.close();
        const CheckedWorkList checked = ReadWorkList(dir.File("list.txt"));
        ASSERT_TRUE(checked.list);
        list = *checked.list;
        OpenStore();
        stationSettings.settleMs = settleMs;
        station = std::make_unique<ProvisioningStation>(list, *queue, clock, dir.File("state"), told, stationSettings);
        for (int i = 1; i <= slots; ++i) {
            sockets.push_back(std::make_unique<Socket>());
            const std::string device = "/dev/ttyUSB" + std::to_string(i - 1);
            const std::string stable = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:" + std::to_string(i) + ":1.0";
            station->AddSlot(SlotPlace{SlotName(i), PortId{stable, SlotName(i)}}, sockets.back()->port);
            wishes.push_back({NextTick::Now(), clock.now});
        }
        station->Begin();
    }

    // The station ends (as on a stop signal) and starts again over the same
    // ports, the modems left where they are.
    void Restart(uint32_t settleMs = 2000)
    {
        station->Shutdown();
        queue->AnswerAll();
        station.reset();
        OpenStore();
        station = std::make_unique<ProvisioningStation>(list, *queue, clock, dir.File("state"), told,
                                                        ProvisioningStation::Settings{.settleMs = settleMs});
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            const int n = static_cast<int>(i) + 1;
            const std::string stable = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:" + std::to_string(n) + ":1.0";
            station->AddSlot(SlotPlace{SlotName(n), PortId{stable, SlotName(n)}}, sockets[i]->port);
            wishes[i] = {NextTick::Now(), clock.now};
        }
        station->Begin();
    }

    void OpenStore()
    {
        queue.reset();
        store.reset();
        auto opened = SqliteClaimStore::Open(dir.File("state"));
        ASSERT_TRUE(opened.Ok()) << opened.Error().text;
        store = std::move(opened.Value());
        queue = std::make_unique<ManualClaimQueue>(*store);
    }

    static std::string Mdn(int i) { return std::to_string(5550000000LL + i); }
    static std::string SlotName(int i) { return "COM" + std::to_string(i); }

    StationSlot& Slot(int i) { return *station->Slots()[static_cast<std::size_t>(i - 1)]; }
    Socket& At(int i) { return *sockets[static_cast<std::size_t>(i - 1)]; }
    SlotState StateOf(int i) { return Slot(i).State(); }

    // Runs the station as a loop would for `ms` of the fake clock, or until
    // `done` holds after a step: each slot stepped when its wish comes due,
    // the store answering at once unless `storeHeld`.
    bool RunFor(uint32_t ms, const std::function<bool()>& done = nullptr)
    {
        const uint32_t end = clock.now + ms;
        for (int guard = 0; guard < 1000000; ++guard) {
            if (!storeHeld)
                queue->AnswerAll();
            // The writes' answers that are there, as a loop watching the
            // recorders' descriptors takes them.
            for (const auto& slot : station->Slots())
                slot->DeliverRecords();
            bool stepped = false;
            for (std::size_t i = 0; i < wishes.size(); ++i) {
                if (WaitOf(i) > 0)
                    continue;
                wishes[i] = {station->Slots()[i]->Step(), clock.now};
                stepped = true;
                if (done && done())
                    return true;
            }
            if (Deadline{stationSince, stationWait}.ExpiredAt(clock.now)) {
                stationWait = station->Step().afterMs.value_or(1000);
                stationSince = clock.now;
            }
            if (stepped || (!storeHeld && queue->Waiting() > 0))
                continue;
            // A record being written on its slot's thread: its answer is
            // awaited as a loop would take it, before the clock goes on.
            if (!recordsHeld && WaitForRecords())
                continue;
            uint32_t next = end - clock.now;
            if (next == 0)
                return done && done();
            for (std::size_t i = 0; i < wishes.size(); ++i)
                next = std::min(next, WaitOf(i));
            next = std::min(next, Deadline{stationSince, stationWait}.RemainingAt(clock.now));
            clock.now += std::max<uint32_t>(next, 1);
        }
        ADD_FAILURE() << "the station never settled down";
        return false;
    }

    // Each slot's records posted so far written, the slots due for their
    // answers; false when none was being written.
    bool WaitForRecords()
    {
        bool any = false;
        for (std::size_t i = 0; i < wishes.size(); ++i) {
            if (station->Slots()[i]->Writing()) {
                station->Slots()[i]->WaitWritten();
                station->Slots()[i]->DeliverRecords();
                wishes[i] = {NextTick::Now(), clock.now};
                any = true;
            }
        }
        return any;
    }

    // Runs until `done` holds, at most `limitMs`.
    bool RunUntil(const std::function<bool()>& done, uint32_t limitMs = 120000)
    {
        return done() || RunFor(limitMs, done);
    }

    // `n` runs told and their records written, the slots stepped for the
    // writes' answers (the records' copy starts from them).
    bool RecordsAre(std::size_t n)
    {
        if (told.records.size() < n)
            return false;
        for (std::size_t i = 0; i < wishes.size(); ++i) {
            if (station->Slots()[i]->Writing()) {
                station->Slots()[i]->WaitWritten();
                station->Slots()[i]->DeliverRecords();
                wishes[i] = {station->Slots()[i]->Step(), clock.now};
            }
        }
        return true;
    }

    // The store goes down when the modem in `slot` is sent the run's last
    // command (the datalogger settings), saying `why`.
    void StoreDownAtTheLastStep(int slot, const std::string& why)
    {
        At(slot).port.onWrite = [this, why, answer = At(slot).port.onWrite](const std::string& command) {
            if (command.rfind("ATS0=1", 0) == 0)
                queue->failure = StoreError{StoreError::Kind::Unavailable, why};
            answer(command);
        };
    }

    // The store is slow to answer the claim of slot 1's run that asks its
    // modem's serial number for the `nth` time, and the operator stops that
    // run meanwhile: the entry goes back to the list, and nothing more is
    // asked of the modem.
    void StopWhileClaiming(int nth)
    {
        ASSERT_TRUE(RunUntil([&] { return At(1).Count(kGsn) == nth; }));
        // The question whether the modem passed before comes first, and is
        // answered; the claim it leads to is held.
        storeHeld = true;
        ASSERT_TRUE(RunUntil([&] { return !queue->asked.empty() && queue->asked.back() == "provisioned"; }, 10000));
        while (queue->asked.back() != "claim" && queue->AnswerOne()) {
        }
        ASSERT_EQ(queue->asked.back(), "claim");
        ASSERT_TRUE(Slot(1).StopRun());
        EXPECT_EQ(StateOf(1), SlotState::Failed);
        EXPECT_EQ(Slot(1).View().text, "Stopped before the modem had an entry; take the modem out");
        storeHeld = false;
        RunFor(2000);
        EXPECT_EQ(store->Find(Mdn(1)).Value().state, EntryState::Free);
        EXPECT_EQ(At(1).Count("ATI3\r"), 0);
        EXPECT_TRUE(told.records.empty());
    }

    TempDir dir{"vz_station"};
    FakeClock clock;
    Told told;
    WorkList list;
    std::unique_ptr<SqliteClaimStore> store;
    std::unique_ptr<ManualClaimQueue> queue;
    std::vector<std::unique_ptr<Socket>> sockets;
    std::unique_ptr<ProvisioningStation> station;
    // Build's station: its settle time as Build is told.
    ProvisioningStation::Settings stationSettings;
    bool storeHeld = false;
    // The records' writes left to their threads, as a stalled disk leaves
    // them: the fake clock goes on meanwhile.
    bool recordsHeld = false;

private:
    struct Wish {
        NextTick tick;
        uint32_t since;
    };
    uint32_t WaitOf(std::size_t i) const
    {
        const Wish& wish = wishes[i];
        if (wish.tick.now || station->Slots()[i]->Woken())
            return 0;
        if (wish.tick.onInput && !sockets[i]->port.input.empty())
            return 0;
        return Deadline{wish.since, wish.tick.afterMs.value_or(1000)}.RemainingAt(clock.now);
    }

    std::vector<Wish> wishes;
    uint32_t stationSince = 0;
    uint32_t stationWait = 0;
};

// --- a modem's way through a slot --------------------------------------------

TEST_F(Slots, AModemSettlesThenGetsTheFirstEntryAndIsRecorded)
{
    Build(1, 3);
    // The port is probed at every rate first, then polled.
    RunFor(10000);
    EXPECT_EQ(StateOf(1), SlotState::Empty);
    EXPECT_EQ(Slot(1).View().text, "Waiting for a modem");
    // Nothing but the idle polls go out while no modem answers.
    EXPECT_EQ(At(1).Count(kGsn), 0);

    At(1).Plug({"990000862471854"});
    ASSERT_TRUE(RunUntil([&] { return StateOf(1) == SlotState::Settling; }, 3000));
    EXPECT_EQ(Slot(1).View().text, "Modem found at 115200 baud, starting in 2 s");
    const uint32_t found = clock.now;
    ASSERT_TRUE(RunUntil([&] { return At(1).Count(kGsn) == 1; }, 10000));
    // The settle time, then the run's own pause before its first command.
    EXPECT_GE(clock.now - found, 2000u + 2000u);
    EXPECT_LT(clock.now - found, 2000u + 2000u + 1000u);

    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
    const RunRecord& record = told.records[0];
    EXPECT_EQ(record.result, RunOutcome::Success) << told.logs["COM1"];
    EXPECT_EQ(record.mdn, Mdn(1));
    EXPECT_EQ(record.serial, "990000862471854");
    EXPECT_EQ(record.worklist, list.path);
    EXPECT_EQ(record.entry, 1);
    EXPECT_EQ(record.port, "COM1");
    ASSERT_TRUE(record.logFile);
    // The record's log holds the whole run, from the banner and the serial
    // number on, and names the entry.
    const std::string logFile = ReadWholeFile(dir.File("state") + "/" + *record.logFile);
    EXPECT_NE(logFile.find("Vavavediza Initializing"), std::string::npos) << logFile;
    EXPECT_NE(logFile.find("Read Serial Number"), std::string::npos);
    EXPECT_NE(logFile.find("MDN 5550000001 (line 1 of the work list)"), std::string::npos);
    EXPECT_NE(logFile.find("Completed Successfully"), std::string::npos);
    // The commands: the serial number, then the version check and the rest.
    const std::vector<std::string>& sent = At(1).port.commands;
    const auto gsn = std::find(sent.begin(), sent.end(), kGsn);
    ASSERT_NE(gsn, sent.end());
    EXPECT_EQ(*(gsn + 1), "ATI3\r");
    EXPECT_EQ(At(1).Count("AT+WMDN=" + Mdn(1) + "\r"), 1);

    EXPECT_EQ(StateOf(1), SlotState::Passed);
    EXPECT_EQ(Slot(1).View().permille, 1000);
    RunFor(1000);
    ASSERT_TRUE(told.counts);
    EXPECT_EQ(told.counts->used, 1);
    EXPECT_EQ(told.counts->free, 2);
    const StoreResult<Entry> stored = store->Find(Mdn(1));
    ASSERT_TRUE(stored.Ok());
    EXPECT_EQ(stored.Value().state, EntryState::Used);
    EXPECT_EQ(stored.Value().serial, "990000862471854");
    EXPECT_EQ(stored.Value().slot, "COM1");
}

// A station that requires an operator starts no run without one, and says
// so on the slot; the one who signs in is in the run's record and claim.
TEST_F(Slots, ARequiredOperatorIsWaitedForThenKeptInTheRecordAndTheClaim)
{
    stationSettings.requireOperator = true;
    Build(1, 3);
    RunFor(10000);
    At(1).Plug({"990000862471854"});
    RunFor(20000);
    EXPECT_EQ(StateOf(1), SlotState::Settling);
    EXPECT_EQ(Slot(1).View().text, "Modem found at 115200 baud, not started: no operator signed in");
    EXPECT_EQ(At(1).Count(kGsn), 0);
    EXPECT_EQ(store->Find(Mdn(1)).Value().state, EntryState::Free);

    station->SetOperator("Zoë O'Brien");
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
    EXPECT_EQ(told.records[0].result, RunOutcome::Success) << told.logs["COM1"];
    EXPECT_EQ(told.records[0].operatorName, "Zoë O'Brien");
    const auto written = RecordStore(dir.File("state")).ReadHistory(1);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].operatorName, "Zoë O'Brien");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(SqliteClaimStore::StorePath(dir.File("state")).c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT operator FROM claims", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))), "Zoë O'Brien");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

// Without the requirement, a run starts with no one signed in, and its
// record names no operator.
TEST_F(Slots, WithoutARequiredOperatorARunNamesNone)
{
    Build(1, 3);
    RunFor(10000);
    At(1).Plug({"990000862471854"});
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
    EXPECT_EQ(told.records[0].operatorName, std::nullopt);
}

TEST_F(Slots, AModemThatStopsAnsweringWhileSettlingIsNotStarted)
{
    Build(1, 3);
    RunFor(10000);
    At(1).Plug({"A1"});
    ASSERT_TRUE(RunUntil([&] { return StateOf(1) == SlotState::Settling; }, 3000));
    At(1).Unplug();
    RunFor(20000);
    EXPECT_EQ(StateOf(1), SlotState::Empty);
    EXPECT_EQ(At(1).Count(kGsn), 0);
    EXPECT_TRUE(queue->asked.end() == std::find(queue->asked.begin(), queue->asked.end(), "claim"));
}

TEST_F(Slots, AModemLeftInPlaceIsNotProvisionedAgainAndTheNextGetsTheNextEntry)
{
    Build(1, 3);
    At(1).Plug({"A1"});
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
    // Left in place: it answers every poll, and nothing more happens.
    RunFor(120000);
    EXPECT_EQ(told.records.size(), 1u);
    EXPECT_EQ(At(1).Count(kGsn), 1);
    EXPECT_EQ(StateOf(1), SlotState::Passed);
    EXPECT_EQ(Slot(1).View().text, "Success: MDN 5550000001 programmed in 2 s; take the modem out");

    // Taken out: the slot looks again, and the next modem gets the next
    // entry.
    At(1).Unplug();
    ASSERT_TRUE(RunUntil([&] { return StateOf(1) == SlotState::Empty; }, 15000));
    At(1).Plug({"A2"});
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(2); }));
    EXPECT_EQ(told.records[1].mdn, Mdn(2));
    EXPECT_EQ(told.records[1].serial, "A2");
}

// --- a modem provisioned before ------------------------------------------------

struct ComingBack {
    const char* name;
    bool restart;     // the station is restarted over it, left in place
    int slot;         // else it is taken out and put back, in this slot
};

void PrintTo(const ComingBack& c, std::ostream* os) { *os << c.name; }

class PassedModem : public Slots, public ::testing::WithParamInterface<ComingBack> {
protected:
    // A1 passes in slot 1 with the first MDN, then comes back as the case
    // says: it is left alone, with no second MDN, until it is taken out.
    void PassThenComeBack()
    {
        const ComingBack& c = GetParam();
        Build(2, 3);
        At(1).Plug({"A1"});
        ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
        ASSERT_EQ(told.records[0].result, RunOutcome::Success) << told.logs["COM1"];
        first = told.records[0];
        if (c.restart) {
            Restart();
        } else {
            At(1).Unplug();
            ASSERT_TRUE(RunUntil([&] { return StateOf(1) == SlotState::Empty; }, 15000));
            At(c.slot).Plug({"A1"});
        }
        told.logs.clear();
        queue->asked.clear();
        ASSERT_TRUE(RunUntil([&] { return StateOf(c.slot) == SlotState::AlreadyProvisioned; }, 30000))
            << told.logs[SlotName(c.slot)];
    }

    RunRecord first;
};

TEST_P(PassedModem, IsLeftAloneWithNoSecondMdnUntilItIsTakenOut)
{
    PassThenComeBack();
    const int slot = GetParam().slot;
    ASSERT_TRUE(first.claim);
    EXPECT_FALSE(first.reprovision);
    const SlotView view = Slot(slot).View();
    ASSERT_TRUE(view.provisioned);
    EXPECT_EQ(view.provisioned->mdn, Mdn(1));
    EXPECT_EQ(view.provisioned->claimId, *first.claim);
    const std::string already = "already provisioned with MDN " + Mdn(1) + " at " + view.provisioned->at + " (run " +
                                std::to_string(*first.claim) + ")";
    EXPECT_EQ(view.text, "This modem is " + already + "; take the modem out");
    EXPECT_NE(told.logs[SlotName(slot)].find("This modem (serial A1) is " + already +
                                             ": it is left alone until it is taken out"),
              std::string::npos)
        << told.logs[SlotName(slot)];

    // Left in place: nothing more is asked of it, nothing claimed.
    RunFor(60000);
    EXPECT_EQ(StateOf(slot), SlotState::AlreadyProvisioned);
    EXPECT_EQ(told.records.size(), 1u);
    EXPECT_EQ(At(slot).Count("AT+WMDN=" + Mdn(2) + "\r"), 0);
    EXPECT_EQ(At(slot).Count("ATI3\r"), slot == 1 ? 1 : 0);  // the first run's only
    EXPECT_EQ(std::count(queue->asked.begin(), queue->asked.end(), "claim"), 0);
    EXPECT_EQ(store->Find(Mdn(2)).Value().state, EntryState::Free);
    ASSERT_TRUE(told.counts);
    EXPECT_EQ(told.counts->used, 1);
    EXPECT_EQ(told.counts->free, 2);

    // Another modem in the other slot still gets the next MDN.
    const int other = slot == 1 ? 2 : 1;
    At(other).Plug({"B2"});
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(2); }));
    EXPECT_EQ(told.records[1].mdn, Mdn(2));
    EXPECT_EQ(told.records[1].serial, "B2");

    // Taken out: the slot looks again.
    At(slot).Unplug();
    ASSERT_TRUE(RunUntil([&] { return StateOf(slot) == SlotState::Empty; }, 15000));
    EXPECT_FALSE(Slot(slot).View().provisioned);
}

TEST_P(PassedModem, IsProvisionedAgainOnceWhenTheOperatorSaysSoAndRecordedAsSuch)
{
    PassThenComeBack();
    const int slot = GetParam().slot;
    // Asked for on a slot without such a modem, it does nothing.
    EXPECT_FALSE(Slot(slot == 1 ? 2 : 1).Reprovision());

    ASSERT_TRUE(Slot(slot).Reprovision());
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(2); }));
    const RunRecord& again = told.records[1];
    EXPECT_EQ(again.result, RunOutcome::Success) << told.logs[SlotName(slot)];
    EXPECT_EQ(again.mdn, Mdn(2));
    EXPECT_EQ(again.serial, "A1");
    EXPECT_TRUE(again.reprovision);
    ASSERT_TRUE(again.claim && first.claim);
    EXPECT_GT(*again.claim, *first.claim);
    EXPECT_NE(told.logs[SlotName(slot)].find("provisioned again, as the operator asked"), std::string::npos);
    RunFor(1000);
    EXPECT_EQ(store->Find(Mdn(1)).Value().state, EntryState::Used);
    EXPECT_EQ(store->Find(Mdn(2)).Value().state, EntryState::Used);
    // The records file keeps it so.
    const std::vector<std::string> lines = SplitLines(ReadWholeFile(dir.File("state") + "/runs.jsonl"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(RunRecord::FromJson(lines[1]).value_or(RunRecord{}).reprovision);
    EXPECT_FALSE(RunRecord::FromJson(lines[0]).value_or(RunRecord{}).reprovision);

    // Left in place after it: as after any pass. Taken out and put back, it
    // is left alone again: the operator's word was for one run.
    RunFor(30000);
    EXPECT_EQ(StateOf(slot), SlotState::Passed);
    At(slot).Unplug();
    ASSERT_TRUE(RunUntil([&] { return StateOf(slot) == SlotState::Empty; }, 15000));
    At(slot).Plug({"A1"});
    ASSERT_TRUE(RunUntil([&] { return StateOf(slot) == SlotState::AlreadyProvisioned; }, 30000));
    EXPECT_EQ(Slot(slot).View().provisioned->mdn, Mdn(2));
    EXPECT_TRUE(Slot(slot).View().provisioned->reprovision);
    EXPECT_EQ(told.records.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Back, PassedModem,
                         ::testing::Values(ComingBack{"StationRestartedOverIt", true, 1},
                                           ComingBack{"PutBackInItsSlot", false, 1},
                                           ComingBack{"PutInAnotherSlot", false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Slots, ASerialTheStationWasToldToProvisionAgainGetsOneNewRun)
{
    Build(1, 3);
    At(1).Plug({"A1"});
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
    // As `--reprovision A1` says it, at the station's start.
    Restart();
    station->AllowReprovision("A1");
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(2); }));
    EXPECT_EQ(told.records[1].mdn, Mdn(2));
    EXPECT_TRUE(told.records[1].reprovision);
    EXPECT_FALSE(station->ReprovisionAllowed("A1"));
    At(1).Unplug();
    ASSERT_TRUE(RunUntil([&] { return StateOf(1) == SlotState::Empty; }, 15000));
    At(1).Plug({"A1"});
    ASSERT_TRUE(RunUntil([&] { return StateOf(1) == SlotState::AlreadyProvisioned; }, 30000));
    EXPECT_EQ(told.records.size(), 2u);
}

TEST_F(Slots, AStoreThatCannotTellWhetherTheModemPassedClaimsNothingAndIsAskedAgain)
{
    Build(1, 2);
    queue->onAsk = [&](const std::string& name) {
        if (name == "provisioned")
            queue->failure = StoreError{StoreError::Kind::Unavailable, "database is locked"};
    };
    At(1).Plug({"A1"});
    ASSERT_TRUE(RunUntil([&] { return StateOf(1) == SlotState::StoreUnavailable; }, 15000));
    EXPECT_EQ(At(1).Count("ATI3\r"), 0);
    EXPECT_EQ(std::count(queue->asked.begin(), queue->asked.end(), "claim"), 0);
    queue->onAsk = nullptr;
    queue->failure.reset();
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
    EXPECT_EQ(told.records[0].mdn, Mdn(1));
    EXPECT_FALSE(told.records[0].reprovision);
}

// --- what a failed run leaves tied -------------------------------------------

struct FailureCase {
    const char* name;
    std::optional<std::string> serial;
    std::string refused;       // the command the modem answers ERROR
    std::string unanswered;    // or the command it never answers
    bool tied;                 // the MDN may have been written: the entry is not the list's again
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailedRun : public Slots, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedRun, TheSameModemGetsTheSameEntryAgainOnlyOnceTheMdnWasWritten)
{
    const FailureCase& c = GetParam();
    Build(2, 4);
    Modem failing{c.serial};
    if (!c.refused.empty())
        failing.errorOn = {c.refused};
    if (!c.unanswered.empty())
        failing.silentOn = {c.unanswered};
    At(1).Plug(failing);
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
    EXPECT_EQ(told.records[0].result, RunOutcome::Error);
    EXPECT_EQ(told.records[0].mdn, Mdn(1));
    EXPECT_EQ(told.records[0].serial, c.serial);
    EXPECT_EQ(StateOf(1), SlotState::Failed);
    // Without a serial no later modem is known to be this one: what its run
    // tied waits for a person.
    const bool waitsForAPerson = c.tied && !c.serial;
    if (!c.serial) {
        EXPECT_NE(told.logs["COM1"].find("No serial number: the next modem in COM1 cannot be told from this one"),
                  std::string::npos);
    }
    RunFor(1000);
    ASSERT_TRUE(Slot(1).View().entry);
    EXPECT_EQ(Slot(1).View().entry->state, c.tied ? EntryState::Tied : EntryState::Free);
    const std::string personNeeded = "MDN 5550000001 stays claimed until a person releases it";
    EXPECT_EQ(Slot(1).View().text.find(personNeeded) != std::string::npos, waitsForAPerson) << Slot(1).View().text;
    EXPECT_EQ(told.logs["COM1"].find(personNeeded) != std::string::npos, waitsForAPerson);

    // Another modem, in the other slot, meanwhile.
    At(2).Plug({"OTHER"});
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(2); }));
    EXPECT_EQ(told.records[1].mdn, c.tied ? Mdn(2) : Mdn(1));

    // The first modem taken out and put back in its slot, mended.
    At(1).Unplug();
    ASSERT_TRUE(RunUntil([&] { return StateOf(1) == SlotState::Empty; }, 15000));
    At(1).Plug({c.serial});
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(3); }));
    EXPECT_EQ(told.records[2].result, RunOutcome::Success);
    EXPECT_EQ(told.records[2].mdn, !c.tied ? Mdn(2) : waitsForAPerson ? Mdn(3) : Mdn(1));
    if (c.tied && !waitsForAPerson) {
        EXPECT_NE(told.logs["COM1"].find("MDN 5550000001 again (line 1 of the work list)"), std::string::npos);
    }
    RunFor(1000);
    EXPECT_EQ(store->Find(Mdn(1)).Value().state,
              !c.tied ? EntryState::Used : waitsForAPerson ? EntryState::Tied : EntryState::Used);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, FailedRun,
    ::testing::Values(FailureCase{"AfterTheMdnBySerial", "A1", "AT+WIMI", "", true},
                      FailureCase{"AtTheMdnRefusedBySerial", "A1", "AT+WMDN", "", true},
                      FailureCase{"AtTheMdnUnansweredBySerial", "A1", "", "AT+WMDN", true},
                      FailureCase{"AfterTheMdnWithoutSerialWaitsForAPerson", std::nullopt, "AT+WCMT", "", true},
                      FailureCase{"AtTheMdnWithoutSerialWaitsForAPerson", std::nullopt, "AT+WMDN", "", true},
                      FailureCase{"BeforeTheMdn", "A1", "AT+WSPC", "", false},
                      FailureCase{"BeforeTheMdnWithoutSerial", std::nullopt, "AT+WSPC", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Two modems without a serial, one after the other in one slot: the second
// may be another modem, so it never gets the MDN the first one's run left.
TEST_F(Slots, TheNextModemWithoutSerialInASlotGetsTheNextEntryAndTheTiedOneWaitsForAPerson)
{
    Build(1, 3);
    At(1).Plug({std::nullopt, {"AT+WCMT"}});
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
    RunFor(1000);
    EXPECT_EQ(StateOf(1), SlotState::Failed);
    EXPECT_NE(Slot(1).View().text.find("; take the modem out. MDN 5550000001 stays claimed until a person releases "
                                       "it: without a serial number no modem can be told to be this one"),
              std::string::npos)
        << Slot(1).View().text;
    ASSERT_TRUE(Slot(1).View().entry);
    EXPECT_TRUE(WaitsForAPerson(*Slot(1).View().entry));

    At(1).Unplug();
    ASSERT_TRUE(RunUntil([&] { return StateOf(1) == SlotState::Empty; }, 15000));
    At(1).Plug({std::nullopt});
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(2); }));
    EXPECT_EQ(told.records[1].result, RunOutcome::Success);
    EXPECT_EQ(told.records[1].mdn, Mdn(2));
    EXPECT_EQ(At(1).Count("AT+WMDN=" + Mdn(1) + "\r"), 1);
    RunFor(1000);
    EXPECT_EQ(store->Find(Mdn(1)).Value().state, EntryState::Tied);
    ASSERT_TRUE(told.counts);
    EXPECT_EQ(told.counts->tied, 1);

    // Released by a person, it is the list's again: the next modem gets it.
    std::optional<bool> released;
    station->Release(Mdn(1), [&](StoreResult<Entry> result) { released = result.Ok(); });
    At(1).Unplug();
    ASSERT_TRUE(RunUntil([&] { return StateOf(1) == SlotState::Empty; }, 15000));
    At(1).Plug({std::nullopt});
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(3); }));
    EXPECT_EQ(released, true);
    EXPECT_EQ(told.records[2].mdn, Mdn(1));
}

TEST_F(Slots, AModemTiedToAnEntryGetsItInAnotherSlotToo)
{
    Build(2, 3);
    At(1).Plug({"A1", {"AT+WIMI"}});
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
    At(1).Unplug();
    At(2).Plug({"A1"});
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(2); }));
    EXPECT_EQ(told.records[1].mdn, Mdn(1));
    EXPECT_EQ(told.records[1].port, "COM2");
}

TEST_F(Slots, TheSameModemInTwoSlotsAtOnceIsLeftAloneInTheSecond)
{
    Build(2, 3);
    At(1).Plug({"A1"});
    // The first run holds its entry long enough: its restart never reports.
    At(1).port.onWrite = [&, answer = At(1).port.onWrite](const std::string& command) {
        if (command != "AT+WCMT=1\r")
            answer(command);
        else
            At(1).port.input += command + "\r\nOK\r\n";
    };
    ASSERT_TRUE(RunUntil([&] { return At(1).Count("AT+WCMT=1\r") == 1; }));
    At(2).Plug({"A1"});
    ASSERT_TRUE(RunUntil([&] { return StateOf(2) == SlotState::Refused; }, 15000));
    EXPECT_EQ(Slot(2).View().text, "In a run in COM1 already");
    EXPECT_EQ(At(2).Count("ATI3\r"), 0);
    EXPECT_TRUE(told.records.empty());
}

// --- nothing left -------------------------------------------------------------

TEST_F(Slots, AUsedUpListLeavesANewModemAloneWithoutAskingIt)
{
    Build(2, 1);
    At(1).Plug({"A1"});
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
    RunFor(1000);
    EXPECT_TRUE(station->Done());

    At(2).Plug({"A2"});
    ASSERT_TRUE(RunUntil([&] { return StateOf(2) == SlotState::UsedUp; }, 15000));
    EXPECT_EQ(Slot(2).View().text, "Work list used up");
    // Looked at again and again while it stays; said once, asked nothing.
    RunFor(60000);
    EXPECT_EQ(StateOf(2), SlotState::UsedUp);
    EXPECT_EQ(At(2).Count(kGsn), 0);
    EXPECT_GT(At(2).Count("AT+CSQ\r"), 0);
    const std::string& log = told.logs["COM2"];
    EXPECT_EQ(log, "\nWork list used up\n");
    EXPECT_EQ(told.records.size(), 1u);
}

TEST_F(Slots, AnEntryTiedToAnotherModemIsNoEntryForThisOne)
{
    Build(2, 1);
    At(1).Plug({"A1", {"AT+WIMI"}});
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
    At(1).Unplug();
    // The list has an entry waiting for its modem: a new one is asked who it
    // is, and gets nothing.
    At(2).Plug({"A2"});
    ASSERT_TRUE(RunUntil([&] { return StateOf(2) == SlotState::UsedUp; }, 20000));
    EXPECT_EQ(At(2).Count(kGsn), 1);
    EXPECT_EQ(At(2).Count("ATI3\r"), 0);
    EXPECT_NE(told.logs["COM2"].find("Vavavediza Stopped"), std::string::npos);
    EXPECT_NE(told.logs["COM2"].find("Work list used up"), std::string::npos);
    EXPECT_EQ(told.records.size(), 1u);
    EXPECT_FALSE(station->Done());

    // Released by the operator: the waiting modem gets it on the next look.
    std::optional<bool> released;
    station->Release(Mdn(1), [&](StoreResult<Entry> result) { released = result.Ok(); });
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(2); }, 30000));
    EXPECT_EQ(released, true);
    EXPECT_EQ(told.records[1].mdn, Mdn(1));
    EXPECT_EQ(told.records[1].serial, "A2");
}

// --- the store ------------------------------------------------------------------

TEST_F(Slots, AStoreThatIsDownIsSaidAndTriedAgainWithoutTouchingTheModem)
{
    Build(1, 2);
    RunFor(1000);
    queue->failure = StoreError{StoreError::Kind::Unavailable, "database is locked"};
    At(1).Plug({"A1"});
    ASSERT_TRUE(RunUntil([&] { return StateOf(1) == SlotState::StoreUnavailable; }, 10000));
    EXPECT_EQ(Slot(1).View().text, "Claim store unavailable: database is locked");
    RunFor(30000);
    EXPECT_EQ(At(1).Count(kGsn), 0);
    EXPECT_TRUE(told.records.empty());

    queue->failure.reset();
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
    EXPECT_EQ(told.records[0].result, RunOutcome::Success);
    EXPECT_EQ(told.records[0].mdn, Mdn(1));
}

TEST_F(Slots, AClaimTheStoreCannotMakeStopsTheRunAndIsAskedAgainWithTheModemAskedAgain)
{
    Build(1, 2);
    At(1).Plug({"A1"});
    // The store goes down between the look at the list and the claim.
    At(1).port.onWrite = [&, answer = At(1).port.onWrite](const std::string& command) {
        if (command == kGsn && At(1).Count(kGsn) == 1)
            queue->failure = StoreError{StoreError::Kind::Unavailable, "server closed the connection"};
        answer(command);
    };
    ASSERT_TRUE(RunUntil([&] { return StateOf(1) == SlotState::StoreUnavailable; }, 15000));
    EXPECT_EQ(At(1).Count("ATI3\r"), 0);
    EXPECT_NE(told.logs["COM1"].find("Vavavediza Stopped"), std::string::npos);
    queue->failure.reset();
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
    EXPECT_EQ(At(1).Count(kGsn), 2);
    EXPECT_EQ(told.records[0].mdn, Mdn(1));
}

TEST_F(Slots, ARunsEndTheStoreDidNotTakeIsTriedAgainBeforeTheSlotClaimsAgain)
{
    Build(1, 3);
    At(1).Plug({"A1"});
    StoreDownAtTheLastStep(1, "disk I/O error");
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
    RunFor(12000);
    EXPECT_NE(told.logs["COM1"].find("The run's end is not in the claim store yet: disk I/O error"),
              std::string::npos);
    const auto finishes = [&] { return std::count(queue->asked.begin(), queue->asked.end(), "finish"); };
    EXPECT_GE(finishes(), 2);
    // A new modem meanwhile waits for it.
    At(1).Unplug();
    RunFor(12000);
    At(1).Plug({"A2"});
    RunFor(10000);
    EXPECT_EQ(At(1).Count(kGsn), 1);
    EXPECT_EQ(Slot(1).View().text, "Modem found at 115200 baud, waiting for the claim store");

    queue->failure.reset();
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(2); }));
    EXPECT_EQ(told.records[1].mdn, Mdn(2));
    EXPECT_EQ(store->Find(Mdn(1)).Value().state, EntryState::Used);
}

// Answers that will not change: the slot says so once and goes on, never
// asking the same again every 5 s.
TEST_F(Slots, AClaimTheStoreRefusesLeavesTheModemAloneUntilItIsTakenOut)
{
    Build(1, 2);
    RunFor(1000);
    queue->FailNext("claim", StoreError{StoreError::Kind::Refused, "invalid byte sequence for encoding \"UTF8\""});
    At(1).Plug({"A1"});
    ASSERT_TRUE(RunUntil([&] { return StateOf(1) == SlotState::StoreRefused; }, 15000));
    EXPECT_EQ(Slot(1).View().text,
              "Refused by the claim store: invalid byte sequence for encoding \"UTF8\"; take the modem out");
    EXPECT_NE(told.logs["COM1"].find("The claim store refused this modem: invalid byte sequence"), std::string::npos);
    RunFor(60000);
    EXPECT_EQ(StateOf(1), SlotState::StoreRefused);
    EXPECT_EQ(std::count(queue->asked.begin(), queue->asked.end(), "claim"), 1);
    EXPECT_EQ(At(1).Count(kGsn), 1);
    EXPECT_EQ(At(1).Count("ATI3\r"), 0);
    EXPECT_TRUE(told.records.empty());
    EXPECT_EQ(store->Find(Mdn(1)).Value().state, EntryState::Free);

    // The next modem is asked about anew.
    At(1).Unplug();
    ASSERT_TRUE(RunUntil([&] { return StateOf(1) == SlotState::Empty; }, 15000));
    At(1).Plug({"A2"});
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
    EXPECT_EQ(told.records[0].mdn, Mdn(1));
}

TEST_F(Slots, ARunsEndTheStoreRefusesIsSaidOnceAndTheSlotGoesOn)
{
    Build(1, 3);
    RunFor(1000);
    queue->FailNext("finish", StoreError{StoreError::Kind::Refused,
                                         "MDN 5550000001 is no longer claimed by this run (it is free now)"});
    At(1).Plug({"A1"});
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
    RunFor(30000);
    EXPECT_NE(told.logs["COM1"].find("The claim store did not take the run's end: MDN 5550000001 is no longer "
                                     "claimed by this run (it is free now)"),
              std::string::npos)
        << told.logs["COM1"];
    EXPECT_EQ(told.logs["COM1"].find("not in the claim store yet"), std::string::npos);
    EXPECT_EQ(std::count(queue->asked.begin(), queue->asked.end(), "finish"), 1);
    EXPECT_EQ(StateOf(1), SlotState::Passed);

    // Nothing waits for the store: the next modem runs with the next entry.
    At(1).Unplug();
    ASSERT_TRUE(RunUntil([&] { return StateOf(1) == SlotState::Empty; }, 15000));
    At(1).Plug({"A2"});
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(2); }));
    EXPECT_EQ(told.records[1].mdn, Mdn(2));
    EXPECT_EQ(told.records[1].result, RunOutcome::Success);
}

// --- answers lost on the way back from a server -------------------------------

struct LostClaimCase {
    const char* name;
    std::optional<std::string> serial;
    int entries;  // 1: the lost claim holds the list's last entry
};

void PrintTo(const LostClaimCase& c, std::ostream* os) { *os << c.name; }

class LostClaim : public Slots, public ::testing::WithParamInterface<LostClaimCase> {};

TEST_P(LostClaim, IsTakenByTheSameModemAsItsOwnWhenItAsksAgain)
{
    const LostClaimCase& c = GetParam();
    Build(1, c.entries);
    RunFor(1000);
    // The claim is made in the store; its answer never reaches the slot.
    queue->LoseNextAnswer("claim", StoreError{StoreError::Kind::Unavailable, "connection lost"});
    At(1).Plug({c.serial});
    ASSERT_TRUE(RunUntil([&] { return StateOf(1) == SlotState::StoreUnavailable; }, 15000));
    EXPECT_EQ(Slot(1).View().text, "Claim store unavailable: connection lost");
    EXPECT_EQ(store->Find(Mdn(1)).Value().state, EntryState::Claimed);
    EXPECT_EQ(At(1).Count("ATI3\r"), 0);

    // Asked again, the store says this modem's entry is in a run: the run of
    // this very station whose answer was lost, so it is this run's.
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
    EXPECT_EQ(told.records[0].result, RunOutcome::Success) << told.logs["COM1"];
    EXPECT_EQ(told.records[0].mdn, Mdn(1));
    EXPECT_EQ(At(1).Count(kGsn), 2);
    EXPECT_NE(told.logs["COM1"].find("MDN " + Mdn(1) + " (line 1 of the work list): claimed for this modem "
                                     "before, the claim store's answer was lost on the way"),
              std::string::npos)
        << told.logs["COM1"];
    EXPECT_EQ(told.logs["COM1"].find("in a run in"), std::string::npos);
    RunFor(1000);
    EXPECT_EQ(store->Find(Mdn(1)).Value().state, EntryState::Used);
    const ListCounts counts = store->Counts(list.path).Value();
    EXPECT_EQ(counts.used, 1);
    EXPECT_EQ(counts.free, c.entries - 1);
    EXPECT_EQ(station->Done(), c.entries == 1);
}

INSTANTIATE_TEST_SUITE_P(
    Station, LostClaim,
    ::testing::Values(LostClaimCase{"BySerial", "A1", 3}, LostClaimCase{"WithoutSerialBySlot", std::nullopt, 3},
                      LostClaimCase{"OnTheListsLastEntry", "A1", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Slots, ALostClaimWhoseRunIsStoppedMeanwhileGoesBackToTheList)
{
    Build(1, 2);
    RunFor(1000);
    queue->LoseNextAnswer("claim", StoreError{StoreError::Kind::Unavailable, "connection lost"});
    At(1).Plug({"A1"});
    ASSERT_TRUE(RunUntil([&] { return StateOf(1) == SlotState::StoreUnavailable; }, 15000));
    // The second claim finds the first, which was lost: the run it is for
    // is stopped meanwhile.
    StopWhileClaiming(2);
}

TEST_F(Slots, AModemInARunOfAnotherStationIsLeftAloneInASlotOfTheSameName)
{
    // Another bench, with a slot and port named as this one's, has the
    // modem A1 in a run (the same stable names on two like machines).
    Build(1, 3);
    RunFor(1000);
    auto other = SqliteClaimStore::Open(dir.File("state"));
    ASSERT_TRUE(other.Ok()) << other.Error().text;
    const SlotPlace& place = Slot(1).Place();
    const StoreResult<Claim> theirs = other.Value()->ClaimEntry({list.path, place.name, place.StableName(), "A1"});
    ASSERT_TRUE(theirs.Ok());
    At(1).Plug({"A1"});
    ASSERT_TRUE(RunUntil([&] { return StateOf(1) == SlotState::Refused; }, 15000));
    EXPECT_EQ(Slot(1).View().text, "In a run in COM1 already");
    EXPECT_EQ(At(1).Count("ATI3\r"), 0);
    EXPECT_EQ(store->Find(Mdn(1)).Value().slot, "COM1");
    EXPECT_EQ(store->Find(Mdn(1)).Value().claimId, theirs.Value().entry.claimId);
}

TEST_F(Slots, ARunsEndWhoseAnswerWasLostIsSentAgainWithTheSameClaimAndTaken)
{
    Build(1, 2);
    std::vector<Entry> ends;
    At(1).Plug({"A1", {"AT+WIMI"}});
    queue->LoseNextAnswer("finish", StoreError{StoreError::Kind::Unavailable, "no answer within 5 s"});
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
    RunFor(12000);
    EXPECT_NE(told.logs["COM1"].find("The run's end is not in the claim store yet: no answer within 5 s"),
              std::string::npos);
    // Sent again, it is answered as the first was: the entry tied to the
    // modem, nothing said against it.
    EXPECT_EQ(std::count(queue->asked.begin(), queue->asked.end(), "finish"), 2);
    EXPECT_EQ(told.logs["COM1"].find("did not take the run's end"), std::string::npos) << told.logs["COM1"];
    ASSERT_TRUE(Slot(1).View().entry);
    EXPECT_EQ(Slot(1).View().entry->state, EntryState::Tied);
    EXPECT_EQ(store->Find(Mdn(1)).Value().state, EntryState::Tied);
}

// --- the records' copy and the store kept in touch --------------------------------

// A server's copy of the state folder's records as CopyRecords would make
// it: at most `perCall` records a call, behind while more wait.
struct ServerCopies {
    std::string stateDir;
    std::size_t perCall = 2;
    std::size_t copied = 0;

    std::size_t Local() const { return SplitLines(ReadWholeFile(stateDir + "/runs.jsonl")).size(); }
    StoreResult<RecordCopyReport> operator()()
    {
        const std::size_t local = Local();
        const std::size_t now = std::min(local, copied + perCall);
        const RecordCopyReport report{static_cast<int>(now - copied), now < local};
        copied = now;
        return report;
    }
};

RunRecord EarlierRecord(int i)
{
    RunRecord record;
    record.port = "COM1";
    record.device = "/dev/ttyUSB0";
    record.result = RunOutcome::Success;
    record.mdn = std::to_string(5559990000LL + i);
    record.startedAt = *ParseUtcTimestamp("2026-03-01T08:00:00.000Z") + std::chrono::minutes(i);
    return record;
}

TEST_F(Slots, EveryRecordReachesTheStoreAfterItsRunAndAfterTheStoreWasDown)
{
    // Three records of earlier runs, not copied yet.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(RecordStore(dir.File("state")).Append(EarlierRecord(i)).Ok());
    ServerCopies server{dir.File("state")};
    Build(2, 4);
    queue->copies = [&server] { return server(); };
    // The first copy brings them, in as many calls as it takes.
    RunFor(1000);
    EXPECT_EQ(server.copied, 3u);
    EXPECT_EQ(told.copies, (std::vector<std::string>{"copied 2, behind", "copied 1"}));

    At(1).Plug({"A1"});
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
    RunFor(100);
    EXPECT_EQ(server.copied, 4u);

    // The store goes down at the end of the next run: its record stays in
    // the state folder, and the copy waits for the store to answer again
    // rather than asking a store that is down again and again.
    At(2).Plug({"A2"});
    StoreDownAtTheLastStep(2, "cannot connect: connection refused");
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(2); }));
    const auto copiesAsked = [&] { return std::count(queue->asked.begin(), queue->asked.end(), "copy"); };
    const auto askedWhileDown = copiesAsked();
    RunFor(60000);
    EXPECT_EQ(server.copied, 4u);
    EXPECT_EQ(server.Local(), 5u);
    EXPECT_EQ(copiesAsked(), askedWhileDown);
    EXPECT_EQ(told.copies.back(), "failed: cannot connect: connection refused");

    queue->failure.reset();
    ASSERT_TRUE(RunUntil([&] { return server.copied == 5; }, 15000));
    ASSERT_TRUE(RunUntil([&] { return store->Find(Mdn(2)).Value().state == EntryState::Used; }, 15000));
}

TEST_F(Slots, IsNotDoneBeforeTheLastRecordsAreCopied)
{
    // Four records the store could not take yet, and the list's one entry.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(RecordStore(dir.File("state")).Append(EarlierRecord(i)).Ok());
    ServerCopies server{dir.File("state"), 1};
    bool down = true;
    Build(1, 1);
    queue->copies = [&]() -> StoreResult<RecordCopyReport> {
        if (down)
            return StoreError{StoreError::Kind::Unavailable, "records table locked"};
        return server();
    };
    At(1).Plug({"A1"});
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
    // The store takes the records again; its answers come one at a time.
    down = false;
    while (queue->AnswerOne()) {
        if (server.copied < server.Local()) {
            EXPECT_FALSE(station->Done()) << server.copied << " of " << server.Local() << " copied";
        }
    }
    EXPECT_EQ(server.copied, 5u);
    EXPECT_TRUE(station->Done());
}

TEST_F(Slots, TheStoreHearsFromAStationAtLeastEveryThirtySecondsWhateverItDoes)
{
    // A server lets go of a station's runs when its session ends; after the
    // server restarted, the station's next call brings its session back.
    Build(2, 3);
    std::vector<uint32_t> asks{clock.now};
    queue->onAsk = [&](const std::string&) { asks.push_back(clock.now); };
    RunFor(60000);                                        // idle
    At(1).Plug({"A1"});
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));  // a run, and its modem left in place
    queue->failure = StoreError{StoreError::Kind::Unavailable, "cannot connect"};
    RunFor(60000);                                        // the store down
    queue->failure.reset();
    RunFor(60000);
    uint32_t longest = 0;
    for (std::size_t i = 1; i < asks.size(); ++i)
        longest = std::max(longest, asks[i] - asks[i - 1]);
    longest = std::max(longest, clock.now - asks.back());
    EXPECT_LE(longest, 30000u);
}

TEST_F(Slots, ARunsEventsAreToldAndTheIdlePollsAreNot)
{
    Build(1, 2);
    At(1).Plug({"A1"});
    ASSERT_TRUE(RunUntil([&] { return StateOf(1) == SlotState::Settling; }, 10000));
    RunFor(1000);
    // The idle poll reads the modem's signal: no run's event.
    EXPECT_TRUE(told.runEvents["COM1"].empty());
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
    RunFor(5000);
    const std::vector<std::string>& events = told.runEvents["COM1"];
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], "started");
    EXPECT_EQ(events[1], "step 0 Read Serial Number");
    EXPECT_EQ(events[2], "wait");
    std::vector<std::string> steps;
    for (const std::string& event : events) {
        if (event.rfind("step ", 0) == 0)
            steps.push_back(event.substr(5, 1));
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
    EXPECT_EQ(std::count(events.begin(), events.end(), "signal"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "serial"), 1);
}

// --- ports, the operator, the station's end -----------------------------------

TEST_F(Slots, APortThatIsNotThereIsTriedQuietlyUntilItIs)
{
    Build(1, 2);
    At(1).Remove();
    RunFor(10000);
    EXPECT_EQ(StateOf(1), SlotState::NoPort);
    EXPECT_EQ(Slot(1).View().text, "No port: no such device");
    EXPECT_TRUE(told.logs["COM1"].empty());
    // Once a poll period.
    EXPECT_GE(At(1).port.opens, 8);
    EXPECT_LE(At(1).port.opens, 12);
    At(1).PutBack();
    At(1).Plug({"A1"});
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
    EXPECT_EQ(told.records[0].result, RunOutcome::Success);
}

TEST_F(Slots, AModemThatComesWithItsPortIsProbedAtEveryRateAtOnce)
{
    Build(1, 2);
    At(1).Remove();
    RunFor(5000);
    // The adapter and its modem plugged in together, the modem at 9600: the
    // rates are tried one after another, not one a poll cycle after three
    // polls missed.
    At(1).PutBack();
    At(1).Plug({"A1", {}, 9600});
    const uint32_t plugged = clock.now;
    ASSERT_TRUE(RunUntil([&] { return StateOf(1) == SlotState::Settling; }, 10000));
    uint32_t bound = ProvisioningMachine::kPollPeriodMs;
    for (int rate : {115200, 57600, 38400, 19200, 9600})
        bound += ProbeReplyWaitMs(rate);
    EXPECT_LE(clock.now - plugged, bound);
    EXPECT_EQ(Slot(1).View().rate, 9600);
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
    EXPECT_EQ(told.records[0].result, RunOutcome::Success);
    EXPECT_EQ(told.records[0].detectedRate, 9600);
}

TEST_F(Slots, TheOperatorsStopTiesTheEntryOnceTheMdnWasWrittenAndReleaseFreesIt)
{
    Build(1, 2);
    At(1).Plug({"A1"});
    ASSERT_TRUE(RunUntil([&] { return At(1).Count("AT+WIMI=31000" + Mdn(1) + "\r") == 1; }));
    ASSERT_TRUE(Slot(1).StopRun());
    ASSERT_TRUE(RecordsAre(1));
    EXPECT_EQ(told.records[0].result, RunOutcome::Interrupted);
    RunFor(1000);
    ASSERT_TRUE(Slot(1).View().entry);
    EXPECT_EQ(Slot(1).View().entry->state, EntryState::Tied);

    std::optional<StoreResult<Entry>> released;
    station->Release(Mdn(1), [&](StoreResult<Entry> result) { released = result; });
    RunFor(1000);
    ASSERT_TRUE(released && released->Ok());
    EXPECT_EQ(store->Find(Mdn(1)).Value().state, EntryState::Free);
    ASSERT_TRUE(told.counts);
    EXPECT_EQ(told.counts->free, 2);
    // The slot's modem no longer holds it: its face shows it free, so the
    // operator is not offered to release it twice.
    ASSERT_TRUE(Slot(1).View().entry);
    EXPECT_EQ(Slot(1).View().entry->mdn, Mdn(1));
    EXPECT_EQ(Slot(1).View().entry->state, EntryState::Free);
}

TEST_F(Slots, AnEntryClaimedForARunStoppedMeanwhileGoesBackToTheList)
{
    Build(1, 2);
    At(1).Plug({"A1"});
    StopWhileClaiming(1);
}

TEST_F(Slots, AStationThatEndsStopsItsRunsAndKeepsTheirClaims)
{
    Build(2, 3);
    At(1).Plug({"A1"});
    ASSERT_TRUE(RunUntil([&] { return At(1).Count("AT+WMDN=" + Mdn(1) + "\r") == 1; }));
    station->Shutdown();
    ASSERT_TRUE(RecordsAre(1));
    EXPECT_EQ(told.records[0].result, RunOutcome::Interrupted);
    EXPECT_NE(told.logs["COM1"].find("Vavavediza Stopped"), std::string::npos);
    EXPECT_EQ(StateOf(1), SlotState::Stopped);
    EXPECT_EQ(StateOf(2), SlotState::Stopped);
    EXPECT_FALSE(At(1).port.open);
    queue->AnswerAll();
    EXPECT_EQ(std::count(queue->asked.begin(), queue->asked.end(), "finish"), 0);

    // Another station later: the claim is still the modem's.
    station.reset();
    OpenStore();
    const StoreResult<Entry> kept = store->Find(Mdn(1));
    ASSERT_TRUE(kept.Ok());
    EXPECT_EQ(kept.Value().state, EntryState::Claimed);
    EXPECT_FALSE(kept.Value().running);
    const StoreResult<Claim> again = store->ClaimEntry({list.path, "COM2", "/elsewhere", "A1"});
    ASSERT_TRUE(again.Ok());
    EXPECT_EQ(again.Value().kind, ClaimKind::Retry);
    EXPECT_EQ(again.Value().entry.mdn, Mdn(1));
}

TEST_F(Slots, IsDoneOnceEveryEntryIsUsedAndNoRunGoes)
{
    Build(2, 2, 500);
    EXPECT_FALSE(station->Done());
    At(1).Plug({"A1"});
    At(2).Plug({"A2"});
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
    EXPECT_FALSE(station->Done());
    ASSERT_TRUE(RunUntil([&] { return station->Done(); }));
    EXPECT_EQ(told.records.size(), 2u);
    std::set<std::string> mdns{told.records[0].mdn, told.records[1].mdn};
    EXPECT_EQ(mdns, (std::set<std::string>{Mdn(1), Mdn(2)}));
}

}  // namespace

// --- the records on a slow or failing disk ----------------------------------------

// The records are written on each slot's own thread: a disk that stalls
// holds up no slot (the other one runs its modem meanwhile), and the
// records' copy to the store waits for the record to be on the disk.
TEST_F(Slots, AStalledDiskHoldsNoSlotAndTheCopyWaitsForTheRecord)
{
    Build(2, 2);
    const auto copiesAsked = [&] { return std::count(queue->asked.begin(), queue->asked.end(), "copy"); };
    StallFsync stalled("/runs.jsonl", std::chrono::seconds(30));
    recordsHeld = true;
    At(1).Plug({"A1"});
    ASSERT_TRUE(RunUntil([&] { return told.records.size() >= 1; }));
    stalled.WaitHeld();
    const auto copiesBefore = copiesAsked();

    At(2).Plug({"A2"});
    ASSERT_TRUE(RunUntil([&] { return told.records.size() >= 2; }));
    EXPECT_EQ(told.records[1].result, RunOutcome::Success) << told.logs["COM2"];
    EXPECT_TRUE(Slot(1).Writing());
    EXPECT_EQ(copiesAsked(), copiesBefore);
    EXPECT_FALSE(station->Done());

    stalled.Release();
    recordsHeld = false;
    ASSERT_TRUE(RecordsAre(2));
    EXPECT_GT(copiesAsked(), copiesBefore);
    ASSERT_TRUE(RunUntil([&] { return station->Done(); }, 10000));
    EXPECT_EQ(RecordStore(dir.File("state")).ReadHistory(10).size(), 2u);
}

// A record that could not be written is said in its slot's log; the run's
// end still reaches the store.
TEST_F(Slots, ARecordNotWrittenIsSaidInTheSlot)
{
    Build(1, 1);
    FailCall failing(FailingCall::Fsync, "/runs.jsonl", EIO);
    At(1).Plug({"A1"});
    ASSERT_TRUE(RunUntil([&] { return RecordsAre(1); }));
    const std::string& log = told.logs["COM1"];
    EXPECT_NE(log.find("Run record not written: "), std::string::npos) << log;
    EXPECT_NE(log.find("/runs.jsonl: Input/output error"), std::string::npos) << log;
    ASSERT_TRUE(RunUntil([&] { return store->Find(Mdn(1)).Value().state == EntryState::Used; }, 15000));
}

// --- a slot on its own, on a host of the test's ------------------------------

namespace {

// What a slot's host gives it, and no station: a list that is in or not, and
// a store whose every availability answer is the case's, given when the
// test delivers it.
class FakeHost : public SlotHost, private SlotEvents {
public:
    explicit FakeHost(const std::string& stateDir) : stateDir(stateDir) {}

    Clock& GetClock() override { return clock; }
    const std::string& StateDir() const override { return stateDir; }
    uint32_t SettleMs() const override { return 2000; }
    SlotEvents& Events() override { return *this; }
    ClaimQueue& Store() override { return queue; }
    const WorkList& List() const override { return list; }
    bool Ready() const override { return ready; }
    void StoreAnswered(bool) override {}
    bool HoldsClaim(std::int64_t) const override { return false; }
    int ClaimsHeld() const override { return 0; }
    bool ReprovisionAllowed(const std::string&) const override { return false; }
    void Reprovisioned(const std::string&) override {}
    void ListChanged() override {}
    void RecordWritten() override {}

    // Answers the questions asked so far.
    void Deliver()
    {
        std::vector<ClaimQueue::Answer<ListAvailability>> due;
        due.swap(queue.pending);
        for (auto& answer : due)
            answer(queue.answer);
    }

    class Queue : public ClaimQueue {
    public:
        void Import(WorkList, Answer<ImportReport>) override { ADD_FAILURE() << "import"; }
        void ClaimEntry(ClaimRequest, Answer<Claim>) override { ADD_FAILURE() << "claim"; }
        void Provisioned(std::string, std::string, Answer<std::optional<ProvisionedRun>>) override
        {
            ADD_FAILURE() << "provisioned";
        }
        void Finish(Entry, RunEnd, Answer<Entry>) override { ADD_FAILURE() << "finish"; }
        void Release(std::string, Answer<Entry>) override { ADD_FAILURE() << "release"; }
        void Counts(std::string, Answer<ListCounts>) override { ADD_FAILURE() << "counts"; }
        void Availability(std::string, Answer<ListAvailability> give) override
        {
            ++asked;
            pending.push_back(std::move(give));
        }

        StoreResult<ListAvailability> answer{ListAvailability{}};
        std::vector<Answer<ListAvailability>> pending;
        int asked = 0;
    };

    FakeClock clock;
    Queue queue;
    WorkList list;
    bool ready = true;
    std::string log;

private:
    void SlotLog(const StationSlot&, const std::string& shown) override { log += shown; }
    void SlotChanged(const StationSlot&) override {}
    void SlotRunEnded(const StationSlot&, const RunRecord&) override { ADD_FAILURE() << "a run ended"; }

    std::string stateDir;
};

struct TimedPhaseCase {
    const char* name;
    bool listIn;
    std::optional<StoreError> failure;  // the store's answer, else a used-up list
    SlotState state;                    // where the slot stays
    int asked;                          // the store's questions in a minute of that
};

void PrintTo(const TimedPhaseCase& c, std::ostream* out)
{
    *out << c.name;
}

class TimedPhase : public ::testing::TestWithParam<TimedPhaseCase> {};

// A slot that waits in a timed phase asks the store once as it enters it and
// again only when the phase's time is over, however often it is stepped; a
// slot whose phase's guard holds it (the list not in) asks nothing.
TEST_P(TimedPhase, AsksTheStoreOnlyAsOftenAsThePhaseSays)
{
    const TimedPhaseCase& c = GetParam();
    TempDir dir{"vz_slot_host"};
    FakeHost host(dir.File("state"));
    host.ready = c.listIn;
    ListAvailability usedUp;
    usedUp.counts.used = 3;
    host.queue.answer = c.failure ? StoreResult<ListAvailability>(*c.failure) : StoreResult<ListAvailability>(usedUp);
    Socket socket;
    socket.Plug({"A1"});
    StationSlot slot(host, SlotPlace{"COM1", PortId{"/dev/ttyUSB0", "COM1"}}, socket.port);

    // Stepped whenever it wishes, its answers delivered at once.
    auto runFor = [&](uint32_t ms) {
        const uint32_t end = host.clock.now + ms;
        NextTick wish = NextTick::Now();
        uint32_t since = host.clock.now;
        for (int guard = 0; guard < 100000 && host.clock.now < end; ++guard) {
            host.Deliver();
            const bool due = wish.now || slot.Woken() || (wish.onInput && !socket.port.input.empty()) ||
                             Deadline{since, wish.afterMs.value_or(1000)}.ExpiredAt(host.clock.now);
            if (due) {
                wish = slot.Step();
                since = host.clock.now;
                continue;
            }
            const uint32_t wait = Deadline{since, wish.afterMs.value_or(1000)}.RemainingAt(host.clock.now);
            host.clock.now += std::min(std::max<uint32_t>(wait, 1), end - host.clock.now);
        }
    };
    runFor(5000);
    const int askedFirst = host.queue.asked;
    runFor(60000);
    EXPECT_EQ(slot.State(), c.state);
    EXPECT_EQ(host.queue.asked - askedFirst, c.asked) << host.log;
    EXPECT_EQ(socket.Count(kGsn), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Slot, TimedPhase,
    ::testing::Values(
        TimedPhaseCase{"UsedUpRechecks", true, std::nullopt, SlotState::UsedUp,
                       60000 / static_cast<int>(StationSlot::kUsedUpRecheckMs)},
        TimedPhaseCase{"StoreDownRetries", true, StoreError{StoreError::Kind::Unavailable, "down"},
                       SlotState::StoreUnavailable, 60000 / static_cast<int>(StationSlot::kStoreRetryMs)},
        TimedPhaseCase{"ListNotInWaits", false, std::nullopt, SlotState::Settling, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
