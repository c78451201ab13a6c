#include "tests/records/failing_calls.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

// Defined here, fsync and write take the place of the C library's for every
// call from this program's own code; they hand each call on unless armed.
namespace {

struct Armed {
    bool on = false;
    FailingCall call = FailingCall::Fsync;
    std::string pathEnd;
    int error = 0;
};

Armed& State()
{
    static Armed armed;
    return armed;
}

bool ShouldFail(FailingCall call, int fd)
{
    const Armed& armed = State();
    if (!armed.on || armed.call != call)
        return false;
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    const std::string path(target, static_cast<std::size_t>(n));
    return path.size() >= armed.pathEnd.size() &&
           path.compare(path.size() - armed.pathEnd.size(), armed.pathEnd.size(), armed.pathEnd) == 0;
}

template <typename Function>
Function Next(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

FailCall::FailCall(FailingCall call, std::string pathEnd, int error)
{
    State() = Armed{true, call, std::move(pathEnd), error};
}

FailCall::~FailCall()
{
    State().on = false;
}

extern "C" int fsync(int fd)
{
    static const auto real = Next<int (*)(int)>("fsync");
    if (ShouldFail(FailingCall::Fsync, fd)) {
        errno = State().error;
        return -1;
    }
    return real(fd);
}

extern "C" ssize_t write(int fd, const void* data, size_t size)
{
    static const auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
    if (ShouldFail(FailingCall::Write, fd)) {
        errno = State().error;
        return -1;
    }
    return real(fd, data, size);
}
