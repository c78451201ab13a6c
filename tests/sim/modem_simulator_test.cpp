// The simulated modem, driven from the far end of its pty as the tool would.

#include "sim/modem_simulator.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "link/serial_port.h"
#include "tests/sim/occurrences.h"
#include "tests/support/pty_client.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Faults = ModemSimulator::Faults;
using Options = ModemSimulator::Options;
using Clock = std::chrono::steady_clock;

// Final result codes are framed with CR LF on both sides.
const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";
// The unlock line the simulator accepts; the UnlockWrongCode case shows a different last digit is
// refused.
const std::string kUnlock = "AT+WSPC=1,418263";

Options FastOptions()
{
    // The rssi of 17 and this version string come back as "+CSQ: 17,99" and as the ATI3 answer;
    // the short restart and update times keep waits brief, yet 300 ms is long enough for a write
    // to land inside the restart.
    Options o;
    o.rssi = 17;
    o.version = "TEST-MODEM 9.9";
    o.restartTime = 300ms;
    o.otaTime = 100ms;
    return o;
}

bool AllHighBit(const std::string& bytes)
{
    // Bytes sent at a speed the other end is not set to reach it with bit 7 set on every byte, so
    // this is how the tests recognise garbled bytes.
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; });
}

class SimTest : public ::testing::Test {
protected:
    void StartSim(const Options& options = FastOptions(), int clientBaud = 9600)
    {
        // The simulator publishes its pty under `link`; the client then opens that path at
        // `clientBaud`, which can differ from the modem's rate to set up a mismatch.
        sim = std::make_unique<ModemSimulator>(options);
        ASSERT_TRUE(sim->Start(link)) << sim->LastError();
        ASSERT_TRUE(client.Open(link, clientBaud));
    }
    void ExpectOk(const std::string& line)
    {
        // Only the presence of OK anywhere is checked, so the echo and any answer text before it
        // do not matter.
        const std::string reply = client.Command(line);
        EXPECT_NE(reply.find(kOk), std::string::npos) << line << " got " << testing::PrintToString(reply);
    }

    TempDir dir{"vz_sim"};
    // The path where the simulator places its link to the pty, inside a fresh temporary directory.
    std::string link = dir.File("modem");
    std::unique_ptr<ModemSimulator> sim;
    PtyClient client;
};

// ---- The command dialogue: one line in, the exact bytes out. ----

struct DialogueCase {
    const char* name;
    // Each setup line is checked with ExpectOk before `line` is sent.
    std::vector<std::string> setup;  // lines that must each answer OK first
    std::string line;                // sent with a CR
    std::string reply;               // everything that must come back
    std::function<void(const ModemState&)> check;
};

// Lets gtest name a case by its `name` in failure messages.
void PrintTo(const DialogueCase& c, std::ostream* os)
{
    *os << c.name;
}

class DialogueTest : public SimTest, public ::testing::WithParamInterface<DialogueCase> {};

TEST_P(DialogueTest, AnswersExactly)
{
    const DialogueCase& c = GetParam();
    StartSim();
    for (const auto& setupLine : c.setup)
        ExpectOk(setupLine);
    ASSERT_TRUE(client.Write(c.line + "\r"));
    // ReadUntil stops once the expected reply has arrived or after 2 s; comparing printed forms
    // shows CR, LF and other control bytes escaped on failure.
    const std::string got = client.ReadUntil(c.reply, 2s);
    EXPECT_EQ(testing::PrintToString(got), testing::PrintToString(c.reply));
    if (c.check)
        c.check(sim->State());
}

const std::string kMdn = "5551234567";
const std::string kMin = "310005559876543";

INSTANTIATE_TEST_SUITE_P(
    Commands, DialogueTest,
    ::testing::Values(
        DialogueCase{"Attention", {}, "AT", "AT\r" + kOk, nullptr},
        DialogueCase{"PrefixInAnyCase", {}, "aT+CSQ", "aT+CSQ\r\r\n+CSQ: 17,99\r\n" + kOk, nullptr},
        DialogueCase{"CommandBodyIsCaseSensitive", {}, "AT+csq", "AT+csq\r" + kError, nullptr},
        DialogueCase{"Version", {}, "ATI3", "ATI3\r\r\nTEST-MODEM 9.9\r\n" + kOk, nullptr},
        DialogueCase{"SignalQuality", {}, "AT+CSQ", "AT+CSQ\r\r\n+CSQ: 17,99\r\n" + kOk, nullptr},
        DialogueCase{"StrayBytesAndLineFeedBeforeCommand", {}, "\n\x01zAT+CSQ",
                     "\x01zAT+CSQ\r\r\n+CSQ: 17,99\r\n" + kOk,
                     [](const ModemState& s) {
                         // The line feed is neither echoed nor kept, the stray bytes are echoed,
                         // and the command is recorded from its AT on.
                         EXPECT_EQ(s.commands, std::vector<std::string>{"AT+CSQ"});
                     }},
        DialogueCase{"UnknownExtended", {}, "AT+FOO", "AT+FOO\r" + kError, nullptr},
        DialogueCase{"UnknownBasic", {}, "ATX", "ATX\r" + kError, nullptr},
        DialogueCase{"EchoOff", {"ATE0"}, "AT", kOk, nullptr},
        DialogueCase{"EchoBackOn", {"ATE0", "ATE1"}, "AT", "AT\r" + kOk, nullptr},
        DialogueCase{"UnlockWithCode", {}, kUnlock, kUnlock + "\r" + kOk,
                     [](const ModemState& s) { EXPECT_TRUE(s.unlocked); }},
        DialogueCase{"UnlockWrongCode", {}, "AT+WSPC=1,418264", "AT+WSPC=1,418264\r" + kError,
                     [](const ModemState& s) { EXPECT_FALSE(s.unlocked); }},
        DialogueCase{"MdnNeedsUnlock", {}, "AT+WMDN=" + kMdn, "AT+WMDN=" + kMdn + "\r" + kError,
                     [](const ModemState& s) { EXPECT_EQ(s.mdn, ""); }},
        DialogueCase{"MdnStored", {kUnlock}, "AT+WMDN=" + kMdn, "AT+WMDN=" + kMdn + "\r" + kOk,
                     [](const ModemState& s) { EXPECT_EQ(s.mdn, kMdn); }},
        DialogueCase{"MdnNineDigits", {kUnlock}, "AT+WMDN=555123456",
                     "AT+WMDN=555123456\r" + kError, nullptr},
        DialogueCase{"MdnSixteenDigits", {kUnlock}, "AT+WMDN=5551234567890123",
                     "AT+WMDN=5551234567890123\r" + kError, nullptr},
        DialogueCase{"MdnNotDigits", {kUnlock}, "AT+WMDN=555123456X",
                     "AT+WMDN=555123456X\r" + kError, nullptr},
        DialogueCase{"MinNeedsUnlock", {}, "AT+WIMI=" + kMin, "AT+WIMI=" + kMin + "\r" + kError,
                     nullptr},
        DialogueCase{"MinStoredWithPrefix", {kUnlock}, "AT+WIMI=" + kMin,
                     "AT+WIMI=" + kMin + "\r" + kOk,
                     [](const ModemState& s) { EXPECT_EQ(s.min, kMin); }},
        DialogueCase{"CommitNeedsUnlock", {}, "AT+WCMT=1", "AT+WCMT=1\r" + kError,
                     [](const ModemState& s) {
                         // A refused commit neither counts nor starts a restart.
                         EXPECT_EQ(s.commits, 0);
                         EXPECT_FALSE(s.restarting);
                     }},
        DialogueCase{"UnknownRate", {}, "AT+IPR=1234", "AT+IPR=1234\r" + kError,
                     [](const ModemState& s) { EXPECT_EQ(s.currentRate, 9600); }},
        DialogueCase{"FailingLineChangesNothing", {}, "ATS0=1+IFC=0,0;+IPR=19200;&X",
                     "ATS0=1+IFC=0,0;+IPR=19200;&X\r" + kError,
                     [](const ModemState& s) {
                         // One bad part fails the whole line and none of the earlier parts take
                         // effect: S0, IFC at 2,2, the profile flag and the 9600 rate all keep
                         // their start values.
                         EXPECT_EQ(s.s0, 0);
                         EXPECT_EQ(s.ifc, "2,2");
                         EXPECT_FALSE(s.profileSaved);
                         EXPECT_EQ(s.currentRate, 9600);
                     }}),
    [](const testing::TestParamInfo<DialogueCase>& info) { return std::string(info.param.name); });

TEST_F(SimTest, RecordsEveryCommandHeardInOrder)
{
    StartSim();
    ExpectOk("AT");
    client.Command("AT+WMDN=" + kMdn);
    ExpectOk(kUnlock);
    ExpectOk("at+CSQ");
    // Commands are recorded as sent, in their own case and even when answered with ERROR, such as
    // the MDN set before the unlock.
    EXPECT_EQ(sim->State().commands,
              (std::vector<std::string>{"AT", "AT+WMDN=" + kMdn, kUnlock, "at+CSQ"}));
}

// ---- Commit and restart, over-air update. ----

TEST_F(SimTest, CommitStoresNumbersThenRestartsDeafAndReportsWind)
{
    StartSim();
    ExpectOk(kUnlock);
    ExpectOk("AT+WMDN=" + kMdn);
    ExpectOk("AT+WIMI=" + kMin);
    EXPECT_EQ(client.Command("AT+WCMT=1"), "AT+WCMT=1\r" + kOk);

    ModemState s = sim->State();
    EXPECT_EQ(s.committedMdn, kMdn);
    EXPECT_EQ(s.committedMin, kMin);
    // The restart begins as soon as the commit's OK is written.
    EXPECT_TRUE(s.restarting);

    // Sent well inside the 300 ms restart: lost, neither echoed nor heard.
    ASSERT_TRUE(client.Write("AT\r"));
    // Only the restart report comes back, with no echo of the AT sent during the restart.
    const std::string report = client.ReadUntil("+WIND: 3\r\n", 3s);
    EXPECT_EQ(testing::PrintToString(report), testing::PrintToString(std::string("\r\n+WIND: 3\r\n")));

    s = sim->State();
    EXPECT_FALSE(s.restarting);
    EXPECT_EQ(s.restarts, 1);
    EXPECT_FALSE(s.unlocked) << "a restart locks the module again";
    // The AT sent during the restart was never heard, so the commit is still the last recorded
    // command.
    EXPECT_EQ(s.commands.back(), "AT+WCMT=1");
    EXPECT_EQ(client.Command("AT+WMDN=" + kMdn), "AT+WMDN=" + kMdn + "\r" + kError);
}

TEST_F(SimTest, OverAirUpdateShowsProgressThenWrom)
{
    StartSim();
    ASSERT_TRUE(client.Write("AT+CDV*95955\r"));
    const std::string got = client.ReadUntil("+WROM: 1\r\n", 3s);
    EXPECT_EQ(testing::PrintToString(got),
              testing::PrintToString("AT+CDV*95955\r" + kOk +
                                     "\r\nOTA progress 20%\r\n\r\nOTA progress 40%\r\n"
                                     "\r\nOTA progress 60%\r\n\r\nOTA progress 80%\r\n"
                                     "\r\n+WROM: 1\r\n"));
    // The count is read from another thread and may lag the last line written, hence the wait.
    EXPECT_TRUE(WaitUntil([&] { return sim->State().otaCompleted == 1; }, 1s));
    EXPECT_FALSE(sim->State().otaRunning);
}

// ---- Speeds. ----

TEST_F(SimTest, RateChangeAnswersAtOldRateThenTalksAtNew)
{
    StartSim();
    const std::string settings = "ATS0=1+CICB=0;+IFC=0,0;+IPR=115200;&W";
    // The answer still goes out at the old rate of 9600; only then does the modem move to 115200.
    EXPECT_EQ(client.Command(settings), settings + "\r" + kOk);
    ASSERT_TRUE(WaitUntil([&] { return sim->State().currentRate == 115200; }, 1s));
    ModemState s = sim->State();
    EXPECT_EQ(s.storedRate, 115200);
    EXPECT_TRUE(s.profileSaved);
    EXPECT_EQ(s.s0, 1);
    EXPECT_EQ(s.cicb, 0);
    EXPECT_EQ(s.ifc, "0,0");

    // Still at 9600 here: the echo comes back as noise and nothing is heard.
    ASSERT_TRUE(client.Write("AT+CSQ\r"));
    // The seven bytes of "AT+CSQ\r" echo back at 115200 and reach the 9600 client as noise.
    const std::string noise = client.ReadCount(7);
    EXPECT_EQ(noise.size(), 7u);
    EXPECT_TRUE(AllHighBit(noise));
    // Only the settings line was heard; the mismatched CSQ was not taken as a command.
    EXPECT_EQ(sim->State().commands.size(), 1u);

    ASSERT_TRUE(client.SetBaud(115200));
    EXPECT_EQ(client.Command("AT+CSQ"), "AT+CSQ\r\r\n+CSQ: 17,99\r\n" + kOk);
}

TEST_F(SimTest, EverythingIsGarbageWhileSpeedsDiffer)
{
    // The client at 19200 against the modem's 9600, so both directions are mismatched from the
    // start.
    StartSim(FastOptions(), 19200);
    ASSERT_TRUE(client.Write("AT+CSQ\r"));
    const std::string echo = client.ReadCount(7);
    EXPECT_EQ(echo.size(), 7u);
    EXPECT_TRUE(AllHighBit(echo));

    sim->SendUnsolicited("+WIND: 7");
    const std::string line = client.ReadCount(std::string("\r\n+WIND: 7\r\n").size());
    EXPECT_EQ(line.size(), std::string("\r\n+WIND: 7\r\n").size());
    EXPECT_TRUE(AllHighBit(line));

    const ModemState s = sim->State();
    EXPECT_TRUE(s.commands.empty());
    // Every byte received at the wrong rate is counted, and the rate the peer used is recorded.
    EXPECT_EQ(s.garbledBytes, 7u);
    EXPECT_EQ(s.peerRate, 19200);
}

TEST_F(SimTest, PacedOutputTakesTheLineTime)
{
    Options o = FastOptions();
    o.baudRate = 1200;
    o.pace = true;
    StartSim(o, 1200);
    const auto start = Clock::now();
    const std::string reply = client.Command("ATI3");
    const auto took = Clock::now() - start;
    // The 29-byte reply at 10 bits a byte and 1200 bit/s takes 29*10*1000/1200 = 241 ms (integer
    // division), so at least 231 ms must pass.
    ASSERT_EQ(reply, "ATI3\r\r\nTEST-MODEM 9.9\r\n" + kOk);
    // 10 bits a byte at 1200 bit/s; a little slack for the first byte.
    EXPECT_GE(took, std::chrono::milliseconds(reply.size() * 10 * 1000 / 1200 - 10));
}

// ---- Faults. ----

struct FaultCase {
    const char* name;
    std::function<void(Faults&)> set;
    std::vector<std::string> setup;
    std::string line;
    // An empty reply means nothing at all may come back, not even the echo.
    std::string reply;  // everything that comes back within the settle time
    std::function<void(const ModemState&)> check;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class FaultTest : public SimTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, ChangesTheAnswer)
{
    const FaultCase& c = GetParam();
    StartSim();
    for (const auto& setupLine : c.setup)
        ExpectOk(setupLine);
    Faults faults;
    c.set(faults);
    // Set only after the setup lines, so those are answered normally.
    sim->SetFaults(faults);  // switched on while running
    ASSERT_TRUE(client.Write(c.line + "\r"));
    // With no reply expected, the wait is for a marker that never comes, so whatever arrives in
    // 150 ms is collected.
    std::string got = client.ReadUntil(c.reply.empty() ? std::string("\x01never") : c.reply,
                                       c.reply.empty() ? 150ms : 2s);
    // Another 100 ms catches anything sent after the expected reply.
    got += client.ReadFor(100ms);  // and nothing more after it
    EXPECT_EQ(testing::PrintToString(got), testing::PrintToString(c.reply));
    if (c.check)
        c.check(sim->State());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(
        FaultCase{"Silent", [](Faults& f) { f.silent = true; }, {}, kUnlock, "",
                  [](const ModemState& s) {
                      EXPECT_FALSE(s.unlocked);
                      // Silent still records the command; it only withholds the answer and echo.
                      EXPECT_EQ(s.commands.back(), kUnlock) << "still heard";
                  }},
        FaultCase{"ErrorOnPrefix", [](Faults& f) { f.errorOn = {"AT+WMDN"}; }, {kUnlock},
                  "at+WMDN=" + kMdn, "at+WMDN=" + kMdn + "\r" + kError,
                  [](const ModemState& s) { EXPECT_EQ(s.mdn, ""); }},
        FaultCase{"ErrorOnOtherCommandLeavesThisOne", [](Faults& f) { f.errorOn = {"AT+WMDN"}; },
                  {}, "AT", "AT\r" + kOk, nullptr},
        FaultCase{"NoAnswer", [](Faults& f) { f.noAnswerOn = {"ATI3"}; }, {}, "ATI3", "ATI3\r",
                  nullptr},
        FaultCase{"CmeError", [](Faults& f) { f.cmeErrorOn = {"AT+WSPC"}; }, {}, kUnlock,
                  kUnlock + "\r\r\n+CME ERROR: 10\r\n",
                  [](const ModemState& s) { EXPECT_FALSE(s.unlocked); }},
        FaultCase{"ZeroByteInsideReply", [](Faults& f) { f.zeroByte = true; }, {}, "AT",
                  std::string("AT\r\r\n\0OK\r\n", 10), nullptr},
        FaultCase{"NoEchoEvenAfterAte1", [](Faults& f) { f.noEcho = true; }, {}, "ATE1", kOk,
                  nullptr},
        FaultCase{"NeverRestart", [](Faults& f) { f.neverRestart = true; },
                  {kUnlock}, "AT+WCMT=1", "AT+WCMT=1\r" + kOk,
                  [](const ModemState& s) { EXPECT_TRUE(s.restarting); }},
        FaultCase{"ErrorThenOk", [](Faults& f) { f.errorThenOkOn = {"AT+WMDN"}; }, {kUnlock},
                  "AT+WMDN=" + kMdn, "AT+WMDN=" + kMdn + "\r" + kError + kOk,
                  [](const ModemState& s) { EXPECT_EQ(s.mdn, ""); }},
        FaultCase{"ReportWithCommitOk", [](Faults& f) { f.reportWithCommitOk = true; },
                  {kUnlock}, "AT+WCMT=1", "AT+WCMT=1\r" + kOk + "\r\n+WIND: 3\r\n",
                  [](const ModemState& s) {
                      // The fault counts the commit and the restart at once and leaves no restart
                      // pending.
                      EXPECT_EQ(s.commits, 1);
                      EXPECT_EQ(s.restarts, 1);
                      EXPECT_FALSE(s.restarting);
                  }}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(SimTest, GarbageInsideReplyKeepsTheTokens)
{
    Options o = FastOptions();
    o.faults.garbageBytes = 3;
    StartSim(o);
    ASSERT_TRUE(client.Write("AT\r"));
    const std::string got = client.ReadUntil("OK\r\n", 2s);
    // Echo "AT\r" (3), leading CR LF (2), three garbage bytes (3) and "OK\r\n" (4): the garbage
    // sits inside the reply's framing, not in place of the token.
    ASSERT_EQ(got.size(), 3 + 2 + 3 + 4u);
    EXPECT_EQ(got.substr(0, 5), "AT\r\r\n");
    EXPECT_TRUE(AllHighBit(got.substr(5, 3)));
    EXPECT_EQ(got.substr(8), "OK\r\n");
}

TEST_F(SimTest, NeverRestartStaysDeafLongAfterTheRestartTime)
{
    Options o = FastOptions();
    o.restartTime = 30ms;
    o.faults.neverRestart = true;
    StartSim(o);
    ExpectOk(kUnlock);
    ExpectOk("AT+WCMT=1");
    ASSERT_TRUE(client.Write("AT\r"));
    // 300 ms is ten times the restart time, and still there is no answer and no restart counted.
    EXPECT_EQ(client.ReadFor(300ms), "");
    EXPECT_EQ(sim->State().restarts, 0);
}

TEST_F(SimTest, OverAirUpdateErrorHalfWay)
{
    Options o = FastOptions();
    o.faults.otaError = true;
    StartSim(o);
    ASSERT_TRUE(client.Write("AT+CDV*95955\r"));
    std::string got = client.ReadUntil("\r\nERROR\r\n", 2s);
    got += client.ReadFor(200ms);
    // The update fails after the 40% line, with ERROR in place of the remaining progress and the
    // report.
    EXPECT_EQ(testing::PrintToString(got),
              testing::PrintToString("AT+CDV*95955\r" + kOk +
                                     "\r\nOTA progress 20%\r\n\r\nOTA progress 40%\r\n" + kError));
    EXPECT_EQ(sim->State().otaCompleted, 0);
}

TEST_F(SimTest, JunkFloodsTheUpdateWithoutEndingIt)
{
    Options o = FastOptions();
    o.otaTime = 300ms;
    o.faults.junkDuringOta = 40'000;
    StartSim(o);
    ASSERT_TRUE(client.Write("AT+CDV*95955\r"));
    const std::string wrom = "\r\n+WROM: 1\r\n";
    const std::string got =
        client.ReadUntilMatch([&](const std::string& s) { return s.ends_with(wrom); }, 5s);
    ASSERT_TRUE(got.ends_with(wrom)) << testing::PrintToString(got.substr(0, 200));
    const std::string head = "AT+CDV*95955\r" + kOk;
    ASSERT_TRUE(got.starts_with(head));

    // What lies between the OK and the report, with the progress frames cut out, must be junk
    // alone.
    std::string junk = got.substr(head.size(), got.size() - head.size() - wrom.size());
    for (const char* progress : {"20%", "40%", "60%", "80%"}) {
        const std::string frame = "\r\nOTA progress " + std::string(progress) + "\r\n";
        const std::size_t at = junk.find(frame);
        ASSERT_NE(at, std::string::npos) << progress;
        junk.erase(at, frame.size());
    }
    EXPECT_NE(junk.find("\r\n"), std::string::npos) << "no junk lines at all";
    EXPECT_TRUE(std::all_of(junk.begin(), junk.end(), [](char c) {
        return (c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n';
    }));
    EXPECT_EQ(Occurrences(got, "OK\r"), 1u);
    EXPECT_EQ(Occurrences(got, "ERROR\r"), 0u);
    EXPECT_EQ(Occurrences(got, "+WIND:"), 0u);
    EXPECT_EQ(Occurrences(got, "+WROM:"), 1u);

    // Junk stops with the report, and the modem answers commands again.
    EXPECT_EQ(client.ReadFor(100ms), "") << "junk after the update ended";
    EXPECT_EQ(client.Command("AT"), "AT\r" + kOk);
}

TEST_F(SimTest, TenMegabyteLineInPlaceOfTheUpdateProgress)
{
    const std::size_t size = 10 * 1024 * 1024;
    Options o = FastOptions();
    o.faults.longLineDuringOta = size;
    StartSim(o);
    ASSERT_TRUE(client.Write("AT+CDV*95955\r"));
    const std::string wrom = "\r\n+WROM: 1\r\n";
    const std::string got =
        client.ReadUntilMatch([&](const std::string& s) { return s.ends_with(wrom); }, 30s);
    const std::string head = "AT+CDV*95955\r" + kOk + "\r\n";
    // Exactly the head, the 10 MiB line and the report: the long line replaces every progress
    // line.
    ASSERT_EQ(got.size(), head.size() + size + wrom.size());
    EXPECT_TRUE(got.starts_with(head));
    // The first CR or LF after the head must be the report's own framing, so the long line has no
    // line end inside it.
    EXPECT_EQ(got.find_first_of("\r\n", head.size()), got.size() - wrom.size())
        << "the long line ended early";
    EXPECT_TRUE(WaitUntil([&] { return sim->State().otaCompleted == 1; }, 1s));
}

TEST_F(SimTest, LongLineAnswersACommandAndTheModemGoesOn)
{
    Options o = FastOptions();
    o.faults.longLineOn = {{"ATI3", 5000}};
    StartSim(o);
    ASSERT_TRUE(client.Write("ATI3\r"));
    const std::string head = "ATI3\r\r\n";
    std::string got = client.ReadUntilMatch(
        [&](const std::string& s) { return s.size() >= head.size() + 5000; }, 3s);
    got += client.ReadFor(150ms);
    // No OK or anything else follows the long line that answers the command.
    ASSERT_EQ(got.size(), head.size() + 5000) << "more than the line came";
    EXPECT_TRUE(got.starts_with(head));
    EXPECT_EQ(got.find_first_of("\r\n", head.size()), std::string::npos);
    EXPECT_EQ(client.Command("AT"), "AT\r" + kOk);
}

TEST_F(SimTest, RssiChangesWithTheRestart)
{
    Options o = FastOptions();
    o.faults.rssiAfterRestart = 4;
    StartSim(o);
    EXPECT_EQ(client.Command("AT+CSQ"), "AT+CSQ\r\r\n+CSQ: 17,99\r\n" + kOk);
    ExpectOk(kUnlock);
    ExpectOk("AT+WCMT=1");
    ASSERT_NE(client.ReadUntil("+WIND: 3\r\n", 3s).find("+WIND: 3"), std::string::npos);
    // The CSQ answer changes from 17 to 4 only after the restart report.
    EXPECT_EQ(client.Command("AT+CSQ"), "AT+CSQ\r\r\n+CSQ: 4,99\r\n" + kOk);
}

TEST_F(SimTest, ReportWithCommitOkAnswersAgainWithoutARestartWait)
{
    Options o = FastOptions();
    o.restartTime = 1h;  // a real restart would never end within this test
    o.faults.reportWithCommitOk = true;
    StartSim(o);
    ExpectOk(kUnlock);
    // The report comes with the OK and the modem answers again at once, despite the hour-long
    // restart time.
    EXPECT_EQ(client.Command("AT+WCMT=1"), "AT+WCMT=1\r" + kOk + "\r\n+WIND: 3\r\n");
    EXPECT_EQ(client.Command("AT"), "AT\r" + kOk);
    EXPECT_EQ(client.Command("AT+WMDN=" + kMdn), "AT+WMDN=" + kMdn + "\r" + kError)
        << "the restart locks the module again";
}

TEST_F(SimTest, DelayHoldsTheAnswerButNotTheEcho)
{
    Options o = FastOptions();
    o.faults.delays = {{"ATI3", 250ms}};
    StartSim(o);
    ASSERT_TRUE(client.Write("ATI3\r"));
    EXPECT_EQ(client.ReadUntil("ATI3\r", 1s), "ATI3\r");
    // The echo comes at once but the answer is held for 250 ms.
    EXPECT_EQ(client.ReadFor(100ms), "") << "the answer came before its delay";
    EXPECT_EQ(client.ReadUntil(kOk, 2s), "\r\nTEST-MODEM 9.9\r\n" + kOk);
    EXPECT_EQ(client.Command("AT"), "AT\r" + kOk) << "other commands are not delayed";
}

TEST_F(SimTest, SplitSendsPiecesWithGaps)
{
    Options o = FastOptions();
    o.faults.splitBytes = 4;
    o.faults.splitGap = 30ms;
    StartSim(o);
    const auto start = Clock::now();
    const std::string reply = client.Command("ATI3");
    const auto took = Clock::now() - start;
    ASSERT_EQ(reply, "ATI3\r\r\nTEST-MODEM 9.9\r\n" + kOk);
    // The 29-byte reply in pieces of 4 is (29+3)/4 = 8 pieces, so at least 7 gaps of 30 ms, 210 ms
    // in all.
    const std::size_t pieces = (reply.size() + 3) / 4;
    EXPECT_GE(took, 30ms * (pieces - 1));
}

TEST_F(SimTest, UnsolicitedLinesOnceAndPeriodically)
{
    Options o = FastOptions();
    // The +WIND: 7 entry has 0 ms as its second duration and must appear exactly once, while RING
    // repeats.
    o.unsolicited = {{"+WIND: 7", 20ms, 0ms}, {"RING", 40ms, 40ms}};
    StartSim(o);
    const std::string got = client.ReadUntilMatch(
        [](const std::string& s) {
            std::size_t rings = 0;
            for (std::size_t at = s.find("RING"); at != std::string::npos; at = s.find("RING", at + 1))
                ++rings;
            return rings >= 3;
        },
        3s);
    std::size_t winds = 0;
    for (std::size_t at = got.find("\r\n+WIND: 7\r\n"); at != std::string::npos;
         at = got.find("\r\n+WIND: 7\r\n", at + 1))
        ++winds;
    EXPECT_EQ(winds, 1u) << testing::PrintToString(got);
    // Two RING lines back to back, with no +WIND or other line between them.
    EXPECT_NE(got.find("\r\nRING\r\n\r\nRING\r\n"), std::string::npos) << testing::PrintToString(got);
}

TEST_F(SimTest, RuntimeSettersApplyWhileRunning)
{
    StartSim();
    sim->SetRssi(5);
    EXPECT_EQ(client.Command("AT+CSQ"), "AT+CSQ\r\r\n+CSQ: 5,99\r\n" + kOk);
    sim->SetEcho(false);
    // With echo off only the result code comes back.
    EXPECT_EQ(client.Command("AT"), kOk);

    Faults silent;
    silent.silent = true;
    // Any answer is withheld while silent is set, and clearing the faults restores answers.
    sim->SetFaults(silent);
    EXPECT_TRUE(sim->GetFaults().silent);
    ASSERT_TRUE(client.Write("AT\r"));
    EXPECT_EQ(client.ReadFor(150ms), "");
    sim->SetFaults(Faults());
    EXPECT_EQ(client.Command("AT"), kOk);

    sim->SetBaudRate(19200);
    // The client follows the modem to 19200; echo is still off from SetEcho(false).
    ASSERT_TRUE(client.SetBaud(19200));
    EXPECT_EQ(client.Command("AT"), kOk);
}

TEST_F(SimTest, RssiDriftStaysNearItsValue)
{
    Options o = FastOptions();
    o.rssi = 20;
    o.rssiDrift = true;
    o.driftPeriod = 5ms;
    StartSim(o);
    std::vector<int> seen;
    // Polls the rssi until 60 samples are taken; the result is ignored since only the samples
    // matter.
    WaitUntil(
        [&] {
            seen.push_back(sim->State().rssi);
            return seen.size() >= 60;
        },
        3s);
    // Drift keeps within 3 of the set value of 20 and must move at least once across the samples.
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int r) { return r >= 17 && r <= 23; }));
    EXPECT_GT(std::count_if(seen.begin(), seen.end(), [](int r) { return r != 20; }), 0)
        << "it never moved";
}

// ---- The line: link, closing, hang-up. ----

TEST_F(SimTest, ClosingTheProgramSideIsNoHangUp)
{
    StartSim();
    ExpectOk("AT");
    client.Close();
    ASSERT_TRUE(client.Open(link, 9600));
    ExpectOk("AT");
    // Closing and reopening from the program side is no hang-up and leaves the line usable.
    EXPECT_EQ(sim->State().hangUps, 0);
}

TEST_F(SimTest, HangUpThenBackOnANewPtyAtTheSameLink)
{
    StartSim();
    const std::string first = sim->PtyName();
    ASSERT_EQ(LinkTarget(link), first);

    // Down for 150 ms: the link is removed at once and the old pty goes away.
    ASSERT_TRUE(sim->HangUp(150ms));
    EXPECT_FALSE(LinkExists(link)) << "an unplugged adapter has no device";
    EXPECT_EQ(sim->PtyName(), "");
    EXPECT_TRUE(client.WaitHangUp(1s));
    // A hang-up while the line is already down is refused.
    EXPECT_FALSE(sim->HangUp(10ms)) << "already down";

    ASSERT_TRUE(WaitUntil([&] { return LinkExists(link); }, 3s));
    const std::string second = sim->PtyName();
    // The line comes back on a different pty, published at the same link path.
    EXPECT_NE(second, first);
    EXPECT_EQ(LinkTarget(link), second);

    PtyClient again;
    ASSERT_TRUE(again.Open(link, 9600));
    EXPECT_EQ(again.Command("AT"), "AT\r" + kOk);
    const ModemState s = sim->State();
    EXPECT_EQ(s.hangUps, 1);
    EXPECT_TRUE(s.lineUp);
}

TEST_F(SimTest, HangUpForGoodUntilReconnect)
{
    StartSim();
    // A negative duration keeps the line down until Reconnect is called.
    ASSERT_TRUE(sim->HangUp(-1ms));
    EXPECT_FALSE(WaitUntil([&] { return LinkExists(link); }, 200ms));
    ASSERT_TRUE(sim->Reconnect());
    EXPECT_FALSE(sim->Reconnect()) << "already up";
    PtyClient again;
    ASSERT_TRUE(again.Open(link, 9600));
    EXPECT_EQ(again.Command("AT"), "AT\r" + kOk);
}

TEST_F(SimTest, PlannedHangUpFromOptions)
{
    Options o = FastOptions();
    // The hang-up starts 40 ms after Start and lasts 60 ms, with no call from the test.
    o.hangUpAfter = 40ms;
    o.hangUpFor = 60ms;
    StartSim(o);
    EXPECT_TRUE(client.WaitHangUp(2s));
    ASSERT_TRUE(WaitUntil([&] { return sim->State().lineUp && LinkExists(link); }, 3s));
    PtyClient again;
    ASSERT_TRUE(again.Open(link, 9600));
    EXPECT_EQ(again.Command("AT"), "AT\r" + kOk);
}

TEST_F(SimTest, StartReplacesALinkAndStopRemovesIt)
{
    // What a simulator that died leaves behind.
    ASSERT_EQ(::symlink("/dev/pts/4242", link.c_str()), 0);
    StartSim();
    // A leftover link to a numbered pty is replaced, where other things at the path are refused
    // below.
    EXPECT_EQ(LinkTarget(link), sim->PtyName());
    // A second Start on a running simulator is refused.
    EXPECT_FALSE(sim->Start(link)) << "already running";
    sim->Stop();
    EXPECT_FALSE(LinkExists(link));
    EXPECT_FALSE(sim->Running());
    sim->Stop();  // twice is harmless
}

TEST_F(SimTest, StartFailsWhereNoLinkCanBeMade)
{
    ModemSimulator s(FastOptions());
    // The parent directory of the path does not exist, so no link can be made.
    EXPECT_FALSE(s.Start(dir.File("missing-dir/modem")));
    EXPECT_NE(s.LastError(), "");
    EXPECT_FALSE(s.Running());
}

// ---- Someone else's file at the link path is left alone. ----

// What stands at `path`, in enough detail to tell any change.
std::string Describe(const std::string& path)
{
    namespace fs = std::filesystem;
    // symlink_status describes the link itself, not what it points to.
    const fs::file_status status = fs::symlink_status(path);
    if (fs::is_symlink(status))
        return "link to " + fs::read_symlink(path).string();
    if (fs::is_directory(status)) {
        std::string entries = "directory:";
        for (const auto& entry : fs::directory_iterator(path))
            entries += " " + entry.path().filename().string();
        return entries;
    }
    std::ifstream in(path, std::ios::binary);
    // Anything else is read whole, so a changed byte changes the description.
    return "file: " + std::string(std::istreambuf_iterator<char>(in), {});
}

struct ForeignPath {
    const char* name;
    // Puts something at the link path before the simulator starts.
    std::function<void(const TempDir& dir, const std::string& path)> make;
};

void PrintTo(const ForeignPath& c, std::ostream* os)
{
    *os << c.name;
}

class ForeignPathTest : public SimTest, public ::testing::WithParamInterface<ForeignPath> {};

TEST_P(ForeignPathTest, StartRefusesAndTouchesNothing)
{
    GetParam().make(dir, link);
    const std::string before = Describe(link);
    // The whole directory is described too, so a file left beside the path also shows.
    const std::string dirBefore = Describe(dir.path);

    ModemSimulator s(FastOptions());
    EXPECT_FALSE(s.Start(link));
    // The error must name the path that was refused.
    EXPECT_NE(s.LastError().find(link), std::string::npos) << s.LastError();
    EXPECT_FALSE(s.Running());
    EXPECT_EQ(Describe(link), before);
    EXPECT_EQ(Describe(dir.path), dirBefore) << "something was left beside it";
}

INSTANTIATE_TEST_SUITE_P(
    Link, ForeignPathTest,
    ::testing::Values(
        ForeignPath{"RegularFile",
                    [](const TempDir&, const std::string& path) {
                        std::ofstream(path) << "the technician's notes\n";
                    }},
        ForeignPath{"Directory",
                    [](const TempDir&, const std::string& path) {
                        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
                        std::ofstream(path + "/inside") << "kept";
                    }},
        ForeignPath{"LinkToAFile",
                    [](const TempDir& dir, const std::string& path) {
                        std::ofstream(dir.File("notes")) << "kept";
                        ASSERT_EQ(::symlink(dir.File("notes").c_str(), path.c_str()), 0);
                    }},
        ForeignPath{"DanglingLink",
                    [](const TempDir&, const std::string& path) {
                        ASSERT_EQ(::symlink("/nonexistent/old-port", path.c_str()), 0);
                    }},
        ForeignPath{"LinkToThePtyMultiplexer",
                    [](const TempDir&, const std::string& path) {
                        // A link into /dev/pts that is not a numbered pty is still refused, unlike
                        // the /dev/pts/4242 link that Start replaced.
                        ASSERT_EQ(::symlink("/dev/pts/ptmx", path.c_str()), 0);
                    }}),
    [](const testing::TestParamInfo<ForeignPath>& info) { return std::string(info.param.name); });

// ---- The exclusive flag of a program that was killed. ----

const uid_t kNobody = 65534;
// The exit status of a child that cannot become uid 65534; the child's other exits are 0 or an
// errno value.
const int kCannotDropRoot = 255;

// A program holding the port as the tool does (exclusive flag and lock) or
// as a terminal program does (the flag alone), in a process of its own so
// that it can be killed.
class PortHolder {
public:
    ~PortHolder()
    {
        // A holder must not outlive its test and keep the port held.
        if (pid > 0)
            Kill();
    }
    // True once the child holds the port; false when it was refused.
    bool Start(const std::string& path, bool withLock = true)
    {
        int ready[2];
        // The child reports over this pipe whether it got the port.
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return false;
        pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            // TIOCEXCL sets the exclusive flag; the flock is taken only when `withLock`, and any
            // failing step makes the report 'n'.
            const char held = fd >= 0 && ::ioctl(fd, TIOCEXCL) == 0 &&
                                      (!withLock || ::flock(fd, LOCK_EX | LOCK_NB) == 0)
                                  ? 'y'
                                  : 'n';
            [[maybe_unused]] ssize_t ignored = ::write(ready[1], &held, 1);
            // The child keeps its descriptor open by waiting until it is killed.
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char held = 'n';
        pollfd p{ready[0], POLLIN, 0};
        // A failed fork, no report within 5 s, or a short read all count as refused.
        if (pid < 0 || ::poll(&p, 1, 5000) != 1 || ::read(ready[0], &held, 1) != 1)
            held = 'n';
        ::close(ready[0]);
        return held == 'y';
    }
    void Kill()
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // Marks the child gone so the destructor does not kill it again.
        pid = -1;
    }

private:
    pid_t pid = -1;
};

// errno of an open of `path` by a user without privileges; 0 when it opened.
// As root that user is uid 65534, in a child; otherwise it is this process.
int OpenAsPlainUser(const std::string& path)
{
    if (::geteuid() != 0) {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return errno;
        ::close(fd);
        return 0;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Groups and gid are dropped before uid, since after setuid the process could no longer
        // change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(kCannotDropRoot);
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ::_exit(fd < 0 ? errno : 0);
    }
    int status = 0;
    // -1 for a failed fork or wait, or a child that did not exit normally.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

class ExclusiveTest : public SimTest {
protected:
    void SetUp() override
    {
        StartSim();
        // Only the holders of each test have the port open: the simulator
        // leaves a flag alone while anybody does.
        client.Close();
        // On Linux root can open a tty past the exclusive flag, so the checks run as an
        // unprivileged user.
        if (::geteuid() == 0) {
            // The plain user must reach the link and may use the device.
            ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
            ASSERT_EQ(::chmod(sim->PtyName().c_str(), 0666), 0);
            // The first probe tells whether this environment can drop root at all.
            if (OpenAsPlainUser(link) == kCannotDropRoot)
                GTEST_SKIP() << "cannot act as uid " << kNobody << " here";
        }
        // Before any holder, the plain user must be able to open the port.
        ASSERT_EQ(OpenAsPlainUser(link), 0);
    }
};

// The parameter says whether the holder takes the lock as well as the flag.
class ExclusiveHolderTest : public ExclusiveTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ExclusiveHolderTest, KilledHolderDoesNotLockOutTheNextProgram)
{
    PortHolder holder;
    ASSERT_TRUE(holder.Start(link, GetParam()));
    // The open fails with EBUSY from the holder's exclusive flag.
    ASSERT_EQ(OpenAsPlainUser(link), EBUSY) << "the holder's flag keeps others out";
    holder.Kill();
    // With the holder killed, the simulator must clear the flag within 3 s.
    EXPECT_TRUE(WaitUntil([&] { return OpenAsPlainUser(link) == 0; }, 3s))
        << "the killed program's flag still locks the port";
    ASSERT_TRUE(client.Open(link, 9600));
    EXPECT_EQ(client.Command("AT"), "AT\r" + kOk);
}

TEST_P(ExclusiveHolderTest, HeldPortStaysRefusedToOthers)
{
    PortHolder holder;
    ASSERT_TRUE(holder.Start(link, GetParam()));
    // Long enough for several of the simulator's checks.
    EXPECT_FALSE(WaitUntil([&] { return OpenAsPlainUser(link) != EBUSY; }, 700ms));
    // Checked only where the holder took the lock: a second holder's non-blocking flock must then
    // fail.
    if (GetParam()) {
        PortHolder second;
        EXPECT_FALSE(second.Start(link)) << "a second program got the port";
    }
}

INSTANTIATE_TEST_SUITE_P(Holders, ExclusiveHolderTest, ::testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "FlagAndLock" : "FlagAlone");
                         });

TEST_F(SimTest, StateChangesAreReported)
{
    Options o = FastOptions();
    std::mutex m;
    std::vector<std::string> mdns;
    // The callback runs on the simulator's thread, so `m` guards `mdns`.
    o.onStateChange = [&](const ModemState& s) {
        std::lock_guard<std::mutex> lock(m);
        mdns.push_back(s.mdn);
    };
    StartSim(o);
    ExpectOk(kUnlock);
    ExpectOk("AT+WMDN=" + kMdn);
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(m);
            // Done once the latest state reported carries the MDN just set.
            return !mdns.empty() && mdns.back() == kMdn;
        },
        1s));
    sim->Stop();  // no more calls into this test's locals
}

}  // namespace

namespace {

// A modem that never takes what it is sent: whoever opens its line finds no
// room for a byte, from the start and for as long as it stays open, and the
// modem hears nothing.
TEST_F(SimTest, StalledOutputLeavesTheLineFull)
{
    Options options = FastOptions();
    options.faults.stalledOutput = true;
    // Built directly instead of through StartSim so that the port is opened with SerialPort rather
    // than the test client.
    sim = std::make_unique<ModemSimulator>(options);
    ASSERT_TRUE(sim->Start(link)) << sim->LastError();
    SerialPort port;
    ASSERT_TRUE(port.Open(link, 9600)) << DescribeOpenError(port.LastError());
    // No byte is taken, both at first and still 200 ms later, yet the port stays open.
    EXPECT_EQ(port.Write("AT\r", 3), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(port.Write("AT\r", 3), 0);
    EXPECT_TRUE(port.IsOpen());
    EXPECT_TRUE(sim->State().commands.empty());
}

// A modem on USB that restarts: after the commit's OK its line goes away and
// a new one is published under the same name, the restart report on it.
TEST_F(SimTest, UsbRestartGoesAwayAfterTheCommitAndComesBackWithTheReport)
{
    Options options = FastOptions();
    // The line is gone 200 ms into a 600 ms restart.
    options.restartTime = std::chrono::milliseconds(600);
    options.faults.goneWhileRestarting = std::chrono::milliseconds(200);
    StartSim(options);
    ExpectOk("AT+WSPC=1,418263");
    const std::string before = sim->PtyName();
    const std::string commit = client.Command("AT+WCMT=1");
    EXPECT_NE(commit.find(kOk), std::string::npos) << commit;
    // Gone: the link removed, the old line hung up.
    for (int i = 0; i < 100 && sim->State().lineUp; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(sim->State().lineUp);
    EXPECT_FALSE(std::filesystem::exists(link));
    // Back under the same name, on a new device, with the report to come.
    for (int i = 0; i < 100 && !sim->State().lineUp; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(sim->State().lineUp);
    EXPECT_NE(sim->PtyName(), before);
    PtyClient again;
    ASSERT_TRUE(again.Open(link, 9600));
    // The 800 ms read covers the rest of the 600 ms restart, at whose end the report comes on the
    // new line.
    const std::string report = again.ReadFor(std::chrono::milliseconds(800));
    EXPECT_NE(report.find("+WIND: 3"), std::string::npos) << report;
}

}  // namespace
