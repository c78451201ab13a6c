// The command line's checks, as a table: what is refused (and why), and what
// an accepted line asks for.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "cli/options.h"
#include "tests/support/temp_dir.h"

namespace {

struct LineCase {
    const char* name;
    CommandLine line;
    std::string error;  // a part of the message; empty: accepted
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

CommandLine Port(std::string port, std::string mdn = "5551234567")
{
    CommandLine line;
    line.port = std::move(port);
    line.mdn = std::move(mdn);
    return line;
}

template <typename Change>
CommandLine With(CommandLine line, Change change)
{
    change(line);
    return line;
}

template <typename Change>
CommandLine History(Change change)
{
    CommandLine line;
    line.history = true;
    change(line);
    return line;
}

class CommandLineCheck : public ::testing::TestWithParam<LineCase> {};

TEST_P(CommandLineCheck, RefusesWithAReasonOrAccepts)
{
    const CheckedRequest checked = CheckCommandLine(GetParam().line);
    if (GetParam().error.empty()) {
        EXPECT_TRUE(checked.request.has_value()) << checked.error;
        EXPECT_EQ(checked.error, "");
    } else {
        EXPECT_FALSE(checked.request.has_value());
        EXPECT_NE(checked.error.find(GetParam().error), std::string::npos) << checked.error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CommandLineCheck,
    ::testing::Values(
        LineCase{"Nothing", {}, "say what to do"},
        LineCase{"TwoModes", With(Port("COM1"), [](auto& l) { l.batch = "f"; }), "one at a time"},
        LineCase{"ListAndHistory", With(CommandLine{}, [](auto& l) { l.listPorts = l.history = true; }),
                 "one at a time"},
        LineCase{"PortWithoutMdn", With(CommandLine{}, [](auto& l) { l.port = "COM1"; }), "--mdn too"},
        LineCase{"EmptyPort", Port(""), "--port wants a port"},
        LineCase{"EmptyMdn", Port("COM1", ""), "the MDN is empty"},
        LineCase{"LettersInMdn", Port("COM1", "555123456a"), "the MDN '555123456a' may hold digits only"},
        LineCase{"CommandInMdn", Port("COM1", "555;+WCMT=1"), "may hold digits only"},
        LineCase{"SignInMdn", Port("COM1", "-5551234567"), "may hold digits only"},
        LineCase{"ControlCharacterShownSafely", Port("COM1", "55\r5"), "the MDN '55?5'"},
        LineCase{"LettersInMin", With(Port("COM1"), [](auto& l) { l.min = "12x"; }),
                 "the MIN '12x' may hold digits only"},
        LineCase{"EmptyMin", With(Port("COM1"), [](auto& l) { l.min = ""; }), "the MIN is empty"},
        LineCase{"UnknownRate", With(Port("COM1"), [](auto& l) { l.rate = "14400"; }),
                 "--rate '14400' is not a rate (300, 1200"},
        LineCase{"RateWithUnit", With(Port("COM1"), [](auto& l) { l.rate = "9600bd"; }), "is not a rate"},
        LineCase{"UnknownBaud", With(Port("COM1"), [](auto& l) { l.baud = "0"; }), "--baud '0' is not a rate"},
        LineCase{"BaudWithAuto", With(Port("auto"), [](auto& l) { l.baud = "9600"; }), "leave out --baud"},
        LineCase{"MdnWithoutPort", With(CommandLine{}, [](auto& l) { l.batch = "f"; l.mdn = "1"; }),
                 "go with --port"},
        LineCase{"StrayArgument", With(Port("COM1"), [](auto& l) { l.positional = {"x"}; }),
                 "unexpected argument 'x'"},
        LineCase{"JsonWithListPorts", With(CommandLine{}, [](auto& l) { l.listPorts = l.json = true; }),
                 "--json goes with"},
        LineCase{"EventsAndJson", With(Port("COM1"), [](auto& l) { l.events = l.json = true; }),
                 "--events and --json go one at a time"},
        LineCase{"EventsWithListPorts", With(CommandLine{}, [](auto& l) { l.listPorts = l.events = true; }),
                 "--events goes with --port, --batch or --station"},
        LineCase{"EventsWithHistory", History([](auto& l) { l.events = true; }), "--events goes with --port"},
        LineCase{"EventsOfARun", With(Port("auto"), [](auto& l) { l.events = true; }), ""},
        LineCase{"EventsOfABatch", With(CommandLine{}, [](auto& l) { l.batch = "f", l.events = true; }), ""},
        LineCase{"HistoryZero", With(CommandLine{}, [](auto& l) { l.history = true; l.positional = {"0"}; }),
                 "N must be positive, a count of records, not '0'"},
        LineCase{"HistoryNegative", With(CommandLine{}, [](auto& l) { l.history = true; l.positional = {"-1"}; }),
                 "N must be positive, a count of records, not '-1'"},
        LineCase{"HistoryWord", With(CommandLine{}, [](auto& l) { l.history = true; l.positional = {"ten"}; }),
                 "a count of records"},
        LineCase{"MdnOfSixteenDigits", Port("COM1", "5551234567890123"), "the MDN has 16 digits, more than 15"},
        LineCase{"MdnOfFifteenDigits", Port("COM1", "555123456789012"), ""},
        LineCase{"MinOfTenThousandDigits", With(Port("COM1"), [](auto& l) { l.min = std::string(10000, '7'); }),
                 "the MIN has 10000 digits, more than 15"},
        LineCase{"MdnTakenFromALongMin", Port("COM1", std::string(16, '5')), "the MDN has 16 digits"},
        LineCase{"HugeValueShownCut", Port("COM1", std::string(9000000, 'x')),
                 "the MDN '" + std::string(200, 'x') + "\u2026 (9000000 bytes)' may hold digits only"},
        LineCase{"MdnTwice", With(Port("COM1"), [](auto& l) { l.repeated = {"--mdn"}; }),
                 "--mdn is given more than once"},
        LineCase{"PortTwice", With(Port("COM1"), [](auto& l) { l.repeated = {"--port"}; }),
                 "--port is given more than once"},
        LineCase{"HistoryTwoCounts",
                 With(CommandLine{}, [](auto& l) { l.history = true; l.positional = {"1", "2"}; }),
                 "one count"},
        LineCase{"EmptyBatch", With(CommandLine{}, [](auto& l) { l.batch = ""; }), "--batch wants a file"},
        LineCase{"HelpBeatsEverything", With(Port("COM1", "x"), [](auto& l) { l.help = true; }), ""},
        LineCase{"Run", With(Port("/dev/ttyUSB0"), [](auto& l) { l.rate = "115200"; l.json = true; }), ""},
        LineCase{"Auto", Port("auto"), ""},
        LineCase{"History", With(CommandLine{}, [](auto& l) { l.history = true; }), ""},
        LineCase{"HistoryFilters", History([](auto& l) {
                     l.mdn = "5551234567", l.query.serial = "IMEI-1", l.query.since = "2026-12-13";
                     l.query.result = "error", l.query.csv = true;
                 }), ""},
        LineCase{"Stats", With(CommandLine{}, [](auto& l) { l.query.stats = l.json = true; l.mdn = "1"; }), ""},
        LineCase{"HistoryAndStats", History([](auto& l) { l.query.stats = true; }), "one at a time"},
        LineCase{"StatsWithACount", With(CommandLine{}, [](auto& l) { l.query.stats = true; l.positional = {"5"}; }),
                 "unexpected argument '5'"},
        LineCase{"FilterWithoutHistory", With(Port("COM1"), [](auto& l) { l.query.serial = "IMEI-1"; }),
                 "go with --history or --stats"},
        LineCase{"CsvWithoutHistory", With(CommandLine{}, [](auto& l) { l.batch = "f", l.query.csv = true; }),
                 "go with --history or --stats"},
        LineCase{"MinWithHistory", History([](auto& l) { l.min = "1"; }), "go with --port"},
        LineCase{"CsvAndJson", History([](auto& l) { l.query.csv = l.json = true; }), "one at a time"},
        LineCase{"CsvWithStats", With(CommandLine{}, [](auto& l) { l.query.stats = l.query.csv = true; }),
                 "--csv goes with --history"},
        LineCase{"UnknownResult", History([](auto& l) { l.query.result = "failed"; }),
                 "--result wants one of success, error, open-failed, no-modem, interrupted, not 'failed'"},
        LineCase{"BadSince", History([](auto& l) { l.query.since = "yesterday"; }),
                 "--since wants a day (2026-12-13"},
        LineCase{"LettersInMdnFilter", History([](auto& l) { l.mdn = "555*"; }), "--mdn wants the MDN's digits"},
        LineCase{"EmptySerial", History([](auto& l) { l.query.serial = ""; }), "--serial wants"},
        LineCase{"ListPorts", With(CommandLine{}, [](auto& l) { l.listPorts = true; }), ""},
        LineCase{"StatsFromAServer",
                 With(CommandLine{}, [](auto& l) { l.query.stats = true; l.store = "postgresql://vz@db.lan/shop"; }),
                 ""},
        LineCase{"HistoryFromAServer", History([](auto& l) { l.store = "postgres://vz:secret@10.1.2.3:5433/shop"; }),
                 ""},
        LineCase{"StoreWithARun", With(Port("COM1"), [](auto& l) { l.store = "postgresql://vz@db.lan/shop"; }),
                 "--store goes with --history, --stats, --verify-records, --station or --release"},
        LineCase{"VerifyRecords", With(CommandLine{}, [](auto& l) { l.verifyRecords = true; }), ""},
        LineCase{"VerifyRecordsWithAServer", With(CommandLine{}, [](auto& l) {
                     l.verifyRecords = true;
                     l.store = "postgresql://vz@db.lan/shop";
                 }),
                 ""},
        LineCase{"VerifyRecordsAndHistory", History([](auto& l) { l.verifyRecords = true; }), "one at a time"},
        LineCase{"VerifyRecordsAsJson", With(CommandLine{}, [](auto& l) { l.verifyRecords = l.json = true; }),
                 "--json goes with"},
        LineCase{"OperatorOfARun", With(Port("COM1"), [](auto& l) { l.operatorName = "Zoë O'Brien"; }), ""},
        LineCase{"OperatorOfABatch", With(CommandLine{}, [](auto& l) {
                     l.batch = "f";
                     l.operatorName = "Ann";
                 }),
                 ""},
        LineCase{"OperatorWithHistory", History([](auto& l) { l.operatorName = "Ann"; }),
                 "--operator goes with --port, --batch or --station"},
        LineCase{"OperatorEmpty", With(Port("COM1"), [](auto& l) { l.operatorName = " "; }),
                 "--operator wants the operator's name"},
        LineCase{"OperatorWithAnEscape", With(Port("COM1"), [](auto& l) { l.operatorName = "Ann\x1b[2J"; }),
                 "--operator 'Ann?[2J': a name may not hold control characters or bytes that are not UTF-8"},
        LineCase{"OperatorNotUtf8", With(Port("COM1"), [](auto& l) { l.operatorName = "Ann\xff"; }),
                 "a name may not hold control characters or bytes that are not UTF-8"},
        LineCase{"OperatorTooLong", With(Port("COM1"), [](auto& l) { l.operatorName = std::string(201, 'a'); }),
                 "--operator: the name is longer than 200 bytes"},
        LineCase{"StoreEmpty", History([](auto& l) { l.store = ""; }), "--store wants a server's URL"},
        LineCase{"StoreNotAUrl", History([](auto& l) { l.store = "/var/lib/station.sqlite"; }),
                 "--store: a store is a server's URL, postgresql://"},
        LineCase{"StoreUrlLibpqRefuses", History([](auto& l) { l.store = "postgresql://vz@db.lan/shop?colour=red"; }),
                 "--store: not a PostgreSQL URL: invalid URI query parameter: \"colour\""},
        LineCase{"PasswordFile", History([](auto& l) {
                     l.store = "postgresql://vz@db.lan/shop";
                     l.storePasswordFile = "pw";
                 }),
                 ""},
        LineCase{"PasswordFileWithoutStore", History([](auto& l) { l.storePasswordFile = "pw"; }),
                 "--store-password-file goes with --store"},
        LineCase{"PasswordFileEmpty", History([](auto& l) {
                     l.store = "postgresql://vz@db.lan/shop";
                     l.storePasswordFile = "";
                 }),
                 "--store-password-file wants a file"},
        LineCase{"PasswordTwice", History([](auto& l) {
                     l.store = "postgresql://vz:secret@db.lan/shop";
                     l.storePasswordFile = "pw";
                 }),
                 "--store holds a password already"},
        LineCase{"StorePasswordLibpqRefuses", History([](auto& l) { l.store = "postgresql://vz:Sekr1t%zzPW@db.lan/shop"; }),
                 "--store: not a PostgreSQL URL: the password: invalid percent-encoded token: \"***\""}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(CommandLineRequest, RunTakesTheMinFromTheMdnAndTheRates)
{
    CommandLine line = Port("COM3");
    line.rate = "115200";
    line.baud = "9600";
    const CheckedRequest checked = CheckCommandLine(line);
    ASSERT_TRUE(checked.request) << checked.error;
    EXPECT_EQ(checked.request->mode, Mode::Run);
    EXPECT_EQ(checked.request->modem.port, "COM3");
    EXPECT_EQ(checked.request->modem.min, "5551234567");
    EXPECT_EQ(checked.request->modem.rate, 115200);
    EXPECT_EQ(checked.request->modem.baud, 9600);
    EXPECT_FALSE(checked.request->events);

    line.events = true;
    EXPECT_TRUE(CheckCommandLine(line).request->events);
    line.events = false;

    line.min = "5559876543";
    line.baud.reset();
    const CheckedRequest own = CheckCommandLine(line);
    ASSERT_TRUE(own.request);
    EXPECT_EQ(own.request->modem.min, "5559876543");
    EXPECT_FALSE(own.request->modem.baud.has_value());
}

TEST(CommandLineRequest, HistoryCountDefaultsToTwenty)
{
    CommandLine line;
    line.history = true;
    EXPECT_EQ(CheckCommandLine(line).request->historyCount, 20u);
    line.positional = {"5"};
    EXPECT_EQ(CheckCommandLine(line).request->historyCount, 5u);
}

TEST(CommandLineRequest, HistoryFiltersAndHowManyRecords)
{
    CommandLine line;
    line.history = true;
    line.mdn = "5551234567";
    line.query.result = "success";
    CheckedRequest checked = CheckCommandLine(line);
    ASSERT_TRUE(checked.request) << checked.error;
    const HistoryRequest& request = checked.request->history;
    EXPECT_EQ(request.filter.mdn, "5551234567");
    EXPECT_EQ(request.filter.result, RunOutcome::Success);
    EXPECT_FALSE(request.filter.partial);
    EXPECT_EQ(request.count, 20u);
    EXPECT_EQ(request.format, HistoryFormat::Table);
    EXPECT_FALSE(request.stats);

    // --since bounds the records itself: all of them unless N is given.
    line.query.since = "2026-12-13T08:00:00Z";
    checked = CheckCommandLine(line);
    ASSERT_TRUE(checked.request) << checked.error;
    EXPECT_EQ(checked.request->history.count, std::nullopt);
    EXPECT_EQ(checked.request->history.filter.since, ParseUtcTimestamp("2026-12-13T08:00:00Z"));
    line.positional = {"3"};
    EXPECT_EQ(CheckCommandLine(line).request->history.count, 3u);

    CommandLine stats;
    stats.query.stats = true;
    stats.json = true;
    checked = CheckCommandLine(stats);
    ASSERT_TRUE(checked.request) << checked.error;
    EXPECT_EQ(checked.request->mode, Mode::History);
    EXPECT_TRUE(checked.request->history.stats);
    EXPECT_EQ(checked.request->history.format, HistoryFormat::Json);
}

TEST(Rates, OnlyTheNineRatesInPlainDecimal)
{
    for (const char* good : {"300", "1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"})
        EXPECT_EQ(ParseRate(good), std::stoi(good)) << good;
    for (const char* bad : {"", "0", "600", "9600 ", "+9600", "230400", "115200000000"})
        EXPECT_FALSE(ParseRate(bad).has_value()) << bad;
}

TEST(StorePasswordFile, ThePasswordAloneOnTheFirstLineOfAFileOnlyTheUserReads)
{
    struct Case {
        const char* name;
        std::string text;  // none written: no file
        int mode;
        std::string password;  // empty: refused
        std::string error;     // a part of the reason
    };
    TempDir dir("vz_password_file");
    for (const Case& c : std::vector<Case>{
             {"AloneOnItsLine", "Se kr:1t@PW\n", 0600, "Se kr:1t@PW", ""},
             {"WithoutANewline", "Sekr1t", 0400, "Sekr1t", ""},
             {"OnlyTheFirstLine", "Sekr1t\r\nsomething else\n", 0600, "Sekr1t", ""},
             {"GroupReads", "Sekr1t\n", 0640, "", "has group or world access: make it u=rw (0600)"},
             {"OthersRead", "Sekr1t\n", 0604, "", "has group or world access"},
             {"Empty", "", 0600, "", "no password on its first line"},
             {"EmptyFirstLine", "\nSekr1t\n", 0600, "", "no password on its first line"},
             {"Missing", "-", 0600, "", "cannot be read: No such file or directory"}}) {
        const std::string file = dir.File(c.name);
        if (c.text != "-") {
            std::ofstream(file) << c.text;
            ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(c.mode)), 0);
        }
        std::string password;
        const std::optional<std::string> problem = ReadStorePasswordFile(file, password);
        if (c.error.empty()) {
            EXPECT_FALSE(problem) << c.name << ": " << *problem;
            EXPECT_EQ(password, c.password) << c.name;
        } else {
            ASSERT_TRUE(problem) << c.name;
            EXPECT_NE(problem->find(c.error), std::string::npos) << *problem;
            // The reason names the file, never what it holds.
            EXPECT_NE(problem->find(c.name), std::string::npos) << *problem;
            EXPECT_EQ(problem->find("Sekr1t"), std::string::npos) << *problem;
        }
    }
    std::string password;
    const std::optional<std::string> folder = ReadStorePasswordFile(dir.path, password);
    ASSERT_TRUE(folder);
    EXPECT_NE(folder->find("is not a file"), std::string::npos) << *folder;
}

}  // namespace
