#pragma once

#include <string>

// The main dialog's values that its data exchange moves to and from the
// controls, and that the state handlers read and write.
struct DialogFields {
    std::string detectedBaudText;  // control 1000
    std::string desiredBaudText;   // selected entry of the rate list
    std::string mdnText;
    std::string minText;
    std::string signalText;        // the dBm text beside the meter
    int comPortNumber = 0;         // n of COMn
    int portBaudRate = 0;          // rate at which the port is opened
};

// The most digits an MDN or a MIN may have, in the window and on the
// command line: what goes into one AT command stays a sensible length.
inline constexpr int kLongestNumber = 15;
