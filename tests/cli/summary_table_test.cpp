// The table that ends a batch fits 80 columns: the least needed columns
// give way, and the table says which.

#include <gtest/gtest.h>

#include "cli/summary_table.h"
#include "platform/terminal_text.h"

namespace {

// Every column but PORT and RESULT has the same value in each row, so column widths change only
// with the port, the result and what Failed sets. 41230 ms is shown as "41.2 s", and the rates as
// found/set, 9600/115200.
RunRecord Modem(const std::string& port, RunOutcome result)
{
    RunRecord record;
    record.port = port;
    record.device = "/dev/" + port;
    record.result = result;
    record.mdn = "5551234567";
    record.min = "5551234567";
    record.detectedRate = 9600;
    record.desiredRate = 115200;
    record.signalDbm = -73;
    record.durationMs = 41230;
    return record;
}

// Splits at each '\n' into lines without their ends. The text must end in '\n': "a\nb\n" gives
// {"a","b"} with start 4 equal to the size, while "a\nb" gives {"a"} and fails because start stays
// at 2.
std::vector<std::string> Lines(const std::string& table)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    for (auto end = table.find('\n'); end != std::string::npos; start = end + 1, end = table.find('\n', start))
        lines.push_back(table.substr(start, end - start));
    EXPECT_EQ(start, table.size()) << "the last line has no end";
    return lines;
}

// One table case: the records, the width to fit, and the exact lines expected.
struct TableCase {
    const char* name;
    std::vector<RunRecord> records;
    std::size_t width;
    std::vector<std::string> lines;
};

// gtest prints only the case's name when showing the parameter.
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class SummaryTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(SummaryTable, FitsItsWidth)
{
    const TableCase& c = GetParam();
    const std::vector<std::string> lines = Lines(FormatSummaryTable(c.records, c.width));
    EXPECT_EQ(lines, c.lines);
    // Besides matching exactly, every line must fit the width counted in characters, not bytes.
    for (const std::string& line : lines)
        EXPECT_LE(CharacterCount(line), c.width) << line;
}

// An error run with a 13-digit MIN, a 15-digit MDN and the given failed step, so those columns
// widen.
RunRecord Failed(const std::string& port, const std::string& step)
{
    RunRecord record = Modem(port, RunOutcome::Error);
    record.failedStep = step;
    record.min = "5559876543210";
    record.mdn = "555123456789012";
    return record;
}

// At 120 columns every column shows. At 80, MIN gives way first and a last line names it. With
// long steps and numbers, RATE goes too. At 40 only PORT, RESULT and FAILED STEP remain, and the
// note itself is cut to exactly 40 characters. The last case shows control bytes as '?'.
INSTANTIATE_TEST_SUITE_P(
    Cli, SummaryTable,
    ::testing::Values(
        TableCase{"EverythingWhenWide",
                  {Modem("COM1", RunOutcome::Success), Failed("COM10", "Over-Air-Updates")},
                  120,
                  {"PORT   RESULT   FAILED STEP       MDN              MIN            RATE (FOUND/SET)   SIGNAL  "
                   "DURATION",
                   "COM1   success  -                 5551234567       5551234567          9600/115200  -73 dBm  "
                   "  41.2 s",
                   "COM10  error    Over-Air-Updates  555123456789012  5559876543210       9600/115200  -73 dBm  "
                   "  41.2 s"}},
        TableCase{"MinGivesWayFirst",
                  {Modem("COM1", RunOutcome::Success), Modem("COM2", RunOutcome::NoModem)},
                  80,
                  {"PORT  RESULT    FAILED STEP  MDN         RATE (FOUND/SET)   SIGNAL  DURATION",
                   "COM1  success   -            5551234567       9600/115200  -73 dBm    41.2 s",
                   "COM2  no-modem  -            5551234567       9600/115200  -73 dBm    41.2 s",
                   "(not shown: MIN; see --history)"}},
        TableCase{"LongStepsAndNumbers",
                  {Failed("COM1", "Set Datalogger Settings"), Failed("COM12", "Wait For Reboot")},
                  80,
                  {"PORT   RESULT  FAILED STEP              MDN               SIGNAL  DURATION",
                   "COM1   error   Set Datalogger Settings  555123456789012  -73 dBm    41.2 s",
                   "COM12  error   Wait For Reboot          555123456789012  -73 dBm    41.2 s",
                   "(not shown: MIN, RATE (FOUND/SET); see --history)"}},
        TableCase{"NarrowKeepsPortResultAndStep",
                  {Failed("COM1", "Set Datalogger Settings")},
                  40,
                  {"PORT  RESULT  FAILED STEP",
                   "COM1  error   Set Datalogger Settings",
                   "(not shown: MIN, RATE (FOUND/SET), SIGNA"}},
        TableCase{"ControlCharactersShownAsQuestionMarks",
                  {[] {
                      // The step holds an escape byte. Only that byte becomes '?', and the bytes
                      // after it stay, giving "step?[2J" in the cell.
                      RunRecord r = Modem("COM1", RunOutcome::Error);
                      r.failedStep = "step\x1b[2J";
                      return r;
                  }()},
                  200,
                  {"PORT  RESULT  FAILED STEP  MDN         MIN         RATE (FOUND/SET)   SIGNAL  DURATION",
                   "COM1  error   step?[2J     5551234567  5551234567       9600/115200  -73 dBm    41.2 s"}}),
    [](const testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

}  // namespace
