/*
 * Checks a batch against the limit on open files: RaiseOpenFileLimit lifts the soft limit toward
 * the hard one, OpenDescriptors counts what is open by listing /proc/self/fd, and OpenFileProblem
 * sets both against the per-modem cost; a limit of 0 means unknown and refuses nothing.
 */
#include "cli/open_files.h"

#include <filesystem>

#include <sys/resource.h>

namespace {

// Without a hard limit, a soft one this high is as good as none.
constexpr rlim_t kEnoughFiles = 1 << 16;

}  // namespace

std::size_t RaiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    // An unlimited hard limit is aimed at 65536 instead; a finite hard limit is taken whole.
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kEnoughFiles : limit.rlim_max;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted)
        return static_cast<std::size_t>(limit.rlim_cur == RLIM_INFINITY ? kEnoughFiles : limit.rlim_cur);
    limit.rlim_cur = wanted;
    // When raising fails, the limit is read back so that the one still in force is returned; 0
    // only if that read fails too.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 && ::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t OpenDescriptors()
{
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error))
        ++count;
    // The listing's own descriptor is not the program's.
    return count > 0 ? count - 1 : 0;
}

std::optional<std::string> OpenFileProblem(std::size_t modems, std::size_t open, std::size_t limit)
{
    const std::size_t needed = open + kFilesInPassing + modems * kFilesPerModem;
    if (limit == 0 || needed <= limit)
        return std::nullopt;
    // How many modems fit in what is left, e.g. limit 64 with 10 open: (64 - 10 - 8) / 2 = 23.
    const std::size_t room = limit > open + kFilesInPassing ? (limit - open - kFilesInPassing) / kFilesPerModem : 0;
    return std::to_string(modems) + " modems at once need about " + std::to_string(needed) +
           " open files, and the limit is " + std::to_string(limit) + " (ulimit -n): at most " +
           std::to_string(room) + " fit; split the batch or raise the limit";
}
