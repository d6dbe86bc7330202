/*
 * Talks to PostgreSQL through libpq's non-blocking calls, waiting in poll() so that a deadline can
 * end each wait. exec() and script() both go through run(), which connects if needed, sends,
 * flushes and reads until no result is left. Link trouble goes through lost(), which drops the
 * connection and throws Unreachable; an error in the statement throws Refused and keeps the
 * connection.
 */
#include "PgLink.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>

namespace {

using Clock = std::chrono::steady_clock;

// libpq's messages end in a newline and may run over several lines; one line each here.
std::string oneLine(const char* message) {
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // Each line break and the blanks after it become "; ", so "no route\n\tIs it up?\n" turns into
    // "no route; Is it up?".
    for (size_t at; (at = text.find('\n')) != std::string::npos;) {
        const size_t next = text.find_first_not_of(" \t", at + 1);
        text.replace(at, (next == std::string::npos ? text.size() : next) - at, "; ");
    }
    return text.empty() ? "no reason given" : text;
}

// Errors that say the server is going away or not there yet, not that the statement is wrong.
bool linkState(const std::string& state) {
    return state.compare(0, 2, "08") == 0 || state == "57P01" || state == "57P02" ||
           state == "57P03";
}

}  // namespace

struct PgLink::Conn {
    PGconn* pg = nullptr;
    // PQfinish is also needed for an attempt that failed, so connect() stores the handle here
    // before checking it.
    ~Conn() {
        if (pg) PQfinish(pg);
    }
};

PgLink::PgLink(std::string conninfoIn, std::string shownIn, std::chrono::milliseconds deadlineIn)
    : conninfo(std::move(conninfoIn)), shownName(std::move(shownIn)), deadline(deadlineIn) {}

// Defined here because Conn is incomplete in the header.
PgLink::~PgLink() = default;

void PgLink::drop() { conn.reset(); }

// `what` must be a copy, as oneLine() makes, since libpq's own message is freed with the
// connection.
void PgLink::lost(const std::string& what) {
    drop();
    throw Unreachable("[ERROR_MESSAGE]The ledger " + shownName + " cannot be reached: " + what);
}

bool PgLink::waitSocket(bool forWrite, Clock::time_point until) {
    for (;;) {
        // Worked out again each round, so interrupting signals cannot stretch the deadline. Less
        // than a millisecond counts as none left.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        // Input is watched while sending too, because the server may need its output read before
        // it takes more.
        pollfd watch{PQsocket(conn->pg), static_cast<short>(forWrite ? POLLOUT | POLLIN : POLLIN),
                     0};
        const int n = ::poll(&watch, 1, static_cast<int>(left.count()));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // the next libpq call tells what is wrong
    }
}

void PgLink::connect(Clock::time_point until) {
    const char* keys[] = {"dbname", "fallback_application_name", nullptr};
    const char* values[] = {conninfo.c_str(), "trelvo-gang", nullptr};
    conn = std::make_unique<Conn>();
    // The final 1 makes libpq expand dbname as a whole connection string or URI. The application
    // name applies only if that string sets none.
    conn->pg = PQconnectStartParams(keys, values, 1);
    if (!conn->pg) lost("out of memory");
    if (PQstatus(conn->pg) == CONNECTION_BAD) lost(oneLine(PQerrorMessage(conn->pg)));
    // libpq wants the first wait to be for writing, before PQconnectPoll is first called.
    for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
        if (state == PGRES_POLLING_OK) break;
        if (state == PGRES_POLLING_FAILED) lost(oneLine(PQerrorMessage(conn->pg)));
        if (!waitSocket(state == PGRES_POLLING_WRITING, until))
            lost("no connection within " + std::to_string(deadline.count() / 1000) + " s");
        state = PQconnectPoll(conn->pg);
    }
    // Keeps a large statement from blocking inside the send call, where no deadline would hold.
    if (PQsetnonblocking(conn->pg, 1) != 0) lost(oneLine(PQerrorMessage(conn->pg)));
}

PgLink::Rows PgLink::exec(const std::string& sql,
                          const std::vector<std::optional<std::string>>& params) {
    return run(sql, params, true);
}

void PgLink::script(const std::string& sql) { run(sql, {}, false); }

PgLink::Rows PgLink::run(const std::string& sql,
                         const std::vector<std::optional<std::string>>& params, bool withParams) {
    // One deadline covers connecting, sending and reading. Missing it drops the connection, so a
    // late answer cannot be taken for the next statement's.
    const auto until = Clock::now() + deadline;
    if (!conn) connect(until);
    PGconn* pg = conn->pg;
    std::vector<const char*> values;
    // These point into `params`, and a null pointer sends an SQL null.
    for (const auto& param : params) values.push_back(param ? param->c_str() : nullptr);
    const int sent =
        withParams ? PQsendQueryParams(pg, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                       values.data(), nullptr, nullptr, 0)
                   : PQsendQuery(pg, sql.c_str());
    if (!sent) lost(oneLine(PQerrorMessage(pg)));
    ++trips;
    // PQflush gives 1 while data is left to send, 0 when done and -1 on failure.
    for (int flushed; (flushed = PQflush(pg)) != 0;) {
        if (flushed < 0) lost(oneLine(PQerrorMessage(pg)));
        if (!waitSocket(true, until)) lost("no answer within " + std::to_string(deadline.count() / 1000) + " s");
        if (!PQconsumeInput(pg)) lost(oneLine(PQerrorMessage(pg)));
    }
    Rows rows;
    std::optional<std::pair<std::string, std::string>> error;  // message, SQLSTATE
    // All results must be fetched up to the null one, even after an error, before libpq accepts
    // another statement.
    for (;;) {
        if (!PQconsumeInput(pg)) lost(oneLine(PQerrorMessage(pg)));
        if (PQisBusy(pg)) {
            if (!waitSocket(false, until))
                lost("no answer within " + std::to_string(deadline.count() / 1000) + " s");
            continue;
        }
        PGresult* result = PQgetResult(pg);
        if (!result) break;
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_TUPLES_OK) {
            // With several statements in one text, the rows of the last one that returned any
            // remain.
            rows.clear();
            for (int r = 0; r < PQntuples(result); ++r) {
                Row row;
                for (int c = 0; c < PQnfields(result); ++c) {
                    if (PQgetisnull(result, r, c)) {
                        row.emplace_back();
                    } else {
                        row.emplace_back(PQgetvalue(result, r, c));
                    }
                }
                rows.push_back(std::move(row));
            }
        } else if (status != PGRES_COMMAND_OK && !error) {
            // Only the first error is kept. The SQLSTATE can be missing, for instance when libpq
            // raised the error itself.
            const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
            const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
            error.emplace(oneLine(primary ? primary : PQresultErrorMessage(result)),
                          state ? state : "");
        }
        PQclear(result);
    }
    // Checked before the error, so a broken link is reported as Unreachable even if an error
    // result came with it.
    if (PQstatus(pg) == CONNECTION_BAD) lost(error ? error->first : oneLine(PQerrorMessage(pg)));
    if (error) {
        if (linkState(error->second)) lost(error->first);
        throw Refused("[ERROR_MESSAGE]The ledger " + shownName + " refused: " + error->first,
                      error->first, error->second);
    }
    return rows;
}
