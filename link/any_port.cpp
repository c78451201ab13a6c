/*
 * Opens the serial or network port that the name selects.
 */
#include "link/any_port.h"

bool AnyPort::Open(const std::string& name, int baudRate)
{
    if (IsOpen())
        return true;
    // Must be set first, so Current() hands Open the named port.
    remote = IsNetworkPortName(name);
    return Current().Open(name, baudRate);
}
