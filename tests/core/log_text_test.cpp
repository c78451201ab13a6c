/*
 * Table-driven checks of the text helpers. LogDisplayText turns line ends and tabs into breaks and
 * raw bytes into UTF-8; CharacterCount and FirstCharacters count by UTF-8 character; PrintableText
 * puts '?' for control and malformed bytes; Shortened and PrintableLines are checked directly.
 * Each case struct has a PrintTo, and each suite names its tests after the case, so failures show
 * the case's name.
 */
#include <gtest/gtest.h>

#include "log/log_text.h"
#include "platform/terminal_text.h"

namespace {

struct LineEndCase {
    const char* name;
    std::string in;
    std::string out;
};

void PrintTo(const LineEndCase& c, std::ostream* os) { *os << c.name; }

class LineEnds : public ::testing::TestWithParam<LineEndCase> {};

TEST_P(LineEnds, EachLineEndBecomesOneBreak)
{
    EXPECT_EQ(LogDisplayText(GetParam().in), GetParam().out);
}

// CR LF gives two breaks because each line end counts once. A zero byte becomes a visible
// three-byte sequence, and each byte above 0x7F becomes a two-byte UTF-8 sequence.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineEnds,
    ::testing::Values(LineEndCase{"CrLfGivesEmptyLine", "OK\r\n", "OK\n\n"},
                      LineEndCase{"TabBreaks", "a\tb", "a\nb"},
                      LineEndCase{"LoneCr", "a\rb", "a\nb"},
                      LineEndCase{"Empty", "", ""},
                      LineEndCase{"Banner", "\n**** x ****\n", "\n**** x ****\n"},
                      LineEndCase{"ZeroByteIsVisible", std::string("a\0b", 3), "a\xE2\x90\x80" "b"},
                      LineEndCase{"HighBytesBecomeUtf8", "\xE9\xFF", "\xC3\xA9\xC3\xBF"},
                      // The edge between the two: 0x7F stays one byte, 0x80 is two.
                      LineEndCase{"FirstHighByte", "\x7F\x80", "\x7F\xC2\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

// Text cut for a terminal line: counted and cut by characters, so a cell
// or a status line never ends inside a UTF-8 character.
struct CutCase {
    const char* name;
    std::string in;
    std::size_t characters;  // CharacterCount(in)
    std::size_t keep;
    std::string kept;  // FirstCharacters(in, keep)
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class TerminalText : public ::testing::TestWithParam<CutCase> {};

TEST_P(TerminalText, CountsAndCutsByCharacters)
{
    const CutCase& c = GetParam();
    EXPECT_EQ(CharacterCount(c.in), c.characters);
    EXPECT_EQ(FirstCharacters(c.in, c.keep), c.kept);
}

// Counts are in characters, not bytes. "caf\xC3\xA9!" is 6 bytes but 5 characters, and keeping 4
// takes the two-byte character whole. Keeping more than the text has returns it unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalText,
    ::testing::Values(CutCase{"Ascii", "COM3 step", 9, 4, "COM3"},
                      CutCase{"ShorterThanTheCut", "ab", 2, 5, "ab"},
                      CutCase{"ExactlyTheCut", "abc", 3, 3, "abc"},
                      CutCase{"NothingKept", "abc", 3, 0, ""},
                      CutCase{"TwoByteCharacterKeptWhole", "caf\xC3\xA9!", 5, 4, "caf\xC3\xA9"},
                      CutCase{"CutBeforeAThreeByteCharacter", "a\xE2\x90\x80z", 3, 1, "a"},
                      CutCase{"Empty", "", 0, 3, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct ShownCase {
    const char* name;
    std::string text;
    std::string shown;
};

void PrintTo(const ShownCase& c, std::ostream* os) { *os << c.name; }

class PrintableTextCase : public ::testing::TestWithParam<ShownCase> {};

TEST_P(PrintableTextCase, NothingSteersTheTerminal)
{
    EXPECT_EQ(PrintableText(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrintableTextCase,
    ::testing::Values(
        ShownCase{"ControlCharacters", std::string("a\x1B[2Jb\tc\x7F\0d\xC3\xA9", 13), "a?[2Jb?c??d\xC3\xA9"},
        ShownCase{"BellAndTitle", "\x1B]0;owned\x07x", "?]0;owned?x"},
        ShownCase{"LineEndsToo", "a\r\nb", "a??b"},
        ShownCase{"WellFormedKept", "\xC3\xA9\xE2\x80\xA6\xF0\x9F\x93\xA1", "\xC3\xA9\xE2\x80\xA6\xF0\x9F\x93\xA1"},
        ShownCase{"C1ControlSequenceIntroducer", "a\xC2\x9B" "2Jb", "a?2Jb"},
        ShownCase{"FirstCharacterAfterC1Kept", "\xC2\xA0", "\xC2\xA0"},
        ShownCase{"StrayByte", "a\x9B" "2J", "a?2J"},
        ShownCase{"Latin1", "caf\xE9!", "caf?!"},
        ShownCase{"CutSequence", "ab\xE2\x80", "ab??"},
        ShownCase{"Overlong", "\xC0\xAF\xE0\x80\xAF", "?????"},
        ShownCase{"Surrogate", "\xED\xA0\x80", "???"},
        ShownCase{"BeyondUnicode", "\xF4\x90\x80\x80\xF5", "?????"}),
    [](const auto& info) { return std::string(info.param.name); });

// The width counts the ellipsis. At 10, nine characters, "Wait For ", are kept and their trailing
// blank is dropped. At 1 only the ellipsis fits, and at 0 the result is empty.
TEST(TerminalText, ShortenedEndsInAnEllipsis)
{
    EXPECT_EQ(Shortened("Wait For Reboot", 15), "Wait For Reboot");
    EXPECT_EQ(Shortened("Wait For Reboot", 10), "Wait For\u2026");  // no blank before it
    EXPECT_EQ(Shortened("caf\xC3\xA9 au lait", 5), "caf\xC3\xA9\u2026");
    EXPECT_EQ(Shortened("abc", 1), "\u2026");
    EXPECT_EQ(Shortened("abc", 0), "");
}

TEST(TerminalText, LinesKeepTheirEnds)
{
    // '\n' line ends are kept, while the escape byte and the CR of CR LF each become '?'.
    EXPECT_EQ(PrintableLines("one\x1B\n\ntwo\r\n"), "one?\n\ntwo?\n");
    EXPECT_EQ(PrintableLines(""), "");
}

}  // namespace
