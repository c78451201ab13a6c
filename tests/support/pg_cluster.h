#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>

// A PostgreSQL server of the test's own, from Debian's postgresql package: a
// cluster made with initdb in a temporary folder, started on a free port of
// 127.0.0.1 with a socket folder of its own, as a plain user (the package's
// `postgres` when the test runs as root, as CI does: initdb refuses root),
// stopped and removed at the end. The server is the test's child and is
// ended with it however the test ends (a parent-death signal).
//
// Stations connect as `station`, a role that is no superuser, with a
// password, over TCP, as a workshop's would; the cluster's own superuser
// reaches it through the socket folder only.
class PgCluster {
public:
    struct Settings {
        // fsync and synchronous commits as a real server keeps them; off
        // (the default) for the tests' speed: they never cut the power.
        bool durable = false;
    };

    PgCluster() : PgCluster(Settings{}) {}
    explicit PgCluster(Settings settings);
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // Empty when the server runs; else why not.
    const std::string& Problem() const { return problem; }
    // The package's programs are not installed: a test skips.
    bool Missing() const { return missing; }

    // A new, empty database owned by `station`; its URL, password included.
    std::string CreateDatabase();
    // The URL of `database` for the role `station`.
    std::string Url(const std::string& database) const;
    // The password in URLs, which no message may show.
    const std::string& Password() const { return password; }
    int Port() const { return port; }

    // Stops the server (fast: sessions are ended, open transactions rolled
    // back) and starts it again on the same port.
    bool Stop();
    bool Start();
    bool Running() const { return pid > 0; }
    // The server's process, to stop or continue a backend of it.
    pid_t Pid() const { return pid; }

    // Runs `sql` on `database` as the superuser; the first value of the
    // last row, or "ERROR: …".
    std::string Sql(const std::string& database, const std::string& sql) const;
    // The superuser's connection string for `database`, through the socket.
    std::string SuperuserConninfo(const std::string& database) const;
    // The database's name in a URL of CreateDatabase.
    static std::string DatabaseOf(const std::string& url);

private:
    bool InitDb();
    bool Launch();
    bool WaitReady(std::chrono::seconds limit);

    Settings settings;
    std::string problem;
    bool missing = false;
    std::string bin;   // the server's bin folder
    std::string dir;   // the cluster's folder: data/, the socket, server.log
    std::string password;
    uid_t uid = 0;
    gid_t gid = 0;
    bool switchUser = false;
    int port = 0;
    pid_t pid = -1;
    int databases = 0;
};

// The server of this test process, started on first use and stopped when
// the process ends (under ctest each test is a process of its own).
PgCluster& TestServer();
