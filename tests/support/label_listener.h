#pragma once

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A label printer's raw port on 127.0.0.1, on a port free at the time, in a
// thread of its own: it takes each connection as the mode says and keeps
// what it read. The thread and its sockets end with the object.
class LabelListener {
public:
    enum class Mode {
        Take,         // reads everything, closes after the client's end
        Stall,        // accepts, reads nothing, never closes
        CloseHalfway  // reads a few bytes, then closes with the rest unread
    };

    explicit LabelListener(Mode mode) : mode(mode)
    {
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listenFd, 8) != 0 ||
            ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port = ntohs(address.sin_port);
        if (::pipe2(stopPipe, O_CLOEXEC) != 0)
            return;
        thread = std::thread([this] { Serve(); });
    }
    ~LabelListener()
    {
        if (thread.joinable()) {
            const char byte = 0;
            [[maybe_unused]] const ssize_t n = ::write(stopPipe[1], &byte, 1);
            thread.join();
        }
        for (int fd : {listenFd, stopPipe[0], stopPipe[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    LabelListener(const LabelListener&) = delete;
    LabelListener& operator=(const LabelListener&) = delete;

    std::string Url() const { return "raw://127.0.0.1:" + std::to_string(port); }
    // Everything read so far, every connection's bytes one after another.
    std::string Received() const
    {
        std::lock_guard lock(mutex);
        return received;
    }
    int Connections() const { return connections.load(); }

    int port = 0;

private:
    // Waits for `fd` or the stop pipe; false when told to stop.
    bool Wait(int fd)
    {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        return (fds[1].revents & POLLIN) == 0;
    }

    void Serve()
    {
        std::vector<int> held;
        while (Wait(listenFd)) {
            const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            ++connections;
            if (mode == Mode::Stall) {
                held.push_back(client);
                continue;
            }
            std::size_t taken = 0;
            while (Wait(client)) {
                char buffer[4096];
                const std::size_t want = mode == Mode::CloseHalfway ? 8 - taken : sizeof buffer;
                const ssize_t n = ::read(client, buffer, want);
                if (n <= 0)
                    break;
                taken += static_cast<std::size_t>(n);
                {
                    std::lock_guard lock(mutex);
                    received.append(buffer, static_cast<std::size_t>(n));
                }
                if (mode == Mode::CloseHalfway && taken >= 8)
                    break;
            }
            ::close(client);
        }
        for (int fd : held)
            ::close(fd);
    }

    Mode mode;
    int listenFd = -1;
    int stopPipe[2] = {-1, -1};
    mutable std::mutex mutex;
    std::string received;
    std::atomic<int> connections{0};
    std::thread thread;
};

// A port on 127.0.0.1 that nothing listens on (free a moment ago).
inline int RefusingPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}
