#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "station/store_failure.h"

struct pg_conn;
struct pg_result;

// A connection to a PostgreSQL server through libpq on which no wait is
// longer than the caller's deadline: connecting, sending and every answer
// are waited for with poll(), never in a blocking libpq call, so a server
// that is down, gone or hung costs a station at most its deadline. What
// fails throws StoreFailure (a lost connection PgLost) with one line that
// names the server, never its password. Used from one thread.

using PgClock = std::chrono::steady_clock;
using PgDeadline = PgClock::time_point;
// Statement parameters, as text; none is SQL NULL.
using PgParams = std::vector<std::optional<std::string>>;

// The connection went away, or never came: it is dropped, and the next call
// connects again.
struct PgLost : StoreFailure {
    // Lost at the first statement of a call on a connection made before the
    // call: nothing of the call reached the server, so it may be made again
    // on a new connection (the server restarted since the last call).
    bool beforeAnything = false;
};

// A result's rows, in text form.
class PgRows {
public:
    explicit PgRows(pg_result* result) : result(result) {}
    ~PgRows();
    PgRows(PgRows&& other) noexcept : result(other.result) { other.result = nullptr; }
    PgRows(const PgRows&) = delete;
    PgRows& operator=(const PgRows&) = delete;
    PgRows& operator=(PgRows&& other) noexcept;

    int Count() const;
    bool Null(int row, int column) const;
    std::string Text(int row, int column) const;
    std::optional<std::string> OptionalText(int row, int column) const;
    std::int64_t Int(int row, int column) const;
    std::optional<int> OptionalInt(int row, int column) const;
    bool Bool(int row, int column) const;
    // Rows an INSERT, UPDATE or DELETE touched.
    std::int64_t Affected() const;

private:
    pg_result* result;
};

class PgConnection {
public:
    struct Settings {
        std::chrono::milliseconds timeout{5000};  // what Deadline() gives a call
        std::string applicationName = "vavavediza";
    };

    // `url`: a postgresql:// URL as libpq reads it. Nothing is connected yet.
    PgConnection(std::string url, Settings settings);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // The server as messages name it: the URL without its password
    // (StoreUrlWithoutPassword).
    const std::string& Name() const { return name; }
    const Settings& Options() const { return settings; }
    PgDeadline Deadline() const { return PgClock::now() + settings.timeout; }

    bool Connected() const { return conn != nullptr; }
    // Connects when not connected. True when it made a new connection.
    bool Connect(PgDeadline deadline);
    void Drop();
    // A call begins: a connection lost at its first statement is reported
    // as PgLost::beforeAnything when the connection is older than the call.
    void BeginCall();

    // One statement with parameters, in text form, on the connection made
    // (a statement never connects: the caller sets a new session up). A
    // parameter with a zero byte is refused, never sent cut short; a value
    // the server will not take (class 22) is a Refused error.
    PgRows Exec(const std::string& sql, const PgParams& params, PgDeadline deadline);
    PgRows Exec(const std::string& sql, PgDeadline deadline) { return Exec(sql, PgParams{}, deadline); }
    // Statements separated by ';', without parameters.
    void ExecScript(const std::string& sql, PgDeadline deadline);

    // The server's own words on the connection, one line.
    std::string ServerMessage() const;

private:
    void Send(bool sent, PgDeadline deadline);
    PgRows Collect(PgDeadline deadline);
    // What poll() saw, or none when the deadline passed first.
    std::optional<short> Poll(short events, PgDeadline deadline);
    short Await(short events, PgDeadline deadline);
    [[noreturn]] void Lose(const std::string& why);
    [[noreturn]] void TimedOut();
    [[noreturn]] void Fail(pg_result* result);

    std::string url;
    std::string name;
    Settings settings;
    pg_conn* conn = nullptr;
    bool madeInCall = false;
    int statementsInCall = 0;
};

// Why libpq would not read `url` as a connection string, without the
// password; none when it does.
std::optional<std::string> PgUrlProblem(const std::string& url);

// Parameters for a statement: integers and texts as the server reads them.
std::string PgText(std::int64_t value);
// A text[] parameter: {"a","b",NULL}.
std::string PgTextArray(const std::vector<std::optional<std::string>>& items);

// An open transaction, rolled back unless committed.
class PgTransaction {
public:
    PgTransaction(PgConnection& connection, PgDeadline deadline, const char* begin = "BEGIN");
    ~PgTransaction();
    PgTransaction(const PgTransaction&) = delete;
    PgTransaction& operator=(const PgTransaction&) = delete;

    void Commit();

private:
    PgConnection& connection;
    PgDeadline deadline;
    bool done = false;
};
