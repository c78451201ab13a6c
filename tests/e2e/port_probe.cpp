// vz_port_probe DEVICE LIMIT_MS
//
// Opens DEVICE as the program opens its serial port (SerialPort: the lock and
// the exclusive flag), as a plain user, every 20 ms until it opens or
// LIMIT_MS have passed. Run as root it first becomes nobody (65534), as root
// would open a port that another program holds exclusively.
//
// Prints "opened after N ms" (exit 0) or "not opened after N ms: REASON"
// (exit 1); exit 77 when it cannot become a plain user.

#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "link/modem_port.h"
#include "link/serial_port.h"

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: vz_port_probe DEVICE LIMIT_MS\n");
        return 2;
    }
    const std::string device = argv[1];
    const long limitMs = std::strtol(argv[2], nullptr, 10);

    if (::geteuid() == 0) {
        const gid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
            std::perror("vz_port_probe: cannot become nobody");
            return 77;
        }
    }

    const auto start = std::chrono::steady_clock::now();
    auto elapsedMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    for (;;) {
        SerialPort port;
        if (port.Open(device, 9600)) {
            std::printf("opened after %ld ms\n", static_cast<long>(elapsedMs()));
            return 0;
        }
        if (elapsedMs() >= limitMs) {
            std::printf("not opened after %ld ms: %s\n", static_cast<long>(elapsedMs()),
                        DescribeOpenError(port.LastError()).c_str());
            return 1;
        }
        // A program of its own, not the one under test: it may wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
