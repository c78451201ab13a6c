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

// Appends everything `fd` has to `text` up to its end, resuming after a
// signal. 0 at the end, else the errno of the read that failed.
int ReadAll(int fd, std::string& text);
