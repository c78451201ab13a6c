#pragma once

// A plain HTTP client for tests: a connection, bytes out, bytes in with a
// time limit, so that a test can also be the rude client a server meets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/descriptor.h"

// A connection to 127.0.0.1:`port`; invalid when refused.
inline Descriptor Connect(uint16_t port)
{
    Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return Descriptor();
    return fd;
}

inline bool SendText(int fd, const std::string& text)
{
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// What comes until the server closes, `until` shows up, or `limit` passes.
// `closed` says whether it closed.
inline std::string Receive(int fd, std::chrono::milliseconds limit, bool* closed = nullptr, const std::string& until = "")
{
    std::string got;
    const auto end = std::chrono::steady_clock::now() + limit;
    if (closed != nullptr)
        *closed = false;
    while (std::chrono::steady_clock::now() < end) {
        if (!until.empty() && got.find(until) != std::string::npos)
            break;
        pollfd in{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (::poll(&in, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0)
            break;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (closed != nullptr)
                *closed = true;
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// The free port of a socket bound and closed now: for a server that wants
// its port named.
inline uint16_t FreePort()
{
    Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&at), &size) != 0)
        return 0;
    return ntohs(at.sin_port);
}
