// The rig that puts a station together for a face: a slot, a port and a
// driver for each place, the store's driver first, all coming to one end;
// the store opened with the session's password as the face asks; and on one
// poll loop its drivers run a list to its end with a simulated modem.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/poll_loop.h"
#include "sim/modem_simulator.h"
#include "station/station_rig.h"
#include "tests/station/station_fixtures.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

// What the station told, and the rig ended as the command line ends it when
// its list cannot come in.
class Told : public StationEvents {
public:
    void SlotLog(const StationSlot&, const std::string&) override {}
    void SlotChanged(const StationSlot&) override {}
    void SlotRunEnded(const StationSlot& slot, const RunRecord& record) override
    {
        ended.push_back({slot.Name(), record.result});
    }
    void ListImported(const StoreResult<ImportReport>& result) override
    {
        imported = result;
        if (!result.Ok() && rig)
            rig->End();
    }
    void CountsChanged(const ListCounts& now) override
    {
        counts = now;
        if (endOnCounts && rig)
            rig->End();
    }

    StationRig* rig = nullptr;
    bool endOnCounts = false;
    std::optional<StoreResult<ImportReport>> imported;
    std::optional<ListCounts> counts;
    struct RunEnd {
        std::string slot;
        RunOutcome result;
    };
    std::vector<RunEnd> ended;
};

// A place the station opens by `path`, named as the operator named it.
SlotPlace PlaceAt(const std::string& name, const std::string& path)
{
    return SlotPlace{name, PortId{path, name}};
}

// Runs the rig's drivers on one poll loop until they end; a loop that
// never would is ended after a minute, and says so.
bool RunToEnd(StationRig& rig)
{
    PollLoop loop(SystemClock::Instance());
    for (LoopDriver* driver : rig.Drivers())
        loop.Add(*driver);
    int periods = 0;
    bool cut = false;
    loop.SetPeriodic(1000, [&] {
        if (++periods == 60) {
            cut = true;
            rig.End();
        }
    });
    rig.Begin();
    loop.Run();
    return !cut;
}

class StationRigTest : public ::testing::Test {
protected:
    TempDir dir{"vz_rig"};
    ScopedEnv state{"VAVAVEDIZA_STATE_DIR", dir.path};
    WorkList list = WriteList(dir.File("list.txt"), 1);
    Told told;
};

TEST_F(StationRigTest, EachPlaceGetsASlotAndADriverAfterTheStoresAndTheyAllEndTogether)
{
    StationRig rig(list, {PlaceAt("COM1", dir.File("slot1")), PlaceAt("COM2", dir.File("slot2"))},
                   SystemClock::Instance(), told, {.stateDir = dir.path, .reprovision = {"990000862471851"}});
    EXPECT_TRUE(rig.Station().ReprovisionAllowed("990000862471851"));
    EXPECT_FALSE(rig.Station().ReprovisionAllowed("990000862471852"));
    ASSERT_EQ(rig.SlotCount(), 2u);
    ASSERT_EQ(rig.Station().Slots().size(), 2u);
    const std::vector<LoopDriver*> drivers = rig.Drivers();
    ASSERT_EQ(drivers.size(), 5u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(&rig.Slot(i), rig.Station().Slots()[i].get());
        EXPECT_EQ(rig.Slot(i).Name(), "COM" + std::to_string(i + 1));
        EXPECT_EQ(rig.Slot(i).Place().StableName(), dir.File("slot" + std::to_string(i + 1)));
        // The record writes' answers wake their own drivers, watched on the
        // recorder's descriptor, before the slots they concern are stepped.
        EXPECT_GE(drivers[i + 1]->Descriptor(), 0);
        EXPECT_EQ(drivers[i + 1]->Descriptor(), rig.Slot(i).RecordDescriptor());
        EXPECT_EQ(drivers[i + 3], &rig.SlotDriver(i))
            << "the store's driver goes first, then the record writes', then each slot's";
    }
    for (const LoopDriver* driver : drivers)
        EXPECT_FALSE(driver->Finished());
    // A stop signal reaching any one of them ends them all.
    drivers[4]->Interrupt();
    EXPECT_TRUE(rig.Ended());
    for (const LoopDriver* driver : drivers)
        EXPECT_TRUE(driver->Finished());
}

// How the store is opened: the state folder's unless the face opens it
// itself, and then with the session's password in the URL it is given.
struct StoreCase {
    const char* name;
    std::string store;
    std::string password;
    bool faceOpens;             // the face's opener, which refuses
    std::string openedWith;     // what the face's opener was given
    bool imported;
};

void PrintTo(const StoreCase& c, std::ostream* os)
{
    *os << c.name;
}

class StationRigStore : public StationRigTest, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(StationRigStore, OpensTheStoreAsTheFaceAsks)
{
    const StoreCase& c = GetParam();
    std::optional<std::string> given;
    StationRig::Settings settings{.stateDir = dir.path, .store = c.store, .password = c.password};
    if (c.faceOpens) {
        settings.opener = [&given](const std::string& store) -> ClaimWorker::Opener {
            given = store;
            return []() -> StoreResult<std::unique_ptr<ClaimStore>> {
                return StoreError{StoreError::Kind::Unavailable, "the server is down"};
            };
        };
    }
    StationRig rig(list, {PlaceAt("COM1", dir.File("slot1"))}, SystemClock::Instance(), told, settings);
    told.rig = &rig;
    told.endOnCounts = true;
    ASSERT_TRUE(RunToEnd(rig)) << "the store never answered the import";
    ASSERT_TRUE(told.imported.has_value());
    EXPECT_EQ(told.imported->Ok(), c.imported);
    if (c.faceOpens) {
        EXPECT_EQ(given.value_or("(not asked)"), c.openedWith);
        ASSERT_FALSE(told.imported->Ok());
        EXPECT_EQ(told.imported->Error().text, "the server is down");
    } else {
        ASSERT_TRUE(told.counts.has_value());
        EXPECT_EQ(told.counts->free, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, StationRigStore,
    ::testing::Values(StoreCase{"StateFolders", "", "", false, "", true},
                      StoreCase{"FaceOpensIt", "postgresql://bench@db.example/claims", "", true,
                                "postgresql://bench@db.example/claims", false},
                      StoreCase{"WithTheSessionsPassword", "postgresql://bench@db.example/claims", "s3cret", true,
                                "postgresql://bench@db.example/claims?password=s3cret", false}),
    [](const ::testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

TEST_F(StationRigTest, ItsDriversOnOneLoopRunTheListToItsEnd)
{
    ModemSimulator::Options quick;
    quick.baudRate = 115200;
    quick.serial = "990000862471851";
    quick.restartTime = std::chrono::milliseconds(50);
    quick.otaTime = std::chrono::milliseconds(100);
    quick.otaProgressLines = 1;
    ModemSimulator modem(quick);
    ASSERT_TRUE(modem.Start(dir.File("slot2"))) << modem.LastError();

    // The modem in the second place; the first has nothing plugged in.
    StationRig rig(list, {PlaceAt("COM1", dir.File("slot1")), PlaceAt("COM2", dir.File("slot2"))},
                   SystemClock::Instance(), told, {.stateDir = dir.path, .settleMs = 100});
    told.rig = &rig;
    ASSERT_TRUE(RunToEnd(rig)) << "the station did not end by itself";
    modem.Stop();
    EXPECT_TRUE(rig.Ended());
    ASSERT_EQ(told.ended.size(), 1u);
    EXPECT_EQ(told.ended[0].slot, "COM2");
    EXPECT_EQ(told.ended[0].result, RunOutcome::Success);
    ASSERT_TRUE(told.counts.has_value());
    EXPECT_EQ(told.counts->used, 1);
    EXPECT_EQ(rig.Slot(0).State(), SlotState::NoPort);
}

}  // namespace
