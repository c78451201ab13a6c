#include "platform/signal_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

volatile sig_atomic_t pipeWriteEnd = -1;

void OnSignal(int signal)
{
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe drops the byte: the signals already in it are handled all
    // the same.
    [[maybe_unused]] const ssize_t written = ::write(pipeWriteEnd, &number, 1);
    errno = savedErrno;
}

}  // namespace

SignalPipe::SignalPipe(std::initializer_list<int> stopSignals)
{
    if (pipeWriteEnd >= 0)
        return;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    readEnd = ::Descriptor(ends[0]);
    writeEnd = ::Descriptor(ends[1]);
    pipeWriteEnd = writeEnd.Get();

    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted calls resume, so the rest of the program never sees EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signal : stopSignals) {
        Replaced previous{signal, {}};
        if (::sigaction(signal, nullptr, &previous.action) != 0) {
            Release();
            return;
        }
        // Ignored from the start (nohup, a shell's background job) it stays
        // ignored, as whoever started us asked.
        if (previous.action.sa_handler == SIG_IGN)
            continue;
        if (::sigaction(signal, &action, nullptr) != 0) {
            Release();
            return;
        }
        replaced.push_back(previous);
    }
}

SignalPipe::~SignalPipe()
{
    Release();
}

void SignalPipe::Release()
{
    for (const Replaced& previous : replaced)
        ::sigaction(previous.signal, &previous.action, nullptr);
    replaced.clear();
    // The handlers are gone before the end they write to is closed; a
    // second instance, which set up nothing, leaves the first's alone.
    if (writeEnd.Valid())
        pipeWriteEnd = -1;
    writeEnd.Close();
    readEnd.Close();
}

std::vector<int> SignalPipe::TakeArrived()
{
    std::vector<int> arrived;
    if (!readEnd.Valid())
        return arrived;
    unsigned char numbers[64];
    for (;;) {
        const ssize_t got = ::read(readEnd.Get(), numbers, sizeof numbers);
        if (got <= 0)
            break;
        arrived.insert(arrived.end(), numbers, numbers + got);
    }
    return arrived;
}
