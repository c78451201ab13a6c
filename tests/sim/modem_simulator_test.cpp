// The simulated modem, driven from the far end of its pty as the tool would.

#include "sim/modem_simulator.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/pty_client.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Faults = ModemSimulator::Faults;
using Options = ModemSimulator::Options;
using Clock = std::chrono::steady_clock;

const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";
const std::string kUnlock = "AT+WSPC=1,418263";

Options FastOptions()
{
    Options o;
    o.rssi = 17;
    o.version = "TEST-MODEM 9.9";
    o.restartTime = 300ms;
    o.otaTime = 100ms;
    return o;
}

bool AllHighBit(const std::string& bytes)
{
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; });
}

class SimTest : public ::testing::Test {
protected:
    void StartSim(const Options& options = FastOptions(), int clientBaud = 9600)
    {
        sim = std::make_unique<ModemSimulator>(options);
        ASSERT_TRUE(sim->Start(link)) << sim->LastError();
        ASSERT_TRUE(client.Open(link, clientBaud));
    }
    void ExpectOk(const std::string& line)
    {
        const std::string reply = client.Command(line);
        EXPECT_NE(reply.find(kOk), std::string::npos) << line << " got " << testing::PrintToString(reply);
    }

    TempDir dir{"vz_sim"};
    std::string link = dir.File("modem");
    std::unique_ptr<ModemSimulator> sim;
    PtyClient client;
};

// ---- The command dialogue: one line in, the exact bytes out. ----

struct DialogueCase {
    const char* name;
    std::vector<std::string> setup;  // lines that must each answer OK first
    std::string line;                // sent with a CR
    std::string reply;               // everything that must come back
    std::function<void(const ModemState&)> check;
};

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
                         EXPECT_EQ(s.commits, 0);
                         EXPECT_FALSE(s.restarting);
                     }},
        DialogueCase{"UnknownRate", {}, "AT+IPR=1234", "AT+IPR=1234\r" + kError,
                     [](const ModemState& s) { EXPECT_EQ(s.currentRate, 9600); }},
        DialogueCase{"FailingLineChangesNothing", {}, "ATS0=1+IFC=0,0;+IPR=19200;&X",
                     "ATS0=1+IFC=0,0;+IPR=19200;&X\r" + kError,
                     [](const ModemState& s) {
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
    EXPECT_TRUE(s.restarting);

    // Sent well inside the 300 ms restart: lost, neither echoed nor heard.
    ASSERT_TRUE(client.Write("AT\r"));
    const std::string report = client.ReadUntil("+WIND: 3\r\n", 3s);
    EXPECT_EQ(testing::PrintToString(report), testing::PrintToString(std::string("\r\n+WIND: 3\r\n")));

    s = sim->State();
    EXPECT_FALSE(s.restarting);
    EXPECT_EQ(s.restarts, 1);
    EXPECT_FALSE(s.unlocked) << "a restart locks the module again";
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
    EXPECT_TRUE(WaitUntil([&] { return sim->State().otaCompleted == 1; }, 1s));
    EXPECT_FALSE(sim->State().otaRunning);
}

// ---- Speeds. ----

TEST_F(SimTest, RateChangeAnswersAtOldRateThenTalksAtNew)
{
    StartSim();
    const std::string settings = "ATS0=1+CICB=0;+IFC=0,0;+IPR=115200;&W";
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
    const std::string noise = client.ReadFor(200ms);
    EXPECT_EQ(noise.size(), 7u);
    EXPECT_TRUE(AllHighBit(noise));
    EXPECT_EQ(sim->State().commands.size(), 1u);

    ASSERT_TRUE(client.SetBaud(115200));
    EXPECT_EQ(client.Command("AT+CSQ"), "AT+CSQ\r\r\n+CSQ: 17,99\r\n" + kOk);
}

TEST_F(SimTest, EverythingIsGarbageWhileSpeedsDiffer)
{
    StartSim(FastOptions(), 19200);
    ASSERT_TRUE(client.Write("AT+CSQ\r"));
    const std::string echo = client.ReadFor(200ms);
    EXPECT_EQ(echo.size(), 7u);
    EXPECT_TRUE(AllHighBit(echo));

    sim->SendUnsolicited("+WIND: 7");
    const std::string line = client.ReadFor(200ms);
    EXPECT_EQ(line.size(), std::string("\r\n+WIND: 7\r\n").size());
    EXPECT_TRUE(AllHighBit(line));

    const ModemState s = sim->State();
    EXPECT_TRUE(s.commands.empty());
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
    sim->SetFaults(faults);  // switched on while running
    ASSERT_TRUE(client.Write(c.line + "\r"));
    std::string got = client.ReadUntil(c.reply.empty() ? std::string("\x01never") : c.reply,
                                       c.reply.empty() ? 150ms : 2s);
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
                  [](const ModemState& s) { EXPECT_TRUE(s.restarting); }}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(SimTest, GarbageInsideReplyKeepsTheTokens)
{
    Options o = FastOptions();
    o.faults.garbageBytes = 3;
    StartSim(o);
    ASSERT_TRUE(client.Write("AT\r"));
    const std::string got = client.ReadUntil("OK\r\n", 2s);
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
    EXPECT_EQ(testing::PrintToString(got),
              testing::PrintToString("AT+CDV*95955\r" + kOk +
                                     "\r\nOTA progress 20%\r\n\r\nOTA progress 40%\r\n" + kError));
    EXPECT_EQ(sim->State().otaCompleted, 0);
}

TEST_F(SimTest, DelayHoldsTheAnswerButNotTheEcho)
{
    Options o = FastOptions();
    o.faults.delays = {{"ATI3", 250ms}};
    StartSim(o);
    ASSERT_TRUE(client.Write("ATI3\r"));
    EXPECT_EQ(client.ReadUntil("ATI3\r", 1s), "ATI3\r");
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
    const std::size_t pieces = (reply.size() + 3) / 4;
    EXPECT_GE(took, 30ms * (pieces - 1));
}

TEST_F(SimTest, UnsolicitedLinesOnceAndPeriodically)
{
    Options o = FastOptions();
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
    EXPECT_NE(got.find("\r\nRING\r\n\r\nRING\r\n"), std::string::npos) << testing::PrintToString(got);
}

TEST_F(SimTest, RuntimeSettersApplyWhileRunning)
{
    StartSim();
    sim->SetRssi(5);
    EXPECT_EQ(client.Command("AT+CSQ"), "AT+CSQ\r\r\n+CSQ: 5,99\r\n" + kOk);
    sim->SetEcho(false);
    EXPECT_EQ(client.Command("AT"), kOk);

    Faults silent;
    silent.silent = true;
    sim->SetFaults(silent);
    EXPECT_TRUE(sim->GetFaults().silent);
    ASSERT_TRUE(client.Write("AT\r"));
    EXPECT_EQ(client.ReadFor(150ms), "");
    sim->SetFaults(Faults());
    EXPECT_EQ(client.Command("AT"), kOk);

    sim->SetBaudRate(19200);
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
    WaitUntil(
        [&] {
            seen.push_back(sim->State().rssi);
            return seen.size() >= 60;
        },
        3s);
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
    EXPECT_EQ(sim->State().hangUps, 0);
}

TEST_F(SimTest, HangUpThenBackOnANewPtyAtTheSameLink)
{
    StartSim();
    const std::string first = sim->PtyName();
    ASSERT_EQ(LinkTarget(link), first);

    ASSERT_TRUE(sim->HangUp(150ms));
    EXPECT_FALSE(LinkExists(link)) << "an unplugged adapter has no device";
    EXPECT_EQ(sim->PtyName(), "");
    EXPECT_TRUE(client.WaitHangUp(1s));
    EXPECT_FALSE(sim->HangUp(10ms)) << "already down";

    ASSERT_TRUE(WaitUntil([&] { return LinkExists(link); }, 3s));
    const std::string second = sim->PtyName();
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
    ASSERT_EQ(::symlink("/nonexistent/old-port", link.c_str()), 0);
    StartSim();
    EXPECT_EQ(LinkTarget(link), sim->PtyName());
    EXPECT_FALSE(sim->Start(link)) << "already running";
    sim->Stop();
    EXPECT_FALSE(LinkExists(link));
    EXPECT_FALSE(sim->Running());
    sim->Stop();  // twice is harmless
}

TEST_F(SimTest, StartFailsWhereNoLinkCanBeMade)
{
    ModemSimulator s(FastOptions());
    EXPECT_FALSE(s.Start(dir.File("missing-dir/modem")));
    EXPECT_NE(s.LastError(), "");
    EXPECT_FALSE(s.Running());
}

TEST_F(SimTest, StateChangesAreReported)
{
    Options o = FastOptions();
    std::mutex m;
    std::vector<std::string> mdns;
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
            return !mdns.empty() && mdns.back() == kMdn;
        },
        1s));
    sim->Stop();  // no more calls into this test's locals
}

}  // namespace
