/*
 * Delivers a finished label to its destination and reports, in one line, why it did not arrive.
 * SendLabel picks the path from the parsed destination. A raw destination gets the label's bytes
 * over a non-blocking TCP connection. An lp or program destination runs a child process on the
 * label's file and watches its output and exit status. Each path fixes one deadline at its start
 * and measures every wait against it, so the limit covers the whole job rather than each step;
 * ParsePrinter must build the destination first, and PrintLimitMs supplies the limit.
 */
#include "records/labels/label_printer.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/descriptor.h"
#include "platform/terminal_text.h"

// The current process environment, handed unchanged to each spawned program.
extern char** environ;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, at least 0.
int Left(SteadyClock::time_point deadline)
{
    // Rounds down to whole milliseconds, so a deadline 0.9 ms away already reads as 0 and poll
    // returns at once.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until `deadline`; the events seen, 0 when the
// time is up.
short WaitFor(int fd, short events, SteadyClock::time_point deadline)
{
    // An interrupted poll restarts with the time left recomputed, so a signal never stretches the
    // deadline; any other poll failure comes back as POLLERR, which callers treat like a broken
    // connection.
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, Left(deadline));
        if (n > 0)
            return p.revents;
        if (n == 0)
            return 0;
        if (errno != EINTR)
            return POLLERR;
    }
}

// The error pending on the socket, read through SO_ERROR; when none is recorded EIO's text is
// used, so a hang-up with no cause still yields a message.
std::string SocketError(int fd)
{
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    return std::strerror(error != 0 ? error : EIO);
}

// Tries each address the host resolves to in turn and stops at the first that connects, then sends
// every byte and waits for the printer to close its end; empty on success, else one line of
// reason.
std::string SendRaw(const PrinterDestination& printer, const std::string& bytes, int limitMs)
{
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(limitMs);
    const std::string where = printer.host + ":" + printer.port;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // The port is already known to be digits, so no service-name lookup is wanted.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int error = ::getaddrinfo(printer.host.c_str(), printer.port.c_str(), &hints, &found); error != 0)
        return where + ": " + ::gai_strerror(error);
    // Overwritten at each failed attempt, so with several addresses the reason reported is the one
    // from the last attempt.
    std::string problem = where + ": no address";
    Descriptor fd;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // Non-blocking, so connect returns EINPROGRESS instead of blocking past the deadline; the
        // assignment replaces any descriptor left from a previous address.
        fd = Descriptor(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd.Valid()) {
            problem = where + ": " + std::strerror(errno);
            continue;
        }
        // A connect that completes at once skips the wait.
        if (::connect(fd.Get(), a->ai_addr, a->ai_addrlen) == 0)
            break;
        if (errno != EINPROGRESS) {
            problem = where + ": " + std::strerror(errno);
            fd.Close();
            continue;
        }
        // Writability after a non-blocking connect only says the attempt has finished, not that it
        // succeeded.
        const short seen = WaitFor(fd.Get(), POLLOUT, deadline);
        if (seen == 0) {
            // Running out of time ends the whole search instead of trying the next address, since
            // every later attempt would share the spent deadline. The limit prints as seconds cut
            // to four characters: 10000 ms gives "10.000000", cut to "10.0".
            problem = "no connection to " + where + " within " + std::to_string(limitMs / 1000.0).substr(0, 4) + " s";
            fd.Close();
            break;
        }
        // SO_ERROR tells whether the finished connect succeeded; zero means connected.
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &size);
        if (error == 0)
            break;
        problem = where + ": " + std::strerror(error);
        fd.Close();
    }
    ::freeaddrinfo(found);
    // No address led to a connection; the reason is that of the last failure or the timeout.
    if (!fd.Valid())
        return problem;

    const std::string late = "the printer at " + where + " did not take the label in time";
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE in this process; the failure
        // returns as an errno value instead. A partial send advances `sent` and the loop sends the
        // rest.
        const ssize_t n = ::send(fd.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A zero return, EAGAIN or EWOULDBLOCK falls through to wait for room in the socket's send
        // buffer.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return "the printer at " + where + " closed the connection: " + std::strerror(errno);
        const short seen = WaitFor(fd.Get(), POLLOUT, deadline);
        if (seen == 0)
            return late;
        // Error or hang-up with no room to write means the connection broke; when POLLOUT is set
        // as well, the next send reports the failure itself.
        if ((seen & (POLLERR | POLLHUP)) != 0 && (seen & POLLOUT) == 0)
            return "the printer at " + where + " closed the connection: " + SocketError(fd.Get());
    }
    // The label is on its way; the printer has all of it once it closes its
    // end after ours. A printer that dropped the connection half-way resets
    // it instead.
    if (::shutdown(fd.Get(), SHUT_WR) != 0)
        return "the printer at " + where + " closed the connection: " + std::strerror(errno);
    // Reads and throws away until recv returns 0, the printer's own close, which is the only
    // success; a reset arrives as a recv error.
    for (;;) {
        const short seen = WaitFor(fd.Get(), POLLIN, deadline);
        if (seen == 0)
            return late;
        char buffer[512];
        const ssize_t n = ::recv(fd.Get(), buffer, sizeof buffer, 0);
        if (n == 0)
            return {};
        // A POLLIN wake-up can still find nothing to read on a non-blocking socket; this waits
        // again.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n < 0)
            return "the printer at " + where + " closed the connection before it took the label: " +
                   std::strerror(errno);
        // Whatever a printer says back (a status) is not the label's business.
    }
}

// Runs argv (looked up on PATH) with its output caught; empty when it ended
// with status 0 within the limit.
std::string RunProgram(const std::vector<std::string>& argv, int limitMs)
{
    // One deadline covers both reading the child's output and waiting for it to end.
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(limitMs);
    int pipeFds[2];
    // O_CLOEXEC keeps both ends out of the child except where dup2 copies the write end onto
    // descriptors 1 and 2, since dup2's copy does not carry close-on-exec.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return std::string("no pipe: ") + std::strerror(errno);
    Descriptor readEnd(pipeFds[0]);
    Descriptor writeEnd(pipeFds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard input is /dev/null, so a program that asks for input reads end of file
    // instead of waiting.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The loop's own signal handling is not the child's.
    sigset_t none;
    sigemptyset(&none);
    // An empty mask: signals blocked in this process are unblocked in the child.
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    // These four signals return to their default action in the child, whatever this process does
    // with them.
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // posix_spawnp wants a null-terminated array of char*; the pointers point into argv's strings,
    // which live past the call.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent's copy of the write end must close now; otherwise the pipe never reaches end of
    // file when the child exits and the read loop runs to the deadline.
    writeEnd.Close();
    if (error != 0)
        return argv[0] + ": " + std::strerror(error);

    std::string said;
    bool late = false;
    for (;;) {
        const short seen = WaitFor(readEnd.Get(), POLLIN, deadline);
        if (seen == 0) {
            late = true;
            break;
        }
        char buffer[512];
        const ssize_t n = ::read(readEnd.Get(), buffer, sizeof buffer);
        // Output past about 4096 bytes is still read but dropped, so the child never blocks on a
        // full pipe; since each read takes up to 512 bytes, `said` can reach 4607.
        if (n > 0) {
            if (said.size() < 4096)
                said.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        // Any other read error ends the loop just as end of file does.
        if (n < 0 && errno == EINTR)
            continue;
        break;  // the end of its output: it has ended, or soon will
    }
    int status = 0;
    for (;;) {
        // After a timeout, WNOHANG returns 0 for a child still running, which leads to the kill
        // below; without a timeout the call blocks until the child ends.
        const pid_t done = ::waitpid(pid, &status, late ? WNOHANG : 0);
        if (done == pid)
            break;
        if (done < 0 && errno == EINTR)
            continue;
        // Still running past the limit (or its output closed early and it
        // hangs on): it is ended.
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // Whole seconds, rounded down: 1500 ms reads as 1 s.
        return argv[0] + " did not end within " + std::to_string(limitMs / 1000) + " s";
    }
    // Its last words, on one line.
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' '))
        said.pop_back();
    // Keeps only the last line once trailing newlines and spaces are trimmed: "warn\nlp: error\n"
    // gives "lp: error".
    if (const std::size_t nl = said.rfind('\n'); nl != std::string::npos)
        said.erase(0, nl + 1);
    said = PrintableText(said);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    // With no exit and no stop requested in waitpid, the child ended on a signal, whose number is
    // reported.
    const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                              : "signal " + std::to_string(WTERMSIG(status));
    return argv[0] + " failed (" + how + ")" + (said.empty() ? "" : ": " + said);
}

}  // namespace

std::optional<PrinterDestination> ParsePrinter(const std::string& text, std::string& problem)
{
    PrinterDestination printer;
    printer.text = text;
    if (text.rfind("raw://", 0) == 0) {
        printer.kind = PrinterDestination::Kind::Raw;
        std::string rest = text.substr(6);
        if (!rest.empty() && rest.back() == '/')
            rest.pop_back();
        std::string port = "9100";
        // Brackets allow an IPv6 literal, whose colons would otherwise be read as the port
        // separator; the brackets are stripped from the host.
        if (!rest.empty() && rest.front() == '[') {  // [::1]:9100
            const std::size_t close = rest.find(']');
            if (close == std::string::npos) {
                problem = "--printer " + text + ": a [ without its ]";
                return std::nullopt;
            }
            if (close + 1 < rest.size()) {
                if (rest[close + 1] != ':') {
                    problem = "--printer " + text + ": expected raw://HOST[:PORT]";
                    return std::nullopt;
                }
                // A colon with nothing after it leaves an empty port, which is refused below.
                port = rest.substr(close + 2);
            }
            rest = rest.substr(1, close - 1);
        } else if (const std::size_t colon = rest.rfind(':'); colon != std::string::npos) {
            port = rest.substr(colon + 1);
            rest.erase(colon);
        }
        // At most five digits keeps std::stoi within an int before the check against 1 to 65535.
        const bool digits = !port.empty() && port.size() <= 5 &&
                            port.find_first_not_of("0123456789") == std::string::npos && std::stoi(port) > 0 &&
                            std::stoi(port) < 65536;
        // A host holding a slash, query, fragment, user part or space is refused.
        if (rest.empty() || !digits || rest.find_first_of("/?#@ ") != std::string::npos) {
            problem = "--printer " + text + ": expected raw://HOST[:PORT] (PORT 1 to 65535)";
            return std::nullopt;
        }
        printer.host = rest;
        printer.port = port;
        return printer;
    }
    // Plain "lp" and "lp:" both give an empty queue, the default one.
    if (text == "lp" || text.rfind("lp:", 0) == 0) {
        printer.kind = PrinterDestination::Kind::Lp;
        printer.queue = text.size() > 3 ? text.substr(3) : "";
        // A queue with a space, slash or tab, or one starting with '-', is refused; the last rule
        // keeps lp from reading the queue as an option.
        if (printer.queue.find_first_of(" /\t") != std::string::npos ||
            (!printer.queue.empty() && printer.queue.front() == '-')) {
            problem = "--printer " + text + ": no CUPS queue is called that";
            return std::nullopt;
        }
        return printer;
    }
    // exec: needs a program after it; the rest is kept as one word and looked up on PATH, never
    // split into arguments.
    if (text.rfind("exec:", 0) == 0 && text.size() > 5) {
        printer.kind = PrinterDestination::Kind::Command;
        printer.program = text.substr(5);
        return printer;
    }
    problem = "--printer " + text + ": expected raw://HOST[:PORT], lp[:QUEUE] or exec:PROGRAM";
    return std::nullopt;
}

// Queue "front", raw, title "T" and file "/s/labels/7.zpl" give: lp -d front -o raw -t T --
// /s/labels/7.zpl.
std::vector<std::string> LpCommandLine(const std::string& queue, const std::string& file, bool raw,
                                       const std::string& title)
{
    std::vector<std::string> argv{"lp"};
    if (!queue.empty()) {
        argv.push_back("-d");
        argv.push_back(queue);
    }
    if (raw) {
        argv.push_back("-o");
        argv.push_back("raw");
    }
    argv.push_back("-t");
    argv.push_back(title);
    // A file named like an option is still a file.
    argv.push_back("--");
    argv.push_back(file);
    return argv;
}

// Lp and Command read job.file, so it must be written first (NeedsFile says when); Raw sends
// job.bytes directly. A program gets the file's path as its only argument.
std::string SendLabel(const PrinterDestination& printer, const LabelJob& job, int limitMs)
{
    switch (printer.kind) {
    case PrinterDestination::Kind::Raw:
        return SendRaw(printer, job.bytes, limitMs);
    case PrinterDestination::Kind::Lp:
        return RunProgram(LpCommandLine(printer.queue, job.file, job.raw, job.title), limitMs);
    case PrinterDestination::Kind::Command:
        return RunProgram({printer.program, job.file}, limitMs);
    }
    // Reached only for a kind value outside the enum.
    return "no printer";
}

// A value outside 1 to 600000 ms, or with anything after the number, falls back to 10000 ms.
int PrintLimitMs()
{
    if (const char* text = std::getenv("VAVAVEDIZA_PRINT_LIMIT_MS"); text != nullptr && *text != '\0') {
        char* end = nullptr;
        const long ms = std::strtol(text, &end, 10);
        if (*end == '\0' && ms > 0 && ms <= 600000)
            return static_cast<int>(ms);
    }
    return 10000;
}
