#include "link/serial_port.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "link/port_io.h"
#include "platform/clock.h"
#include "platform/termios_speed.h"

namespace {

// Errors with which the kernel says the device itself is gone (unplugged
// adapter, hung-up tty, closed pty master).
bool DeviceGone(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV;
}

const short kLostEvents = POLLHUP | POLLERR | POLLNVAL;

// Raw bytes in both directions: the modem's replies end in "\r" and must
// arrive as they are, and nothing may be echoed back to the modem.
void MakeRaw(termios* tio)
{
    tio->c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                      ICRNL | IXON | IXOFF | IXANY);
#ifdef IUCLC
    tio->c_iflag &= ~IUCLC;
#endif
    tio->c_oflag &= ~OPOST;
    tio->c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    // Parity, stop bits and hardware flow control stay as the port had them.
    tio->c_cflag &= ~CSIZE;
    tio->c_cflag |= CS8 | CREAD | CLOCAL;
    // VMIN 1 makes an empty non-blocking read fail with EAGAIN, so a read
    // of 0 bytes can only mean end of file.
    tio->c_cc[VMIN] = 1;
    tio->c_cc[VTIME] = 0;
}

// TIOCGSID answers on a terminal only for the caller's own controlling
// terminal (and for a pty master, which no port is).
bool IsOwnTerminal(int fd)
{
    pid_t session = 0;
    return ::ioctl(fd, TIOCGSID, &session) == 0 && session == ::getsid(0);
}

}  // namespace

SerialPort::~SerialPort()
{
    Close();
}

bool SerialPort::Open(const std::string& device, int baudRate)
{
    if (isOpen)
        return true;

    devicePath = device;
    if (devicePath.empty()) {
        lastError = ENOENT;
        return false;
    }
    speed_t speed;
    if (!SpeedCodeOf(baudRate, &speed)) {
        lastError = EINVAL;
        return false;
    }

    const int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A folder is no more a serial device than a regular file is.
        lastError = errno == EISDIR ? ENOTTY : errno;
        return false;
    }
    bool holding = false;
    bool changed = false;
    auto fail = [fd, &holding, &changed, this](int error) {
        if (changed)
            ::tcsetattr(fd, TCSANOW, &foundSettings);
        // The exclusive flag is the tty's, not this descriptor's: only the
        // holder of the lock may clear it, or a refused second opener would
        // unlock the port for everyone while its first holder still has it.
        if (holding)
            ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        lastError = error;
        return false;
    };

    // A FIFO, a regular file or /dev/null opens fine but can carry no modem;
    // say so plainly instead of failing later on a terminal call.
    if (!::isatty(fd))
        return fail(ENOTTY);
    // The user's own screen and keyboard (--port /dev/tty, or its name): a
    // probe would be typed onto the screen and raw mode left behind.
    if (IsOwnTerminal(fd))
        return fail(kOwnTerminalError);

    // The lock keeps out root and anything else that takes it, like terminal
    // programs; TIOCEXCL then keeps out later openers that are not root.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return fail(errno == EWOULDBLOCK ? EBUSY : errno);
    holding = true;
    if (::ioctl(fd, TIOCEXCL) != 0)
        return fail(errno);

    termios tio;
    if (::tcgetattr(fd, &tio) != 0)
        return fail(errno);
    foundSettings = tio;
    MakeRaw(&tio);
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0)
        return fail(EINVAL);
    changed = true;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0)
        return fail(errno);

    // tcsetattr succeeds if any one change took; check that the speed did.
    termios check;
    if (::tcgetattr(fd, &check) != 0)
        return fail(errno);
    if (::cfgetospeed(&check) != speed ||
        (::cfgetispeed(&check) != speed && ::cfgetispeed(&check) != B0) ||
        (check.c_cflag & CSIZE) != CS8)
        return fail(EINVAL);

    portHandle = fd;
    isOpen = true;
    lastError = 0;
    return true;
}

bool SerialPort::Close()
{
    if (portHandle >= 0) {
        // As it was found; on a device that is gone this fails, harmlessly.
        ::tcsetattr(portHandle, TCSANOW, &foundSettings);
        // Clear the exclusive flag: on a pty it outlives our descriptor.
        ::ioctl(portHandle, TIOCNXCL);
        ::close(portHandle);
    }
    portHandle = -1;
    isOpen = false;
    return true;
}

void SerialPort::LoseDevice(int error)
{
    Close();
    lastError = error;
}

int SerialPort::Write(const char* data, int length)
{
    if (!isOpen)
        return -1;
    if (length <= 0)
        return 0;
    for (;;) {
        const ssize_t written = ::write(portHandle, data, static_cast<size_t>(length));
        if (written >= 0)
            return static_cast<int>(written);
        if (errno == EINTR)
            continue;
        // A full output queue (flow control, a slow line) is no failure:
        // the caller goes on when the port is writable again.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (DeviceGone(errno))
            LoseDevice(errno);
        else
            lastError = errno;
        return -1;
    }
}

int SerialPort::BytesWaiting()
{
    if (!isOpen)
        return 0;
    int waiting = 0;
    if (::ioctl(portHandle, FIONREAD, &waiting) != 0) {
        if (DeviceGone(errno))
            LoseDevice(errno);
        return 0;
    }
    if (waiting > 0)
        return waiting;

    // A hung-up tty can report 0 waiting; only poll tells it apart.
    pollfd pfd{portHandle, POLLIN, 0};
    if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & kLostEvents))
        LoseDevice(EIO);
    return 0;
}

int SerialPort::Read(char* buffer, int capacity)
{
    if (!isOpen || capacity <= 0)
        return 0;
    const int waiting = BytesWaiting();
    if (waiting <= 0)
        return 0;

    const int wanted = waiting < capacity ? waiting : capacity;
    ssize_t got;
    do {
        got = ::read(portHandle, buffer, static_cast<size_t>(wanted));
    } while (got < 0 && errno == EINTR);
    if (got > 0)
        return static_cast<int>(got);
    // End of file although bytes were reported waiting: the device is gone.
    if (got == 0 || DeviceGone(errno))
        LoseDevice(got == 0 ? EIO : errno);
    return 0;
}

bool SerialPort::WaitReadable(int timeoutMs)
{
    if (!isOpen)
        return false;

    const Deadline deadline = Deadline::From(SystemClock::Instance(), timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        const uint32_t left = deadline.RemainingAt(SystemClock::Instance().GetTickCount());
        pollfd pfd{portHandle, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR && left > 0)
            continue;
        if (ready <= 0)
            return false;
        if (pfd.revents & kLostEvents) {
            LoseDevice(EIO);
            return false;
        }
        return (pfd.revents & POLLIN) != 0;
    }
}

int SerialPort::CurrentBaudRate() const
{
    if (!isOpen)
        return 0;
    termios tio;
    if (::tcgetattr(portHandle, &tio) != 0)
        return 0;
    speed_t speed = ::cfgetispeed(&tio);
    if (speed == B0)  // input speed follows the output speed
        speed = ::cfgetospeed(&tio);
    return RateOf(speed);
}
