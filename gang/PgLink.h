#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// One connection to a PostgreSQL server through libpq, opened when first needed and again
// after it was lost. Every exchange has a deadline of its own, so a server that went away or a
// link that went quiet ends in an error within it, never in a wait without end.
class PgLink {
public:
    // The server could not be reached, or the link broke before the answer came: the cause
    // is the link, not the statement. The text is the user's message with libpq's reason.
    class Unreachable : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    // The server answered with an error (its message and SQLSTATE).
    class Refused : public std::runtime_error {
    public:
        Refused(const std::string& message, std::string serverText, std::string state)
            : std::runtime_error(message),
              serverText(std::move(serverText)),
              sqlState(std::move(state)) {}
        std::string serverText;  // the server's own message
        std::string sqlState;
    };

    // Rows of text values; a null is an empty optional.
    using Row = std::vector<std::optional<std::string>>;
    using Rows = std::vector<Row>;

    // `conninfo` is a libpq connection string or URI; `shown` is how messages name it (its
    // password masked).
    PgLink(std::string conninfo, std::string shown, std::chrono::milliseconds deadline);
    ~PgLink();
    PgLink(const PgLink&) = delete;
    PgLink& operator=(const PgLink&) = delete;

    // Runs one statement with text parameters (a null for an empty optional) and returns its
    // rows. Throws Unreachable or Refused; after Unreachable the connection is dropped.
    Rows exec(const std::string& sql, const std::vector<std::optional<std::string>>& params = {});
    // Statements without parameters, several in one text (one round trip).
    void script(const std::string& sql);

    // Exchanges with the server so far, connections not counted.
    unsigned long roundTrips() const { return trips; }
    const std::string& shown() const { return shownName; }
    // Drops the connection; the next exec opens another.
    void drop();
    // A connection is open (it may still turn out to be broken).
    bool connected() const { return conn != nullptr; }

private:
    struct Conn;
    void connect(std::chrono::steady_clock::time_point until);
    // Waits for the socket to be readable or writable; false when `until` came first.
    bool waitSocket(bool forWrite, std::chrono::steady_clock::time_point until);
    [[noreturn]] void lost(const std::string& what);
    Rows run(const std::string& sql, const std::vector<std::optional<std::string>>& params,
             bool withParams);

    std::string conninfo;
    std::string shownName;
    std::chrono::milliseconds deadline;
    std::unique_ptr<Conn> conn;
    unsigned long trips = 0;
};
