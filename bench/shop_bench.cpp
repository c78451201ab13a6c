// The shop's page under watch: a station of 16 simulated modems runs its
// list (16 entries, a modem in each slot) once unwatched (no page), then
// serving its page with 100 clients on /events, read as they come. The
// figures: each station's time from its start to its end (the list used),
// the median of three each way, their ratio, and the station's CPU per
// client.
//
//   vz_bench_shop [--rounds N]

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/spawn.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
// Sets the number of simulated modems, work-list entries and --port arguments.
constexpr int kSlots = 16;
// Connections opened in a watched run; also the divisor for the CPU-per-client figure.
constexpr int kClients = 100;

// Holds one station run's figures: wall time from spawn to reap, the station's CPU from wait4,
// clients that got at least one byte, and whether it exited with status 0.
struct Round {
    double wallMs = 0;
    double cpuMs = 0;
    int clientsServed = 0;
    bool ok = false;
};

// Reads the whole file; a file not yet written yields an empty string, so the caller just tries
// again.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The connect is non-blocking and returns at once; the caller polls for writability before sending
// on the socket.
int ConnectTo(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return fd;
}

Round RunOnce(const std::string& dir, bool watched)
{
    Round round;
    // Clears the previous round's files and state, since every round reuses the same folder.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/sys");
    {
        std::ofstream list(dir + "/list.txt");
        // Writes the numbers 5550000001 through 5550000016, one per line.
        for (int i = 1; i <= kSlots; ++i)
            list << 5550000000LL + i << "\n";
    }
    std::vector<pid_t> sims;
    std::string ports;
    for (int i = 1; i <= kSlots; ++i) {
        const std::string link = dir + "/slot" + std::to_string(i);
        // Joins the links with ':', e.g. "dir/slot1:dir/slot2".
        ports += (ports.empty() ? "" : ":") + link;
        sims.push_back(SpawnTo({VZ_SIM_PROGRAM, "--link", link, "--state-file", link + ".state", "--serial",
                                "S" + std::to_string(1000 + i), "--baud", "115200", "--restart-ms", "150",
                                "--ota-ms", "200"},
                               "/dev/null", "/dev/null"));
    }
    for (int i = 1; i <= kSlots; ++i) {
        const std::string link = dir + "/slot" + std::to_string(i);
        // Waits at most 500 × 10 ms = 5 s for each link to appear, then goes on either way.
        for (int tries = 0; tries < 500 && !std::filesystem::exists(link); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::setenv("VAVAVEDIZA_STATE_DIR", (dir + "/state").c_str(), 1);
    ::setenv("VAVAVEDIZA_SYSFS", (dir + "/sys").c_str(), 1);
    ::setenv("VAVAVEDIZA_PORTS", ports.c_str(), 1);
    // The environment set just above reaches the station because SpawnTo passes environ to the
    // child.
    std::vector<std::string> args{VZ_CLI_PROGRAM, "--station", "--worklist", dir + "/list.txt", "--settle-ms", "200",
                                  "--json"};
    for (int i = 1; i <= kSlots; ++i) {
        args.push_back("--port");
        args.push_back(dir + "/slot" + std::to_string(i));
    }
    // Port 0 lets the kernel pick a free port; the station reports it on stderr, which is read
    // back below.
    if (watched) {
        args.push_back("--serve");
        args.push_back("127.0.0.1:0");
    }
    const std::string err = dir + "/station.err";
    // Taken before the spawn, so the wall time includes the station's startup.
    const auto start = SteadyClock::now();
    const pid_t station = SpawnTo(args, (dir + "/station.out").c_str(), err.c_str());

    std::vector<int> clients;
    std::vector<bool> served;
    if (watched) {
        const std::regex at("served at http://127\\.0\\.0\\.1:([0-9]+)/");
        std::smatch match;
        std::string said;
        // Tries up to 1000 times, 2 ms apart; the first search fails on the empty string, so the
        // file is read at least once.
        for (int tries = 0; tries < 1000 && !std::regex_search(said, match, at); ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            said = ReadFile(err);
        }
        // Holds only after a successful search; otherwise no clients are opened and clientsServed
        // stays 0.
        if (match.size() > 1) {
            const auto port = static_cast<uint16_t>(std::stoi(match[1]));
            for (int i = 0; i < kClients; ++i)
                clients.push_back(ConnectTo(port));
            // One flag per client, indexed like clients.
            served.assign(clients.size(), false);
            const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
            for (const int fd : clients) {
                // Waits up to 1 s for the non-blocking connect to finish before sending the
                // request.
                pollfd out{fd, POLLOUT, 0};
                ::poll(&out, 1, 1000);
                (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            }
        }
    }
    // The clients read everything as it comes, until the station ends.
    int status = 0;
    rusage usage{};
    for (;;) {
        // WNOHANG lets the loop alternate between checking for the station's end and 20 ms of
        // reading; usage is filled only once the station is reaped.
        const pid_t done = ::wait4(station, &status, WNOHANG, &usage);
        if (done == station)
            break;
        std::vector<pollfd> fds;
        for (const int fd : clients)
            fds.push_back({fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 20);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // POLLHUP is included so a closed connection is read too; its recv returns 0 and does
            // not count.
            if (!(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[16384];
            // Any received byte marks the client as served.
            if (::recv(fds[i].fd, buffer, sizeof buffer, 0) > 0)
                served[i] = true;
        }
    }
    round.wallMs = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    // User plus system CPU, converted to milliseconds.
    round.cpuMs = usage.ru_utime.tv_sec * 1000.0 + usage.ru_utime.tv_usec / 1000.0 + usage.ru_stime.tv_sec * 1000.0 +
                  usage.ru_stime.tv_usec / 1000.0;
    round.clientsServed = static_cast<int>(std::count(served.begin(), served.end(), true));
    // A station killed by a signal, or one exiting non-zero, makes the round fail.
    round.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    for (const int fd : clients)
        ::close(fd);
    // The simulators are stopped and reaped only after the station has ended.
    for (const pid_t sim : sims) {
        ::kill(sim, SIGTERM);
        ::waitpid(sim, nullptr, 0);
    }
    return round;
}

// Sorts a copy and takes the upper middle, e.g. {1,2,3,4} gives 3; callers always pass at least
// one value, since rounds is at least 1.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 3;
    // i + 1 < argc ensures the flag has a value; a non-numeric value parses as 0 and is raised to
    // 1.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    // The pid in the name keeps concurrent benches apart.
    const std::string dir = std::filesystem::temp_directory_path() / ("vz_bench_shop." + std::to_string(::getpid()));
    std::vector<double> plain, watched, plainCpu, watchedCpu;
    int served = 0;
    bool ok = true;
    for (int i = 0; i < rounds; ++i) {
        // Each round runs unwatched first, then watched.
        const Round alone = RunOnce(dir, false);
        const Round seen = RunOnce(dir, true);
        ok = ok && alone.ok && seen.ok;
        plain.push_back(alone.wallMs);
        watched.push_back(seen.wallMs);
        plainCpu.push_back(alone.cpuMs);
        watchedCpu.push_back(seen.cpuMs);
        // Keeps the fewest clients served in any round; the first round compares against kClients.
        served = std::min(i == 0 ? kClients : served, seen.clientsServed);
    }
    std::filesystem::remove_all(dir);
    const double ratio = Median(watched) / Median(plain);
    // The watched median's extra CPU spread over the clients, e.g. (300 − 200) / 100 = 1.00 ms.
    const double cpuPerClient = (Median(watchedCpu) - Median(plainCpu)) / kClients;
    std::printf("shop_slots: %d\nshop_clients: %d\nshop_clients_served: %d\n", kSlots, kClients, served);
    std::printf("shop_unwatched_ms: %.0f\nshop_watched_ms: %.0f\nshop_ratio: %.4f\n", Median(plain), Median(watched), ratio);
    std::printf("shop_cpu_unwatched_ms: %.0f\nshop_cpu_watched_ms: %.0f\nshop_cpu_per_client_ms: %.2f\n", Median(plainCpu),
                Median(watchedCpu), cpuPerClient);
    std::printf("shop_ok: %d\n", ok ? 1 : 0);
    // Exits non-zero if any station run failed.
    return ok ? 0 : 1;
}
