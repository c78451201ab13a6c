#pragma once

#include <string>

// The signal as the meter shows it: position 0..31 and the dBm text.
struct SignalReading {
    int position;
    std::string text;
};

// rssi 1..31 is 2 * rssi - 113 dBm; anything else shows as "-113", empty.
SignalReading ReadingForRssi(int rssi);

// Decimal conversion as the C library's atoi does it (leading blanks, one
// sign, digits up to the first other character, 0 without digits), but
// saturating instead of overflowing on absurdly long digit strings.
int ParseDecimal(const std::string& text);
