#include "link/serial_port.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "link/port_map.h"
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

}  // namespace

SerialPort::SerialPort(PortMap* portMap)
    : portMap(portMap != nullptr ? portMap : &PortMap::Instance())
{
}

SerialPort::~SerialPort()
{
    Close();
}

bool SerialPort::Open(int portNumber, int baudRate)
{
    if (isOpen)
        return true;

    const std::string path = portMap->DevicePath(portNumber);
    if (path.empty()) {
        lastOpenError = ENOENT;
        return false;
    }
    speed_t speed;
    if (!SpeedCodeOf(baudRate, &speed)) {
        lastOpenError = EINVAL;
        return false;
    }

    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        lastOpenError = errno;
        return false;
    }
    auto fail = [fd, this](int error) {
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        lastOpenError = error;
        return false;
    };

    // TIOCEXCL keeps out later openers that are not root; the lock also
    // keeps out root and anything else that takes it, like terminal programs.
    if (::ioctl(fd, TIOCEXCL) != 0)
        return fail(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return fail(errno == EWOULDBLOCK ? EBUSY : errno);

    termios tio;
    if (::tcgetattr(fd, &tio) != 0)
        return fail(errno);
    MakeRaw(&tio);
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0)
        return fail(EINVAL);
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
    lastOpenError = 0;
    return true;
}

bool SerialPort::Close()
{
    if (portHandle >= 0) {
        // Clear the exclusive flag: on a pty it outlives our descriptor.
        ::ioctl(portHandle, TIOCNXCL);
        ::close(portHandle);
    }
    portHandle = -1;
    isOpen = false;
    return true;
}

void SerialPort::LoseDevice()
{
    Close();
}

int SerialPort::WriteByte(uint8_t byte)
{
    if (!isOpen)
        return 0;

    using SteadyClock = std::chrono::steady_clock;
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(1000);
    for (;;) {
        const ssize_t written = ::write(portHandle, &byte, 1);
        if (written == 1)
            return 1;
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && DeviceGone(errno)) {
            LoseDevice();
            return 0;
        }
        if (written == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return 1;  // Lost byte; write errors are not reported.

        // Output queue full: wait for room, at most until the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - SteadyClock::now());
        if (left.count() <= 0)
            return 1;  // Gave up on this byte; it is dropped.
        pollfd pfd{portHandle, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            return 1;
        if (ready > 0 && (pfd.revents & kLostEvents)) {
            LoseDevice();
            return 0;
        }
    }
}

int SerialPort::Write(const char* data, int length)
{
    if (!isOpen || length <= 0)
        return 0;
    for (int i = 0; i < length; ++i) {
        if (WriteByte(static_cast<uint8_t>(data[i])) == 0)
            return 0;  // Device lost: the command did not go out.
    }
    return length;
}

int SerialPort::BytesWaiting()
{
    if (!isOpen)
        return 0;
    int waiting = 0;
    if (::ioctl(portHandle, FIONREAD, &waiting) != 0) {
        if (DeviceGone(errno))
            LoseDevice();
        return 0;
    }
    if (waiting > 0)
        return waiting;

    // A hung-up tty can report 0 waiting; only poll tells it apart.
    pollfd pfd{portHandle, POLLIN, 0};
    if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & kLostEvents))
        LoseDevice();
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
        LoseDevice();
    return 0;
}

bool SerialPort::WaitReadable(int timeoutMs)
{
    if (!isOpen)
        return false;
    if (timeoutMs < 0)
        timeoutMs = 0;

    using SteadyClock = std::chrono::steady_clock;
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - SteadyClock::now());
        pollfd pfd{portHandle, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready < 0 && errno == EINTR && left.count() > 0)
            continue;
        if (ready <= 0)
            return false;
        if (pfd.revents & kLostEvents) {
            LoseDevice();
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
    default:
        break;
    }
    if (error == EWOULDBLOCK)
        return "busy (another program holds the port)";
    return std::strerror(error);
}
