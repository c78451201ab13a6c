// Batch files, checked whole before any modem is touched: every fault is
// reported with its line, and a good file gives one modem per line.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "cli/batch_file.h"
#include "cli/port_resolver.h"
#include "tests/link/pty_pair.h"
#include "tests/support/temp_dir.h"

namespace {

// Two pseudo-terminals listed as the extra devices (COM1, COM2, as no
// hardware port is in the empty sysfs), a third one not listed, a folder, a
// regular file, and a link to the first pseudo-terminal.
class BatchCheck : public ::testing::Test {
protected:
    // The members are built before this body runs, so the temp folder and the three
    // pseudo-terminals already exist here. The body adds the empty "sys" folder the resolver
    // reads, plus the folder, regular file and link that the bad cases reach through {DIR}.
    BatchCheck()
    {
        std::filesystem::create_directory(dir.File("sys"));
        std::filesystem::create_directory(dir.File("folder"));
        std::ofstream(dir.File("file")) << "not a port\n";
        // The link points at a's slave, so "{DIR}/alias" is the same device as {A} under another
        // path. SameDeviceByAnotherPath expects that duplicate to be caught, with the alias
        // numbered COM3, after the two listed devices.
        std::filesystem::create_symlink(a.slavePath, dir.File("alias"));
    }

    // {A}, {B}, {C}: the three ptys; {DIR}: the temp folder.
    std::string Fill(std::string text) const
    {
        // Every occurrence is replaced. The braces are escaped because, unescaped, a regex would
        // read them as a repetition count.
        text = std::regex_replace(text, std::regex("\\{A\\}"), a.slavePath);
        text = std::regex_replace(text, std::regex("\\{B\\}"), b.slavePath);
        text = std::regex_replace(text, std::regex("\\{C\\}"), c.slavePath);
        return std::regex_replace(text, std::regex("\\{DIR\\}"), dir.path);
    }

    // Each call builds a new resolver and keeps it in the member. The "a:b" list fixes the numbers
    // by its order, so COM1 is a and COM2 is b. c is not listed and gets a number only when a line
    // names its path.
    CheckedBatch Check(const std::string& text)
    {
        resolver = std::make_unique<PortResolver>(dir.File("sys"), a.slavePath + ":" + b.slavePath);
        return CheckBatch(Fill(text), *resolver);
    }

    TempDir dir{"vz_batch"};
    PtyPair a, b, c;
    std::unique_ptr<PortResolver> resolver;
};

TEST_F(BatchCheck, GoodFileGivesOneModemPerLine)
{
    // The text holds a comment line, an empty line, a CRLF ending, spaces around fields with a
    // trailing comment, an empty MIN field and a line of only spaces and a tab. Only the three
    // lines that name a port become orders.
    const CheckedBatch checked = Check(
        "# the shop's modems\n"
        "\n"
        "COM1,5551234567\r\n"
        "  {B} , 5551234568 , 5559876543 , 115200   # in the van\n"
        "{C},5551234569,,1200\n"
        "   \t\n");
    ASSERT_EQ(checked.errors, std::vector<std::string>{});
    ASSERT_EQ(checked.orders.size(), 3u);

    const JobOrder& first = checked.orders[0];
    EXPECT_EQ(first.port.name, "COM1");
    EXPECT_EQ(first.port.device, a.slavePath);
    EXPECT_EQ(first.mdn, "5551234567");
    // With no MIN field, the MIN is the MDN. The third line's empty MIN field gives the same
    // result.
    EXPECT_EQ(first.min, "5551234567");
    EXPECT_FALSE(first.rate.has_value());
    EXPECT_FALSE(first.baud.has_value());

    const JobOrder& second = checked.orders[1];
    EXPECT_EQ(second.port.name, "COM2");
    // The fields are trimmed, and "# in the van" is cut off before 115200 is read as the rate.
    EXPECT_EQ(second.min, "5559876543");
    EXPECT_EQ(second.rate, 115200);

    // A device the map did not list gets the next number; the listed ones
    // keep theirs.
    const JobOrder& third = checked.orders[2];
    EXPECT_EQ(third.port.name, "COM3");
    EXPECT_EQ(third.port.device, c.slavePath);
    EXPECT_EQ(third.min, "5551234569");
    EXPECT_EQ(third.rate, 1200);
}

// The name becomes the test's name suffix and, through PrintTo, the parameter shown in failure
// messages.
struct BadCase {
    const char* name;
    std::string text;
    std::vector<std::string> errors;  // exactly these, in this order
};

// Found by googletest for the parameter type, so a failure shows the case name rather than the
// struct's raw bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadBatch : public BatchCheck, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadBatch, IsReportedByLineAndNothingRuns)
{
    const CheckedBatch checked = Check(GetParam().text);
    std::vector<std::string> expected;
    // The expected messages hold {A} and {DIR} too, so they are filled with this run's pty paths
    // and temp folder before comparing.
    for (const std::string& error : GetParam().errors)
        expected.push_back(Fill(error));
    EXPECT_EQ(checked.errors, expected);
    EXPECT_TRUE(checked.orders.empty());
}

// The cases pin down several rules of the check. A port is claimed by its line even when that line
// has another fault (SamePortOnABadLine), while an unknown port claims nothing (COM9 in
// SeveralFaultsInLineOrder). A line's own faults are listed before its duplicate report. A long
// field is cut to 200 bytes and shown with its full length. Control bytes in a port name come back
// as '?'.
INSTANTIATE_TEST_SUITE_P(
    Cli, BadBatch,
    ::testing::Values(
        BadCase{"LettersInMdn", "COM1,5551234567\n# x\nCOM2,55512a4567\n",
                {"line 3: the MDN '55512a4567' may hold digits only"}},
        BadCase{"LettersInMin", "COM1,5551234567,5559x\n", {"line 1: the MIN '5559x' may hold digits only"}},
        BadCase{"UnknownRate", "COM1,5551234567,,14400\n",
                {"line 1: the rate '14400' is not a rate (300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, "
                 "115200)"}},
        BadCase{"SamePortTwiceByName", "COM1,5551234567\nCOM2,5551234568\nCOM1,5551234569\n",
                {"line 3: COM1 ({A}) is on line 1 already"}},
        BadCase{"SamePortByNameAndPath", "{A},5551234567\nCOM1,5551234568\n",
                {"line 2: COM1 ({A}) is on line 1 already"}},
        BadCase{"SameDeviceByAnotherPath", "{A},5551234567\n{DIR}/alias,5551234568\n",
                {"line 2: COM3 ({DIR}/alias) is on line 1 already"}},
        BadCase{"SamePortOnABadLine", "COM2,55x\n{B},5551234567\n",
                {"line 1: the MDN '55x' may hold digits only", "line 2: COM2 ({B}) is on line 1 already"}},
        BadCase{"MissingMdn", "COM1\nCOM2,\n",
                {"line 1: the MDN is missing: port,mdn[,min[,rate]]",
                 "line 2: the MDN is missing: port,mdn[,min[,rate]]"}},
        BadCase{"MissingPort", ",5551234567\n", {"line 1: the port is missing: port,mdn[,min[,rate]]"}},
        BadCase{"TooManyFields", "COM1,5551234567,5551234567,9600,1\n",
                {"line 1: too many fields (5): port,mdn[,min[,rate]]"}},
        BadCase{"UnknownComPort", "COM1,5551234567\n\nCOM7,5551234568\n",
                {"line 3: unknown port 'COM7' (see --list-ports)"}},
        BadCase{"UnknownName", "ttyUSB0,5551234567\n",
                {"line 1: unknown port 'ttyUSB0' (COMn as --list-ports shows, or a device path)"}},
        BadCase{"MissingDevice", "{DIR}/gone,5551234567\n", {"line 1: {DIR}/gone: no such device"}},
        BadCase{"Folder", "{DIR}/folder,5551234567\n", {"line 1: {DIR}/folder is a folder, not a serial device"}},
        BadCase{"RegularFile", "{DIR}/file,5551234567\n",
                {"line 1: {DIR}/file is a regular file, not a serial device"}},
        BadCase{"Auto", "auto,5551234567\n", {"line 1: 'auto' is for --port alone: name each port of a batch"}},
        BadCase{"MdnOfSixteenDigits", "COM1,555123456\nCOM2,5551234567890123\n",
                {"line 2: the MDN has 16 digits, more than 15"}},
        BadCase{"MinOfTenThousandDigits", "COM1,5551234567," + std::string(10000, '9') + "\n",
                {"line 1: the MIN has 10000 digits, more than 15"}},
        BadCase{"LongFieldShownCut", "COM1," + std::string(300, 'x') + "\n",
                {"line 1: the MDN '" + std::string(200, 'x') + "\u2026 (300 bytes)' may hold digits only"}},
        BadCase{"PortThatSteersTheTerminal", "\x1b]0;owned\x07\x9b" "2J,5551234567\n",
                {"line 1: unknown port '?]0;owned??2J' (COMn as --list-ports shows, or a device path)"}},
        BadCase{"SeveralFaultsInLineOrder", "COM9,1\nCOM1,x\nCOM1,2,,7\n",
                {"line 1: unknown port 'COM9' (see --list-ports)", "line 2: the MDN 'x' may hold digits only",
                 "line 3: the rate '7' is not a rate (300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200)",
                 "line 3: COM1 ({A}) is on line 2 already"}}),
    [](const testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// Fifteen digits is accepted for both MDN and MIN; sixteen is refused in MdnOfSixteenDigits.
TEST_F(BatchCheck, FifteenDigitsAreStillAnMdn)
{
    const CheckedBatch checked = Check("COM1,555123456789012,555123456789013\n");
    ASSERT_EQ(checked.errors, std::vector<std::string>{});
    EXPECT_EQ(checked.orders.at(0).mdn, "555123456789012");
    EXPECT_EQ(checked.orders.at(0).min, "555123456789013");
}

TEST_F(BatchCheck, ByteOrderMarkOfAnEditorIsNoPartOfTheFirstPort)
{
    const CheckedBatch checked = Check("\xEF\xBB\xBF" "COM1,5551234567\r\nCOM2,5551234568\r\n");
    ASSERT_EQ(checked.errors, std::vector<std::string>{});
    ASSERT_EQ(checked.orders.size(), 2u);
    EXPECT_EQ(checked.orders[0].port.device, a.slavePath);
    EXPECT_EQ(checked.orders[1].port.device, b.slavePath);
}

TEST_F(BatchCheck, CommentsAndBlankLinesAloneAreNoModem)
{
    // To the check itself, a file of only comments and blank lines is no error; it just gives no
    // order.
    const CheckedBatch checked = Check("# nothing yet\n\n   # still nothing\n");
    EXPECT_TRUE(checked.errors.empty());
    EXPECT_TRUE(checked.orders.empty());
}

}  // namespace
