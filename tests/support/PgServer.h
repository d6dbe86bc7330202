#pragma once
// A PostgreSQL server of the tests' own, from Debian's packages: initdb in a temporary folder,
// the server on a Unix socket there (no TCP), as the unprivileged user nobody when the tests
// run as root. The server ends with the thread that started it, even when the test process
// is killed, and is stopped and its folder removed on destruction.

#include <memory>
#include <string>
#include <vector>

#include "support/Process.h"

namespace support {

class PgServer {
public:
    PgServer();  // made and started; throws std::runtime_error when it cannot be
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // libpq key/value connection string for `database`, as the superuser trelvo.
    std::string conninfo(const std::string& database = "postgres") const;
    const std::string& socketDir() const { return dir; }
    // The socket's path, for a relay.
    std::string socketPath() const;
    int port() const { return portNumber; }

    // Fast shutdown (every connection cut), then started again on the same data.
    void stop();
    void start();
    bool running() const { return server != nullptr; }

    // Runs `sql` and returns its rows as text ("" for a null); throws on an error.
    std::vector<std::vector<std::string>> query(const std::string& sql,
                                                const std::string& database = "postgres") const;

    // Where initdb, postgres and pg_ctl are: the newest /usr/lib/postgresql/*/bin.
    static std::string binDir();

private:
    void make();
    std::vector<std::string> asServerUser(std::vector<std::string> command) const;

    std::string dir;
    int portNumber = 0;
    std::unique_ptr<Process> server;
};

}  // namespace support
