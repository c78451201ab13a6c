#include "station/pg_connection.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <libpq-fe.h>
#include <poll.h>

#include "station/store_url.h"

namespace {

// libpq's messages run over lines and end in one; a slot shows one line.
std::string OneLine(const char* text)
{
    std::string line;
    bool blank = false;
    for (const char* c = text; c != nullptr && *c != '\0'; ++c) {
        if (*c == '\n' || *c == '\t' || *c == '\r' || *c == ' ') {
            blank = !line.empty();
            continue;
        }
        if (blank)
            line += ' ';
        blank = false;
        line += *c;
    }
    return line;
}

std::string Seconds(std::chrono::milliseconds time)
{
    const auto ms = time.count();
    if (ms % 1000 == 0)
        return std::to_string(ms / 1000) + " s";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    return text;
}

struct ResultFree {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

bool Starts(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

PgRows::~PgRows()
{
    PQclear(result);
}

PgRows& PgRows::operator=(PgRows&& other) noexcept
{
    if (this != &other) {
        PQclear(result);
        result = other.result;
        other.result = nullptr;
    }
    return *this;
}

int PgRows::Count() const
{
    return PQntuples(result);
}

bool PgRows::Null(int row, int column) const
{
    return PQgetisnull(result, row, column) != 0;
}

std::string PgRows::Text(int row, int column) const
{
    return std::string(PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column)));
}

std::optional<std::string> PgRows::OptionalText(int row, int column) const
{
    return Null(row, column) ? std::nullopt : std::optional<std::string>(Text(row, column));
}

std::int64_t PgRows::Int(int row, int column) const
{
    return std::strtoll(PQgetvalue(result, row, column), nullptr, 10);
}

std::optional<int> PgRows::OptionalInt(int row, int column) const
{
    return Null(row, column) ? std::nullopt : std::optional<int>(static_cast<int>(Int(row, column)));
}

bool PgRows::Bool(int row, int column) const
{
    return PQgetvalue(result, row, column)[0] == 't';
}

std::int64_t PgRows::Affected() const
{
    return std::strtoll(PQcmdTuples(result), nullptr, 10);
}

PgConnection::PgConnection(std::string url, Settings settings)
    : url(std::move(url)), name(StoreUrlWithoutPassword(this->url)), settings(std::move(settings))
{
}

PgConnection::~PgConnection()
{
    Drop();
}

void PgConnection::Drop()
{
    // The connection is non-blocking: closing never waits on the server.
    if (conn != nullptr)
        PQfinish(conn);
    conn = nullptr;
}

void PgConnection::BeginCall()
{
    madeInCall = false;
    statementsInCall = 0;
}

std::string PgConnection::ServerMessage() const
{
    // libpq may quote what it was given, the password too.
    return conn != nullptr ? WithoutStorePassword(OneLine(PQerrorMessage(conn)), url) : std::string();
}

bool PgConnection::Connect(PgDeadline deadline)
{
    if (conn != nullptr)
        return false;
    const std::string timeoutMs = std::to_string(settings.timeout.count());
    const std::string timeoutS = std::to_string(std::max<long long>(1, settings.timeout.count() / 1000));
    // Ours first, so that the URL may say otherwise; then the URL itself.
    // The keepalives and the user timeout let the kernel give up on a
    // server that vanished while nothing is being waited for.
    const char* keys[] = {"application_name", "connect_timeout", "keepalives", "keepalives_idle",
                          "keepalives_interval", "keepalives_count", "tcp_user_timeout", "dbname", nullptr};
    const char* values[] = {settings.applicationName.c_str(), timeoutS.c_str(), "1", "5", "2", "3",
                            timeoutMs.c_str(), url.c_str(), nullptr};
    conn = PQconnectStartParams(keys, values, 1);
    if (conn == nullptr)
        ThrowStoreError(StoreError::Kind::Unavailable, name + ": cannot connect: out of memory");
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    if (PQstatus(conn) == CONNECTION_BAD)
        status = PGRES_POLLING_FAILED;
    while (status != PGRES_POLLING_OK) {
        if (status == PGRES_POLLING_FAILED) {
            const std::string why = ServerMessage();
            Drop();
            ThrowStoreError(StoreError::Kind::Unavailable, name + ": cannot connect: " + why);
        }
        if (!Poll(status == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) {
            Drop();
            ThrowStoreError(StoreError::Kind::Unavailable,
                            name + ": cannot connect: no answer within " + Seconds(settings.timeout));
        }
        status = PQconnectPoll(conn);
    }
    if (PQsetnonblocking(conn, 1) != 0) {
        const std::string why = ServerMessage();
        Drop();
        ThrowStoreError(StoreError::Kind::Unavailable, name + ": cannot connect: " + why);
    }
    madeInCall = true;
    // The server bounds its own waits too, a little within ours, so that a
    // statement it gives up on is said as such and the connection stays;
    // it ends a transaction left open by a station that hung or vanished,
    // so its row locks do not hold up the others; its keepalives tell a
    // vanished station's session gone (and its advisory locks free) in
    // about 25 s.
    const auto ms = settings.timeout.count();
    ExecScript("SET client_encoding = 'UTF8'; SET statement_timeout = " + std::to_string(ms * 3 / 4) +
                   "; SET lock_timeout = " + std::to_string(ms / 2) +
                   "; SET idle_in_transaction_session_timeout = " + std::to_string(2 * settings.timeout.count() + 1000) +
                   "; SET tcp_keepalives_idle = 10; SET tcp_keepalives_interval = 5; SET tcp_keepalives_count = 3",
               deadline);
    return true;
}

std::optional<short> PgConnection::Poll(short events, PgDeadline deadline)
{
    for (;;) {
        const int fd = PQsocket(conn);
        if (fd < 0)
            Lose(ServerMessage());
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - PgClock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd watched{fd, events, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (ready > 0)
            return watched.revents;
        if (ready < 0 && errno != EINTR)
            Lose(std::strerror(errno));
    }
}

short PgConnection::Await(short events, PgDeadline deadline)
{
    const std::optional<short> ready = Poll(events, deadline);
    if (!ready)
        TimedOut();
    return *ready;
}

void PgConnection::Lose(const std::string& why)
{
    Drop();
    PgLost lost;
    lost.error = StoreError{StoreError::Kind::Unavailable, name + ": connection lost: " + why};
    lost.beforeAnything = !madeInCall && statementsInCall <= 1;
    throw lost;
}

void PgConnection::TimedOut()
{
    // Where the server stands with what was sent is unknown: the connection
    // goes, and with it (on the server's side) any transaction it had open.
    Drop();
    ThrowStoreError(StoreError::Kind::Unavailable, name + ": no answer within " + Seconds(settings.timeout));
}

void PgConnection::Fail(PGresult* failed)
{
    Result result(failed);
    const char* stateField = PQresultErrorField(failed, PG_DIAG_SQLSTATE);
    const std::string state = stateField != nullptr ? stateField : "";
    const char* primary = PQresultErrorField(failed, PG_DIAG_MESSAGE_PRIMARY);
    const std::string message = OneLine(primary != nullptr ? primary : PQresultErrorMessage(failed));
    result.reset();
    // Class 08: the connection; 57P01-03: the server shuts down or is not
    // ready; 25P03: the server ended an idle transaction.
    if (PQstatus(conn) == CONNECTION_BAD || Starts(state, "08") || Starts(state, "57P0") || state == "25P03")
        Lose(message);
    std::string text = name + ": " + message;
    if (state == "55P03")
        text = name + ": busy: another station held the claim store longer than " + Seconds(settings.timeout / 2);
    else if (state == "57014")
        text = name + ": no answer within " + Seconds(settings.timeout) + " (" + message + ")";
    else if (state == "40001" || state == "40P01")
        text += " (another station at the same moment; ask again)";
    // Class 22, a value the server will not take (a text that is not UTF-8),
    // and P0001, a rule of our schema's triggers: the same answer however
    // often it is asked.
    if (Starts(state, "22") || state == "P0001")
        ThrowStoreError(StoreError::Kind::Refused, text);
    ThrowStoreError(StoreError::Kind::Unavailable, text);
}

void PgConnection::Send(bool sent, PgDeadline deadline)
{
    if (!sent)
        Lose(ServerMessage());
    for (;;) {
        const int flushed = PQflush(conn);
        if (flushed == 0)
            return;
        if (flushed < 0)
            Lose(ServerMessage());
        // The server may answer before it has read all: take it in, or it
        // could wait on us while we wait on it.
        if ((Await(POLLIN | POLLOUT, deadline) & POLLIN) != 0 && PQconsumeInput(conn) == 0)
            Lose(ServerMessage());
    }
}

PgRows PgConnection::Collect(PgDeadline deadline)
{
    Result kept;
    Result error;
    for (;;) {
        while (PQisBusy(conn) == 0) {
            Result next(PQgetResult(conn));
            if (!next) {
                if (error)
                    Fail(error.release());
                if (!kept)
                    Lose(ServerMessage());
                return PgRows(kept.release());
            }
            const ExecStatusType status = PQresultStatus(next.get());
            if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
                if (!error)
                    error = std::move(next);
            } else {
                kept = std::move(next);
            }
        }
        Await(POLLIN, deadline);
        if (PQconsumeInput(conn) == 0)
            Lose(ServerMessage());
    }
}

PgRows PgConnection::Exec(const std::string& sql, const PgParams& params, PgDeadline deadline)
{
    if (conn == nullptr)
        Lose("not connected");
    // A text parameter goes as a C string: a zero byte would cut it short
    // and make another value of it, so it is never sent.
    for (const auto& param : params) {
        if (param && param->find('\0') != std::string::npos)
            ThrowStoreError(StoreError::Kind::Refused, name + ": a value with a zero byte cannot be sent to the server");
    }
    ++statementsInCall;
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& param : params)
        values.push_back(param ? param->c_str() : nullptr);
    Send(PQsendQueryParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                           nullptr, 0) != 0,
         deadline);
    return Collect(deadline);
}

void PgConnection::ExecScript(const std::string& sql, PgDeadline deadline)
{
    if (conn == nullptr)
        Lose("not connected");
    ++statementsInCall;
    Send(PQsendQuery(conn, sql.c_str()) != 0, deadline);
    Collect(deadline);
}

std::optional<std::string> PgUrlProblem(const std::string& url)
{
    auto problemOf = [](const std::string& text) -> std::optional<std::string> {
        char* error = nullptr;
        PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
        if (options == nullptr) {
            std::string why = error != nullptr ? OneLine(error) : "out of memory";
            PQfreemem(error);
            return why;
        }
        PQconninfoFree(options);
        return std::nullopt;
    };
    const std::optional<std::string> problem = problemOf(url);
    if (!problem)
        return std::nullopt;
    // libpq quotes the part it could not read, which may be the password:
    // the fault is found without it where it lies elsewhere, and is said
    // without it anyway.
    if (auto elsewhere = problemOf(StoreUrlWithoutPassword(url)))
        return WithoutStorePassword(*elsewhere, url);
    return "the password: " + WithoutStorePassword(*problem, url);
}

std::string PgText(std::int64_t value)
{
    return std::to_string(value);
}

std::string PgTextArray(const std::vector<std::optional<std::string>>& items)
{
    std::string text = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            text += ',';
        if (!items[i]) {
            text += "NULL";
            continue;
        }
        text += '"';
        for (const char c : *items[i]) {
            if (c == '"' || c == '\\')
                text += '\\';
            text += c;
        }
        text += '"';
    }
    return text + "}";
}

PgTransaction::PgTransaction(PgConnection& connection, PgDeadline deadline, const char* begin)
    : connection(connection), deadline(deadline)
{
    connection.Exec(begin, deadline);
}

PgTransaction::~PgTransaction()
{
    if (done || !connection.Connected())
        return;
    try {
        connection.Exec("ROLLBACK", std::max(deadline, connection.Deadline()));
    } catch (...) {
        // The server drops what it cannot finish once the connection goes.
        connection.Drop();
    }
}

void PgTransaction::Commit()
{
    connection.Exec("COMMIT", deadline);
    done = true;
}
