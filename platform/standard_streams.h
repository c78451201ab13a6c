#pragma once

// Opens /dev/null in place of any of standard input, output and error that
// the program was started without. Else the next descriptor opened, a serial
// port for one, would take a closed stream's number, and what is written to
// standard error would go into the modem. Call it first in main().
void KeepStandardStreamsOpen();
