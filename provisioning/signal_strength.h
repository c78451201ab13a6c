#pragma once

#include <string>

// The signal as the meter shows it: position 0..31 and dBm.
struct SignalReading {
    int position;
    int dbm;
};

// rssi 1..31 is 2 * rssi - 113 dBm; anything else (0, 99 for "not known")
// reads as -113 dBm with the meter empty.
SignalReading ReadingForRssi(int rssi);

// Decimal conversion as the C library's atoi does it (leading blanks, one
// sign, digits up to the first other character, 0 without digits), but
// saturating instead of overflowing on absurdly long digit strings.
int ParseDecimal(const std::string& text);
