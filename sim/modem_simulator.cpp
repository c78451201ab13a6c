#include "sim/modem_simulator.h"

#include "platform/termios_speed.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "sim/modem_core.h"

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

const TimePoint kNever = TimePoint::max();
// Upper bound of one poll, so a missed wake-up costs little.
const std::chrono::milliseconds kLongestPoll(50);
// Idle this long, the paced line has no credit left from before.
const std::chrono::milliseconds kPaceSlack(5);
const std::chrono::milliseconds kRetryOpen(100);
// How often a stale exclusive flag is looked for.
const std::chrono::milliseconds kExclusiveCheck(150);
// How long after the commit's OK a modem on USB goes away while it restarts.
const std::chrono::milliseconds kGoneAfterOk(100);
// Most bytes handed to one write: a long line goes out a piece at a time
// without being copied whole each time.
const std::size_t kLargestWrite = 16 * 1024;

std::string ErrnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Whether a descriptor of any process we may look into, other than
// `ownFd` of this one, is open on the character device `device`. Processes
// of other users do not show their descriptors, and are not seen.
bool OthersHoldDevice(dev_t device, int ownFd)
{
    namespace fs = std::filesystem;
    const std::string self = std::to_string(::getpid());
    const std::string own = std::to_string(ownFd);
    std::error_code error;
    for (fs::directory_iterator proc("/proc", error), end; !error && proc != end; proc.increment(error)) {
        const std::string pid = proc->path().filename().string();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::error_code unreadable;
        for (fs::directory_iterator fd(proc->path() / "fd", unreadable); !unreadable && fd != end;
             fd.increment(unreadable)) {
            if (pid == self && fd->path().filename() == own)
                continue;
            struct stat st;
            if (::stat(fd->path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device)
                return true;
        }
    }
    return false;
}

bool IsPtySlave(const std::string& target)
{
    const std::string dir = "/dev/pts/";
    return target.size() > dir.size() && target.compare(0, dir.size(), dir) == 0 &&
           std::all_of(target.begin() + static_cast<std::ptrdiff_t>(dir.size()), target.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// Only a link a simulator makes may be replaced: one to a pty slave, left
// behind by a simulator that died. Anything else at the path is someone
// else's, and a typo in --link must not cost it.
bool MayPublishAt(const std::string& path, std::string* error)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return true;
        *error = ErrnoText(path);
        return false;
    }
    if (!S_ISLNK(st.st_mode)) {
        *error = path + " exists and is not a symbolic link; left as it is";
        return false;
    }
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (n < 0) {
        *error = ErrnoText("readlink " + path);
        return false;
    }
    const std::string target(buffer, static_cast<std::size_t>(n));
    if (!IsPtySlave(target)) {
        *error = path + " links to " + target + ", not to a pty slave; left as it is";
        return false;
    }
    return true;
}

}  // namespace

struct ModemSimulator::Impl {
    explicit Impl(Options o) : options(std::move(o)), core(options) {}

    void Loop();
    void ClearStaleExclusive();
    bool OpenLine(std::string* error);
    void CloseLine();
    void RemoveLink();
    void HangUpNow(TimePoint now, std::chrono::milliseconds backAfter);
    void GoAwayWhileRestarting(TimePoint now);
    static void FillOutputQueue(int slave);
    bool ReconnectNow(TimePoint now);
    TimePoint WriteDue(TimePoint now);
    int PeerRate() const;
    void NotePeerRate(int rate);
    void Wake() const;
    void PublishIfChanged(std::unique_lock<std::mutex>& lock);
    bool WaitForLoop(std::unique_lock<std::mutex>& lock);

    Options options;
    ModemCore core;

    mutable std::mutex mutex;
    std::condition_variable loopPassed;
    std::thread thread;
    bool running = false;
    bool stopRequested = false;
    std::string lastError;
    std::string linkPath;

    int masterFd = -1;
    int slaveFd = -1;  // our own hold on the slave: its settings, and no hang-up
    int wakeFd = -1;
    bool lineUp = false;
    unsigned linkSerial = 0;
    TimePoint hangUpAt = kNever;  // planned hang-up
    TimePoint backAt = kNever;    // planned return
    TimePoint exclusiveCheckAt = kNever;
    bool exclusiveSeen = false;   // the flag was up at the last check

    unsigned long requests = 0;  // hang-up / reconnect requests, and how many the loop took
    unsigned long handled = 0;
    bool hangUpRequested = false;
    std::chrono::milliseconds requestedBack{0};
    bool reconnectRequested = false;
    bool requestResult = false;

    std::size_t writeOffset = 0;  // bytes of the front item already on the line
    std::size_t pieceFill = 0;    // bytes of the current split piece sent
    TimePoint nextPieceAt;
    TimePoint lineFreeAt;
    bool waitWritable = false;
    bool goneThisRestart = false;  // the line went away for this restart already
    TimePoint goneAt = kNever;     // when it goes away for this restart

    unsigned long publishedVersion = 0;
};

int ModemSimulator::Impl::PeerRate() const
{
    termios tio;
    if (slaveFd < 0 || ::tcgetattr(slaveFd, &tio) != 0)
        return 0;
    return RateOf(::cfgetospeed(&tio));
}

void ModemSimulator::Impl::NotePeerRate(int rate)
{
    ModemState& state = core.MutableState();
    if (state.peerRate != rate) {
        state.peerRate = rate;
        core.Touch();
    }
}

void ModemSimulator::Impl::Wake() const
{
    if (wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wakeFd, &one, sizeof one);
    }
}

// A program killed before it could clear TIOCEXCL leaves the flag up on the
// slave, which lives as long as the pair, and every later opener that is not
// root gets EBUSY. It is cleared here once nobody holds the port:
// - the flag is read first (TIOCGEXCL, no side effects), so a free port
//   costs nothing more;
// - whether a program holds the port is asked of the flock it takes beside
//   the flag. Our slave descriptor is an open file description of its own,
//   so a try-lock on it fails exactly while a program holds its lock; taken
//   and at once released, it is the one question that needs neither the
//   program's help nor /proc/locks (which hides other pid namespaces);
// - a program sets the flag a moment before it takes the lock, so the flag
//   must have been up at the check before as well. A try-lock in that moment
//   would clear a live program's flag, or make its own lock fail as busy;
// - a program that sets the flag and takes no lock (a terminal program)
//   still has the port open: without a lock, the descriptors of the
//   processes are looked through, and only a port nobody holds is freed.
//   That is looked at without the lock held, so that nobody's open fails
//   on it meanwhile.
void ModemSimulator::Impl::ClearStaleExclusive()
{
    int up = 1;
    if (::ioctl(slaveFd, TIOCGEXCL, &up) != 0)
        up = 1;  // the flag cannot be read: let the lock decide
    if (up == 0 || !exclusiveSeen) {
        exclusiveSeen = up != 0;
        return;
    }
    if (::flock(slaveFd, LOCK_EX | LOCK_NB) != 0)
        return;  // a program has the port: its flag stays
    ::flock(slaveFd, LOCK_UN);
    struct stat st;
    if (::fstat(slaveFd, &st) != 0 || OthersHoldDevice(st.st_rdev, slaveFd))
        return;
    if (::flock(slaveFd, LOCK_EX | LOCK_NB) != 0)
        return;
    ::ioctl(slaveFd, TIOCNXCL);
    ::flock(slaveFd, LOCK_UN);
    exclusiveSeen = false;
}

bool ModemSimulator::Impl::OpenLine(std::string* error)
{
    if (!MayPublishAt(linkPath, error))
        return false;
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        *error = ErrnoText("openpty");
        return false;
    }
    auto fail = [&](const std::string& what) {
        *error = ErrnoText(what);
        ::close(master);
        ::close(slave);
        return false;
    };
    // Children of the test process must not inherit the line, or closing it
    // here would not hang it up.
    if (::fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(slave, F_SETFD, FD_CLOEXEC) != 0)
        return fail("fcntl");
    const int flags = ::fcntl(master, F_GETFL);
    if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0)
        return fail("fcntl");

    char name[128] = {};
    if (::ptsname_r(master, name, sizeof name) != 0)
        return fail("ptsname");

    // Raw, so CR reaches us as CR and nothing is echoed by the kernel; the
    // first speed is the modem's own, for clients that never set one.
    termios tio;
    if (::tcgetattr(slave, &tio) != 0)
        return fail("tcgetattr");
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    speed_t speed;
    if (SpeedCodeOf(core.State().currentRate, &speed)) {
        ::cfsetispeed(&tio, speed);
        ::cfsetospeed(&tio, speed);
    }
    if (::tcsetattr(slave, TCSANOW, &tio) != 0)
        return fail("tcsetattr");

    // Swap the link in whole: a reader sees the old target or the new one.
    const std::string temp = linkPath + ".tmp." + std::to_string(::getpid()) + "." +
                             std::to_string(++linkSerial);
    ::unlink(temp.c_str());
    if (::symlink(name, temp.c_str()) != 0)
        return fail("symlink " + temp);
    if (::rename(temp.c_str(), linkPath.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        return fail("rename to " + linkPath);
    }

    if (core.GetFaults().stalledOutput)
        FillOutputQueue(slave);

    masterFd = master;
    slaveFd = slave;
    lineUp = true;
    exclusiveCheckAt = Clock::now() + kExclusiveCheck;
    exclusiveSeen = false;
    writeOffset = 0;
    pieceFill = 0;
    waitWritable = false;
    ModemState& state = core.MutableState();
    state.lineUp = true;
    state.ptyName = name;
    core.Touch();
    return true;
}

void ModemSimulator::Impl::FillOutputQueue(int slave)
{
    // Written on our own hold on the slave and never read at the master:
    // whoever opens the line finds no room for a single byte.
    const int flags = ::fcntl(slave, F_GETFL);
    ::fcntl(slave, F_SETFL, flags | O_NONBLOCK);
    // Smaller and smaller pieces: a queue with less room than a piece left
    // would still take a short command. The kernel moves what was written
    // on to the other side's own buffer a moment later, which makes room
    // again: filled until a round after a pause takes nothing more.
    const std::string filler(4096, 'x');
    for (int round = 0; round < 100; ++round) {
        std::size_t taken = 0;
        for (std::size_t piece = filler.size(); piece > 0; piece /= 2) {
            ssize_t n;
            while ((n = ::write(slave, filler.data(), piece)) > 0)
                taken += static_cast<std::size_t>(n);
        }
        if (round > 0 && taken == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::fcntl(slave, F_SETFL, flags);
}

void ModemSimulator::Impl::RemoveLink()
{
    const std::string& target = core.State().ptyName;
    char buffer[256];
    const ssize_t n = ::readlink(linkPath.c_str(), buffer, sizeof buffer - 1);
    // Only our own link: someone may have published another one meanwhile.
    if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)) == target)
        ::unlink(linkPath.c_str());
}

void ModemSimulator::Impl::CloseLine()
{
    if (lineUp)
        RemoveLink();
    if (masterFd >= 0)
        ::close(masterFd);
    if (slaveFd >= 0)
        ::close(slaveFd);
    masterFd = -1;
    slaveFd = -1;
    lineUp = false;
    exclusiveCheckAt = kNever;
    waitWritable = false;
    ModemState& state = core.MutableState();
    state.lineUp = false;
    state.ptyName.clear();
    core.Touch();
}

void ModemSimulator::Impl::HangUpNow(TimePoint now, std::chrono::milliseconds backAfter)
{
    CloseLine();
    ++core.MutableState().hangUps;
    backAt = backAfter.count() < 0 ? kNever : now + backAfter;
}

void ModemSimulator::Impl::GoAwayWhileRestarting(TimePoint now)
{
    const ModemState& state = core.State();
    if (!state.restarting) {
        goneThisRestart = false;
        goneAt = kNever;
        return;
    }
    const auto goneFor = core.GetFaults().goneWhileRestarting;
    // A while after the commit's OK is on the line: that much a real modem
    // says, and the other side reads, before its USB device goes.
    if (goneFor.count() < 0 || goneThisRestart || !lineUp || !core.Output().empty())
        return;
    if (goneAt == kNever)
        goneAt = now + kGoneAfterOk;
    if (now < goneAt)
        return;
    goneThisRestart = true;
    goneAt = kNever;
    HangUpNow(now, goneFor);
}

bool ModemSimulator::Impl::ReconnectNow(TimePoint now)
{
    std::string error;
    if (OpenLine(&error)) {
        backAt = kNever;
        return true;
    }
    lastError = error;
    if (backAt != kNever)
        backAt = now + kRetryOpen;
    return false;
}

TimePoint ModemSimulator::Impl::WriteDue(TimePoint now)
{
    std::deque<OutItem>& out = core.Output();
    while (!out.empty()) {
        OutItem& item = out.front();
        if (item.due > now)
            return item.due;
        if (item.kind == OutItem::Kind::SwitchRate) {
            core.SetCurrentRate(item.rate);
            out.pop_front();
            continue;
        }
        if (!lineUp) {
            // Nobody on the line: the bytes are lost.
            out.pop_front();
            writeOffset = 0;
            continue;
        }
        if (waitWritable)
            return kNever;  // poll says when

        const Faults& faults = core.GetFaults();
        if (faults.splitBytes > 0 && now < nextPieceAt)
            return nextPieceAt;
        const int rate = core.State().currentRate;
        const bool paced = options.pace && rate > 0;
        const auto byteTime = std::chrono::nanoseconds(10'000'000'000LL / std::max(rate, 1));
        std::size_t count = std::min(item.bytes.size() - writeOffset, kLargestWrite);
        if (paced) {
            if (now < lineFreeAt)
                return lineFreeAt;
            if (now - lineFreeAt > kPaceSlack)
                lineFreeAt = now;
            const auto budget = static_cast<std::size_t>(1 + (now - lineFreeAt) / byteTime);
            count = std::min(count, budget);
        }
        if (faults.splitBytes > 0)
            count = std::min(count, faults.splitBytes - pieceFill);

        const char* bytes = item.bytes.data() + writeOffset;
        std::string garbled;
        const int peer = PeerRate();
        NotePeerRate(peer);
        if (peer != rate) {
            garbled = core.Garbage(count);
            bytes = garbled.data();
        }
        const ssize_t written = ::write(masterFd, bytes, count);
        if (written < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waitWritable = true;
                return kNever;
            }
            if (errno == EINTR)
                continue;
            out.pop_front();  // the line refuses it; drop rather than spin
            writeOffset = 0;
            continue;
        }
        const auto sent = static_cast<std::size_t>(written);
        writeOffset += sent;
        if (paced)
            lineFreeAt += byteTime * static_cast<long long>(sent);
        if (faults.splitBytes > 0) {
            pieceFill += sent;
            if (pieceFill >= faults.splitBytes) {
                pieceFill = 0;
                nextPieceAt = now + faults.splitGap;
            }
        }
        if (writeOffset >= item.bytes.size()) {
            out.pop_front();
            writeOffset = 0;
        }
    }
    pieceFill = 0;  // the next answer starts a piece of its own
    return kNever;
}

void ModemSimulator::Impl::PublishIfChanged(std::unique_lock<std::mutex>& lock)
{
    if (core.Version() == publishedVersion)
        return;
    publishedVersion = core.Version();
    if (!options.onStateChange)
        return;
    const ModemState copy = core.State();
    lock.unlock();
    options.onStateChange(copy);
    lock.lock();
}

void ModemSimulator::Impl::Loop()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopRequested) {
        TimePoint now = Clock::now();
        if (hangUpRequested || reconnectRequested) {
            requestResult = false;
            if (hangUpRequested && lineUp) {
                HangUpNow(now, requestedBack);
                requestResult = true;
            }
            if (reconnectRequested && !lineUp)
                requestResult = ReconnectNow(now);
            hangUpRequested = false;
            reconnectRequested = false;
        }
        if (handled != requests) {
            handled = requests;
            loopPassed.notify_all();
        }
        if (lineUp && now >= hangUpAt) {
            hangUpAt = kNever;
            HangUpNow(now, options.hangUpFor);
        }
        if (!lineUp && now >= backAt)
            ReconnectNow(now);
        if (lineUp && now >= exclusiveCheckAt) {
            ClearStaleExclusive();
            exclusiveCheckAt = now + kExclusiveCheck;
        }

        core.Advance(now);
        const TimePoint outputDue = WriteDue(now);
        GoAwayWhileRestarting(now);
        PublishIfChanged(lock);
        if (stopRequested || hangUpRequested || reconnectRequested)
            continue;

        now = Clock::now();
        const TimePoint next =
            std::min({core.NextEvent(), outputDue, hangUpAt, backAt, exclusiveCheckAt, goneAt});
        auto wait = kLongestPoll;
        if (next <= now) {
            wait = std::chrono::milliseconds(0);
        } else if (next - now < kLongestPoll) {
            wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
        }

        // A modem that takes nothing leaves what it is sent in the line.
        const short hear = core.GetFaults().stalledOutput ? 0 : POLLIN;
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {masterFd, hear, 0}};
        if (waitWritable)
            fds[1].events |= POLLOUT;
        const nfds_t count = masterFd >= 0 ? 2 : 1;
        lock.unlock();
        const int ready = ::poll(fds, count, static_cast<int>(wait.count()));
        lock.lock();
        if (ready <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            uint64_t value;
            [[maybe_unused]] ssize_t ignored = ::read(wakeFd, &value, sizeof value);
        }
        // Only this thread closes the master, so it is still the one polled.
        if (count == 2 && masterFd >= 0) {
            if (fds[1].revents & POLLOUT)
                waitWritable = false;
            if (fds[1].revents & POLLIN) {
                char buffer[1024];
                for (;;) {
                    const ssize_t n = ::read(masterFd, buffer, sizeof buffer);
                    if (n <= 0)
                        break;
                    core.Receive(buffer, static_cast<std::size_t>(n), PeerRate(), Clock::now());
                }
            }
        }
    }
}

bool ModemSimulator::Impl::WaitForLoop(std::unique_lock<std::mutex>& lock)
{
    const unsigned long ticket = ++requests;
    Wake();
    loopPassed.wait(lock, [&] { return handled >= ticket || stopRequested || !running; });
    return handled >= ticket && requestResult;
}

ModemSimulator::ModemSimulator() : ModemSimulator(Options()) {}

ModemSimulator::ModemSimulator(Options options) : impl(std::make_unique<Impl>(std::move(options))) {}

ModemSimulator::~ModemSimulator()
{
    Stop();
}

bool ModemSimulator::Start(const std::string& linkPath)
{
    std::unique_lock<std::mutex> lock(impl->mutex);
    if (impl->running) {
        impl->lastError = "already running";
        return false;
    }
    if (linkPath.empty()) {
        impl->lastError = "no link path";
        return false;
    }
    impl->linkPath = linkPath;
    impl->core.Output().clear();
    std::string error;
    if (!impl->OpenLine(&error)) {
        impl->lastError = error;
        return false;
    }
    impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wakeFd < 0) {
        impl->lastError = ErrnoText("eventfd");
        impl->CloseLine();
        return false;
    }
    const TimePoint now = Clock::now();
    impl->core.Begin(now);
    impl->hangUpAt = impl->options.hangUpAfter.count() < 0 ? kNever : now + impl->options.hangUpAfter;
    impl->backAt = kNever;
    impl->stopRequested = false;
    impl->hangUpRequested = false;
    impl->reconnectRequested = false;
    impl->lastError.clear();
    impl->running = true;
    impl->thread = std::thread([this] { impl->Loop(); });
    return true;
}

void ModemSimulator::Stop()
{
    std::unique_lock<std::mutex> lock(impl->mutex);
    if (!impl->running)
        return;
    impl->stopRequested = true;
    impl->Wake();
    impl->loopPassed.notify_all();
    lock.unlock();
    impl->thread.join();
    lock.lock();
    impl->CloseLine();
    ::close(impl->wakeFd);
    impl->wakeFd = -1;
    impl->running = false;
}

bool ModemSimulator::Running() const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->running;
}

std::string ModemSimulator::LastError() const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->lastError;
}

std::string ModemSimulator::LinkPath() const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->linkPath;
}

std::string ModemSimulator::PtyName() const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->core.State().ptyName;
}

ModemState ModemSimulator::State() const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->core.State();
}

void ModemSimulator::SetRssi(int rssi)
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->core.SetRssi(rssi);
    impl->Wake();
}

void ModemSimulator::SetBaudRate(int rate)
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->core.SetCurrentRate(rate);
    impl->Wake();
}

void ModemSimulator::SetEcho(bool on)
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->core.SetEcho(on);
    impl->Wake();
}

void ModemSimulator::SetFaults(const Faults& faults)
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->core.SetFaults(faults);
    impl->Wake();
}

ModemSimulator::Faults ModemSimulator::GetFaults() const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->core.GetFaults();
}

void ModemSimulator::SendUnsolicited(const std::string& text)
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->core.SendUnsolicited(text, Clock::now());
    impl->Wake();
}

bool ModemSimulator::HangUp(std::chrono::milliseconds backAfter)
{
    std::unique_lock<std::mutex> lock(impl->mutex);
    if (!impl->running || !impl->lineUp)
        return false;
    impl->hangUpRequested = true;
    impl->requestedBack = backAfter;
    return impl->WaitForLoop(lock);
}

bool ModemSimulator::Reconnect()
{
    std::unique_lock<std::mutex> lock(impl->mutex);
    if (!impl->running || impl->lineUp)
        return false;
    impl->reconnectRequested = true;
    return impl->WaitForLoop(lock);
}
