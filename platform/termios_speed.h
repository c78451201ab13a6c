#pragma once

#include <termios.h>

// Integer bits per second to and from the termios speed codes. Rates that
// termios cannot name have no code: SpeedCodeOf returns false, RateOf 0.
bool SpeedCodeOf(int rate, speed_t* code);
int RateOf(speed_t code);
