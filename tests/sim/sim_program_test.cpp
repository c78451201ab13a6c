// The vavavediza-sim program from the outside: options, the ready line,
// signals and the state file.

#include <gtest/gtest.h>

#include <locale.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/pty_client.h"
#include "tests/support/sim_state_file.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The path of the program under test comes from the build as the macro VZ_SIM_PROGRAM, so this
// file only compiles where that macro is defined as a string.
const std::string kProgram = VZ_SIM_PROGRAM;
// The modem's final result framed by CR LF on both sides. Expected replies are the echoed line
// plus this, for example "AT\r" + kOk.
const std::string kOk = "\r\nOK\r\n";

// ---- Bad options: exit code 2 and a message that names the problem. ----

struct BadOptions {
    // Each instantiation also uses this as the test's name, so it must be unique in its list and
    // contain only letters, digits or underscores.
    const char* name;
    std::vector<std::string> args;
    std::string message;
};

// googletest finds this through argument-dependent lookup, so failure output shows the case name
// instead of a byte dump of the struct.
void PrintTo(const BadOptions& c, std::ostream* os)
{
    *os << c.name;
}

class BadOptionTest : public ::testing::TestWithParam<BadOptions> {};

TEST_P(BadOptionTest, ExitsWithTwoAndSaysWhy)
{
    // The program path goes first as argv[0], then the case's arguments follow in their given
    // order.
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    const ProgramResult r = RunProgram(argv);
    EXPECT_EQ(r.exitCode, 2);
    // Only this fragment of stderr has to match, not the whole message. The full stderr is
    // streamed on failure.
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    // Bad options must print nothing at all on stdout, so no ready line may appear before the
    // program gives up.
    EXPECT_EQ(r.out, "");
}

// The name lambda gives tests like Program/BadOptionTest.ExitsWithTwoAndSaysWhy/OddRate.
INSTANTIATE_TEST_SUITE_P(
    Program, BadOptionTest,
    ::testing::Values(
        BadOptions{"Unknown", {"--link", "/tmp/x", "--bogus"}, "unknown option --bogus"},
        BadOptions{"NoLink", {"--baud", "9600"}, "--link PATH is required"},
        BadOptions{"LinkWithoutValue", {"--link"}, "option --link needs a value"},
        BadOptions{"OddRate", {"--link", "/tmp/x", "--baud", "12345"}, "invalid baud rate '12345'"},
        BadOptions{"RateNotANumber", {"--link", "/tmp/x", "--baud", "fast"}, "invalid baud rate 'fast'"},
        BadOptions{"RssiOutOfRange", {"--link", "/tmp/x", "--rssi", "40"}, "invalid rssi '40'"},
        BadOptions{"SplitWithoutGap", {"--link", "/tmp/x", "--split", "4"}, "--split wants VALUE:NUMBER"},
        BadOptions{"DelayNotANumber", {"--link", "/tmp/x", "--delay", "AT+CSQ:soon"},
                   "invalid number in --delay 'soon'"},
        BadOptions{"NegativeRestart", {"--link", "/tmp/x", "--restart-ms", "-5"},
                   "invalid --restart-ms '-5'"},
        BadOptions{"HangUpBadForm", {"--link", "/tmp/x", "--hangup-after", "x:100"},
                   "invalid time in --hangup-after 'x'"},
        BadOptions{"StrayArgument", {"--link", "/tmp/x", "extra"}, "unexpected argument 'extra'"},
        BadOptions{"JunkRateZero", {"--link", "/tmp/x", "--junk-during-ota", "0"},
                   "invalid --junk-during-ota '0'"},
        BadOptions{"LongLineOnWithoutSize", {"--link", "/tmp/x", "--long-line-on", "ATI3"},
                   "--long-line-on wants VALUE:NUMBER"},
        BadOptions{"RssiAfterRestartOutOfRange", {"--link", "/tmp/x", "--rssi-after-restart", "32"},
                   "invalid rssi '32'"},
        BadOptions{"ErrorThenOkEmpty", {"--link", "/tmp/x", "--error-then-ok", ""},
                   "empty command for --error-then-ok"}),
    [](const testing::TestParamInfo<BadOptions>& info) { return std::string(info.param.name); });

TEST(ProgramHelp, PrintsUsageAndSucceeds)
{
    // Help goes to stdout with exit code 0, unlike the bad-option cases.
    const ProgramResult r = RunProgram({kProgram, "--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("--link PATH"), std::string::npos);
    EXPECT_NE(r.out.find("--hangup-after MS:BACK_MS"), std::string::npos);
    // Each option is checked on its own, and the missing one is streamed on failure.
    for (const char* option : {"--junk-during-ota BYTES_PER_SECOND", "--long-line BYTES",
                               "--long-line-on CMD:BYTES", "--rssi-after-restart N",
                               "--error-then-ok CMD", "--report-with-commit-ok"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

TEST(ProgramLink, LeavesSomeoneElsesFileAlone)
{
    TempDir dir("vz_simprog");
    const std::string path = dir.File("notes");
    std::ofstream(path) << "keep me\n";
    const ProgramResult r = RunProgram({kProgram, "--link", path});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("cannot publish the modem at " + path), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not a symbolic link"), std::string::npos) << r.err;
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me\n");
}

// The system's reasons come in the user's language. A German locale is
// compiled into a folder of the test's own (LOCPATH), so that none need be
// installed.
TEST(ProgramLink, SaysTheSystemsReasonInTheUsersLanguage)
{
    TempDir dir("vz_simprog");
    const std::string locales = dir.File("locales");
    // The locale folder must be creatable, or the rest of the test has nothing to work with.
    ASSERT_EQ(::mkdir(locales.c_str(), 0700), 0);
    // localedef compiles de_DE with UTF-8 into the test's folder. RunProgram gets a 60-second
    // limit for this.
    const ProgramResult made = RunProgram({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8",
                                           locales + "/de_DE.UTF-8"},
                                          std::chrono::seconds(60));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // The C library's German words for ENOENT, as another program of the
    // system says them (asked in a process of its own: a locale loaded from
    // LOCPATH here would stay in this one for good).
    const ProgramResult asked = RunProgram({"/usr/bin/env", "LOCPATH=" + locales, "LC_ALL=de_DE.UTF-8",
                                            "/usr/bin/stat", dir.File("nothing-here")});
    // This keeps the first stderr line of stat, then the text after its last ": ". For example,
    // "stat: cannot statx 'x': REASON" leaves REASON. Without any ": ", the whole line stays.
    std::string reason = asked.err.substr(0, asked.err.find('\n'));
    reason = reason.substr(reason.rfind(": ") == std::string::npos ? 0 : reason.rfind(": ") + 2);
    ASSERT_FALSE(reason.empty()) << asked.err;
    // If the German reason equals this process's own strerror text, no translated messages exist.
    // The test then stops instead of passing without proof.
    ASSERT_NE(reason, std::strerror(ENOENT)) << "no German messages of the C library installed";

    // The parent folder "missing" is never created, so publishing the link fails with ENOENT.
    const std::string link = dir.File("missing") + "/modem";
    // env sets LOCPATH and LC_ALL only for the launched program, leaving this test process's
    // locale untouched.
    const ProgramResult r = RunProgram({"/usr/bin/env", "LOCPATH=" + locales, "LC_ALL=de_DE.UTF-8", kProgram,
                                        "--link", link});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("cannot publish the modem at " + link), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
}

// ---- The running program. ----

class ProgramTest : public ::testing::Test {
protected:
    // Starts the program on `link` with `args` and checks its ready line.
    void Launch(const std::vector<std::string>& args)
    {
        // The link option always comes first, and the caller's arguments are appended after it.
        std::vector<std::string> argv{kProgram, "--link", link};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_TRUE(child.Start(argv));
        // The first stdout line must arrive within 5 s and name the link and, after " -> ", the
        // pseudo-terminal.
        const std::string ready = child.ReadLine(5s);
        const std::string prefix = "vavavediza-sim: modem on " + link + " -> ";
        ASSERT_TRUE(ready.starts_with(prefix)) << ready << child.Err();
        // The pty path is kept so later checks can tell a new pseudo-terminal from this one.
        pty = ready.substr(prefix.size());
        EXPECT_TRUE(pty.starts_with("/dev/pts/")) << pty;
        // The symbolic link must already point at the announced pty when the ready line is read.
        EXPECT_EQ(LinkTarget(link), pty);
    }

    // Members initialise in declaration order, so dir exists before link asks it for a file name.
    TempDir dir{"vz_simprog"};
    std::string link = dir.File("modem");
    std::string pty;
    ChildProcess child;
};

class SignalTest : public ProgramTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalTest, EndsCleanlyAndRemovesTheLink)
{
    Launch({});
    // Both SIGTERM and SIGINT must end the program with exit code 0 and remove its link.
    ASSERT_TRUE(child.Signal(GetParam()));
    EXPECT_EQ(child.Wait(5s), 0) << child.Err();
    EXPECT_FALSE(LinkExists(link));
}

INSTANTIATE_TEST_SUITE_P(Program, SignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& info) {
                             // Only the two values in the list are possible, so anything other
                             // than SIGTERM is named Int.
                             return std::string(info.param == SIGTERM ? "Term" : "Int");
                         });

TEST_F(ProgramTest, StateFileHoldsWhatTheRunStored)
{
    const std::string stateFile = dir.File("state");
    // Short restart and OTA times let the commit's restart and its report finish within the waits
    // below.
    Launch({"--state-file", stateFile, "--restart-ms", "40", "--ota-ms", "40"});
    PtyClient client;
    ASSERT_TRUE(client.Open(link, 9600));
    EXPECT_EQ(client.Command("AT+WSPC=1,418263"), "AT+WSPC=1,418263\r" + kOk);
    EXPECT_EQ(client.Command("AT+WMDN=5551234567"), "AT+WMDN=5551234567\r" + kOk);
    EXPECT_EQ(client.Command("AT+WIMI=310005559876543"), "AT+WIMI=310005559876543\r" + kOk);
    // After the commit, the modem sends an unsolicited +WIND: line. It is awaited here so it does
    // not mix into the next command's reply.
    EXPECT_EQ(client.Command("AT+WCMT=1"), "AT+WCMT=1\r" + kOk);
    EXPECT_NE(client.ReadUntil("+WIND:", 3s).find("+WIND:"), std::string::npos);
    // One command line carries several settings joined by ';' and ends with &W. The state file
    // records it as a single command.
    const std::string settings = "ATS0=1+CICB=0;+IFC=0,0;+IPR=19200;&W";
    EXPECT_EQ(client.Command(settings), settings + "\r" + kOk);

    // Written while running, not only at the end.
    EXPECT_TRUE(WaitUntil([&] { return ReadKeyValues(stateFile)["current_rate"] == "19200"; }, 2s));

    ASSERT_TRUE(child.Signal(SIGTERM));
    ASSERT_EQ(child.Wait(5s), 0) << child.Err();
    // "commands" is 5 because five lines were sent: WSPC, WMDN, WIMI, WCMT and the settings line.
    // command.5 is the last of them, kept whole.
    auto values = ReadKeyValues(stateFile);
    EXPECT_EQ(values["mdn"], "5551234567");
    EXPECT_EQ(values["min"], "310005559876543");
    EXPECT_EQ(values["committed_mdn"], "5551234567");
    EXPECT_EQ(values["committed_min"], "310005559876543");
    EXPECT_EQ(values["stored_rate"], "19200");
    EXPECT_EQ(values["current_rate"], "19200");
    EXPECT_EQ(values["profile_saved"], "1");
    EXPECT_EQ(values["s0"], "1");
    EXPECT_EQ(values["ifc"], "0,0");
    EXPECT_EQ(values["commands"], "5");
    EXPECT_EQ(values["command.5"], settings);
}

TEST_F(ProgramTest, PlannedHangUpComesBackOnTheLink)
{
    // The option value 50:100 is in the form MS:BACK_MS, as listed in the help.
    Launch({"--hangup-after", "50:100"});
    PtyClient client;
    ASSERT_TRUE(client.Open(link, 9600));
    // The open client must see the hang-up within 3 s.
    EXPECT_TRUE(client.WaitHangUp(3s));
    // The wait ends only when the link is back and points at a pty other than the first.
    ASSERT_TRUE(WaitUntil([&] { return LinkExists(link) && LinkTarget(link) != pty; }, 3s));
    PtyClient again;
    ASSERT_TRUE(again.Open(link, 9600));
    EXPECT_EQ(again.Command("AT"), "AT\r" + kOk);
}

// ---- Each behaviour option reaches the modem. ----

struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    // This is the rate the client opens the pty with. For the Baud case it matches --baud 19200.
    int baud;
    std::string line;   // nothing is sent when empty
    std::string reply;  // everything that comes back
};

void PrintTo(const OptionCase& c, std::ostream* os)
{
    *os << c.name;
}

class OptionTest : public ProgramTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionTest, ShapesTheAnswer)
{
    const OptionCase& c = GetParam();
    Launch(c.args);
    PtyClient client;
    // The client opens the link at the case's rate, so the Baud case talks at 19200.
    ASSERT_TRUE(client.Open(link, c.baud));
    if (!c.line.empty()) {
        ASSERT_TRUE(client.Write(c.line + "\r"));
    }
    // With no expected reply, the read waits 150 ms for a marker that never comes, so any stray
    // byte makes the comparison fail. Otherwise it waits up to 3 s for the full reply.
    std::string got = client.ReadUntil(c.reply.empty() ? std::string("\x01never") : c.reply,
                                       c.reply.empty() ? 150ms : 3s);
    // A further 100 ms read catches bytes sent after the expected reply, so an over-long answer
    // fails too.
    got += client.ReadFor(100ms);
    // Printed forms are compared so that CR, LF and NUL bytes are visible in failure output.
    EXPECT_EQ(testing::PrintToString(got), testing::PrintToString(c.reply));
}

// The ZeroByte reply is built with an explicit length of 10 because its embedded NUL would
// otherwise end the literal. The Unsolicited case sends no line at all and expects the report on
// its own.
INSTANTIATE_TEST_SUITE_P(
    Program, OptionTest,
    ::testing::Values(
        OptionCase{"Rssi", {"--rssi", "31"}, 9600, "AT+CSQ", "AT+CSQ\r\r\n+CSQ: 31,99\r\n" + kOk},
        OptionCase{"Baud", {"--baud", "19200"}, 19200, "AT", "AT\r" + kOk},
        OptionCase{"Code", {"--code", "123456"}, 9600, "AT+WSPC=1,123456", "AT+WSPC=1,123456\r" + kOk},
        OptionCase{"Silent", {"--silent"}, 9600, "AT", ""},
        OptionCase{"ErrorOn", {"--error-on", "AT+CSQ"}, 9600, "AT+CSQ", "AT+CSQ\r\r\nERROR\r\n"},
        OptionCase{"NoAnswer", {"--no-answer", "ATI3"}, 9600, "ATI3", "ATI3\r"},
        OptionCase{"CmeError", {"--cme-error", "ATI3"}, 9600, "ATI3", "ATI3\r\r\n+CME ERROR: 10\r\n"},
        OptionCase{"Delay", {"--delay", "AT:20"}, 9600, "AT", "AT\r" + kOk},
        OptionCase{"Split", {"--split", "3:5"}, 9600, "AT", "AT\r" + kOk},
        OptionCase{"ZeroByte", {"--zero-byte"}, 9600, "AT", std::string("AT\r\r\n\0OK\r\n", 10)},
        OptionCase{"NoEcho", {"--no-echo"}, 9600, "AT", kOk},
        OptionCase{"Unsolicited", {"--unsolicited", "+WIND: 7:30"}, 9600, "", "\r\n+WIND: 7\r\n"},
        OptionCase{"NeverRestart", {"--never-restart", "--restart-ms", "10"}, 9600,
                   "AT+WSPC=1,418263;+WCMT=1", "AT+WSPC=1,418263;+WCMT=1\r" + kOk},
        OptionCase{"OtaError", {"--ota-error", "--ota-ms", "30"}, 9600, "AT+CDV*95955",
                   "AT+CDV*95955\r" + kOk +
                       "\r\nOTA progress 20%\r\n\r\nOTA progress 40%\r\n\r\nERROR\r\n"},
        OptionCase{"ErrorThenOk", {"--error-then-ok", "AT+CSQ"}, 9600, "AT+CSQ",
                   "AT+CSQ\r\r\nERROR\r\n" + kOk},
        OptionCase{"ReportWithCommitOk", {"--report-with-commit-ok", "--restart-ms", "600000"},
                   9600, "AT+WSPC=1,418263;+WCMT=1",
                   "AT+WSPC=1,418263;+WCMT=1\r" + kOk + "\r\n+WIND: 3\r\n"}),
    [](const testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

// ---- Fault options whose bytes are not known in advance. ----

struct DriveCase {
    const char* name;
    std::vector<std::string> args;
    // Each case runs its own exchange and checks, because these replies cannot be written out byte
    // for byte beforehand.
    std::function<void(PtyClient&)> drive;
};

void PrintTo(const DriveCase& c, std::ostream* os)
{
    *os << c.name;
}

// Reads up to the update's final report; the bytes between its OK and the
// report.
std::string UpdateBody(PtyClient& client)
{
    // The head is the 13-byte echo plus the 6-byte kOk, 19 bytes in all. The final report is 12
    // bytes.
    const std::string head = "AT+CDV*95955\r" + kOk;
    const std::string wrom = "\r\n+WROM: 1\r\n";
    EXPECT_TRUE(client.Write("AT+CDV*95955\r"));
    // Reading stops as soon as the data ends with the final report, or after 10 s.
    const std::string got =
        client.ReadUntilMatch([&](const std::string& s) { return s.ends_with(wrom); }, 10s);
    // On a mismatch, the first 200 bytes are shown and an empty body is returned, so the caller's
    // checks fail instead of substr throwing on short data.
    if (!got.starts_with(head) || !got.ends_with(wrom)) {
        ADD_FAILURE() << testing::PrintToString(got.substr(0, 200));
        return std::string();
    }
    // The head and the report are cut off. For example, 331 bytes read give substr(19, 300).
    return got.substr(head.size(), got.size() - head.size() - wrom.size());
}

class DriveTest : public ProgramTest, public ::testing::WithParamInterface<DriveCase> {};

TEST_P(DriveTest, ReachesTheModem)
{
    Launch(GetParam().args);
    PtyClient client;
    ASSERT_TRUE(client.Open(link, 9600));
    GetParam().drive(client);
}

INSTANTIATE_TEST_SUITE_P(
    Program, DriveTest,
    ::testing::Values(
        DriveCase{"JunkDuringOta", {"--junk-during-ota", "20000", "--ota-ms", "200"},
                  [](PtyClient& client) {
                      const std::string body = UpdateBody(client);
                      EXPECT_NE(body.find("\r\nOTA progress 80%\r\n"), std::string::npos);
                      // Four progress lines of 20 bytes each make 80 bytes, so a longer body shows
                      // that junk bytes were mixed in.
                      EXPECT_GT(body.size(), 4 * std::string("\r\nOTA progress 20%\r\n").size())
                          << "no junk";
                      // Junk bytes must never form an "OK\r" that a client could take for a
                      // result.
                      EXPECT_EQ(body.find("OK\r"), std::string::npos);
                  }},
        DriveCase{"LongLine", {"--long-line", "300000", "--ota-ms", "50"},
                  [](PtyClient& client) {
                      const std::string body = UpdateBody(client);
                      // The body is the leading CR LF plus exactly 300000 bytes, with no line
                      // break after the first two bytes.
                      ASSERT_EQ(body.size(), 2 + 300000u);
                      EXPECT_EQ(body.find_first_of("\r\n", 2), std::string::npos);
                  }},
        DriveCase{"LongLineOn", {"--long-line-on", "ATI3:700"},
                  [](PtyClient& client) {
                      ASSERT_TRUE(client.Write("ATI3\r"));
                      // The 7 bytes are the echo "ATI3\r" (5) plus CR LF (2), followed by the
                      // 700-byte line.
                      const std::string got = client.ReadCount(7 + 700u);
                      ASSERT_EQ(got.size(), 7 + 700u);
                      EXPECT_EQ(got.find_first_of("\r\n", 7), std::string::npos);
                  }},
        DriveCase{"RssiAfterRestart", {"--rssi-after-restart", "9", "--restart-ms", "20"},
                  [](PtyClient& client) {
                      // The commit starts the restart that --restart-ms 20 keeps short.
                      EXPECT_EQ(client.Command("AT+WSPC=1,418263;+WCMT=1"),
                                "AT+WSPC=1,418263;+WCMT=1\r" + kOk);
                      EXPECT_NE(client.ReadUntil("+WIND: 3\r\n", 3s).find("+WIND: 3"),
                                std::string::npos);
                      // After the +WIND: 3 report, signal quality reads 9, the value given by
                      // --rssi-after-restart.
                      EXPECT_EQ(client.Command("AT+CSQ"), "AT+CSQ\r\r\n+CSQ: 9,99\r\n" + kOk);
                  }}),
    [](const testing::TestParamInfo<DriveCase>& info) { return std::string(info.param.name); });

}  // namespace
