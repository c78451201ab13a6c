/*
 * Takes bytes from a ModemPort without waiting, and turns an open failure's errno into advice.
 * DrainInput discards reads until nothing comes or the limit is reached. ReadWaiting appends only
 * the count BytesWaiting reports. DescribeOpenError maps errno codes, kOwnTerminalError among
 * them, to text.
 */
#include "link/port_io.h"

#include <cerrno>
#include <cstring>

#include "link/modem_port.h"

std::size_t DrainInput(ModemPort& port, std::size_t limit)
{
    char scratch[256];
    std::size_t drained = 0;
    // The limit is checked before each read, so the total can pass it by up to 255 bytes: with
    // limit 300, two full reads give 512.
    while (drained < limit) {
        const int got = port.Read(scratch, sizeof scratch);
        if (got <= 0)
            break;
        drained += static_cast<std::size_t>(got);
    }
    return drained;
}

std::size_t ReadWaiting(ModemPort& port, std::string& into)
{
    const int waiting = port.BytesWaiting();
    if (waiting <= 0)
        return 0;
    const std::size_t before = into.size();
    // Grows the string by the reported count first, then cuts it back to what was actually read,
    // so a short read leaves no padding.
    into.resize(before + static_cast<std::size_t>(waiting));
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(waiting)) {
        const int n = port.Read(into.data() + before + got, waiting - static_cast<int>(got));
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    into.resize(before + got);
    return got;
}

// Declared with ModemPort; defined here so that code which only talks to a
// ModemPort does not pull in the serial port.
std::string DescribeOpenError(int error)
{
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return "no such device";
    case EACCES:
    case EPERM:
        return "permission denied (join the dialout group: "
               "sudo usermod -aG dialout $USER, then log in again)";
    case EBUSY:
        return "busy (another program holds the port)";
    case EINVAL:
        return "the port does not support this speed";
    case ENOTTY:
        return "not a serial device";
    case kOwnTerminalError:
        return "the terminal this program runs in, not a modem's port";
    default:
        break;
    }
    // Tested outside the switch because, as a case label, it would not compile where it shares a
    // value with a code already listed.
    if (error == EWOULDBLOCK)
        return "busy (another program holds the port)";
    return std::strerror(error);
}
