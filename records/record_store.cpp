#include "records/record_store.h"

#include "platform/descriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <mutex>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/write_all.h"
#include "records/record_chain.h"

namespace {

constexpr const char* kRecordsFile = "runs.jsonl";
constexpr const char* kLogFolder = "runs";
// Enough for any phone number; keeps a file name far below NAME_MAX.
constexpr std::size_t kMaxMdnDigits = 32;
constexpr int kMaxLogSuffix = 10000;
constexpr std::size_t kReadBlock = 64 * 1024;
// A line longer than this is not a record: skip it without holding it all.
constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

std::string ErrorText(int error)
{
    return std::strerror(error);
}

// Closes its descriptor when it goes out of scope.

// A failed system call: the path it was about and why.
struct Failure {
    std::string path;
    std::string reason;

    std::string Text() const { return path + ": " + reason; }
};

std::optional<Failure> Fail(const std::string& path, int error)
{
    return Failure{path, ErrorText(error)};
}

std::string HomeFolder()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry;
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0')
        return found->pw_dir;
    return std::string();
}

std::string WithoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The new name of a file reaches the disk only with its folder.
void SyncFolder(const std::string& path)
{
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Valid())
        ::fsync(fd.Get());
}

std::string ParentOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// mkdir -p, creating what is missing with mode 0700.
std::optional<Failure> MakeFolders(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return std::nullopt;
        return Fail(path, ENOTDIR);
    }
    std::size_t end = 0;
    while (end != std::string::npos) {
        end = path.find('/', end + 1);
        const std::string part = path.substr(0, end);
        if (part.empty() || part == "/")
            continue;
        if (::mkdir(part.c_str(), 0700) == 0) {
            SyncFolder(ParentOf(part));
            continue;
        }
        const int error = errno;
        if (error != EEXIST)
            return Fail(part, error);
        if (::stat(part.c_str(), &st) != 0)
            return Fail(part, errno);
        if (!S_ISDIR(st.st_mode))
            return Fail(part, ENOTDIR);
    }
    return std::nullopt;
}

std::string CompactTime(RecordTime time)
{
    // 2026-12-13T03:32:09.123Z -> 20261213T033209.123Z
    std::string text;
    for (const char c : FormatUtcTimestamp(time)) {
        if (c != '-' && c != ':')
            text += c;
    }
    return text;
}

std::string MdnForFileName(const std::string& mdn)
{
    std::string digits;
    for (const char c : mdn) {
        if (c >= '0' && c <= '9' && digits.size() < kMaxMdnDigits)
            digits += c;
    }
    return digits.empty() ? "none" : digits;
}

// Opens a new <base>[-k].log in the log folder `folder` that no one else
// has; sets `name` to its name there.
int CreateLog(int folder, const std::string& base, std::string& name)
{
    for (int k = 1; k <= kMaxLogSuffix; ++k) {
        name = base + (k > 1 ? "-" + std::to_string(k) : "") + ".log";
        const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// What a path that is not a regular file is, for the message that refuses
// it.
std::string KindOf(mode_t mode)
{
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a plain file";
}

Failure NotARegularFile(const std::string& path, mode_t mode)
{
    return Failure{path, KindOf(mode) + ", not a regular file"};
}

// True when the file's last byte is not a line end: a line cut by a crash
// before its newline, or a file edited by hand.
bool EndsUnterminated(int fd, off_t size)
{
    char last = '\n';
    ssize_t n;
    do {
        n = ::pread(fd, &last, 1, size - 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 && last != '\n';
}

// The SHA-256 of the file's last line as it is, without its line end (an
// unended one as it is): what the next line's "prev" holds. Only the tail
// is read, so an append costs the same on a file of any length.
std::optional<Failure> LastLineHash(int fd, const std::string& path, off_t size, std::string& hash)
{
    if (size == 0) {
        hash = std::string(kChainStart);
        return std::nullopt;
    }
    off_t end = size;
    if (!EndsUnterminated(fd, size))
        --end;
    // Back from `end` to the line end before it, a block at a time.
    std::string block(kReadBlock, '\0');
    off_t start = 0;
    off_t pos = end;
    while (pos > 0) {
        const off_t from = pos > static_cast<off_t>(kReadBlock) ? pos - static_cast<off_t>(kReadBlock) : 0;
        const ssize_t n = ::pread(fd, block.data(), static_cast<std::size_t>(pos - from), from);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Fail(path, errno);
        if (n != pos - from)
            return Failure{path, "the file changed while its last line was read"};
        const std::string_view got(block.data(), static_cast<std::size_t>(n));
        if (const std::size_t newline = got.rfind('\n'); newline != std::string_view::npos) {
            start = from + static_cast<off_t>(newline) + 1;
            break;
        }
        pos = from;
    }
    Sha256 sha;
    for (pos = start; pos < end;) {
        const ssize_t n = ::pread(fd, block.data(), static_cast<std::size_t>(std::min<off_t>(end - pos, kReadBlock)), pos);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? Fail(path, errno) : Failure{path, "the file changed while its last line was read"};
        sha.Add(std::string_view(block.data(), static_cast<std::size_t>(n)));
        pos += n;
    }
    hash = sha.HexDigest();
    return std::nullopt;
}

// Appends the records `bodies` (each a record's JSON without "prev" and
// without a line end) to runs.jsonl, each linked to the line before it:
// all of them, synced, or nothing. `written` tells whether they are in the
// file after a failure (a sync that failed and a cut that did not take).
// The links are made under the file's lock from the line then last, so a
// record that was cut off again links to nothing: it is linked anew when
// it is written.
std::optional<Failure> AppendLines(const std::string& dir, const std::vector<std::string>& bodies, bool& written)
{
    written = false;
    const std::string path = dir + "/" + kRecordsFile;
    // Only into a regular file of our own: a link (to /dev/null, say) or a
    // FIFO would take records without keeping them. The check before the
    // open names a FIFO without a reader as what it is; the one after it
    // holds against a swap in between.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return NotARegularFile(path, st.st_mode);
    // O_NONBLOCK: a FIFO put in place meanwhile fails instead of hanging the
    // run. Read too: the last byte tells whether the last line was ended.
    Descriptor fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0600));
    if (!fd.Valid()) {
        if (errno == ELOOP)
            return NotARegularFile(path, S_IFLNK);
        return Fail(path, errno);
    }
    if (::fstat(fd.Get(), &st) != 0)
        return Fail(path, errno);
    if (!S_ISREG(st.st_mode))
        return NotARegularFile(path, st.st_mode);

    // Writers take turns from the look at the last byte until the lines are
    // synced or cut off again: a line another process is still writing must
    // not look cut, and a cut must not take another's line with it. The
    // lock goes with the descriptor.
    while (::flock(fd.Get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    if (::fstat(fd.Get(), &st) != 0)
        return Fail(path, errno);
    const off_t before = st.st_size;
    const bool isNew = before == 0;
    std::string prev;
    // Nothing written yet; the lock goes with the descriptor.
    if (auto failure = LastLineHash(fd.Get(), path, before, prev))
        return failure;
    std::string lines;
    // Glued to an unterminated last line, the earlier record would be lost
    // to every reader.
    if (!isNew && EndsUnterminated(fd.Get(), before))
        lines += '\n';
    for (const std::string& body : bodies) {
        std::string line = WithPrev(body, prev);
        prev = Sha256Hex(line);
        lines += line;
        lines += '\n';
    }

    std::optional<Failure> failure;
    if (const int error = WriteAll(fd.Get(), lines))
        failure = Fail(path, error);
    else if (::fsync(fd.Get()) != 0)
        failure = Fail(path, errno);
    if (failure) {
        // A part of a line would read as a damaged record, and a line whose
        // sync failed would come twice once it is written again.
        if (::ftruncate(fd.Get(), before) == 0)
            ::fsync(fd.Get());
        else if (::fstat(fd.Get(), &st) == 0 && st.st_size == before + static_cast<off_t>(lines.size()))
            written = true;
    }
    ::flock(fd.Get(), LOCK_UN);
    if (!failure)
        written = true;
    if (fd.Close() != 0 && !failure)
        failure = Fail(path, errno);
    if (!failure && isNew)
        SyncFolder(dir);
    return failure;
}

// A line cut short by a crash has the next record appended to it. Every
// record starts with {"port": and inside a JSON string those quotes would be
// escaped, so the last such start in a line that does not parse is where the
// whole record begins.
std::optional<RunRecord> RecordInLine(std::string_view line)
{
    if (auto record = RunRecord::FromJson(line))
        return record;
    const std::size_t start = line.rfind(R"({"port":)");
    if (start == std::string_view::npos || start == 0)
        return std::nullopt;
    return RunRecord::FromJson(line.substr(start));
}

// Feeds complete lines, last first, each with the offset it starts at, to
// `take` until it returns false; a line too long to be a record comes as
// nothing, its third argument false.
template <typename Take>
std::optional<Failure> LinesFromEnd(int fd, const std::string& path, Take take)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return Fail(path, errno);
    off_t pos = st.st_size;
    std::string block;
    // The line being gathered, as the blocks came: last piece first.
    std::vector<std::string> pieces;
    std::size_t pieceBytes = 0;
    bool tooLong = false;

    auto finishLine = [&](std::string_view head, off_t start) {
        bool more = true;
        if (!tooLong && head.size() + pieceBytes <= kMaxLineBytes) {
            if (pieces.empty()) {
                more = take(head, start, true);
            } else {
                std::string line(head);
                for (auto it = pieces.rbegin(); it != pieces.rend(); ++it)
                    line += *it;
                more = take(std::string_view(line), start, true);
            }
        } else {
            more = take(std::string_view(), start, false);
        }
        pieces.clear();
        pieceBytes = 0;
        tooLong = false;
        return more;
    };

    while (pos > 0) {
        const std::size_t length = static_cast<std::size_t>(std::min<off_t>(pos, kReadBlock));
        pos -= static_cast<off_t>(length);
        block.resize(length);
        std::size_t got = 0;
        while (got < length) {
            const ssize_t n = ::pread(fd, block.data() + got, length - got, pos + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return Fail(path, errno);
            if (n == 0)
                return Failure{path, "the file shrank while being read"};
            got += static_cast<std::size_t>(n);
        }
        std::size_t end = length;
        for (;;) {
            const void* found = ::memrchr(block.data(), '\n', end);
            const std::size_t newline =
                found == nullptr ? std::string_view::npos : static_cast<const char*>(found) - block.data();
            if (newline == std::string_view::npos) {
                if (!tooLong) {
                    pieceBytes += end;
                    if (pieceBytes > kMaxLineBytes) {
                        tooLong = true;
                        pieces.clear();
                    } else {
                        pieces.emplace_back(block.data(), end);
                    }
                }
                break;
            }
            if (!finishLine(std::string_view(block.data() + newline + 1, end - newline - 1),
                            pos + static_cast<off_t>(newline) + 1))
                return std::nullopt;
            end = newline;
        }
    }
    finishLine(std::string_view(), 0);
    return std::nullopt;
}

}  // namespace

std::string StateDir()
{
    if (const char* own = std::getenv("VAVAVEDIZA_STATE_DIR"); own != nullptr && *own != '\0')
        return own;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/')
        return WithoutTrailingSlashes(xdg) + "/vavavediza";
    const std::string home = HomeFolder();
    if (home.empty())
        return std::string();
    return WithoutTrailingSlashes(home) + "/.local/state/vavavediza";
}

// The records an Append could not write, as lines, oldest first: they go
// into the file before the next record, so a full disk or a failed sync
// costs no record while the program runs.
struct RecordStore::Waiting {
    std::mutex mutex;
    std::vector<std::string> lines;
};

namespace {

// Records kept for later at the most (a record is about 1.5 kB): beyond,
// the oldest is given up.
constexpr std::size_t kMaxWaitingRecords = 10000;

}  // namespace

RecordStore::RecordStore(std::string stateDir)
    : dir(WithoutTrailingSlashes(std::move(stateDir))),
      waiting(std::make_shared<Waiting>())
{
}

std::size_t RecordStore::Unwritten() const
{
    const std::lock_guard<std::mutex> lock(waiting->mutex);
    return waiting->lines.size();
}

namespace {

constexpr const char* kNoStateFolder = "no state folder (neither HOME nor VAVAVEDIZA_STATE_DIR is set)";

// Why `dir` cannot take a record, after making it if it was missing; none
// when it can.
std::optional<std::string> FolderProblem(const std::string& dir)
{
    if (dir.empty())
        return std::string(kNoStateFolder);
    if (const auto failure = MakeFolders(dir))
        return failure->Text();
    return std::nullopt;
}

}  // namespace

std::string RecordStore::RecordsPath() const
{
    return dir + "/" + kRecordsFile;
}

namespace {

// Opens runs.jsonl for reading, never through a link: its descriptor, or
// none with `failure` set, or none alone for a missing file.
Descriptor OpenRecords(const std::string& path, struct stat& st, std::optional<Failure>& failure)
{
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd.Valid()) {
        if (errno != ENOENT)
            failure = errno == ELOOP ? NotARegularFile(path, S_IFLNK) : *Fail(path, errno);
        return fd;
    }
    if (::fstat(fd.Get(), &st) != 0)
        failure = Fail(path, errno);
    else if (!S_ISREG(st.st_mode))
        failure = NotARegularFile(path, st.st_mode);
    if (failure)
        return Descriptor();
    return fd;
}

// Feeds the whole lines from `offset` on, first first, each with the
// offset just past it, to `take` until it returns false; the offset reached.
template <typename Take>
std::optional<Failure> LinesFrom(int fd, const std::string& path, std::uint64_t size, std::uint64_t& offset,
                                 Take take)
{
    std::string pending;
    std::string block(kReadBlock, '\0');
    bool tooLong = false;
    std::uint64_t pos = offset;
    while (pos < size) {
        const ssize_t n = ::pread(fd, block.data(), block.size(), static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Fail(path, errno);
        if (n == 0)
            break;
        std::string_view got(block.data(), static_cast<std::size_t>(n));
        for (;;) {
            const std::size_t newline = got.find('\n');
            if (newline == std::string_view::npos) {
                tooLong = tooLong || pending.size() + got.size() > kMaxLineBytes;
                if (!tooLong)
                    pending.append(got);
                else
                    pending.clear();
                break;
            }
            const std::uint64_t end = pos + newline + 1;
            bool more = true;
            if (!tooLong && pending.size() + newline <= kMaxLineBytes) {
                pending.append(got.substr(0, newline));
                more = take(std::string_view(pending), end);
            }
            pending.clear();
            tooLong = false;
            offset = end;
            if (!more)
                return std::nullopt;
            pos = end;
            got.remove_prefix(newline + 1);
        }
        pos += got.size();
    }
    return std::nullopt;
}

}  // namespace

namespace {

// Hands runs.jsonl, opened for reading, to `read`. False, with the reason in
// `error`, when there is no state folder or the file cannot be read; a
// missing file is no records (`read` is not called).
template <typename Read>
bool WithRecords(const std::string& dir, const std::string& path, std::string* error, Read read)
{
    if (error != nullptr)
        error->clear();
    auto failed = [&](const std::string& why) {
        if (error != nullptr)
            *error = why;
        return false;
    };
    if (dir.empty())
        return failed(kNoStateFolder);
    try {
        struct stat st;
        std::optional<Failure> failure;
        const Descriptor fd = OpenRecords(path, st, failure);
        if (!failure && fd.Valid())
            failure = read(fd.Get(), st);
        if (failure)
            return failed(failure->Text());
    } catch (const std::exception& e) {
        return failed(std::string("Run history not read: ") + e.what());
    }
    return true;
}

}  // namespace

namespace {

bool Blank(std::string_view line)
{
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The number, from 1, of the line that starts at `offset`.
std::optional<Failure> LineNumber(int fd, const std::string& path, off_t offset, std::uint64_t& number)
{
    number = 1;
    std::string block(kReadBlock, '\0');
    off_t pos = 0;
    while (pos < offset) {
        const ssize_t n = ::pread(fd, block.data(), static_cast<std::size_t>(std::min<off_t>(offset - pos, kReadBlock)), pos);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Fail(path, errno);
        if (n == 0)
            break;
        number += static_cast<std::uint64_t>(std::count(block.data(), block.data() + n, '\n'));
        pos += n;
    }
    return std::nullopt;
}

}  // namespace

bool RecordStore::Scan(const HistoryFilter& filter, const std::function<bool(RunRecord&&)>& take,
                       std::string* error, UnreadLines* unread) const
{
    const std::string path = RecordsPath();
    if (unread != nullptr)
        *unread = UnreadLines{};
    return WithRecords(dir, path, error, [&](int fd, const struct stat&) -> std::optional<Failure> {
        std::size_t count = 0;
        off_t first = 0;
        auto failure = LinesFromEnd(fd, path, [&](std::string_view line, off_t start, bool whole) {
            if (whole && (Blank(line) || !filter.MayMatch(line)))
                return true;
            auto record = whole ? RecordInLine(line) : std::nullopt;
            if (!record) {
                // Read last first: the last one met is the first in the file.
                ++count;
                first = start;
                return true;
            }
            if (!filter.Matches(*record))
                return true;
            return take(std::move(*record));
        });
        if (!failure && unread != nullptr && count > 0) {
            unread->count = count;
            failure = LineNumber(fd, path, first, unread->firstLine);
        }
        return failure;
    });
}

std::optional<std::uint64_t> RecordStore::ReadFrom(std::uint64_t offset,
                                                   const std::function<bool(RunRecord&&, std::uint64_t)>& take,
                                                   std::string* error) const
{
    return ReadLinesFrom(offset, [&](RunRecord&& record, std::string_view, std::uint64_t end) {
        return take(std::move(record), end);
    }, error);
}

bool RecordStore::VerifyChain(ChainReport& report, std::string* error) const
{
    const std::string path = RecordsPath();
    ChainVerifier verifier;
    const bool read = WithRecords(dir, path, error, [&](int fd, const struct stat&) -> std::optional<Failure> {
        // Every line counts here, however long: a line too long to be a
        // record is still a link.
        std::string pending;
        std::string block(kReadBlock, '\0');
        off_t pos = 0;
        for (;;) {
            const ssize_t n = ::pread(fd, block.data(), block.size(), pos);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return Fail(path, errno);
            if (n == 0)
                break;
            std::string_view got(block.data(), static_cast<std::size_t>(n));
            for (std::size_t newline; (newline = got.find('\n')) != std::string_view::npos;) {
                if (pending.empty()) {
                    verifier.Add(got.substr(0, newline));
                } else {
                    pending.append(got.substr(0, newline));
                    verifier.Add(pending);
                    pending.clear();
                }
                got.remove_prefix(newline + 1);
            }
            pending.append(got);
            pos += n;
        }
        if (!pending.empty())
            verifier.Add(pending);
        return std::nullopt;
    });
    report = verifier.Finish();
    return read;
}

std::optional<std::uint64_t> RecordStore::ReadLinesFrom(
    std::uint64_t offset, const std::function<bool(RunRecord&&, std::string_view, std::uint64_t)>& take,
    std::string* error) const
{
    const std::string path = RecordsPath();
    std::uint64_t reached = 0;
    const bool read = WithRecords(dir, path, error, [&](int fd, const struct stat& st) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // Past the end, or not where a line starts: not the file the offset
        // was taken in.
        char before = '\n';
        if (offset > size || (offset > 0 && ::pread(fd, &before, 1, static_cast<off_t>(offset - 1)) != 1) ||
            before != '\n')
            offset = 0;
        reached = offset;
        return LinesFrom(fd, path, size, reached, [&](std::string_view line, std::uint64_t end) {
            auto record = RecordInLine(line);
            return !record || take(std::move(*record), line, end);
        });
    });
    if (!read)
        return std::nullopt;
    return reached;
}

std::vector<RunRecord> RecordStore::ReadHistory(const HistoryFilter& filter, std::size_t n,
                                                std::string* error) const
{
    std::vector<RunRecord> records;
    if (n == 0) {
        if (error != nullptr)
            *error = dir.empty() ? kNoStateFolder : "";
        return records;
    }
    const bool read = Scan(filter, [&](RunRecord&& record) {
        records.push_back(std::move(record));
        return records.size() < n;
    }, error);
    if (!read)
        records.clear();
    std::reverse(records.begin(), records.end());
    return records;
}

std::vector<RunRecord> RecordStore::ReadHistory(std::size_t n, std::string* error) const
{
    return ReadHistory(HistoryFilter{}, n, error);
}

RecordWriteResult RecordStore::Append(const RunRecord& record) const
{
    RecordWriteResult result;
    try {
        // Its link is made once the store holds the file.
        std::string line = record.ToJson();
        if (line.empty()) {
            result.message = "Run record not written: " + RecordsPath() + ": the record could not be encoded";
            return result;
        }
        // One writer at a time for the records waiting: each goes in once.
        const std::lock_guard<std::mutex> lock(waiting->mutex);
        std::vector<std::string>& lines = waiting->lines;
        lines.push_back(std::move(line));
        std::optional<std::string> problem = FolderProblem(dir);
        bool written = false;
        if (!problem) {
            if (const auto failure = AppendLines(dir, lines, written))
                problem = failure->Text();
        }
        if (written)
            lines.clear();
        if (!problem)
            return result;
        result.message = "Run record not written: " + *problem;
        if (!written) {
            std::size_t dropped = 0;
            if (lines.size() > kMaxWaitingRecords) {
                dropped = lines.size() - kMaxWaitingRecords;
                lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(dropped));
            }
            result.message += lines.size() == 1 ? "; kept to be written with the next record"
                                                : "; kept with " + std::to_string(lines.size() - 1) +
                                                      " earlier records to be written with the next one";
            if (dropped > 0)
                result.message += " (" + std::to_string(dropped) + " oldest given up)";
        }
    } catch (const std::exception& e) {
        result.message = std::string("Run record not written: ") + e.what();
    }
    return result;
}

RunLogFile::RunLogFile(const RecordStore& store, RecordTime startedAt, const std::string& mdn)
{
    if (const auto missing = FolderProblem(store.Dir())) {
        failure = *missing;
        return;
    }
    const std::string folderPath = store.Dir() + "/" + kLogFolder;
    if (::mkdir(folderPath.c_str(), 0700) == 0) {
        SyncFolder(store.Dir());
    } else if (errno != EEXIST) {
        failure = Fail(folderPath, errno)->Text();
        return;
    }
    // Logs go only into a folder of our own: through a link they would land
    // wherever it points.
    folder = Descriptor(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.Valid()) {
        const int error = errno;
        struct stat st;
        if (::lstat(folderPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            failure = Failure{folderPath, "a symbolic link, not a folder"}.Text();
        else
            failure = Fail(folderPath, error)->Text();
        return;
    }
    const std::string base = CompactTime(startedAt) + "-" + MdnForFileName(mdn);
    fd = Descriptor(CreateLog(folder.Get(), base, name));
    path = folderPath + "/" + name;
    relative = std::string(kLogFolder) + "/" + name;
    if (!fd.Valid())
        failure = Fail(path, errno)->Text();
}

RunLogFile::~RunLogFile()
{
    // Never finished: a log named by no record would only mislead.
    if (fd.Valid()) {
        fd.Close();
        ::unlinkat(folder.Get(), name.c_str(), 0);
    }
}

void RunLogFile::Append(const std::string& text, RecordTime now)
{
    if (!fd.Valid() || !failure.empty() || text.empty())
        return;
    // Every line starts with the time its first text came, "<UTC> text";
    // an empty line is the time alone.
    std::string stamped;
    stamped.reserve(text.size() + 32);
    std::string stamp;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (atLineStart) {
            if (stamp.empty())
                stamp = FormatUtcTimestamp(now);
            stamped += stamp;
            if (text[pos] != '\n')
                stamped += ' ';
        }
        const std::size_t newline = text.find('\n', pos);
        const std::size_t end = newline == std::string::npos ? text.size() : newline + 1;
        stamped.append(text, pos, end - pos);
        pos = end;
        atLineStart = newline != std::string::npos;
    }
    if (const int error = WriteAll(fd.Get(), stamped))
        failure = Fail(path, error)->Text();
}

std::optional<std::string> RunLogFile::Name() const
{
    if (!fd.Valid() || !failure.empty())
        return std::nullopt;
    return relative;
}

std::optional<std::string> RunLogFile::Finish(std::string& error)
{
    if (fd.Valid() && failure.empty() && ::fsync(fd.Get()) != 0)
        failure = Fail(path, errno)->Text();
    if (fd.Valid()) {
        if (fd.Close() != 0 && failure.empty())
            failure = Fail(path, errno)->Text();
        if (!failure.empty()) {
            // A cut or unsynced log named by no record would only mislead.
            ::unlinkat(folder.Get(), name.c_str(), 0);
        } else {
            ::fsync(folder.Get());
        }
    }
    folder.Close();
    if (!failure.empty()) {
        error = failure;
        return std::nullopt;
    }
    return relative;
}
