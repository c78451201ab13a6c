#pragma once

#include <cstddef>
#include <string>

// Writes all `size` bytes to `fd`, resuming after a signal or a short write.
// 0 when everything went out, else the errno of the write that failed
// (ENOSPC for one that took nothing).
int WriteAll(int fd, const char* data, std::size_t size);

inline int WriteAll(int fd, const std::string& text)
{
    return WriteAll(fd, text.data(), text.size());
}
