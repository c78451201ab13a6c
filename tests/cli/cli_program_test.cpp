// vavavediza-cli from the outside, against vavavediza-sim programs on links
// in a temporary folder: results, exit statuses, run records, what the
// modems stored, bad input that never reaches a modem, a batch, and stop
// signals. The machine's own serial ports are kept out (an empty sysfs).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "link/port_map.h"
#include "link/serial_port.h"
#include "records/record_chain.h"
#include "records/record_store.h"
#include "tests/support/run_log.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/label_listener.h"
#include "tests/support/pty_client.h"
#include "tests/support/sim_state_file.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Paths of the command-line program and of the simulator, both given by build macros. Every
// CliProgram test starts these as child processes.
const std::string kCli = VZ_CLI_PROGRAM;
const std::string kSim = VZ_SIM_PROGRAM;
const std::string kMdn = "5551234567";
// The banner that an interrupted run writes last on standard error.
// InterruptInARunStopsItAndReleasesThePort compares the tail of standard error with it.
const std::string kStopped = "\n********** Vavavediza Stopped **********\n";

// One simulated modem: its program, its link and its state file.
struct Modem {
    // The path the simulator is told to take as its end of the link. Tests hand it to the CLI
    // either as a device path or through VAVAVEDIZA_PORTS.
    std::string link;
    std::string stateFile;
    ChildProcess process;

    // The state the simulator keeps; it writes it once more when it ends.
    std::map<std::string, std::string> StopAndReadState()
    {
        // Sends SIGTERM, then allows up to 5 s for the process to end. This way its last write of
        // the state file is finished before ReadKeyValues reads it.
        process.Signal(SIGTERM);
        process.Wait(5s);
        return ReadKeyValues(stateFile);
    }
};

struct CliResult {
    // Stays -1 unless Wait returns an exit status. LostPort reads -1 as a program still running
    // when the limit ran out.
    int status = -1;
    std::string out;
    std::string err;
};

class CliProgram : public ::testing::Test {
protected:
    CliProgram()
    {
        // Env points VAVAVEDIZA_SYSFS at this folder, which no test ever fills.
        std::filesystem::create_directory(dir.File("sys"));
    }

    // A modem that answers quickly: restart and over-air update in a blink.
    Modem& StartModem(const std::string& name, std::vector<std::string> args = {})
    {
        // Each modem lives behind a unique_ptr, so the reference this returns stays valid when
        // later calls grow the vector.
        auto modem = std::make_unique<Modem>();
        modem->link = dir.File(name);
        modem->stateFile = dir.File(name + ".state");
        // The caller's args are appended after these defaults, for example the "--ota-ms 4000" of
        // the good modem in a lost-port batch.
        std::vector<std::string> argv{kSim,         "--link",     modem->link, "--state-file", modem->stateFile,
                                      "--restart-ms", "150",      "--ota-ms",  "200"};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_TRUE(modem->process.Start(argv));
        // The CLI is started only after the simulator's first output line announces its link.
        // rfind(text, 0) is 0 only when the line starts with that text, so this is a prefix check.
        const std::string ready = modem->process.ReadLine(5s);
        EXPECT_EQ(ready.rfind("vavavediza-sim: modem on " + modem->link, 0), 0u) << ready << modem->process.Err();
        modems.push_back(std::move(modem));
        return *modems.back();
    }

    std::vector<std::string> Env() const
    {
        // The state folder receives runs.jsonl, the run log files and labels.jsonl, which the
        // tests read back from there. VAVAVEDIZA_PORTS is a colon-separated device list whose
        // order gives the COM numbers, and paths that do not exist take no number.
        return {"VAVAVEDIZA_STATE_DIR=" + stateDir, "VAVAVEDIZA_SYSFS=" + dir.File("sys"),
                "VAVAVEDIZA_PORTS=" + ports};
    }

    bool StartCli(ChildProcess& cli, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{kCli};
        argv.insert(argv.end(), args.begin(), args.end());
        return cli.Start(argv, Env());
    }

    // Waits up to `limit` for the program to end, then takes everything it wrote to each stream.
    // The status is whatever Wait returned, which is -1 when the limit ran out.
    CliResult RunCli(const std::vector<std::string>& args, std::chrono::milliseconds limit = 60s)
    {
        ChildProcess cli;
        EXPECT_TRUE(StartCli(cli, args));
        CliResult result;
        result.status = cli.Wait(limit);
        result.out = cli.Out();
        result.err = cli.Err();
        return result;
    }

    // The records in runs.jsonl as the runs printed them: each line's link
    // to the one before it ("prev") belongs to the file, and is checked and
    // left out.
    std::vector<json> RecordsWritten() const
    {
        std::vector<json> records;
        std::string before(kChainStart);
        for (const std::string& line : SplitLines(ReadWholeFile(stateDir + "/runs.jsonl"))) {
            json record = json::parse(line);
            if (record.contains("prev")) {
                EXPECT_EQ(record["prev"], before) << line;
                record.erase("prev");
            }
            // The hash is taken over the raw line, not over re-dumped JSON, so a change to any
            // stored byte breaks the next link.
            before = Sha256Hex(line);
            records.push_back(std::move(record));
        }
        return records;
    }

    // Another program holding `link` as this project's programs do, until
    // the test ends.
    void Hold(const std::string& link)
    {
        // The port stays open in holders until the fixture is destroyed. While it is held, the CLI
        // reports it busy and names this test program and its pid as the holder.
        holders.push_back(std::make_unique<SerialPort>());
        ASSERT_TRUE(holders.back()->Open(link, 9600));
    }

    std::string WriteBatch(const std::string& text)
    {
        // Files are numbered batch-1.txt, batch-2.txt and so on, so several batches in one test
        // never overwrite each other.
        const std::string path = dir.File("batch-" + std::to_string(++batches) + ".txt");
        std::ofstream(path) << text;
        return path;
    }

    TempDir dir{"vz_cli_e2e"};
    std::string stateDir = dir.File("state");
    std::string ports;  // VAVAVEDIZA_PORTS
    std::vector<std::unique_ptr<Modem>> modems;
    int batches = 0;

private:
    std::vector<std::unique_ptr<SerialPort>> holders;
};

TEST_F(CliProgram, GoodRunPrintsItsRecordAndTheModemHoldsIt)
{
    // The modem answers at 19200 while the run asks for 57600. The record therefore shows a
    // detected and a desired rate that differ, and the modem ends up storing the desired one.
    Modem& modem = StartModem("modem", {"--baud", "19200", "--rssi", "20"});
    ports = modem.link;
    const CliResult r = RunCli({"--port", "COM1", "--mdn", kMdn, "--min", "5559876543", "--rate", "57600", "--json",
                                "--operator", "Zoë O'Brien"});
    ASSERT_EQ(r.status, 0) << r.err;

    const std::vector<std::string> out = SplitLines(r.out);
    ASSERT_EQ(out.size(), 1u) << r.out;
    const json record = json::parse(out[0]);
    EXPECT_EQ(record["port"], "COM1");
    EXPECT_EQ(record["device"], modem.link);
    EXPECT_EQ(record["result"], "success");
    EXPECT_TRUE(record["failed_step"].is_null());
    EXPECT_EQ(record["detected_rate"], 19200);
    EXPECT_EQ(record["desired_rate"], 57600);
    EXPECT_EQ(record["mdn"], kMdn);
    EXPECT_EQ(record["min"], "5559876543");
    EXPECT_EQ(record["version"], "VZ-SIM Modem 2.1.7");
    EXPECT_EQ(record["signal_dbm"], -73);  // rssi 20
    EXPECT_EQ(record["ota"], "done");
    EXPECT_GT(record["duration_ms"].get<int>(), 2000);  // the pause before the version check
    EXPECT_TRUE(record["started_at"].is_string());
    EXPECT_EQ(record["program_version"], PROJECT_VERSION_TEXT);
    EXPECT_TRUE(record["station"].is_string());
    EXPECT_TRUE(record["user"].is_string());
    EXPECT_TRUE(record["worklist"].is_null());
    EXPECT_EQ(record["operator"], "Zoë O'Brien");
    ASSERT_TRUE(record["log_file"].is_string());

    // The log on standard error is the window's log, and the run's log file
    // holds the same.
    EXPECT_EQ(r.err.rfind("\n********** Vavavediza Initializing **********\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\n---------- Set Datalogger Settings ----------\n"), std::string::npos);
    // WithoutLineTimes takes the times off the log file's lines, after which the file must equal
    // standard error byte for byte.
    EXPECT_EQ(WithoutLineTimes(ReadWholeFile(stateDir + "/" + record["log_file"].get<std::string>())), r.err);

    // One record, the one printed.
    const std::vector<json> written = RecordsWritten();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], record);

    // What the modem stored.
    auto state = modem.StopAndReadState();
    EXPECT_EQ(state["committed_mdn"], kMdn);
    // The simulator keeps a 15-digit MIN whose last ten digits are the --min that was given.
    EXPECT_EQ(state["committed_min"], "310005559876543");
    EXPECT_EQ(state["stored_rate"], "57600");
    EXPECT_EQ(state["ota_completed"], "1");
    EXPECT_EQ(state["profile_saved"], "1");

    // The history shows it again.
    const CliResult history = RunCli({"--history", "5", "--json"});
    EXPECT_EQ(history.status, 0) << history.err;
    // The history prints exactly the JSON line the run printed, byte for byte.
    EXPECT_EQ(SplitLines(history.out), out);
    const CliResult table = RunCli({"--history"});
    EXPECT_EQ(table.status, 0);
    // The readable table separates port and result with two spaces.
    EXPECT_NE(table.out.find("COM1  success"), std::string::npos) << table.out;
}

TEST_F(CliProgram, ReadableResultLineForOneModem)
{
    Modem& modem = StartModem("modem", {"--baud", "115200"});
    // ports stays empty here, and the device is named by its path.
    const CliResult r = RunCli({"--port", modem.link, "--mdn", kMdn});
    ASSERT_EQ(r.status, 0) << r.err;
    // A device path that is not listed still gets a number.
    EXPECT_EQ(r.out.rfind("COM1 " + modem.link + ": success, MDN 5551234567, 115200 baud, -73 dBm, "
                          "over-air update done, ", 0), 0u) << r.out;
    // One modem gives one line on standard output.
    EXPECT_EQ(SplitLines(r.out).size(), 1u);
}

struct StopCase {
    const char* name;
    // fault holds extra simulator arguments; step is the failed_step the record must name.
    std::vector<std::string> fault;
    std::string step;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopAtStep : public CliProgram, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopAtStep, EndsWithStatusOneAndNamesTheStep)
{
    std::vector<std::string> args{"--baud", "115200"};
    args.insert(args.end(), GetParam().fault.begin(), GetParam().fault.end());
    Modem& modem = StartModem("modem", args);
    ports = modem.link;
    const CliResult r = RunCli({"--port", "COM1", "--mdn", kMdn, "--json"});
    // Status 1 means a run that ended in error. Its record is still printed and written once to
    // runs.jsonl.
    EXPECT_EQ(r.status, 1) << r.err;
    const json record = json::parse(r.out);
    EXPECT_EQ(record["result"], "error");
    EXPECT_EQ(record["failed_step"], GetParam().step);
    EXPECT_NE(r.err.find("\n********** Vavavediza Stopped With Error**********\n"), std::string::npos);
    ASSERT_EQ(RecordsWritten().size(), 1u);
    EXPECT_EQ(RecordsWritten()[0], record);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, StopAtStep,
    ::testing::Values(StopCase{"UnlockRefused", {"--error-on", "AT+WSPC"}, "Unlock Module"},
                      StopCase{"UpdateFails", {"--ota-error"}, "Over-Air-Updates"}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// A port that goes away in a long wait, for one modem and in a batch beside
// one that goes on. The run ends at once, not when the wait's limit is out
// (92 s in the update); only in the restart wait may the port come back,
// as a modem on USB does while it restarts.
struct LostCase {
    const char* name;
    // Simulator arguments that make this modem's port go away or restart.
    std::vector<std::string> fault;
    bool batch;
    std::string result;      // of the faulty modem's record
    std::string failedStep;  // "" for none
    std::string logLine;     // in standard error
};

void PrintTo(const LostCase& c, std::ostream* os) { *os << c.name; }

class LostPort : public CliProgram, public ::testing::WithParamInterface<LostCase> {};

TEST_P(LostPort, EndsTheRunAtOnceOrWaitsForTheRestart)
{
    const LostCase& c = GetParam();
    std::vector<std::string> args{"--baud", "115200"};
    args.insert(args.end(), c.fault.begin(), c.fault.end());
    // The faulty modem is started first, so in a batch the good one is modems.back().
    Modem& lost = StartModem("lost", args);
    ports = lost.link;
    CliResult r;
    if (c.batch) {
        Modem& good = StartModem("good", {"--baud", "115200", "--ota-ms", "4000"});
        ports += ":" + good.link;
        // The batch lists the lost modem, then the good one, both by path. The 20 s limit is far
        // below the 92 s wait named above, so a run that waited out the update would show as
        // status -1.
        r = RunCli({"--batch", WriteBatch(lost.link + ",5551234567\n" + good.link + ",5551234568\n"), "--json"},
                   20s);
    } else {
        r = RunCli({"--port", lost.link, "--mdn", kMdn, "--json"}, 20s);
    }
    ASSERT_NE(r.status, -1) << "still running after 20 s\n" << r.err;
    // 0 only for a success. A batch with one error and one success also ends with 1.
    EXPECT_EQ(r.status, c.result == "success" ? 0 : 1) << r.err;
    EXPECT_NE(r.err.find(c.logLine), std::string::npos) << r.err;

    std::map<std::string, json> byDevice;
    for (const std::string& line : SplitLines(r.out)) {
        // With exceptions turned off, a line that is not JSON gives a discarded value. The
        // is_object check then skips it, along with any object without "device".
        const json record = json::parse(line, nullptr, false);
        if (record.is_object() && record.contains("device"))
            byDevice[record["device"]] = record;
    }
    ASSERT_TRUE(byDevice.count(lost.link)) << r.out;
    EXPECT_EQ(byDevice[lost.link]["result"], c.result);
    if (c.failedStep.empty())
        EXPECT_TRUE(byDevice[lost.link]["failed_step"].is_null());
    else
        EXPECT_EQ(byDevice[lost.link]["failed_step"], c.failedStep);
    if (c.batch) {
        // The good modem beside the lost one still succeeds: one port's loss does not end the
        // other run.
        EXPECT_EQ(byDevice[modems.back()->link]["result"], "success") << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, LostPort,
    ::testing::Values(
        LostCase{"InTheUpdate", {"--ota-ms", "60000", "--hangup-after", "7000:-1"}, false, "error",
                 "Over-Air-Updates", ") disappeared"},
        LostCase{"InTheUpdateOfABatch", {"--ota-ms", "60000", "--hangup-after", "7000:-1"}, true, "error",
                 "Over-Air-Updates", ") disappeared"},
        LostCase{"UsbModemRestarting", {"--restart-ms", "1500", "--usb-restart", "600"}, false, "success", "",
                 ") went away and came back"},
        LostCase{"UsbModemRestartingInABatch", {"--restart-ms", "1500", "--usb-restart", "600"}, true, "success",
                 "", ") went away and came back"}),
    [](const testing::TestParamInfo<LostCase>& info) { return std::string(info.param.name); });

TEST_F(CliProgram, SilentModemIsNoModem)
{
    Modem& modem = StartModem("modem", {"--silent"});
    ports = modem.link;
    const CliResult r = RunCli({"--port", "COM1", "--mdn", kMdn});
    // Status 4 means no modem answered at any rate; the result line gives the same reason.
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(r.out.rfind("COM1 " + modem.link + ": no-modem (no modem answered at any rate)", 0), 0u) << r.out;
    EXPECT_NE(r.err.find("COM1 (" + modem.link + "): no modem answered at any rate"), std::string::npos);
    const std::vector<json> written = RecordsWritten();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["result"], "no-modem");
    // No log file is named, because without a modem no run began.
    EXPECT_TRUE(written[0]["log_file"].is_null());
    // It heard the probe at every rate, nothing else.
    auto state = modem.StopAndReadState();
    EXPECT_EQ(state["commands"], "1");  // only the probe at its own rate is understood
    EXPECT_EQ(state["command.1"], "AT+CSQ");
}

TEST_F(CliProgram, PortHeldByAnotherProgramIsStatusThree)
{
    Modem& modem = StartModem("modem");
    ports = modem.link;
    Hold(modem.link);
    const CliResult r = RunCli({"--port", "COM1", "--mdn", kMdn, "--baud", "9600"});
    // Status 3 means a port that could not be opened. The record for it is still written.
    EXPECT_EQ(r.status, 3) << r.err;
    // The holder is this test program, and the message names it.
    const std::string pid = std::to_string(::getpid());
    EXPECT_NE(r.err.find("COM1 (" + modem.link + ") could not be opened: busy: held by vz_cli_program_tests (pid " +
                         pid + "); close it there, or end it: kill " + pid),
              std::string::npos) << r.err;
    EXPECT_EQ(RecordsWritten().at(0)["result"], "open-failed");
}

// ---- Bad input: status 2, a message, and the modem hears nothing. ----

struct BadCase {
    const char* name;
    std::vector<std::string> args;  // {LINK} {DIR} {BATCH} are filled in
    std::string message;
    std::string batch;              // the batch file's text, when {BATCH} is used
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadInput : public CliProgram, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadInput, IsRefusedBeforeAnythingIsSent)
{
    Modem& modem = StartModem("modem");
    Modem& other = StartModem("other");
    ports = modem.link + ":" + other.link;
    std::filesystem::create_directory(dir.File("folder"));
    std::ofstream(dir.File("file")) << "text\n";
    std::string batch;
    // Replaces every occurrence of each key. It captures batch by reference, so while the batch
    // text itself is filled {BATCH} becomes empty. For the arguments and the message afterwards,
    // it becomes the written file's path.
    auto fill = [&](std::string text) {
        for (const auto& [key, value] : std::map<std::string, std::string>{
                 {"{LINK}", modem.link}, {"{OTHER}", other.link}, {"{DIR}", dir.path}, {"{BATCH}", batch}}) {
            // Each search starts again from the front, so no value may contain its own key.
            for (std::size_t at; (at = text.find(key)) != std::string::npos;)
                text.replace(at, key.size(), value);
        }
        return text;
    };
    if (!GetParam().batch.empty())
        batch = WriteBatch(fill(GetParam().batch));
    std::vector<std::string> args;
    for (const std::string& arg : GetParam().args)
        args.push_back(fill(arg));

    const CliResult r = RunCli(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(fill(GetParam().message)), std::string::npos) << r.err;
    // Whatever the input held, nothing that steers the terminal is echoed.
    EXPECT_EQ(r.err.find_first_of(std::string("\x1b\x07\x9b\0", 4)), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // No runs.jsonl at all means nothing was recorded, not even an open failure.
    EXPECT_FALSE(std::filesystem::exists(stateDir + "/runs.jsonl"));
    for (Modem* m : {&modem, &other}) {
        const auto state = m->StopAndReadState();
        // Either the simulator wrote no state, or it counted no command. The message's state.at is
        // evaluated only on failure, so it never runs on an empty state.
        EXPECT_TRUE(state.empty() || state.at("commands") == "0") << m->link << " heard " << state.at("commands");
    }
}

// Besides refusing the input, several cases check how it is echoed. Control bytes in a port or
// batch name come back as '?'. A ten-thousand-digit MIN is reported by its length rather than
// shown. A batch's errors carry the file's path before the line number.
INSTANTIATE_TEST_SUITE_P(
    Cli, BadInput,
    ::testing::Values(
        BadCase{"LettersInMdn", {"--port", "COM1", "--mdn", "55512x4567"}, "the MDN '55512x4567' may hold digits only"},
        BadCase{"EmptyMdn", {"--port", "COM1", "--mdn", ""}, "the MDN is empty"},
        BadCase{"LettersInMin", {"--port", "COM1", "--mdn", "5551234567", "--min", "5551;"},
                "the MIN '5551;' may hold digits only"},
        BadCase{"UnknownRate", {"--port", "COM1", "--mdn", "5551234567", "--rate", "14400"},
                "--rate '14400' is not a rate"},
        BadCase{"UnknownBaud", {"--port", "COM1", "--mdn", "5551234567", "--baud", "fast"},
                "--baud 'fast' is not a rate"},
        BadCase{"UnknownPort", {"--port", "COM9", "--mdn", "5551234567"}, "unknown port 'COM9'"},
        BadCase{"PortIsAFolder", {"--port", "{DIR}/folder", "--mdn", "5551234567"},
                "{DIR}/folder is a folder, not a serial device"},
        BadCase{"PortIsAFile", {"--port", "{DIR}/file", "--mdn", "5551234567"},
                "{DIR}/file is a regular file, not a serial device"},
        BadCase{"PortMissing", {"--port", "{DIR}/gone", "--mdn", "5551234567"}, "{DIR}/gone: no such device"},
        BadCase{"NoMdn", {"--port", "COM1"}, "--port wants --mdn too"},
        BadCase{"UnknownOption", {"--port", "COM1", "--mdn", "1", "--bogus"}, "Unknown option 'bogus'"},
        BadCase{"OptionWithoutValue", {"--port"}, "Missing value after '--port'"},
        BadCase{"TwoThingsAtOnce", {"--list-ports", "--history"}, "one at a time"},
        BadCase{"NothingToDo", {}, "say what to do"},
        BadCase{"BatchMissing", {"--batch", "{DIR}/none.txt"},
                "{DIR}/none.txt: cannot be read: No such file or directory"},
        BadCase{"BatchNameSteersTheTerminal", {"--batch", "{DIR}/\x1b[2J\x9bnone"},
                "{DIR}/?[2J?none: cannot be read: No such file or directory"},
        BadCase{"MdnOfSixteenDigits", {"--port", "COM1", "--mdn", "5551234567890123"},
                "the MDN has 16 digits, more than 15"},
        BadCase{"MinOfTenThousandDigits", {"--port", "COM1", "--mdn", "5551234567", "--min", std::string(10000, '5')},
                "the MIN has 10000 digits, more than 15"},
        BadCase{"MdnTwice", {"--port", "COM1", "--mdn", "5551234567", "--mdn", "5551234568"},
                "--mdn is given more than once"},
        BadCase{"PortTwice", {"--port", "COM1", "--mdn", "5551234567", "--port", "COM2"},
                "--port is given more than once"},
        BadCase{"HistoryNegative", {"--history", "-1"}, "--history N: N must be positive, a count of records, not '-1'"},
        BadCase{"PortSteersTheTerminal", {"--port", "{DIR}/\x1b]0;owned\x07", "--mdn", "5551234567"},
                "{DIR}/?]0;owned?: no such device"},
        BadCase{"BatchMdnOfSixteenDigits", {"--batch", "{BATCH}"},
                "{BATCH}: line 2: the MDN has 16 digits, more than 15", "COM1,5551234567\nCOM2,5551234567890123\n"},
        BadCase{"BatchPortSteersTheTerminal", {"--batch", "{BATCH}"},
                "{BATCH}: line 1: unknown port '?[2J?]0;x?'", "\x1b[2J\x1b]0;x\x07,5551234567\n"},
        BadCase{"BatchIsAFolder", {"--batch", "{DIR}/folder"}, "{DIR}/folder is a folder, not a batch file"},
        BadCase{"BatchLettersInMdn", {"--batch", "{BATCH}"}, "{BATCH}: line 2: the MDN '555x' may hold digits only",
                "COM1,5551234567\nCOM2,555x\n"},
        BadCase{"BatchUnknownRate", {"--batch", "{BATCH}"}, "{BATCH}: line 1: the rate '100' is not a rate",
                "COM1,5551234567,,100\nCOM2,5551234568\n"},
        BadCase{"BatchSamePortTwice", {"--batch", "{BATCH}"},
                "{BATCH}: line 3: COM1 ({LINK}) is on line 1 already",
                "COM1,5551234567\nCOM2,5551234568\n{LINK},5551234569\n"},
        BadCase{"BatchMissingField", {"--batch", "{BATCH}"}, "{BATCH}: line 2: the MDN is missing",
                "COM1,5551234567\n{OTHER}\n"},
        BadCase{"BatchUnknownPort", {"--batch", "{BATCH}"}, "{BATCH}: line 4: unknown port 'COM5'",
                "# modems\n\nCOM1,5551234567\nCOM5,5551234568\n"},
        BadCase{"BatchEmpty", {"--batch", "{BATCH}"}, "no modem in it", "# nothing yet\n"}),
    [](const testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

TEST_F(CliProgram, BatchListsItsFirstFiftyProblems)
{
    // Sixty lines, each naming an unknown port, COMx1 to COMx60.
    std::string text;
    for (int i = 1; i <= 60; ++i)
        text += "COMx" + std::to_string(i) + ",5551234567\n";
    const std::string batch = WriteBatch(text);
    const CliResult r = RunCli({"--batch", batch});
    EXPECT_EQ(r.status, 2);
    const std::vector<std::string> lines = SplitLines(r.err);
    // Fifty messages plus one line counting the rest (60 − 50 = 10), and nothing else on standard
    // error.
    ASSERT_EQ(lines.size(), 51u) << r.err;
    const std::string kind = "' (COMn as --list-ports shows, or a device path)";
    EXPECT_EQ(lines[0], "vavavediza-cli: " + batch + ": line 1: unknown port 'COMx1" + kind);
    EXPECT_EQ(lines[49], "vavavediza-cli: " + batch + ": line 50: unknown port 'COMx50" + kind);
    EXPECT_EQ(lines[50], "vavavediza-cli: " + batch + ": 10 more problems not listed");
}

// ---- Standard output that cannot be written. ----

struct FullCase {
    const char* name;
    std::vector<std::string> args;  // {LINK} is filled in
    int status;
    std::string message;
};

void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

class FullStandardOutput : public CliProgram, public ::testing::WithParamInterface<FullCase> {};

TEST_P(FullStandardOutput, IsAnError)
{
    Modem& modem = StartModem("modem", {"--baud", "115200"});
    ports = modem.link;
    // An earlier record gives --history something to write. With an empty store the history writes
    // nothing to standard output, as the IMEI-9 query in HistoryFiltersCsvAndStats shows, and the
    // full device would never be touched.
    RunRecord earlier{.port = "COM1", .device = modem.link, .result = RunOutcome::Success, .mdn = kMdn,
                      .min = kMdn};
    ASSERT_TRUE(RecordStore(stateDir).Append(earlier).Ok());
    // sh replaces itself with the CLI, with $0 as kCli and "$@" as the rest of argv. Wait
    // therefore sees the CLI's own status, while every write to its standard output goes to
    // /dev/full and fails with ENOSPC.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", kCli};
    for (const std::string& arg : GetParam().args)
        argv.push_back(arg == "{LINK}" ? modem.link : arg);
    ChildProcess cli;
    ASSERT_TRUE(cli.Start(argv, Env()));
    EXPECT_EQ(cli.Wait(60s), GetParam().status) << cli.Err();
    // The message ends with strerror(ENOSPC) and a newline, so the failed write must be caught and
    // reported, not dropped.
    EXPECT_NE(cli.Err().find("vavavediza-cli: " + GetParam().message + std::strerror(ENOSPC) + "\n"),
              std::string::npos) << cli.Err();
}

INSTANTIATE_TEST_SUITE_P(
    Cli, FullStandardOutput,
    ::testing::Values(
        FullCase{"Help", {"--help"}, 2, "standard output: "},
        FullCase{"Version", {"--version"}, 2, "standard output: "},
        FullCase{"ListPorts", {"--list-ports"}, 2, "standard output: "},
        FullCase{"History", {"--history"}, 2, "standard output: "},
        FullCase{"HistoryAsJson", {"--history", "--json"}, 2, "standard output: "},
        // A run keeps its status; what it could not say is said elsewhere.
        FullCase{"Run", {"--port", "{LINK}", "--mdn", "5551234567"}, 0,
                 "the results could not be written to standard output: "}),
    [](const testing::TestParamInfo<FullCase>& info) { return std::string(info.param.name); });

// ---- Many modems at once. ----

TEST_F(CliProgram, BatchOfEightWithTwoFaultyModems)
{
    // Each modem answers at its own rate, so detected_rate tells the eight apart.
    const std::vector<int> rates = {115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200};
    // Two of them fail, each at a step of its own.
    const std::map<int, std::pair<std::vector<std::string>, std::string>> faults = {
        {2, {{"--error-on", "AT+WMDN"}, "Enter MDN"}},
        {5, {{"--ota-error"}, "Over-Air-Updates"}},
    };
    // A good one whose restart report comes with the commit's OK.
    const int reportWithOk = 6;
    std::string text = "# eight modems\n";
    for (int i = 0; i < 8; ++i) {
        std::vector<std::string> args{"--baud", std::to_string(rates[i])};
        if (faults.count(i))
            args.insert(args.end(), faults.at(i).first.begin(), faults.at(i).first.end());
        if (i == reportWithOk)
            args.push_back("--report-with-commit-ok");
        Modem& modem = StartModem("m" + std::to_string(i), args);
        // Modem i sits on line i + 2 of the file, by path, with MDN 5551230000 + i and an empty
        // MIN. Its rate is 9600 for odd i and 115200 for even i. For example, modem 3 answers at
        // 19200 and is asked for 9600 with MDN 5551230003.
        text += modem.link + "," + std::to_string(5551230000 + i) + ",," + (i % 2 ? "9600" : "115200") + "\n";
    }
    const std::string batchFile = WriteBatch(text);
    const CliResult r = RunCli({"--batch", batchFile, "--json"});
    EXPECT_EQ(r.status, 1) << r.err;

    // Standard output: JSON Lines only, one per modem.
    std::map<std::string, json> byDevice;
    for (const std::string& line : SplitLines(r.out)) {
        const json record = json::parse(line);
        byDevice[record["device"]] = record;
    }
    ASSERT_EQ(byDevice.size(), 8u) << r.out;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE("modem " + std::to_string(i));
        const json& record = byDevice.at(modems[i]->link);
        // Every simulator is stopped here, the faulty ones too, before the continue below.
        auto state = modems[i]->StopAndReadState();
        EXPECT_EQ(record["detected_rate"], rates[i]);
        EXPECT_EQ(record["mdn"], std::to_string(5551230000 + i));
        // The work list and its line (the comment is line 1).
        EXPECT_EQ(record["worklist"], batchFile);
        EXPECT_EQ(record["entry"], i + 2);
        if (faults.count(i)) {
            EXPECT_EQ(record["result"], "error");
            EXPECT_EQ(record["failed_step"], faults.at(i).second);
            continue;
        }
        EXPECT_EQ(record["result"], "success");
        EXPECT_EQ(state["committed_mdn"], std::to_string(5551230000 + i));
        EXPECT_EQ(state["stored_rate"], i % 2 ? "9600" : "115200");
        EXPECT_EQ(record["desired_rate"], i % 2 ? 9600 : 115200);
    }

    // The log: every line carries its port; the summary table is on
    // standard error with --json, within 80 columns.
    for (const std::string& line : SplitLines(r.err)) {
        // Log lines start "[COMn". The summary's header starts "PORT ", its rows start "COMn" and
        // its note starts "(not shown: ". Any other line on standard error fails the test.
        const bool logLine = line.rfind("[COM", 0) == 0;
        const bool summary = line.rfind("PORT ", 0) == 0 || line.rfind("COM", 0) == 0 ||
                             line.rfind("(not shown: ", 0) == 0;
        EXPECT_TRUE(logLine || summary) << line;
        if (summary) {
            EXPECT_LE(line.size(), 80u) << line;
        }
    }
    EXPECT_NE(r.err.find("PORT "), std::string::npos);

    // One record and one log file per modem.
    const std::vector<json> written = RecordsWritten();
    // Eight records although two runs failed, and each record's log file exists in the state
    // folder.
    ASSERT_EQ(written.size(), 8u);
    for (const json& record : written) {
        ASSERT_TRUE(record["log_file"].is_string());
        EXPECT_TRUE(std::filesystem::exists(stateDir + "/" + record["log_file"].get<std::string>()));
    }
}

TEST_F(CliProgram, BatchWithoutJsonEndsWithTheSummaryOnStandardOutput)
{
    Modem& held = StartModem("held");
    Modem& good = StartModem("good", {"--baud", "115200"});
    // Only the held modem is listed, so it is COM1. The good one, given by path, is numbered COM2.
    ports = held.link;
    Hold(held.link);
    const CliResult r = RunCli({"--batch", WriteBatch("COM1,5551234567\n" + good.link + ",5551234568\n")});
    EXPECT_EQ(r.status, 3) << r.err;  // the worst of success and a port not opened
    const std::vector<std::string> out = SplitLines(r.out);
    // Two results as they end, the table's header and two rows, and what
    // the table left out to fit 80 columns.
    ASSERT_EQ(out.size(), 6u) << r.out;
    const std::string pid = std::to_string(::getpid());
    // The busy reason is part of the result line, and a port that never opened reports 0.0 s.
    EXPECT_EQ(out[0], "COM1 " + held.link + ": open-failed (busy: held by vz_cli_program_tests (pid " + pid +
                          "); close it there, or end it: kill " + pid + "), MDN 5551234567, 0.0 s");
    EXPECT_EQ(out[1].rfind("COM2 " + good.link + ": success", 0), 0u) << r.out;
    EXPECT_EQ(out[2].rfind("PORT  RESULT", 0), 0u) << out[2];
    EXPECT_EQ(out[5].rfind("(not shown: MIN", 0), 0u) << out[5];
    EXPECT_NE(out[3].find("COM1  open-failed"), std::string::npos) << out[3];
    EXPECT_NE(out[4].find("COM2  success"), std::string::npos) << out[4];
    EXPECT_NE(r.err.find("vavavediza-cli: COM1 (" + held.link + ") could not be opened: busy"), std::string::npos);
}

// A shell's low limit on open files: the soft limit is raised as far as the
// hard one allows; where that is not enough, the batch is refused before
// any modem hears a thing.
TEST_F(CliProgram, BatchUnderALowOpenFileLimit)
{
    std::string text;
    for (int i = 0; i < 8; ++i)
        text += StartModem("m" + std::to_string(i), {"--baud", "115200"}).link + "," +
                std::to_string(5551230000 + i) + "\n";
    const std::string batch = WriteBatch(text);
    // bash lowers the open-file limit to 16 and then replaces itself with the CLI, so the CLI
    // starts under that limit.
    auto run = [&](const std::string& limit) {
        ChildProcess cli;
        EXPECT_TRUE(cli.Start({"/bin/bash", "-c", "ulimit " + limit + " 16 && exec \"$0\" \"$@\"", kCli,
                               "--batch", batch, "--json"},
                              Env()));
        CliResult result;
        result.status = cli.Wait(60s);
        result.out = cli.Out();
        result.err = cli.Err();
        return result;
    };

    const CliResult refused = run("-n");  // soft and hard
    // With the hard limit at 16, the soft limit cannot rise, and the batch of eight is refused
    // with status 2 before any record is written.
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_NE(refused.err.find("vavavediza-cli: 8 modems at once need about "), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("and the limit is 16 (ulimit -n)"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_FALSE(std::filesystem::exists(stateDir + "/runs.jsonl"));
    // Every simulator's command count is still "0", so the refusal came before any probe.
    for (const auto& modem : modems)
        EXPECT_EQ(ReadKeyValues(modem->stateFile)["commands"], "0") << modem->link;

    const CliResult raised = run("-Sn");  // soft only
    EXPECT_EQ(raised.status, 0) << raised.err;
    const std::vector<std::string> results = SplitLines(raised.out);
    ASSERT_EQ(results.size(), 8u) << raised.out;
    for (const std::string& line : results)
        EXPECT_EQ(json::parse(line)["result"], "success") << line;
    // With only the soft limit lowered, all eight runs succeed and no open fails for lack of
    // descriptors.
    EXPECT_EQ(raised.err.find("Too many open files"), std::string::npos) << raised.err;
}

TEST_F(CliProgram, ClosedStandardStreamsNeverCarryTheLogIntoTheModem)
{
    // Started with standard output and error closed (as by a service
    // manager or a script's `>&- 2>&-`), the port must not take their place.
    Modem& modem = StartModem("modem", {"--baud", "115200"});
    ports = modem.link;
    ChildProcess cli;
    // The shell closes both streams and then becomes the CLI, which inherits them closed.
    ASSERT_TRUE(cli.Start({"/bin/sh", "-c", "exec \"$0\" \"$@\" >&- 2>&-", kCli, "--port", "COM1", "--mdn", kMdn},
                          Env()));
    EXPECT_EQ(cli.Wait(60s), 0);
    const std::vector<json> written = RecordsWritten();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["result"], "success");
    EXPECT_EQ(written[0]["version"], "VZ-SIM Modem 2.1.7");
    auto state = modem.StopAndReadState();
    EXPECT_EQ(state["command.1"], "AT+CSQ");  // the probe
    // Had the log gone into the port, other text would appear before or between the probe and
    // ATI3.
    EXPECT_EQ(state["command.2"], "ATI3");
    EXPECT_EQ(state["committed_mdn"], kMdn);
}

// ---- Stop signals. ----

// Whether the tty behind `path` is still marked exclusive.
bool Exclusive(const std::string& path)
{
    // O_NOCTTY keeps the tty from becoming this process's controlling terminal, and O_NONBLOCK
    // keeps open from waiting on the line. A path that cannot be opened counts as not exclusive.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    // TIOCGEXCL stores a nonzero value when exclusive mode is set. The ioctl's result is not
    // checked, so a failed call leaves 0.
    int exclusive = 0;
    ::ioctl(fd, TIOCGEXCL, &exclusive);
    ::close(fd);
    return exclusive != 0;
}

TEST_F(CliProgram, InterruptInARunStopsItAndReleasesThePort)
{
    // A restart long enough to be interrupted in.
    Modem& modem = StartModem("modem", {"--baud", "115200", "--restart-ms", "20000"});
    ports = modem.link;
    ChildProcess cli;
    ASSERT_TRUE(StartCli(cli, {"--port", "COM1", "--mdn", kMdn}));
    // Each poll lets the program run up to 20 ms, then looks for the restart step's banner in the
    // standard error gathered so far, for at most 20 s.
    ASSERT_TRUE(WaitUntil([&] {
        cli.Wait(20ms);
        return cli.Err().find("---------- Wait For Reboot ----------") != std::string::npos;
    }, 20s)) << cli.Err();
    ASSERT_TRUE(cli.Signal(SIGINT));
    // 130 is the status of a stopped run, the same the help text announces with "130 stopped by".
    EXPECT_EQ(cli.Wait(10s), 130);
    EXPECT_EQ(cli.Out().rfind("COM1 " + modem.link + ": interrupted at Wait For Reboot", 0), 0u) << cli.Out();
    ASSERT_GE(cli.Err().size(), kStopped.size());
    // The banner is the very last thing written to standard error.
    EXPECT_EQ(cli.Err().substr(cli.Err().size() - kStopped.size()), kStopped);

    // Released: the exclusive flag is cleared, and another program opens it.
    EXPECT_FALSE(Exclusive(modem.link));
    SerialPort next;
    EXPECT_TRUE(next.Open(modem.link, 115200)) << next.LastError();

    const std::vector<json> written = RecordsWritten();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["result"], "interrupted");
    EXPECT_EQ(written[0]["failed_step"], "Wait For Reboot");
    // An interrupted run still keeps its log file.
    EXPECT_TRUE(std::filesystem::exists(stateDir + "/" + written[0]["log_file"].get<std::string>()));
}

class SignalWhileDetecting : public CliProgram, public ::testing::WithParamInterface<int> {};

TEST_P(SignalWhileDetecting, AbandonsTheProbe)
{
    Modem& modem = StartModem("modem", {"--silent"});
    ports = modem.link;
    ChildProcess cli;
    ASSERT_TRUE(StartCli(cli, {"--port", "COM1", "--mdn", kMdn, "--json"}));
    // The probe is under way once the modem has heard something.
    ASSERT_TRUE(WaitUntil([&] { return ReadKeyValues(modem.stateFile)["commands"] == "1"; }, 10s));
    ASSERT_TRUE(cli.Signal(GetParam()));
    // SIGTERM and SIGHUP end the program with 130, like SIGINT.
    EXPECT_EQ(cli.Wait(10s), 130);
    const json record = json::parse(cli.Out());
    EXPECT_EQ(record["result"], "interrupted");
    // The signal came during the probe, before any step began, so failed_step is null.
    EXPECT_TRUE(record["failed_step"].is_null());
    EXPECT_EQ(RecordsWritten().at(0), record);
    EXPECT_FALSE(Exclusive(modem.link));
}

INSTANTIATE_TEST_SUITE_P(Cli, SignalWhileDetecting, ::testing::Values(SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "Term" : "Hup");
                         });

// Started under nohup, a hang-up is no reason to stop: the probe goes on
// to its own end.
TEST_F(CliProgram, HangUpIgnoredAtStartStaysIgnored)
{
    Modem& modem = StartModem("modem", {"--silent"});
    ports = modem.link;
    ChildProcess cli;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous = {};
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &previous), 0);  // inherited by the program, as nohup does it
    // SIG_IGN is set only around this start and restored right after, so the test process itself
    // does not go on ignoring SIGHUP.
    const bool started = StartCli(cli, {"--port", "COM1", "--mdn", kMdn, "--json"});
    ::sigaction(SIGHUP, &previous, nullptr);
    ASSERT_TRUE(started);
    ASSERT_TRUE(WaitUntil([&] { return ReadKeyValues(modem.stateFile)["commands"] == "1"; }, 10s));
    ASSERT_TRUE(cli.Signal(SIGHUP));
    // Status 4 and "no-modem": the signal did not stop the probe, which ran until no modem had
    // answered.
    EXPECT_EQ(cli.Wait(30s), 4) << cli.Err();
    EXPECT_EQ(json::parse(cli.Out())["result"], "no-modem");
}

// ---- Ports. ----

TEST_F(CliProgram, ListPortsShowsTheWindowsPortNames)
{
    Modem& a = StartModem("first");
    Modem& b = StartModem("second");
    // A path that does not exist sits between the two. It gets no line and no number, so the
    // second modem is COM2.
    ports = a.link + ":" + dir.File("absent") + ":" + b.link;
    const CliResult r = RunCli({"--list-ports"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The device column is padded to the longer path ("second" is one character longer than
    // "first"), and the last column is the name given to StartModem.
    const std::string pad(b.link.size() - a.link.size(), ' ');
    EXPECT_EQ(r.out, "COM1  " + a.link + pad + "  first\nCOM2  " + b.link + "  second\n");
}

TEST_F(CliProgram, AutoUsesTheOnePortWithAModem)
{
    // A port another program holds, and one with a modem.
    Modem& held = StartModem("held");
    Modem& modem = StartModem("modem", {"--baud", "38400"});
    ports = held.link + ":" + modem.link;
    // Holding COM1 leaves COM2 as the only port that can be probed.
    Hold(held.link);
    const CliResult r = RunCli({"--port", "auto", "--mdn", kMdn, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json record = json::parse(r.out);
    EXPECT_EQ(record["port"], "COM2");
    EXPECT_EQ(record["detected_rate"], 38400);
    EXPECT_EQ(modem.StopAndReadState()["committed_mdn"], kMdn);
    // The modem that may be behind the held port is not forgotten.
    EXPECT_NE(r.err.find("vavavediza-cli: --port auto: not searched: COM1 " + held.link +
                         ": busy: held by vz_cli_program_tests (pid " + std::to_string(::getpid()) + ")"),
              std::string::npos) << r.err;
}

TEST_F(CliProgram, AutoWithOnlyABusyPortSaysBusy)
{
    Modem& held = StartModem("held");
    ports = held.link;
    Hold(held.link);
    const CliResult r = RunCli({"--port", "auto", "--mdn", kMdn});
    // With nothing searchable the status is 3, as for a busy named port, and the result line
    // begins with "auto:" instead of a port.
    EXPECT_EQ(r.status, 3) << r.err;
    // The holder is named, this test's own program.
    const std::string busy = "COM1 " + held.link + ": busy: held by vz_cli_program_tests (pid " +
                             std::to_string(::getpid()) + ")";
    EXPECT_EQ(r.out.rfind("auto: open-failed (" + busy, 0), 0u) << r.out;
    EXPECT_NE(r.err.find(busy), std::string::npos) << r.err;
    EXPECT_EQ(RecordsWritten().at(0)["result"], "open-failed");
    // The held modem heard nothing.
    EXPECT_EQ(held.StopAndReadState()["commands"], "0");
}

TEST_F(CliProgram, StopWhileSearchingThePortsRecordsTheSearch)
{
    Modem& a = StartModem("a", {"--silent"});
    Modem& b = StartModem("b", {"--silent"});
    ports = a.link + ":" + b.link;
    ChildProcess cli;
    ASSERT_TRUE(StartCli(cli, {"--port", "auto", "--mdn", kMdn, "--json"}));
    // A silent modem at 9600 understands the probe after those at 115200,
    // 57600, 38400 and 19200 have had their 500 ms each.
    ASSERT_TRUE(WaitUntil([&] { return ReadKeyValues(a.stateFile)["commands"] == "1"; }, 10s));
    ASSERT_TRUE(cli.Signal(SIGINT));
    EXPECT_EQ(cli.Wait(10s), 130);
    const json record = json::parse(cli.Out());
    EXPECT_EQ(record["result"], "interrupted");
    // The record's duration covers the search from its start: at least the four 500 ms windows, 4
    // × 500 = 2000 ms.
    EXPECT_GE(record["duration_ms"].get<int>(), 2000);
    EXPECT_EQ(RecordsWritten().at(0), record);
}

// Run in a terminal of its own (script(1) gives it one), the program is
// pointed at that terminal: refused, with the terminal's settings as they
// were, and nothing of a probe on the screen.
TEST_F(CliProgram, OwnTerminalIsRefusedAndLeftAsFound)
{
    ChildProcess session;
    // stty -g prints the terminal's settings before and after the CLI, and echo prints its status.
    // The session's output is thus five lines: settings, error, result, status and settings.
    std::string command = "stty -g; '" + kCli + "' --port /dev/tty --mdn " + kMdn + "; echo \"status $?\"; stty -g";
    ASSERT_TRUE(session.Start({"/usr/bin/script", "-qec", command, "/dev/null"}, Env()));
    EXPECT_EQ(session.Wait(20s), 0) << session.Err();
    std::vector<std::string> lines;
    for (std::string line : SplitLines(session.Out())) {
        // Through the pseudo-terminal, lines end with CR LF; the CR is dropped before comparing.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 5u) << session.Out();
    EXPECT_EQ(lines[1], "vavavediza-cli: COM1 (/dev/tty) could not be opened: "
                        "the terminal this program runs in, not a modem's port");
    EXPECT_EQ(lines[2].rfind("COM1 /dev/tty: open-failed (the terminal this program runs in", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "status 3");
    // The same settings before and after mean the terminal was left as found.
    EXPECT_EQ(lines[4], lines[0]) << "the terminal's settings changed";
    // No "AT" appears anywhere, so no probe reached the screen.
    EXPECT_EQ(session.Out().find("AT"), std::string::npos) << session.Out();
}

TEST_F(CliProgram, AutoWithTwoModemsIsAUsageErrorThatListsThem)
{
    Modem& a = StartModem("a", {"--baud", "115200"});
    Modem& b = StartModem("b", {"--baud", "57600"});
    ports = a.link + ":" + b.link;
    const CliResult r = RunCli({"--port", "auto", "--mdn", kMdn});
    // Two ports answering is a usage error, status 2, and the message lists each port with the
    // rate it answered at.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("more than one port"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("COM1 " + a.link + ": a modem answered at 115200 baud"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("COM2 " + b.link + ": a modem answered at 57600 baud"), std::string::npos) << r.err;
    EXPECT_EQ(a.StopAndReadState()["commands"], "1");  // the probe, nothing more
}

// The questions asked of a state folder whose records the test wrote.
TEST_F(CliProgram, HistoryFiltersCsvAndStats)
{
    std::filesystem::create_directories(stateDir);
    std::ofstream out(stateDir + "/runs.jsonl");
    // Builds one record line by hand. failed_step is "Unlock Module" for an error and null
    // otherwise.
    auto record = [](const std::string& mdn, const char* result, const char* started, int ms) {
        return R"({"port":"COM1","device":"/dev/ttyUSB0","result":")" + std::string(result) +
               R"(","failed_step":)" + (std::string(result) == "error" ? "\"Unlock Module\"" : "null") +
               R"(,"mdn":")" + mdn + R"(","min":")" + mdn + R"(","duration_ms":)" + std::to_string(ms) +
               R"(,"started_at":")" + started + R"(","program_version":"0.1.0"})" + "\n";
    };
    // Four records: one error on 12-12, then on 12-13 two successes and one error. Their durations
    // are 10, 40, 60 and 5 s.
    out << record("5550000001", "error", "2026-12-12T08:00:00.000Z", 10000)
        << record("5550000001", "success", "2026-12-13T08:00:00.000Z", 40000)
        << record("5550000002", "success", "2026-12-13T08:02:00.000Z", 60000)
        << record("5550000003", "error", "2026-12-13T08:04:00.000Z", 5000);
    out.close();

    const CliResult byMdn = RunCli({"--history", "--mdn", "5550000001", "--json"});
    EXPECT_EQ(byMdn.status, 0) << byMdn.err;
    // Both runs of 5550000001 match, oldest first, so the second line is the 12-13 success.
    ASSERT_EQ(SplitLines(byMdn.out).size(), 2u) << byMdn.out;
    EXPECT_EQ(json::parse(SplitLines(byMdn.out)[1])["started_at"], "2026-12-13T08:00:00.000Z");

    const CliResult csv = RunCli({"--history", "--since", "2026-12-13T00:00:00Z", "--result", "success", "--csv"});
    EXPECT_EQ(csv.status, 0) << csv.err;
    const auto rows = SplitLines(csv.out);
    // The header plus the two successes since 12-13, with lines ended by CR LF.
    ASSERT_EQ(rows.size(), 3u) << csv.out;
    EXPECT_EQ(rows[0].rfind("started_at,station,user,port,", 0), 0u);
    // station and user are empty because these records have neither.
    EXPECT_EQ(rows[1].rfind("2026-12-13T08:00:00.000Z,,,COM1,/dev/ttyUSB0,", 0), 0u) << rows[1];
    EXPECT_NE(csv.out.find("\r\n"), std::string::npos);

    const CliResult none = RunCli({"--history", "--serial", "IMEI-9"});
    // No match is not an error: status 0, nothing on standard output and a note on standard error.
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("no recorded run matches"), std::string::npos) << none.err;

    const CliResult stats = RunCli({"--stats", "--since", "2026-12-13T00:00:00Z", "--json"});
    EXPECT_EQ(stats.status, 0) << stats.err;
    const json figures = json::parse(stats.out);
    // Since 12-13 there are 3 runs and 2 successes, giving a yield of 2/3.
    EXPECT_EQ(figures["runs"], 3);
    EXPECT_EQ(figures["successes"], 2);
    EXPECT_EQ(figures["first_pass_yield"], 2.0 / 3);
    // 50000 is the median over the successes, (40000 + 60000) / 2. Over all three runs it would be
    // 40000.
    EXPECT_EQ(figures["median_run_ms"], 50000);
    EXPECT_EQ(figures["failures_by_step"][0]["step"], "Unlock Module");

    const CliResult table = RunCli({"--stats"});
    EXPECT_EQ(table.status, 0) << table.err;
    // Without --since all four runs count: 2 successes and 2 errors.
    EXPECT_EQ(table.out.rfind("runs                4  (success 2, error 2)\n", 0), 0u) << table.out;

    const CliResult bad = RunCli({"--stats", "--result", "passed"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--result wants one of"), std::string::npos) << bad.err;
}

// A records file a hostile modem and a careless hand have been at: formulas
// and escape sequences in the text, lines that are no records.
TEST_F(CliProgram, HostileRecordsAreShownSafelyAndDamagedLinesAreCounted)
{
    std::filesystem::create_directories(stateDir);
    const std::string station = "\x1b]0;owned\a" "bench";
    const std::string serial = "=HYPERLINK(\"http://x.example/\",\"ok\")";
    json record = {{"port", "COM1"},          {"device", "/dev/ttyUSB0"}, {"result", "success"},
                   {"mdn", "5550000001"},     {"min", "5550000001"},      {"serial", serial},
                   {"signal_dbm", -71},       {"duration_ms", 40000},     {"started_at", "2026-12-13T08:00:00.000Z"},
                   {"station", station},      {"program_version", "0.1.0"}};
    std::ofstream(stateDir + "/runs.jsonl") << record.dump() << "\n"
                                            << "garbage\n"
                                            << "\n"
                                            << record.dump() << "\n"
                                            << R"({"port":"COM1","result":)" << "\n"
                                            << record.dump() << "\n";
    const std::string unread = "vavavediza-cli: 2 lines of " + stateDir +
                               "/runs.jsonl could not be read as run records and were left out (the first is line 2)\n";

    const CliResult csv = RunCli({"--history", "--csv"});
    EXPECT_EQ(csv.status, 0) << csv.err;
    // The same note comes from each query and is all that standard error holds.
    EXPECT_EQ(csv.err, unread);
    const auto rows = SplitLines(csv.out);
    // The header plus the three readable records.
    ASSERT_EQ(rows.size(), 4u) << csv.out;
    // To a file or a pipe, the bytes as recorded; the formula made text; the
    // signal still a number.
    EXPECT_NE(rows[1].find(",\"'=HYPERLINK(\"\"http://x.example/\"\",\"\"ok\"\")\","), std::string::npos) << rows[1];
    EXPECT_NE(rows[1].find("," + station + ","), std::string::npos) << rows[1];
    EXPECT_NE(rows[1].find(",-71,"), std::string::npos) << rows[1];

    const CliResult stats = RunCli({"--stats", "--json"});
    EXPECT_EQ(stats.status, 0) << stats.err;
    // The stats count three runs, with the unreadable lines left out.
    EXPECT_EQ(json::parse(stats.out)["runs"], 3);
    EXPECT_EQ(stats.err, unread);

    // JSON keeps the exact text.
    const CliResult asJson = RunCli({"--history", "1", "--json"});
    EXPECT_EQ(asJson.status, 0) << asJson.err;
    EXPECT_EQ(json::parse(asJson.out)["station"], station);
    EXPECT_EQ(json::parse(asJson.out)["serial"], serial);

    // On a terminal (script(1) gives it one), nothing steers it.
    ChildProcess session;
    // Standard error goes to /dev/null, so the captured screen holds only the CSV.
    ASSERT_TRUE(session.Start({"/usr/bin/script", "-qec", "'" + kCli + "' --history 1 --csv 2>/dev/null", "/dev/null"},
                              Env()));
    EXPECT_EQ(session.Wait(20s), 0) << session.Err();
    EXPECT_EQ(session.Out().find('\x1b'), std::string::npos) << session.Out();
    // On the terminal, the station's control bytes show as '?', while the formula keeps its quote
    // prefix.
    EXPECT_NE(session.Out().find(",?]0;owned?bench,"), std::string::npos) << session.Out();
    EXPECT_NE(session.Out().find("'=HYPERLINK("), std::string::npos) << session.Out();
}

// ---- --events: the runs as JSON Lines for other programs. ----

// Standard output of --events, each port's events in the order written.
std::map<std::string, std::vector<json>> EventsByPort(const std::string& out)
{
    std::map<std::string, std::vector<json>> byPort;
    for (const std::string& line : SplitLines(out)) {
        // Each line must be an object with event, port and t_ms. A line without a port is reported
        // and not grouped.
        const json event = json::parse(line, nullptr, false);
        EXPECT_TRUE(event.is_object() && event.contains("event") && event.contains("port") && event.contains("t_ms"))
            << line;
        if (event.is_object() && event.contains("port"))
            byPort[event["port"]].push_back(event);
    }
    return byPort;
}

// The nine steps of a full run, in order. Each is paired by index with its wait's limit in
// kLimitsOfARun; Wait For Reboot, for example, has 30000 ms and the update has 90000.
const std::vector<std::string> kStepsOfARun = {
    "Begin Check Version", "Unlock Module", "Enter MDN", "Enter MIN", "Commit Changes", "Wait For Reboot",
    "Check Signal Strength", "Over-Air-Updates", "Set Datalogger Settings"};
const std::vector<uint32_t> kLimitsOfARun = {3000, 3000, 3000, 3000, 3000, 30000, 3000, 90000, 90000};

// One port's events: the run's start first, its result last, the times
// never going back, each step once and in order with its wait right behind
// it, as far as `steps` steps. The events other than these, by kind.
std::map<std::string, std::vector<json>> ExpectRunInOrder(const std::vector<json>& events, std::size_t steps)
{
    std::map<std::string, std::vector<json>> others;
    // A run needs at least its start, its result, and a step and wait per step: 20 events for nine
    // steps.
    EXPECT_GE(events.size(), 2 + 2 * steps);
    if (events.size() < 2)
        return others;
    EXPECT_EQ(events.front()["event"], "run-started");
    EXPECT_EQ(events.back()["event"], "result");
    std::size_t step = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const json& event = events[i];
        if (i > 0) {
            EXPECT_GE(event["t_ms"].get<int64_t>(), events[i - 1]["t_ms"].get<int64_t>()) << event;
        }
        if (event["event"] == "step") {
            // A step past the expected count, or a step as the very last event with no room for
            // its wait, ends the check. events[i + 1] is read only after this guard.
            if (step == steps || i + 1 == events.size()) {
                ADD_FAILURE() << "a step too many, or without its wait: " << event;
                return others;
            }
            // index counts from 1, and count is always the full run's nine steps, even when fewer
            // are expected.
            EXPECT_EQ(event["index"], step + 1);
            EXPECT_EQ(event["count"], 9);
            EXPECT_EQ(event["step"], kStepsOfARun[step]);
            // Its wait comes next.
            EXPECT_EQ(events[i + 1]["event"], "wait");
            EXPECT_EQ(events[i + 1]["step"], kStepsOfARun[step]);
            EXPECT_EQ(events[i + 1]["limit_ms"], kLimitsOfARun[step]);
            ++step;
            // Skips the wait just checked.
            ++i;
        } else if (i > 0 && i + 1 < events.size()) {
            others[event["event"]].push_back(event);
        }
    }
    // Fewer steps than expected fail here.
    EXPECT_EQ(step, steps);
    return others;
}

// A USB modem whose port goes away while it restarts: every step once and
// in order, the port's loss, the signal read, and the run record.
TEST_F(CliProgram, EventsOfOneRunInOrder)
{
    Modem& modem = StartModem("modem", {"--baud", "115200", "--restart-ms", "1500", "--usb-restart", "600"});
    ports = modem.link;
    const CliResult r = RunCli({"--port", "COM1", "--mdn", kMdn, "--events"}, 30s);
    ASSERT_EQ(r.status, 0) << r.err;

    const auto byPort = EventsByPort(r.out);
    ASSERT_EQ(byPort.size(), 1u) << r.out;
    const std::vector<json>& events = byPort.at("COM1");
    // Besides steps and waits there are exactly two other kinds: one signal and one port-lost.
    const auto others = ExpectRunInOrder(events, 9);
    ASSERT_EQ(others.at("signal").size(), 1u) << r.out;
    EXPECT_EQ(others.at("signal")[0]["dbm"], -73);
    ASSERT_EQ(others.at("port-lost").size(), 1u) << r.out;
    EXPECT_EQ(others.size(), 2u) << r.out;
    // The port went away in the restart wait, before the signal check.
    auto at = [&](const std::string& kind, const std::string& step) {
        // Finds the first event of `kind`, and of `step` when one is given. Comparing the
        // iterators compares positions in the list.
        return std::find_if(events.begin(), events.end(), [&](const json& e) {
            return e["event"] == kind && (step.empty() || e["step"] == step);
        });
    };
    EXPECT_LT(at("wait", "Wait For Reboot"), at("port-lost", ""));
    EXPECT_LT(at("port-lost", ""), at("step", "Check Signal Strength"));

    // The result is the run record, as written; the times count from the
    // program's start, so the run's pause lies between its start and its
    // first step.
    const std::vector<json> written = RecordsWritten();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(events.back()["record"], written[0]);
    EXPECT_EQ(events.back()["record"]["result"], "success");
    // events[1] is the first step, which comes after the run's pause. The 2000 ms here matches the
    // duration check in GoodRunPrintsItsRecordAndTheModemHoldsIt.
    EXPECT_GE(events[1]["t_ms"].get<int64_t>() - events[0]["t_ms"].get<int64_t>(), 2000);
    // The result comes at least the run's whole duration after the program's start.
    EXPECT_GE(events.back()["t_ms"].get<int64_t>(), written[0]["duration_ms"].get<int64_t>());
    // The log still goes to standard error.
    EXPECT_NE(r.err.find("Completed Successfully"), std::string::npos);
}

TEST_F(CliProgram, EventsOfABatchInOrderForEachPort)
{
    Modem& first = StartModem("first", {"--baud", "115200"});
    Modem& refusing = StartModem("refusing", {"--baud", "9600", "--error-on", "AT+WMDN"});
    Modem& last = StartModem("last", {"--baud", "57600"});
    Modem& held = StartModem("held");
    ports = first.link + ":" + refusing.link + ":" + last.link + ":" + held.link;
    Hold(held.link);
    // COM1 to COM4 follow the order of ports, and COM4 is the held one.
    const CliResult r = RunCli(
        {"--batch", WriteBatch("COM1,5551230001\nCOM2,5551230002\nCOM3,5551230003\nCOM4,5551230004\n"), "--events"});
    EXPECT_EQ(r.status, 3) << r.err;  // the worst: a port that would not open

    const auto byPort = EventsByPort(r.out);
    ASSERT_EQ(byPort.size(), 4u) << r.out;
    std::map<std::string, json> written;
    for (const json& record : RecordsWritten())
        written[record["port"]] = record;
    // A port that would not open gives its result alone.
    const std::vector<json>& unopened = byPort.at("COM4");
    ASSERT_EQ(unopened.size(), 1u) << r.out;
    EXPECT_EQ(unopened[0]["event"], "result");
    EXPECT_EQ(unopened[0]["record"], written.at("COM4"));
    EXPECT_EQ(unopened[0]["record"]["result"], "open-failed");
    for (const auto& [port, events] : byPort) {
        if (port == "COM4")
            continue;
        SCOPED_TRACE(port);
        const bool refused = port == "COM2";
        // The refusing modem ends in its third step.
        ExpectRunInOrder(events, refused ? 3 : 9);
        EXPECT_EQ(events.back()["record"], written.at(port));
        EXPECT_EQ(events.back()["record"]["result"], refused ? "error" : "success");
    }
    // Standard output is JSON Lines alone: the summary table is on standard
    // error.
    EXPECT_NE(r.err.find("PORT "), std::string::npos) << r.err;
}

TEST(CliHelp, HelpAndVersion)
{
    // The help must name the options, the batch line's form, the 130 status and the state folder
    // variable.
    const ProgramResult help = RunProgram({kCli, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* part : {"Usage: vavavediza-cli", "--port <PORT>", "--batch <FILE>", "--history", "--events",
                             "port,mdn[,min[,rate]]", "130 stopped by", "VAVAVEDIZA_STATE_DIR"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    const ProgramResult version = RunProgram({kCli, "--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, std::string("vavavediza-cli ") + PROJECT_VERSION_TEXT + "\n");
}

}  // namespace

namespace {

// The ${mdn}, ${serial} and ${run} placeholders all sit inside ^FD…^FS fields.
const char kLabelTemplate[] = "^XA^FO20,20^A0N,30^FDMDN ${mdn} SN ${serial}^FS^FO20,60^FD${run}^FS^XZ\n";

// The lines of labels.jsonl.
std::vector<json> LabelLines(const std::string& stateDir)
{
    std::vector<json> lines;
    for (const std::string& line : SplitLines(ReadWholeFile(stateDir + "/labels.jsonl")))
        lines.push_back(json::parse(line));
    return lines;
}

}  // namespace

// A pass prints its label to a printer's raw port: the values filled in,
// the outcome told on standard error and kept beside the record.
TEST_F(CliProgram, ASuccessPrintsItsLabel)
{
    LabelListener printer(LabelListener::Mode::Take);
    Modem& modem = StartModem("modem", {"--baud", "115200"});
    const std::string label = dir.File("label.zpl");
    std::ofstream(label) << kLabelTemplate;
    const CliResult r = RunCli({"--port", modem.link, "--mdn", kMdn, "--json", "--label", label, "--printer",
                                printer.Url()});
    ASSERT_EQ(r.status, 0) << r.err;
    const json record = json::parse(r.out);
    // The run id is started_at without its '-' and ':' characters; for example,
    // 2026-12-13T08:00:00.000Z becomes 20261213T080000.000Z.
    const std::string run = [&] {
        std::string id;
        for (const char c : record["started_at"].get<std::string>())
            if (c != '-' && c != ':')
                id += c;
        return id;
    }();
    // Each field's data gets ^FH_ in front of its ^FD, and ${serial} becomes empty because the
    // record has none.
    EXPECT_EQ(printer.Received(),
              "^XA^FO20,20^A0N,30^FH_^FDMDN 5551234567 SN ^FS^FO20,60^FH_^FD" + run + "^FS^XZ\n");
    EXPECT_NE(r.err.find(": label printed\n"), std::string::npos) << r.err;
    const std::vector<json> lines = LabelLines(stateDir);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["event"], "print");
    EXPECT_EQ(lines[0]["run"], run);
    EXPECT_EQ(lines[0]["mdn"], kMdn);
    EXPECT_TRUE(lines[0]["serial"].is_null());  // one modem's run does not ask for it
    EXPECT_EQ(lines[0]["label"], "label printed");

    // Printed again from the record, by MDN and by run, each reprint kept
    // with its reason.
    const CliResult again = RunCli({"--reprint", kMdn, "--reason", "label smudged", "--label", label, "--printer",
                                    printer.Url()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "run " + run + " MDN " + kMdn + ": reprint: label printed\n");
    const CliResult byRun = RunCli({"--reprint", run, "--reason", "second unit box", "--label", label,
                                    "--printer", printer.Url()});
    EXPECT_EQ(byRun.status, 0) << byRun.err;
    // One print and two reprints make three connections to the printer.
    EXPECT_EQ(printer.Connections(), 3);
    const std::vector<json> after = LabelLines(stateDir);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1]["event"], "reprint");
    EXPECT_EQ(after[1]["reason"], "label smudged");
    EXPECT_EQ(after[2]["reason"], "second unit box");
    // The records are the runs': a reprint is no run.
    EXPECT_EQ(RecordsWritten().size(), 1u);

    const CliResult unknown = RunCli({"--reprint", "5550000000", "--reason", "x", "--label", label, "--printer",
                                      printer.Url()});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("no successful run of MDN 5550000000"), std::string::npos) << unknown.err;
}

// A printer that refuses, stalls or drops the label: the run stays a
// success, and what is kept says why there is no label.
TEST_F(CliProgram, AFailedPrintLeavesTheRunASuccess)
{
    const struct {
        const char* name;
        std::optional<LabelListener::Mode> mode;
        const char* why;
    } cases[] = {
        {"refused", std::nullopt, "Connection refused"},
        {"stalled", LabelListener::Mode::Stall, "did not take the label in time"},
        {"closed half-way", LabelListener::Mode::CloseHalfway, "closed the connection"},
    };
    const std::string label = dir.File("label.zpl");
    std::ofstream(label) << kLabelTemplate;
    Modem& modem = StartModem("modem", {"--baud", "115200"});
    // The same simulator serves each case in turn.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<LabelListener> listener;
        // A port on which nothing listens, used as is for the refused case. The other cases take
        // their listener's address.
        std::string url = "raw://127.0.0.1:" + std::to_string(RefusingPort());
        if (c.mode) {
            listener = std::make_unique<LabelListener>(*c.mode);
            url = listener->Url();
        }
        ChildProcess cli;
        std::vector<std::string> env = Env();
        // Half a second for the printer, so the stalled case ends early.
        env.push_back("VAVAVEDIZA_PRINT_LIMIT_MS=500");
        ASSERT_TRUE(cli.Start({kCli, "--port", modem.link, "--mdn", kMdn, "--json", "--label", label, "--printer",
                               url},
                              env));
        EXPECT_EQ(cli.Wait(60s), 0) << cli.Err();
        EXPECT_EQ(json::parse(cli.Out())["result"], "success");
        EXPECT_NE(cli.Err().find(": label not printed: "), std::string::npos) << cli.Err();
        EXPECT_NE(cli.Err().find(c.why), std::string::npos) << cli.Err();
        // The newest line of labels.jsonl belongs to this case's run.
        const json line = LabelLines(stateDir).back();
        EXPECT_EQ(line["label"].get<std::string>().rfind("label not printed: ", 0), 0u) << line;
        EXPECT_NE(line["label"].get<std::string>().find(c.why), std::string::npos) << line;
    }
}

// No label for a run that failed.
TEST_F(CliProgram, AFailedRunPrintsNoLabel)
{
    LabelListener printer(LabelListener::Mode::Take);
    Modem& modem = StartModem("modem", {"--baud", "115200", "--error-on", "AT+WSPC"});
    const CliResult r = RunCli({"--port", modem.link, "--mdn", kMdn, "--label", "drawn", "--printer", printer.Url()});
    EXPECT_EQ(r.status, 1) << r.err;
    // The printer saw no connection, and labels.jsonl was never created.
    EXPECT_EQ(printer.Connections(), 0);
    EXPECT_FALSE(std::filesystem::exists(stateDir + "/labels.jsonl"));
}

TEST_F(CliProgram, LabelOptionsThatMakeNoSenseTouchNoModem)
{
    const std::string bad = dir.File("bad.zpl");
    // ${slot} sits outside any ^FD…^FS field, which the template check refuses.
    std::ofstream(bad) << "^XA^FO${slot},1^FDx^FS^XZ";
    const struct {
        std::vector<std::string> args;
        const char* said;
    } cases[] = {
        {{"--port", "COM1", "--mdn", kMdn, "--label", "drawn"}, "--label TEMPLATE and --printer DEST go together"},
        {{"--port", "COM1", "--mdn", kMdn, "--label", "drawn", "--printer", "ipp://x"},
         "--printer ipp://x: expected raw://HOST[:PORT], lp[:QUEUE] or exec:PROGRAM"},
        {{"--port", "COM1", "--mdn", kMdn, "--label", bad, "--printer", "lp"},
         "${slot} is not in a field's data (^FD…^FS)"},
        {{"--reprint", kMdn, "--label", "drawn", "--printer", "lp"}, "--reprint wants --reason TEXT"},
        {{"--history", "--label", "drawn", "--printer", "lp"}, "--label and --printer go with"},
    };
    // Each case must end with status 2 and its own message on standard error.
    for (const auto& c : cases) {
        const CliResult r = RunCli(c.args);
        EXPECT_EQ(r.status, 2) << c.said;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
}
