/*
 * Loops over read(2) and write(2) until the whole transfer is done, retrying after EINTR and after
 * short transfers, and reports the result as an errno value or 0.
 */
#include "platform/write_all.h"

#include <cerrno>

#include <unistd.h>

int WriteAll(int fd, const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes 0 bytes of a non-empty rest sets no errno, so ENOSPC stands for it.
        return n < 0 ? errno : ENOSPC;
    }
    return 0;
}

int ReadAll(int fd, std::string& text)
{
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // A read of 0 bytes is end of file and means success.
        return got < 0 ? errno : 0;
    }
}
