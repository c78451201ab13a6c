#include <gtest/gtest.h>

#include "log/log_text.h"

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

}  // namespace
