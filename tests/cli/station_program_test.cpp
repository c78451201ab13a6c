// vavavediza-cli --station from the outside: slots on links in a temporary
// folder, simulator programs started and ended at them as modems plugged in
// and taken out, the claim store and the records in a state folder of the
// test's own. The machine's own serial ports are kept out (an empty sysfs).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "station/sqlite_claim_store.h"
#include "station/store_url.h"
#include "tests/support/pg_test_server.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/label_listener.h"
#include "tests/support/sim_state_file.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kCli = VZ_CLI_PROGRAM;
const std::string kSim = VZ_SIM_PROGRAM;

std::string Mdn(int i)
{
    return std::to_string(5550000000LL + i);
}

// A simulated modem plugged into a slot: its program, its state file.
struct Modem {
    std::string stateFile;
    ChildProcess process;

    // Taken out: the program ends and its link goes. Returns what it kept.
    std::map<std::string, std::string> TakeOut()
    {
        process.Signal(SIGTERM);
        process.Wait(5s);
        return ReadKeyValues(stateFile);
    }
    // The commands it was sent, in order.
    static std::vector<std::string> Commands(const std::map<std::string, std::string>& state)
    {
        std::vector<std::string> commands;
        for (int i = 1; state.count("command." + std::to_string(i)) != 0; ++i)
            commands.push_back(state.at("command." + std::to_string(i)));
        return commands;
    }
};

int Count(const std::vector<std::string>& commands, const std::string& command)
{
    return static_cast<int>(std::count(commands.begin(), commands.end(), command));
}

class StationProgram : public ::testing::Test {
protected:
    StationProgram()
    {
        std::filesystem::create_directory(dir.File("sys"));
        for (int i = 1; i <= 3; ++i)
            slots.push_back(dir.File("slot" + std::to_string(i)));
    }

    void WriteList(int entries)
    {
        std::ofstream out(dir.File("list.txt"));
        out << "# issued for the test\n";
        for (int i = 1; i <= entries; ++i)
            out << Mdn(i) << "\n";
    }

    // A modem with the serial `serial` plugged into slot `slot` (1-based):
    // quick to restart and update, at 115200 unless told.
    Modem& Plug(int slot, const std::string& serial, std::vector<std::string> args = {})
    {
        auto modem = std::make_unique<Modem>();
        const std::string link = slots[static_cast<std::size_t>(slot - 1)];
        modem->stateFile = dir.File(serial + "-" + std::to_string(++plugged) + ".state");
        std::vector<std::string> argv{kSim,         "--link",  link,     "--state-file", modem->stateFile,
                                      "--serial",   serial,    "--baud", "115200",       "--restart-ms",
                                      "150",        "--ota-ms", "200"};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_TRUE(modem->process.Start(argv));
        const std::string ready = modem->process.ReadLine(5s);
        EXPECT_EQ(ready.rfind("vavavediza-sim: modem on " + link, 0), 0u) << ready << modem->process.Err();
        modems.push_back(std::move(modem));
        return *modems.back();
    }

    std::vector<std::string> Env(const std::string& state) const
    {
        std::string ports;
        for (const std::string& slot : slots)
            ports += (ports.empty() ? "" : ":") + slot;
        return {"VAVAVEDIZA_STATE_DIR=" + state, "VAVAVEDIZA_SYSFS=" + dir.File("sys"), "VAVAVEDIZA_PORTS=" + ports,
                "TERM=dumb"};
    }

    // A station on the list with a slot on each of `ports`, its state in
    // `state`.
    std::unique_ptr<ChildProcess> LaunchStation(const std::string& state, const std::vector<std::string>& ports,
                                                const std::vector<std::string>& extra)
    {
        std::vector<std::string> argv{kCli, "--station", "--worklist", dir.File("list.txt"), "--settle-ms", "200"};
        for (const std::string& slot : ports) {
            argv.push_back("--port");
            argv.push_back(slot);
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto launched = std::make_unique<ChildProcess>();
        EXPECT_TRUE(launched->Start(argv, Env(state)));
        return launched;
    }

    // The station of the test's state folder, on every slot.
    void StartStation(std::vector<std::string> extra = {}) { station = LaunchStation(stateDir, slots, extra); }

    // The next run record `of` prints.
    static json NextRecord(ChildProcess& of, std::chrono::milliseconds limit = 60s)
    {
        const std::string line = of.ReadLine(limit);
        if (line.empty()) {
            ADD_FAILURE() << "no record; standard error:\n" << of.Err();
            return json::object();
        }
        return json::parse(line);
    }
    json NextRecord(std::chrono::milliseconds limit = 60s) { return NextRecord(*station, limit); }

    // Until the standard error of `of` holds `text`.
    static bool SaysSoon(ChildProcess& of, const std::string& text, std::chrono::milliseconds limit = 30s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (of.Err().find(text) == std::string::npos && std::chrono::steady_clock::now() < end)
            of.Wait(50ms);
        return of.Err().find(text) != std::string::npos;
    }
    bool SaysSoon(const std::string& text, std::chrono::milliseconds limit = 30s)
    {
        return SaysSoon(*station, text, limit);
    }

    ProgramResult RunCli(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{kCli};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess cli;
        EXPECT_TRUE(cli.Start(argv, Env(stateDir)));
        ProgramResult result;
        result.exitCode = cli.Wait(30s);
        result.out = cli.Out();
        result.err = cli.Err();
        return result;
    }

    TempDir dir{"vz_station_e2e"};
    std::string stateDir = dir.File("state");
    std::vector<std::string> slots;
    std::vector<std::unique_ptr<Modem>> modems;
    std::unique_ptr<ChildProcess> station;  // the latest started
    int plugged = 0;
};

// The record of a run with the list's `entry`th MDN (on line entry + 1,
// below the list's comment).
void ExpectRun(const json& record, const std::string& serial, int entry, const std::string& result = "success")
{
    EXPECT_EQ(record.value("serial", ""), serial) << record.dump();
    EXPECT_EQ(record.value("mdn", ""), Mdn(entry)) << record.dump();
    EXPECT_EQ(record.value("entry", 0), entry + 1) << record.dump();
    EXPECT_EQ(record.value("result", ""), result) << record.dump();
}

TEST_F(StationProgram, ThreeSlotsHandOutAListOfSixAsModemsComeAndGo)
{
    WriteList(6);
    StartStation({"--json"});

    // A stays in its slot to the end: provisioned once.
    Modem& a = Plug(1, "A0000001");
    const json first = NextRecord();
    ExpectRun(first, "A0000001", 1);
    EXPECT_EQ(first["port"], slots[0]);
    EXPECT_EQ(first["worklist"], std::filesystem::canonical(dir.File("list.txt")).string());

    Modem& b = Plug(2, "B0000002");
    ExpectRun(NextRecord(), "B0000002", 2);
    b.TakeOut();

    // C fails after its MDN was written: the entry waits for C.
    Modem& c = Plug(3, "C0000003", {"--error-on", "AT+WIMI"});
    ExpectRun(NextRecord(), "C0000003", 3, "error");
    c.TakeOut();

    // D, at another rate, gets the next entry, not C's.
    Modem& d = Plug(2, "D0000004", {"--baud", "57600"});
    const json fourth = NextRecord();
    ExpectRun(fourth, "D0000004", 4);
    EXPECT_EQ(fourth["detected_rate"], 57600);
    d.TakeOut();

    // C again, mended: its own entry.
    Modem& cAgain = Plug(3, "C0000003");
    ExpectRun(NextRecord(), "C0000003", 3);
    cAgain.TakeOut();

    Modem& e = Plug(2, "E0000005");
    ExpectRun(NextRecord(), "E0000005", 5);
    e.TakeOut();

    // F takes the last entry with a long over-air update; G, meanwhile,
    // finds the list used up and is left alone.
    Plug(3, "F0000006", {"--ota-ms", "4000"});
    ASSERT_TRUE(SaysSoon("MDN " + Mdn(6) + " (line 7 of the work list)")) << station->Err();
    Modem& g = Plug(2, "G0000007");
    ASSERT_TRUE(SaysSoon("[" + slots[1] + "] Work list used up")) << station->Err();
    ExpectRun(NextRecord(), "F0000006", 6);

    // Every entry used and no run going: the station ends by itself.
    EXPECT_EQ(station->Wait(30s), 0) << station->Err();
    EXPECT_NE(station->Err().find("every entry of"), std::string::npos);

    const std::vector<std::string> aSent = Modem::Commands(a.TakeOut());
    EXPECT_EQ(Count(aSent, "AT+GSN"), 1);
    EXPECT_EQ(Count(aSent, "AT+WMDN=" + Mdn(1)), 1);
    const std::vector<std::string> gSent = Modem::Commands(g.TakeOut());
    EXPECT_EQ(Count(gSent, "AT+GSN"), 0);
    EXPECT_FALSE(gSent.empty());  // it was polled, and nothing more

    // The store agrees: every entry used, each by its modem.
    auto store = SqliteClaimStore::Open(stateDir);
    ASSERT_TRUE(store.Ok()) << store.Error().text;
    const char* serials[] = {"A0000001", "B0000002", "C0000003", "D0000004", "E0000005", "F0000006"};
    for (int i = 1; i <= 6; ++i) {
        const StoreResult<Entry> entry = store.Value()->Find(Mdn(i));
        ASSERT_TRUE(entry.Ok());
        EXPECT_EQ(entry.Value().state, EntryState::Used) << Mdn(i);
        EXPECT_EQ(entry.Value().serial, serials[i - 1]) << Mdn(i);
    }
    // Seven runs in the records, one a line of standard output.
    EXPECT_EQ(SplitLines(ReadWholeFile(stateDir + "/runs.jsonl")).size(), 7u);
}

TEST_F(StationProgram, AStopSignalStopsTheRunKeepsItsClaimAndTheEntryWaitsForThatModem)
{
    WriteList(2);
    StartStation();
    Modem& a = Plug(1, "A0000001", {"--ota-ms", "20000"});
    ASSERT_TRUE(SaysSoon("Over-Air-Updates")) << station->Err();
    station->Signal(SIGTERM);
    EXPECT_EQ(station->Wait(10s), 130);
    const std::vector<std::string> out = SplitLines(station->Out());
    ASSERT_EQ(out.size(), 1u) << station->Out();
    EXPECT_NE(out[0].find("interrupted (serial A0000001) at Over-Air-Updates, MDN " + Mdn(1)), std::string::npos)
        << out[0];
    EXPECT_NE(station->Err().find("Vavavediza Stopped"), std::string::npos);
    a.TakeOut();

    // The claim stays with A: another modem gets the next entry, A its own.
    {
        auto store = SqliteClaimStore::Open(stateDir);
        ASSERT_TRUE(store.Ok());
        EXPECT_EQ(store.Value()->Find(Mdn(1)).Value().state, EntryState::Claimed);
    }
    StartStation({"--json"});
    Plug(2, "B0000002");
    ExpectRun(NextRecord(), "B0000002", 2);
    Plug(1, "A0000001");
    ExpectRun(NextRecord(), "A0000001", 1);
    EXPECT_EQ(station->Wait(30s), 0) << station->Err();
}

// The same station started again and again over a modem that passed, and
// that modem taken out and put back: one MDN, until the operator asks for
// another with --reprovision, which is recorded as such and good for one run.
TEST_F(StationProgram, APassedModemGetsNoSecondMdnUnlessReprovisionAsksForOne)
{
    WriteList(3);
    StartStation({"--json"});
    Modem& a = Plug(1, "A0000001");
    const json first = NextRecord();
    ExpectRun(first, "A0000001", 1);
    EXPECT_EQ(first["claim"], 1);
    EXPECT_EQ(first["reprovision"], false);
    station->Signal(SIGTERM);
    EXPECT_EQ(station->Wait(10s), 130);

    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        StartStation({"--json"});
        ASSERT_TRUE(SaysSoon("[" + slots[0] + "] This modem is already provisioned with MDN " + Mdn(1) + " at "))
            << station->Err();
        ASSERT_TRUE(SaysSoon("(run 1); take the modem out (--reprovision A0000001 provisions it again)"))
            << station->Err();
        station->Signal(SIGTERM);
        EXPECT_EQ(station->Wait(10s), 130);
        EXPECT_TRUE(station->Out().empty()) << station->Out();
    }

    StartStation({"--json", "--reprovision", "A0000001"});
    const json again = NextRecord();
    ExpectRun(again, "A0000001", 2);
    EXPECT_EQ(again["claim"], 2);
    EXPECT_EQ(again["reprovision"], true);
    EXPECT_NE(station->Err().find("provisioned again, as the operator asked"), std::string::npos) << station->Err();
    const std::vector<std::string> sent = Modem::Commands(a.TakeOut());
    EXPECT_EQ(Count(sent, "AT+WMDN=" + Mdn(1)), 1);
    EXPECT_EQ(Count(sent, "AT+WMDN=" + Mdn(2)), 1);

    // Put back in the same station (in the next socket, at once): the
    // --reprovision was for one run.
    Modem& back = Plug(2, "A0000001");
    ASSERT_TRUE(SaysSoon("[" + slots[1] + "] This modem is already provisioned with MDN " + Mdn(2) + " at "))
        << station->Err();
    station->Signal(SIGTERM);
    EXPECT_EQ(station->Wait(10s), 130);
    EXPECT_EQ(Count(Modem::Commands(back.TakeOut()), "AT+WMDN=" + Mdn(3)), 0);

    auto store = SqliteClaimStore::Open(stateDir);
    ASSERT_TRUE(store.Ok()) << store.Error().text;
    EXPECT_EQ(store.Value()->Find(Mdn(3)).Value().state, EntryState::Free);
    const auto latest = store.Value()->Provisioned(std::filesystem::canonical(dir.File("list.txt")).string(), "A0000001");
    ASSERT_TRUE(latest.Ok() && latest.Value());
    EXPECT_EQ(latest.Value()->mdn, Mdn(2));
    EXPECT_TRUE(latest.Value()->reprovision);
    EXPECT_EQ(SplitLines(ReadWholeFile(stateDir + "/runs.jsonl")).size(), 2u);
}

TEST_F(StationProgram, ReleaseGivesATiedEntryBackAndSaysWhyItWillNot)
{
    WriteList(2);
    StartStation({"--json"});
    Modem& a = Plug(1, "A0000001", {"--error-on", "AT+WCMT"});
    ExpectRun(NextRecord(), "A0000001", 1, "error");
    a.TakeOut();
    station->Signal(SIGINT);
    EXPECT_EQ(station->Wait(10s), 130);

    const ProgramResult released = RunCli({"--release", Mdn(1)});
    EXPECT_EQ(released.exitCode, 0) << released.err;
    EXPECT_EQ(released.out, "MDN " + Mdn(1) + " released: line 2 of " +
                                std::filesystem::canonical(dir.File("list.txt")).string() +
                                " is free again (it was tied for serial A0000001 in " + slots[0] + ")\n");
    const ProgramResult again = RunCli({"--release", Mdn(1)});
    EXPECT_EQ(again.exitCode, 2);
    EXPECT_NE(again.err.find("is not claimed: nothing to release"), std::string::npos) << again.err;
    const ProgramResult unknown = RunCli({"--release", "5559999999"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_FALSE(unknown.err.empty());

    // Released: the next modem gets it, first in the list.
    StartStation({"--json"});
    Plug(2, "B0000002");
    ExpectRun(NextRecord(), "B0000002", 1);
    station->Signal(SIGTERM);
    EXPECT_EQ(station->Wait(10s), 130);
}

TEST_F(StationProgram, ReleaseOfAnEntryOfAModemWithoutSerialSaysItWaitedForAPerson)
{
    WriteList(2);
    const std::string listPath = std::filesystem::canonical(dir.File("list.txt")).string();
    {
        auto store = SqliteClaimStore::Open(stateDir);
        ASSERT_TRUE(store.Ok()) << store.Error().text;
        const CheckedWorkList checked = ReadWorkList(listPath);
        ASSERT_TRUE(checked.list);
        ASSERT_TRUE(store.Value()->Import(*checked.list).Ok());
        const auto claimed = store.Value()->ClaimEntry(ClaimRequest{listPath, "COM7", slots[0], std::nullopt});
        ASSERT_TRUE(claimed.Ok()) << claimed.Error().text;
        ASSERT_TRUE(store.Value()->Finish(claimed.Value().entry, RunEnd::FailedAfterMdn).Ok());
    }
    const ProgramResult released = RunCli({"--release", Mdn(1)});
    EXPECT_EQ(released.exitCode, 0) << released.err;
    EXPECT_EQ(released.out, "MDN " + Mdn(1) + " released: line 2 of " + listPath +
                                " is free again (it was tied for the modem without a serial in COM7: no modem could "
                                "be told to be that one, so it waited for a person)\n");
}

TEST_F(StationProgram, AStoreThatCannotBeOpenedEndsItAtOnceTouchingNoModem)
{
    WriteList(2);
    std::filesystem::create_directories(stateDir + "/station.sqlite");
    Modem& a = Plug(1, "A0000001");
    StartStation();
    EXPECT_EQ(station->Wait(30s), 1) << station->Err();
    EXPECT_NE(station->Err().find("the work list could not be brought into the claim store: "), std::string::npos)
        << station->Err();
    EXPECT_TRUE(station->Out().empty());
    EXPECT_EQ(Count(Modem::Commands(a.TakeOut()), "AT+GSN"), 0);
}

// The event lines of one slot, in the order written.
std::vector<json> EventsOf(const std::vector<json>& lines, const std::string& port)
{
    std::vector<json> events;
    for (const json& line : lines) {
        if (line.value("port", "") == port)
            events.push_back(line);
    }
    return events;
}

TEST_F(StationProgram, EventsGiveEachRunsStepsInOrderAndItsResultAndNothingOfARunWithoutAnEntry)
{
    WriteList(2);
    StartStation({"--events"});
    // A fails after its MDN was written: the first entry waits for A.
    Modem& a = Plug(1, "A0000001", {"--error-on", "AT+WIMI"});
    ASSERT_TRUE(SaysSoon("[" + slots[0] + "] ********** Vavavediza Stopped With Error")) << station->Err();
    a.TakeOut();
    Plug(2, "B0000002");
    ASSERT_TRUE(SaysSoon("[" + slots[1] + "] ********** Vavavediza Completed Successfully")) << station->Err();
    // C is asked its serial number, and the list has nothing for it: a run
    // that never had an entry, and no events.
    Plug(3, "C0000003");
    ASSERT_TRUE(SaysSoon("[" + slots[2] + "] Work list used up")) << station->Err();
    station->Signal(SIGTERM);
    EXPECT_EQ(station->Wait(10s), 130) << station->Err();

    std::vector<json> lines;
    for (const std::string& line : SplitLines(station->Out()))
        lines.push_back(json::parse(line));
    EXPECT_TRUE(EventsOf(lines, slots[2]).empty()) << station->Out();
    const std::vector<std::string> records = SplitLines(ReadWholeFile(stateDir + "/runs.jsonl"));
    ASSERT_EQ(records.size(), 2u);

    struct Expected {
        std::string port;
        std::string result;
        int lastStep;  // the index of the run's last step
        const std::string& record;
    };
    for (const Expected& run : {Expected{slots[0], "error", 4, records[0]}, Expected{slots[1], "success", 9, records[1]}}) {
        SCOPED_TRACE(run.port);
        const std::vector<json> events = EventsOf(lines, run.port);
        ASSERT_GE(events.size(), 4u) << station->Out();
        EXPECT_EQ(events.front()["event"], "run-started");
        // The serial number first, then every step once and in order, each
        // with its wait; the times as they came.
        std::vector<int> steps;
        int waits = 0;
        std::int64_t time = 0;
        for (const json& event : events) {
            EXPECT_GE(event["t_ms"].get<std::int64_t>(), time) << event.dump();
            time = event["t_ms"].get<std::int64_t>();
            if (event["event"] == "step") {
                steps.push_back(event["index"].get<int>());
                EXPECT_EQ(event["count"], 9);
            }
            if (event["event"] == "wait")
                ++waits;
        }
        std::vector<int> expected;
        for (int index = 0; index <= run.lastStep; ++index)
            expected.push_back(index);
        EXPECT_EQ(steps, expected);
        EXPECT_EQ(waits, run.lastStep + 1);
        EXPECT_EQ(events[1]["step"], "Read Serial Number");
        // The result last, holding the run record as it is in the records.
        const json& result = events.back();
        EXPECT_EQ(result["event"], "result");
        EXPECT_EQ(result["record"]["result"], run.result);
        // The file's line adds its link to the line before.
        json written = json::parse(run.record);
        EXPECT_TRUE(written.contains("prev")) << run.record;
        written.erase("prev");
        EXPECT_EQ(result["record"], written);
    }
}

TEST_F(StationProgram, TwoStationsShareOneListOnTheServerThroughAnOutage)
{
    NEED_SERVER();
    PgCluster& server = TestServer();
    const std::string url = server.CreateDatabase();
    const std::string name = "postgresql://station@127.0.0.1:" + std::to_string(server.Port()) + "/" +
                             PgCluster::DatabaseOf(url);
    slots.push_back(dir.File("slot4"));
    WriteList(6);
    // Two benches, each its own machine (state folder), two slots each.
    auto north = LaunchStation(dir.File("north"), {slots[0], slots[1]}, {"--store", url, "--json"});
    auto south = LaunchStation(dir.File("south"), {slots[2], slots[3]}, {"--store", url, "--json"});

    // A run in each, with a long over-air update; the server stops in it.
    std::vector<Modem*> first{&Plug(1, "N0000001", {"--ota-ms", "5000"}), &Plug(3, "S0000003", {"--ota-ms", "5000"})};
    ASSERT_TRUE(SaysSoon(*north, "[" + slots[0] + "] Please wait for over-air-updates")) << north->Err();
    ASSERT_TRUE(SaysSoon(*south, "[" + slots[2] + "] Please wait for over-air-updates")) << south->Err();
    ASSERT_TRUE(server.Stop());
    const auto stopped = std::chrono::steady_clock::now();

    // New modems meanwhile: no claim for them, and the slot says why.
    Modem& n2 = Plug(2, "N0000002");
    Modem& s4 = Plug(4, "S0000004");
    for (auto* bench : {north.get(), south.get()}) {
        const std::string slot = bench == north.get() ? slots[1] : slots[3];
        EXPECT_TRUE(SaysSoon(*bench, "[" + slot + "] The claim store did not answer: " + name)) << bench->Err();
    }
    // The runs going on finish, and are recorded here.
    std::vector<json> records{NextRecord(*north), NextRecord(*south)};
    for (const json& record : records)
        EXPECT_EQ(record.value("result", ""), "success") << record.dump();
    for (auto* bench : {north.get(), south.get()}) {
        EXPECT_TRUE(SaysSoon(*bench, "The run's end is not in the claim store yet: " + name)) << bench->Err();
        EXPECT_TRUE(SaysSoon(*bench, "the run records are not copied to the claim store yet: " + name))
            << bench->Err();
        // Nothing was asked of the new modems.
        EXPECT_EQ(bench->Err().find("---------- Read Serial Number", bench->Err().find("did not answer")),
                  std::string::npos)
            << bench->Err();
    }
    EXPECT_EQ(Count(Modem::Commands(ReadKeyValues(n2.stateFile)), "AT+GSN"), 0);
    EXPECT_EQ(Count(Modem::Commands(ReadKeyValues(s4.stateFile)), "AT+GSN"), 0);
    std::this_thread::sleep_until(stopped + 3s);
    ASSERT_TRUE(server.Start());

    // Back: the waiting modems get theirs, then two more take the rest.
    records.push_back(NextRecord(*north));
    records.push_back(NextRecord(*south));
    for (Modem* modem : first)
        modem->TakeOut();
    Plug(1, "N0000005");
    Plug(3, "S0000006");
    records.push_back(NextRecord(*north));
    records.push_back(NextRecord(*south));
    // Every entry used: both end by themselves.
    EXPECT_EQ(north->Wait(60s), 0) << north->Err();
    EXPECT_EQ(south->Wait(60s), 0) << south->Err();
    for (auto* bench : {north.get(), south.get()}) {
        EXPECT_NE(bench->Err().find("the run records are copied to the claim store again"), std::string::npos)
            << bench->Err();
        EXPECT_EQ(bench->Err().find(server.Password()), std::string::npos);
    }

    // No MDN twice, none lost.
    std::set<std::string> mdns;
    for (const json& record : records) {
        EXPECT_EQ(record.value("result", ""), "success") << record.dump();
        mdns.insert(record.value("mdn", ""));
    }
    EXPECT_EQ(mdns, (std::set<std::string>{Mdn(1), Mdn(2), Mdn(3), Mdn(4), Mdn(5), Mdn(6)}));
    const std::string database = PgCluster::DatabaseOf(url);
    EXPECT_EQ(server.Sql(database, "SELECT count(*) FROM vavavediza.entries WHERE state = 'used'"), "6");
    EXPECT_EQ(server.Sql(database, "SELECT count(*) FROM vavavediza.claims"), "6");
    // Nothing in the machines' own claim stores.
    EXPECT_FALSE(std::filesystem::exists(dir.File("north") + "/station.sqlite"));
    EXPECT_FALSE(std::filesystem::exists(dir.File("south") + "/station.sqlite"));

    // Every record on the server: the workshop's figures count them all.
    const ProgramResult stats = RunCli({"--stats", "--json", "--store", url});
    ASSERT_EQ(stats.exitCode, 0) << stats.err;
    const json figures = json::parse(stats.out);
    EXPECT_EQ(figures["runs"], 6) << stats.out;
    EXPECT_EQ(figures["successes"], 6) << stats.out;
}

TEST_F(StationProgram, ReleaseOnTheServerAndAServerThatIsDownAtTheStart)
{
    NEED_SERVER();
    PgCluster& server = TestServer();
    const std::string url = server.CreateDatabase();
    WriteList(2);
    StartStation({"--store", url, "--json"});
    Modem& a = Plug(1, "A0000001", {"--error-on", "AT+WCMT"});
    ExpectRun(NextRecord(), "A0000001", 1, "error");
    a.TakeOut();
    station->Signal(SIGINT);
    EXPECT_EQ(station->Wait(10s), 130);

    const ProgramResult released = RunCli({"--release", Mdn(1), "--store", url});
    EXPECT_EQ(released.exitCode, 0) << released.err;
    EXPECT_EQ(released.out, "MDN " + Mdn(1) + " released: line 2 of " +
                                std::filesystem::canonical(dir.File("list.txt")).string() +
                                " is free again (it was tied for serial A0000001 in " + slots[0] + ")\n");
    EXPECT_EQ(server.Sql(PgCluster::DatabaseOf(url), "SELECT state FROM vavavediza.entries WHERE mdn = '" + Mdn(1) + "'"),
              "free");
    const ProgramResult again = RunCli({"--release", Mdn(1), "--store", url});
    EXPECT_EQ(again.exitCode, 2);
    EXPECT_NE(again.err.find("is not claimed: nothing to release"), std::string::npos) << again.err;
    // The machine's own store never knew of it.
    EXPECT_FALSE(std::filesystem::exists(stateDir + "/station.sqlite"));

    ASSERT_TRUE(server.Stop());
    const std::string name = "postgresql://station@127.0.0.1:" + std::to_string(server.Port()) + "/" +
                             PgCluster::DatabaseOf(url) + ": cannot connect";
    const ProgramResult down = RunCli({"--release", Mdn(2), "--store", url});
    EXPECT_EQ(down.exitCode, 1);
    EXPECT_NE(down.err.find(name), std::string::npos) << down.err;
    EXPECT_EQ(down.err.find(server.Password()), std::string::npos) << down.err;
    // A station whose server is down at its start ends at once, touching
    // no modem.
    Modem& b = Plug(2, "B0000002");
    StartStation({"--store", url});
    EXPECT_EQ(station->Wait(30s), 1) << station->Err();
    EXPECT_NE(station->Err().find("the work list could not be brought into the claim store: " + name),
              std::string::npos)
        << station->Err();
    EXPECT_EQ(Count(Modem::Commands(b.TakeOut()), "AT+GSN"), 0);
    ASSERT_TRUE(server.Start());
}

TEST_F(StationProgram, APasswordInTheStoreIsWarnedOfAndAPasswordFileTakesItsPlace)
{
    NEED_SERVER();
    PgCluster& server = TestServer();
    // No ~/.pgpass of the machine's answers for the tests' server.
    const std::string noPgpass = "PGPASSFILE=" + dir.File("no-pgpass");
    auto countOf = [](const std::string& text, const std::string& part) {
        int n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    };
    const std::string warning = "warning: --store holds a password, which anyone on this machine can read (ps)";
    WriteList(1);

    // In the URL: it works, and is warned of once, pointing to ~/.pgpass.
    const std::string url = server.CreateDatabase();
    auto launch = [&](const std::string& state, const std::vector<std::string>& extra) {
        std::vector<std::string> argv{kCli, "--station", "--worklist", dir.File("list.txt"), "--settle-ms", "200",
                                      "--port", slots[0], "--json"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<std::string> env = Env(state);
        env.push_back(noPgpass);
        auto launched = std::make_unique<ChildProcess>();
        EXPECT_TRUE(launched->Start(argv, env));
        return launched;
    };
    auto inUrl = launch(dir.File("a"), {"--store", url});
    Modem& first = Plug(1, "A0000001");
    ExpectRun(NextRecord(*inUrl), "A0000001", 1);
    EXPECT_EQ(inUrl->Wait(30s), 0) << inUrl->Err();
    EXPECT_EQ(countOf(inUrl->Err(), warning), 1) << inUrl->Err();
    EXPECT_NE(inUrl->Err().find("~/.pgpass"), std::string::npos) << inUrl->Err();
    EXPECT_EQ(inUrl->Err().find(server.Password()), std::string::npos) << inUrl->Err();
    first.TakeOut();

    // In a file only the user reads: no warning, and the station works.
    const std::string plain = StoreUrlWithoutPassword(server.CreateDatabase());
    const std::string file = dir.File("password");
    std::ofstream(file) << server.Password() << "\n";
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    auto fromFile = launch(dir.File("b"), {"--store", plain, "--store-password-file", file});
    Plug(1, "B0000001");
    ExpectRun(NextRecord(*fromFile), "B0000001", 1);
    EXPECT_EQ(fromFile->Wait(30s), 0) << fromFile->Err();
    EXPECT_EQ(fromFile->Err().find("warning"), std::string::npos) << fromFile->Err();
    EXPECT_EQ(fromFile->Err().find(server.Password()), std::string::npos) << fromFile->Err();

    // Without it the server refuses, and says why without a password.
    auto without = launch(dir.File("c"), {"--store", plain});
    EXPECT_EQ(without->Wait(30s), 1) << without->Err();
    EXPECT_NE(without->Err().find("the work list could not be brought into the claim store: " + plain),
              std::string::npos)
        << without->Err();

    // A file others may read is refused before anything is touched.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    auto readable = launch(dir.File("d"), {"--store", plain, "--store-password-file", file});
    EXPECT_EQ(readable->Wait(30s), 2) << readable->Err();
    EXPECT_NE(readable->Err().find("has group or world access"), std::string::npos) << readable->Err();
    EXPECT_EQ(readable->Err().find(server.Password()), std::string::npos) << readable->Err();
    EXPECT_FALSE(std::filesystem::exists(dir.File("d")));

    // libpq's own PGPASSFILE (the ~/.pgpass format) serves as well.
    const std::string pgpass = dir.File("pgpass");
    std::ofstream(pgpass) << "127.0.0.1:" << server.Port() << ":*:station:" << server.Password() << "\n";
    ASSERT_EQ(::chmod(pgpass.c_str(), 0600), 0);
    ChildProcess stats;
    std::vector<std::string> env = Env(dir.File("b"));
    env.push_back("PGPASSFILE=" + pgpass);
    ASSERT_TRUE(stats.Start({kCli, "--history", "--store", plain, "--json"}, env));
    EXPECT_EQ(stats.Wait(30s), 0) << stats.Err();
    EXPECT_NE(stats.Out().find("\"B0000001\""), std::string::npos) << stats.Out();
}

struct BadStationLine {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // part of what standard error says
};

void PrintTo(const BadStationLine& c, std::ostream* os) { *os << c.name; }

class StationRefused : public StationProgram, public ::testing::WithParamInterface<BadStationLine> {};

TEST_P(StationRefused, BeforeAnythingIsTouched)
{
    std::ofstream(dir.File("bad.txt")) << "5551234567\n55x\n5551234567\n";
    WriteList(1);
    std::filesystem::create_directory(dir.File("folder"));
    std::vector<std::string> args;
    for (const std::string& arg : GetParam().args)
        args.push_back(arg.rfind("@", 0) == 0 ? dir.File(arg.substr(1)) : arg);
    const ProgramResult result = RunCli(args);
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_NE(result.err.find(GetParam().error), std::string::npos) << result.err;
    EXPECT_TRUE(result.out.empty());
    EXPECT_FALSE(std::filesystem::exists(stateDir + "/station.sqlite"));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, StationRefused,
    ::testing::Values(
        BadStationLine{"BadListLines", {"--station", "--worklist", "@bad.txt", "--port", "@slot1"},
                       "bad.txt: line 2: the MDN '55x' may hold digits only"},
        BadStationLine{"MissingList", {"--station", "--worklist", "@none.txt", "--port", "@slot1"}, "none.txt"},
        BadStationLine{"PortIsAFolder", {"--station", "--worklist", "@list.txt", "--port", "@folder"},
                       "is a folder, not a serial device"},
        BadStationLine{"PortTwiceByTwoNames",
                       {"--station", "--worklist", "@list.txt", "--port", "@slot1", "--port", "@./slot1"},
                       "is the port of --port"},
        BadStationLine{"UnknownCom", {"--station", "--worklist", "@list.txt", "--port", "COM9"}, "unknown port"},
        BadStationLine{"WithMdn", {"--station", "--worklist", "@list.txt", "--port", "@slot1", "--mdn", "1"},
                       "not --mdn"},
        BadStationLine{"EventsAndJson",
                       {"--station", "--worklist", "@list.txt", "--port", "@slot1", "--events", "--json"},
                       "--events and --json go one at a time"},
        BadStationLine{"StoreNotAServer",
                       {"--station", "--worklist", "@list.txt", "--port", "@slot1", "--store", "@state"},
                       "--store: a store is a server's URL"},
        BadStationLine{"ReleaseWithEvents", {"--release", "5551234567", "--events"}, "--release goes alone"},
        BadStationLine{"ReprovisionWithoutStation", {"--reprovision", "A0000001", "--port", "@slot1"},
                       "--reprovision go with --station"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A FIFO the test writes scans into, as a scanner types them.
class ScanFifo {
public:
    explicit ScanFifo(const std::string& path) : path(path)
    {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // Open for both ends: the station's open never waits, and its
        // reading never sees an end.
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
    }
    ~ScanFifo() { ::close(fd); }
    void Scan(const std::string& line)
    {
        const std::string text = line + "\n";
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    std::string path;
    int fd = -1;
};

std::vector<json> JsonLines(const std::string& file)
{
    std::vector<json> lines;
    for (const std::string& line : SplitLines(ReadWholeFile(file)))
        lines.push_back(json::parse(line));
    return lines;
}

}  // namespace

// The scanner on standard input: the modem's serial scanned before its run
// (the right one, a wrong one, one before the modem is in), and each label
// printed scanned back (the right label, a wrong one).
TEST_F(StationProgram, ScansOnStandardInputCheckTheModemAndItsLabel)
{
    LabelListener printer(LabelListener::Mode::Take);
    WriteList(2);
    const std::string label = dir.File("label.zpl");
    std::ofstream(label) << "^XA^FO10,10^FDSN ${serial} MDN ${mdn} ${slot}^FS^XZ";
    ScanFifo input(dir.File("stdin"));
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" < " + input.path, kCli, "--station",
                                  "--worklist", dir.File("list.txt"), "--settle-ms", "200", "--port", slots[0],
                                  "--port", slots[1], "--json", "--label", label, "--printer", printer.Url(), "--scan-each-label",
                                  "--scan-modem-first"};
    station = std::make_unique<ChildProcess>();
    ASSERT_TRUE(station->Start(argv, Env(stateDir)));

    // The modem waits for its scan; the right one lets its run go on.
    Modem& a = Plug(1, "A0000001");
    ASSERT_TRUE(SaysSoon("Scan this modem's serial number")) << station->Err();
    input.Scan("slot1 A0000001");
    ExpectRun(NextRecord(), "A0000001", 1);
    ASSERT_TRUE(SaysSoon("label printed; scan it")) << station->Err();
    // The slot's path as the field's hex escapes write its '_'.
    std::string slotShown;
    for (const char c : slots[0])
        slotShown += c == '_' ? std::string("_5F") : std::string(1, c);
    EXPECT_EQ(printer.Received(), "^XA^FO10,10^FH_^FDSN A0000001 MDN " + Mdn(1) + " " + slotShown + "^FS^XZ");

    // A wrong label scan is said and kept; the right one after it too.
    input.Scan("slot1 B0000002");
    ASSERT_TRUE(SaysSoon("label scan does not match: scanned B0000002, the label printed carries SN A0000001 MDN " +
                         Mdn(1)))
        << station->Err();
    input.Scan("slot1 A0000001");
    ASSERT_TRUE(SaysSoon("label scan matches")) << station->Err();
    a.TakeOut();

    // A modem that is not the one scanned: its run does not start.
    Modem& b = Plug(1, "B0000002");
    ASSERT_TRUE(SaysSoon("Scan this modem's serial number", 30s)) << station->Err();
    input.Scan("slot1 C0000003");
    ASSERT_TRUE(SaysSoon("Scanned C0000003, but this modem's serial is B0000002: its run does not start"))
        << station->Err();

    // Scanned before it is plugged in (the next slot): its run goes on at
    // once.
    input.Scan("slot2 D0000004");
    Plug(2, "D0000004");
    ExpectRun(NextRecord(), "D0000004", 2);
    ASSERT_TRUE(SaysSoon("label printed; scan it (MDN " + Mdn(2) + ")")) << station->Err();
    input.Scan("slot2 SN D0000004 MDN " + Mdn(2));
    // The list is used up and the last label scanned: the station ends.
    EXPECT_EQ(station->Wait(30s), 0) << station->Err();
    EXPECT_EQ(printer.Connections(), 2);
    EXPECT_EQ(Count(Modem::Commands(b.TakeOut()), "AT+WMDN=" + Mdn(2)), 0);

    const std::vector<json> lines = JsonLines(stateDir + "/labels.jsonl");
    std::vector<std::string> seen;
    for (const json& line : lines)
        seen.push_back(line["event"].get<std::string>() + " " + line.value("serial", "") + " " +
                       (line.contains("scan_matches") ? line["scan"].get<std::string>() + " " +
                                                            (line["scan_matches"].get<bool>() ? "ok" : "wrong")
                                                      : line["label"].get<std::string>()));
    EXPECT_EQ(seen, (std::vector<std::string>{"print A0000001 label printed", "scan A0000001 B0000002 wrong",
                                              "scan A0000001 A0000001 ok", "print D0000004 label printed",
                                              "scan D0000004 SN D0000004 MDN " + Mdn(2) + " ok"}));
}

// Scans from a FIFO: the modem's scan lets its run go on.
TEST_F(StationProgram, ScansFromAFifo)
{
    WriteList(1);
    ScanFifo fifo(dir.File("scans"));
    StartStation({"--json", "--scan-modem-first", "--scan-fifo", fifo.path});
    Plug(2, "A0000001");
    ASSERT_TRUE(SaysSoon("Scan this modem's serial number")) << station->Err();
    fifo.Scan("slot3 nothing here");
    fifo.Scan("slot9 A0000001");
    ASSERT_TRUE(SaysSoon("scan for 'slot9': no such slot")) << station->Err();
    fifo.Scan(slots[1] + " A0000001");
    ExpectRun(NextRecord(), "A0000001", 1);
    EXPECT_EQ(station->Wait(30s), 0) << station->Err();
}
