/*
 * Puts test doubles in place of the C library's fsync, write, open and open64 for this program,
 * and finds the real functions through dlsym with RTLD_NEXT. FailCall arms one call kind to fail
 * for descriptors whose path ends in a given suffix. The path is read back from /proc/self/fd.
 * BeforeOpen runs a callback before a matching open and can make that open fail. StallFsync holds
 * matching fsyncs on other threads until Release or a timeout, and WaitHeld lets the test wait
 * until enough of them are held. Each helper keeps its state in one process-wide object, so a
 * newer instance replaces an older one.
 */
#include "tests/records/failing_calls.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

// Defined here, fsync, write and open take the place of the C library's for
// every call from this program's own code; they hand each call on unless
// armed.
namespace {

// Holds only one armed failure: building a new FailCall overwrites it, and any destructor turns it
// off.
struct Armed {
    bool on = false;
    FailingCall call = FailingCall::Fsync;
    std::string pathEnd;
    int error = 0;
    std::size_t allowedBytes = 0;
};

// A function-local static is built on first use, so it exists even when an intercepted call runs
// during static initialisation.
Armed& State()
{
    static Armed armed;
    return armed;
}

// running is set while the callback runs, so opens made by the callback itself pass straight
// through.
struct OpenHook {
    std::string pathEnd;
    std::function<int()> before;
    bool running = false;
};

OpenHook& Hook()
{
    static OpenHook hook;
    return hook;
}

// An empty suffix matches every path.
bool EndsIn(const std::string& path, const std::string& end)
{
    return path.size() >= end.size() && path.compare(path.size() - end.size(), end.size(), end) == 0;
}

bool PathEndsIn(int fd, const std::string& end)
{
    // readlink does not terminate its output, so the returned length n bounds the string; a closed
    // descriptor or failed readlink counts as no match.
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    return EndsIn(std::string(target, static_cast<std::size_t>(n)), end);
}

bool ShouldFail(FailingCall call, int fd)
{
    const Armed& armed = State();
    // The cheap checks come first, so readlink is only called while this call kind is armed.
    if (!armed.on || armed.call != call)
        return false;
    return PathEndsIn(fd, armed.pathEnd);
}

// StallFsync's: fsync is called on other threads than the test's.
struct Stall {
    std::mutex mutex;
    std::condition_variable changed;
    bool on = false;
    std::string pathEnd;
    std::chrono::milliseconds stall{0};
    // Counts fsyncs that entered the stall since the StallFsync was built.
    int held = 0;
};

Stall& Stalled()
{
    static Stall stall;
    return stall;
}

void StallIfArmed(int fd)
{
    Stall& s = Stalled();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.on || !PathEndsIn(fd, s.pathEnd))
        return;
    // The count is raised and announced before waiting, so WaitHeld wakes while this fsync is
    // still held; wait_for releases the mutex and returns on Release or after the stall time.
    ++s.held;
    s.changed.notify_all();
    s.changed.wait_for(lock, s.stall, [&s] { return !s.on; });
}

template <typename Function>
Function Next(const char* name)
{
    // RTLD_NEXT yields the next definition after this object's own, the C library's.
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// Runs the armed hook when `path` is the one it waits for (not for the
// files it opens itself): the errno the open is to fail with, or 0.
int BeforeOpening(const char* path)
{
    OpenHook& hook = Hook();
    if (!hook.before || hook.running || path == nullptr || !EndsIn(path, hook.pathEnd))
        return 0;
    // errno is saved and restored so the callback's own calls do not change the errno the caller
    // sees.
    const int saved = errno;
    hook.running = true;
    const int error = hook.before();
    hook.running = false;
    errno = saved;
    return error;
}

template <typename Open>
int OpenWithHook(Open real, const char* path, int flags, va_list args)
{
    mode_t mode = 0;
    // The mode is read only when the flags say one was passed; O_TMPFILE spans several bits, so it
    // must match in full.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        mode = static_cast<mode_t>(va_arg(args, int));
    if (const int error = BeforeOpening(path)) {
        errno = error;
        return -1;
    }
    // The mode is 0 when none was passed, and open then does not use it.
    return real(path, flags, mode);
}

}  // namespace

FailCall::FailCall(FailingCall call, std::string pathEnd, int error, std::size_t allowedBytes)
{
    State() = Armed{true, call, std::move(pathEnd), error, allowedBytes};
}

FailCall::~FailCall()
{
    // Only the switch is cleared; the stale suffix and error stay until the next FailCall.
    State().on = false;
}

BeforeOpen::BeforeOpen(std::string pathEnd, std::function<int()> before)
{
    Hook() = OpenHook{std::move(pathEnd), std::move(before)};
}

BeforeOpen::~BeforeOpen()
{
    // Resetting to an empty hook removes the callback, so BeforeOpening passes every open through.
    Hook() = OpenHook{};
}

StallFsync::StallFsync(std::string pathEnd, std::chrono::milliseconds stall)
{
    Stall& s = Stalled();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.on = true;
    s.pathEnd = std::move(pathEnd);
    s.stall = stall;
    // held restarts at 0, so counts from an earlier StallFsync do not satisfy WaitHeld.
    s.held = 0;
}

StallFsync::~StallFsync()
{
    Release();
}

void StallFsync::Release()
{
    Stall& s = Stalled();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.on = false;
    }
    // Notification comes after the lock is dropped; every held fsync then sees on as false and
    // carries on. Calling it twice is harmless.
    s.changed.notify_all();
}

int StallFsync::Held() const
{
    Stall& s = Stalled();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.held;
}

void StallFsync::WaitHeld(int count) const
{
    Stall& s = Stalled();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Blocks with no timeout until count fsyncs have been held.
    s.changed.wait(lock, [&s, count] { return s.held >= count; });
}

extern "C" int fsync(int fd)
{
    static const auto real = Next<int (*)(int)>("fsync");
    // The stall comes before the failure check, so a held fsync can still fail once released.
    StallIfArmed(fd);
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
        Armed& armed = State();
        // Bytes pass until the allowance runs out. With allowedBytes 10, a 4-byte write passes
        // whole and an 8-byte write is cut to 6. After that, every write fails. A zero-size write
        // fails even while bytes remain.
        if (armed.allowedBytes == 0 || size == 0) {
            errno = armed.error;
            return -1;
        }
        const ssize_t n = real(fd, data, std::min(size, armed.allowedBytes));
        if (n > 0)
            armed.allowedBytes -= static_cast<std::size_t>(n);
        return n;
    }
    return real(fd, data, size);
}

extern "C" int open(const char* path, int flags, ...)
{
    static const auto real = Next<int (*)(const char*, int, ...)>("open");
    va_list args;
    // open is variadic, so its optional mode is taken from the va_list here and handed to
    // OpenWithHook.
    va_start(args, flags);
    const int fd = OpenWithHook(real, path, flags, args);
    va_end(args);
    return fd;
}

extern "C" int open64(const char* path, int flags, ...)
{
    // The large-file variant shares the same hook, so callers that reach open64 are caught too.
    static const auto real = Next<int (*)(const char*, int, ...)>("open64");
    va_list args;
    va_start(args, flags);
    const int fd = OpenWithHook(real, path, flags, args);
    va_end(args);
    return fd;
}
