#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

// A program run by a test, with its standard output and error captured.
// The destructor kills and reaps it if it is still running.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // argv[0] is the program's path. Extra environment entries NAME=VALUE
    // are added to the test's own.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    pid_t Pid() const { return pid; }
    bool Running() const { return pid > 0 && !exited; }
    bool Signal(int signal) const;

    // The next full line of standard output (without its LF), or empty after
    // `timeout`.
    std::string ReadLine(std::chrono::milliseconds timeout);
    // Waits for the end; the exit code, 128 + signal when killed, -1 when
    // still running after `timeout`.
    int Wait(std::chrono::milliseconds timeout);

    // What the program has written so far (collected while waiting).
    const std::string& Out() const { return out; }
    const std::string& Err() const { return err; }

private:
    void Collect(std::chrono::milliseconds wait);

    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
    bool exited = false;
    int status = -1;
    std::string out;
    std::size_t outTaken = 0;
    std::string err;
};

struct ProgramResult {
    int exitCode = -1;  // as ChildProcess::Wait
    std::string out;
    std::string err;
};

// Runs a program to its end, killing it after `timeout`.
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
