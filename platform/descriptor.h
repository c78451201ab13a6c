#pragma once

#include <unistd.h>

#include <utility>

// A file descriptor owned by one object: closed when it goes, or at once
// with Close() for the error close() may report. The one way descriptors
// are held and closed; the serial port, with its own order of things to
// undo before the close, is the exception.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    ~Descriptor() { Close(); }
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            Close();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const { return fd; }
    bool Valid() const { return fd >= 0; }
    // Hands the descriptor over to whoever keeps it from now on (a standard
    // stream the process keeps to its end); it is no longer closed here.
    int Release() { return std::exchange(fd, -1); }
    // Closes now; 0, or -1 with errno set by close().
    int Close()
    {
        if (fd < 0)
            return 0;
        return ::close(std::exchange(fd, -1));
    }

private:
    int fd = -1;
};
