/*
 * Fixes how ParseDecimal converts the leading text of a string like the C library, and how
 * ReadingForRssi maps a reported value to a bar position and a dBm figure.
 */
#include <gtest/gtest.h>

#include "provisioning/signal_strength.h"

namespace {

struct DecimalCase {
    const char* text;
    int value;
};

void PrintTo(const DecimalCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class Decimal : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(Decimal, ConvertsLikeTheCLibrary)
{
    EXPECT_EQ(ParseDecimal(GetParam().text), GetParam().value);
}

// Conversion stops at the first non-digit, so "+5x" gives 5 and "12,99" gives 12. A sign must
// touch its digits, so "- 3" gives 0.
INSTANTIATE_TEST_SUITE_P(Cases, Decimal,
                         ::testing::Values(DecimalCase{"20", 20}, DecimalCase{"  7", 7}, DecimalCase{"-113", -113},
                                           DecimalCase{"+5x", 5}, DecimalCase{"", 0}, DecimalCase{"abc", 0},
                                           DecimalCase{"12,99", 12}, DecimalCase{"- 3", 0},
                                           // Absurd lengths saturate rather than overflow.
                                           DecimalCase{"99999999999999999999", 2147483647},
                                           DecimalCase{"-99999999999999999999", -2147483647 - 1}));

TEST(ReadingForRssi, EveryValueInRangeMapsToOddDbm)
{
    for (int rssi = 1; rssi <= 31; ++rssi) {
        const SignalReading r = ReadingForRssi(rssi);
        EXPECT_EQ(r.position, rssi);
        // For example, rssi 20 gives -(113 - 40) = -73 dBm.
        EXPECT_EQ(r.dbm, -(113 - 2 * rssi)) << "rssi " << rssi;
    }
    // Values outside 1..31, including 99, fall back to position 0 and -113 dBm.
    for (int rssi : {0, 32, 99, -1}) {
        EXPECT_EQ(ReadingForRssi(rssi).position, 0) << "rssi " << rssi;
        EXPECT_EQ(ReadingForRssi(rssi).dbm, -113) << "rssi " << rssi;
    }
}

}  // namespace
