#include "tests/support/child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

void CloseFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}  // namespace

ChildProcess::~ChildProcess()
{
    if (Running()) {
        ::kill(pid, SIGKILL);
        Wait(std::chrono::seconds(5));
    }
    CloseFd(outFd);
    CloseFd(errFd);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    if (pid > 0 || argv.empty())
        return false;
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return false;
    }
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Built before the fork: the child of a threaded test may only exec.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
        environment.emplace_back(*e);
    for (const auto& extra : env) {
        const std::string name = extra.substr(0, extra.find('=') + 1);
        environment.erase(std::remove_if(environment.begin(), environment.end(),
                                         [&](const std::string& e) { return e.rfind(name, 0) == 0; }),
                          environment.end());
        environment.push_back(extra);
    }
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid = ::fork();
    if (pid == 0) {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        // The test may have blocked signals on its threads; start clean.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (pid < 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return false;
    }
    outFd = outPipe[0];
    errFd = errPipe[0];
    ::fcntl(outFd, F_SETFL, O_NONBLOCK);
    ::fcntl(errFd, F_SETFL, O_NONBLOCK);
    return true;
}

bool ChildProcess::Signal(int signal) const
{
    return Running() && ::kill(pid, signal) == 0;
}

void ChildProcess::Collect(std::chrono::milliseconds wait)
{
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0)
        return;
    int* fdsOwned[2] = {&outFd, &errFd};
    std::string* sinks[2] = {&out, &err};
    for (int i = 0; i < 2; ++i) {
        if (*fdsOwned[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
            continue;
        char buffer[1024];
        for (;;) {
            const ssize_t n = ::read(*fdsOwned[i], buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0)
                CloseFd(*fdsOwned[i]);
            break;
        }
    }
}

std::string ChildProcess::ReadLine(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const std::size_t end = out.find('\n', outTaken);
        if (end != std::string::npos) {
            std::string line = out.substr(outTaken, end - outTaken);
            outTaken = end + 1;
            return line;
        }
        if (Clock::now() >= deadline || (outFd < 0 && errFd < 0))
            return std::string();
        Collect(std::chrono::milliseconds(10));
    }
}

int ChildProcess::Wait(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (pid > 0 && !exited) {
        int raw = 0;
        const pid_t done = ::waitpid(pid, &raw, WNOHANG);
        if (done == pid) {
            exited = true;
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        if (Clock::now() >= deadline)
            return -1;
        Collect(std::chrono::milliseconds(10));
    }
    // Whatever is still in the pipes.
    while (outFd >= 0 || errFd >= 0) {
        const std::size_t before = out.size() + err.size();
        Collect(std::chrono::milliseconds(0));
        if (out.size() + err.size() == before)
            break;
    }
    return status;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)
{
    ProgramResult result;
    ChildProcess child;
    if (!child.Start(argv))
        return result;
    result.exitCode = child.Wait(timeout);
    result.out = child.Out();
    result.err = child.Err();
    return result;
}
