/*
 * Runs a private PostgreSQL server for tests: the constructor finds the newest installed server
 * binaries, makes a cluster with initdb in a fresh temporary folder, launches postgres on a free
 * loopback port, and creates the `station` role. Any failure is recorded in `problem` and ends the
 * constructor early, and later calls read that string. `pid` is the shared state: Launch sets it,
 * and WaitReady or Stop clear it once the process has been reaped. Running() therefore means a
 * child that has not been reaped yet. Superuser work goes through the socket folder with libpq,
 * and stations use TCP URLs.
 */
#include "tests/support/pg_cluster.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kSuperuser = "vztest";

// The newest server of the package: /usr/lib/postgresql/<version>/bin, or
// VZ_PG_BINDIR.
std::string ServerBin()
{
    // A set, non-empty VZ_PG_BINDIR wins without checking that it holds initdb or postgres.
    if (const char* own = std::getenv("VZ_PG_BINDIR"); own != nullptr && *own != '\0')
        return own;
    std::string best;
    int bestVersion = -1;
    std::error_code error;
    // With the error_code overload, a missing /usr/lib/postgresql yields no entries instead of
    // throwing, so the result is empty.
    for (const auto& item : fs::directory_iterator("/usr/lib/postgresql", error)) {
        const std::string bin = item.path().string() + "/bin";
        if (::access((bin + "/initdb").c_str(), X_OK) != 0 || ::access((bin + "/postgres").c_str(), X_OK) != 0)
            continue;
        // atoi reads the folder's leading number, e.g. folders 15 and 16 give 15 then 16, and 16
        // wins; a non-numeric name counts as 0.
        const int version = std::atoi(item.path().filename().c_str());
        if (version > bestVersion) {
            bestVersion = version;
            best = bin;
        }
    }
    return best;
}

std::string RandomHex(std::size_t bytes)
{
    std::vector<unsigned char> random(bytes);
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
        return "vz" + std::to_string(::getpid());
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char b : random) {
        // Two lowercase hex digits per byte, high nibble first (0xa7 gives "a7"), so 16 bytes give
        // 32 characters with no quote in them.
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    // Port 0 in the bind address lets the kernel choose; getsockname reads back the choice. On any
    // failure the result is 0.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// Starts `argv` in `dir` with its output appended to `log`, as the user
// when `switchUser`; with `dieWithParent` it gets SIGQUIT (the server's
// immediate shutdown) when the test ends.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& dir, const std::string& log, bool switchUser,
            uid_t uid, gid_t gid, bool dieWithParent)
{
    // The argument vector is built before fork, because the child may only make async-signal-safe
    // calls and so must not allocate.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // Taken before fork so the child can compare it with getppid after prctl. If the parent has
    // already died, the death signal would never come, so the child exits.
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child != 0)
        return child;
    // Only calls a forked child of a threaded program may make.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    // Exit code 126 marks a failure to set up the child; 127 marks a failed exec.
    if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || ::chdir(dir.c_str()) != 0)
        ::_exit(126);
    // setgroups and setgid come before setuid, because after setuid the process no longer has the
    // right to change its groups.
    if (switchUser && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
        ::_exit(126);
    // After the user is switched: a change of credentials clears it.
    if (dieWithParent && (::prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || ::getppid() != parent))
        ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
}

// Waits for `pid` up to `limit`; its wait status, or -1 while it runs.
int WaitFor(pid_t pid, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        // An error other than EINTR (for example, the pid was already reaped) returns 0, which
        // callers read as ended.
        if (done < 0 && errno != EINTR)
            return 0;
        if (Clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string Tail(const std::string& path)
{
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Keeps only the last 2000 characters, enough for the error at the end of a log.
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

PgCluster::PgCluster(Settings settings) : settings(settings)
{
    bin = ServerBin();
    if (bin.empty()) {
        // Only this case sets `missing`. Every other problem leaves it false, so NEED_SERVER fails
        // the test instead of skipping it.
        missing = true;
        problem = "Debian's postgresql package is not installed (no /usr/lib/postgresql/*/bin/initdb): "
                  "scripts/setup.sh installs it";
        return;
    }
    if (::geteuid() == 0) {
        // initdb and the server refuse root.
        const passwd* user = ::getpwnam("postgres");
        if (user == nullptr) {
            problem = "running as root, and there is no user postgres to run the server as";
            return;
        }
        uid = user->pw_uid;
        gid = user->pw_gid;
        switchUser = true;
    }
    std::string pattern = (fs::temp_directory_path() / "vz_pg_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        problem = "no temporary folder for the cluster";
        return;
    }
    dir = pattern;
    // The server runs as postgres and must be able to write data/, the socket and the logs into
    // this folder.
    if (switchUser && ::chown(dir.c_str(), uid, gid) != 0) {
        problem = dir + ": cannot be given to the user postgres";
        return;
    }
    password = RandomHex(16);
    if (!InitDb())
        return;
    // Up to five tries, each on a newly chosen port, since another process may take a free port
    // before the server binds it. A server that dies in WaitReady has its pid cleared, so the loop
    // tries again.
    for (int attempt = 0; attempt < 5 && !Running(); ++attempt) {
        port = FreePort();
        if (!Launch())
            continue;
        if (!WaitReady(std::chrono::seconds(60)))
            Stop();
    }
    if (!Running()) {
        problem = "the server did not start: " + Tail(dir + "/server.log");
        return;
    }
    const std::string made = Sql("postgres", "CREATE ROLE station LOGIN PASSWORD '" + password + "'");
    // rfind at position 0 tests for the "ERROR" prefix that Sql puts on failures.
    if (made.rfind("ERROR", 0) == 0)
        problem = made;
}

PgCluster::~PgCluster()
{
    // The server is stopped before its folder is removed, since it writes there.
    Stop();
    std::error_code ignored;
    if (!dir.empty())
        fs::remove_all(dir, ignored);
}

bool PgCluster::InitDb()
{
    const std::string pwfile = dir + "/superuser.pw";
    {
        std::ofstream(pwfile) << password << "\n";
    }
    if (switchUser)
        ::chown(pwfile.c_str(), uid, gid);
    // Local (socket) logins are trusted, so the superuser needs no password. TCP logins need
    // scram-sha-256, which is what `station` uses.
    const pid_t initdb = Spawn({bin + "/initdb", "-D", dir + "/data", "-U", kSuperuser, "--auth-local=trust",
                                "--auth-host=scram-sha-256", "--pwfile=" + pwfile, "-E", "UTF8", "--locale=C",
                                "--no-sync"},
                               dir, dir + "/initdb.log", switchUser, uid, gid, true);
    const int status = initdb > 0 ? WaitFor(initdb, std::chrono::seconds(120)) : 0;
    // -1 means initdb is still running after 120 s; it is killed and reaped so no child is left
    // behind.
    if (status == -1) {
        ::kill(initdb, SIGKILL);
        WaitFor(initdb, std::chrono::seconds(5));
    }
    // initdb <= 0 means fork failed, in which case `status` was never a wait status.
    if (initdb <= 0 || status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        problem = "initdb failed: " + Tail(dir + "/initdb.log");
        return false;
    }
    return true;
}

bool PgCluster::Launch()
{
    // "-k dir" puts the Unix socket in the cluster folder, which SuperuserConninfo names as its
    // host.
    std::vector<std::string> argv{bin + "/postgres", "-D", dir + "/data", "-p", std::to_string(port), "-k", dir,
                                  "-c", "listen_addresses=127.0.0.1", "-c", "shared_buffers=16MB",
                                  "-c", "max_connections=60"};
    if (!settings.durable) {
        for (const char* setting : {"fsync=off", "synchronous_commit=off", "full_page_writes=off"})
            argv.insert(argv.end(), {"-c", setting});
    }
    // A failed fork stores -1 in `pid`, so Running() stays false.
    pid = Spawn(argv, dir, dir + "/server.log", switchUser, uid, gid, true);
    return pid > 0;
}

bool PgCluster::WaitReady(std::chrono::seconds limit)
{
    const std::string conninfo = SuperuserConninfo("postgres");
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        int status = 0;
        // The waitpid check comes first, so a server that exited (for example, because its port
        // was taken) is reaped and reported at once instead of being pinged until the limit.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        if (PQping(conninfo.c_str()) == PQPING_OK)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool PgCluster::Stop()
{
    if (pid <= 0)
        return true;
    // Fast shutdown; if it hangs, immediate; then no more asking.
    for (const int signal : {SIGINT, SIGQUIT, SIGKILL}) {
        ::kill(pid, signal);
        // The wait is 30 s after SIGINT and 5 s after each later signal. If all three waits time
        // out, `pid` stays set and the result is false.
        if (WaitFor(pid, std::chrono::seconds(signal == SIGINT ? 30 : 5)) != -1) {
            pid = -1;
            return true;
        }
    }
    return false;
}

bool PgCluster::Start()
{
    if (Running())
        return true;
    // The port is kept, so URLs handed out earlier stay valid after a restart.
    if (!problem.empty() || !Launch())
        return false;
    if (WaitReady(std::chrono::seconds(60)))
        return true;
    Stop();
    return false;
}

std::string PgCluster::Url(const std::string& database) const
{
    return "postgresql://station:" + password + "@127.0.0.1:" + std::to_string(port) + "/" + database;
}

std::string PgCluster::CreateDatabase()
{
    // Names run vz1, vz2, … per cluster. On error the result is an empty string, not a URL.
    const std::string name = "vz" + std::to_string(++databases);
    const std::string made = Sql("postgres", "CREATE DATABASE " + name + " OWNER station");
    return made.rfind("ERROR", 0) == 0 ? std::string() : Url(name);
}

std::string PgCluster::SuperuserConninfo(const std::string& database) const
{
    // A host that is a path makes libpq connect through the Unix socket in that folder.
    return "host=" + dir + " port=" + std::to_string(port) + " user=" + kSuperuser + " dbname=" + database +
           " connect_timeout=5";
}

std::string PgCluster::DatabaseOf(const std::string& url)
{
    return url.substr(url.rfind('/') + 1);
}

std::string PgCluster::Sql(const std::string& database, const std::string& sql) const
{
    // PQconnectdb returns a connection object even on failure, so PQfinish is still needed on
    // every path.
    PGconn* conn = PQconnectdb(SuperuserConninfo(database).c_str());
    std::string answer;
    if (PQstatus(conn) != CONNECTION_OK) {
        answer = std::string("ERROR: ") + PQerrorMessage(conn);
    } else {
        PGresult* result = PQexec(conn, sql.c_str());
        const ExecStatusType status = PQresultStatus(result);
        // A command that succeeds with no rows (CREATE, for example) leaves the answer empty.
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            answer = std::string("ERROR: ") + PQresultErrorMessage(result);
        else if (PQntuples(result) > 0)
            answer = PQgetvalue(result, PQntuples(result) - 1, 0);
        PQclear(result);
    }
    PQfinish(conn);
    return answer;
}

PgCluster& TestServer()
{
    // A function-local static is built on the first call and destroyed at process exit, which
    // stops the server and removes its folder.
    static PgCluster cluster;
    return cluster;
}
