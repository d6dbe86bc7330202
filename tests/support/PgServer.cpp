/*
 * Sets up and runs a private PostgreSQL server for tests. The constructor makes a temporary
 * folder, make() has initdb create the data in it, and start() launches postgres and waits until
 * it accepts connections. The folder also holds the socket, so its path serves as the host in
 * conninfo(). Both programs are launched through asServerUser(), which settles user, working
 * folder and locale. stop() leaves the folder alone, so start() can follow it on the same data.
 */
#include "support/PgServer.h"

#include <dirent.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace support {

namespace {

constexpr auto SERVER_READY_TIMEOUT = std::chrono::seconds(120);  // a loaded machine is slow
constexpr auto SERVER_STOP_GRACE = std::chrono::seconds(60);
constexpr auto INITDB_TIMEOUT = std::chrono::seconds(180);
constexpr auto READY_POLL = std::chrono::milliseconds(50);
const char* const SERVER_USER = "nobody";

bool asRoot() { return ::geteuid() == 0; }

}  // namespace

std::string PgServer::binDir() {
    std::vector<std::string> found;
    if (DIR* d = opendir("/usr/lib/postgresql")) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            // Accepts names made of digits only, which passes over "." and ".." and lets std::stoi
            // below read every name kept.
            if (name.find_first_not_of("0123456789") == std::string::npos &&
                access(("/usr/lib/postgresql/" + name + "/bin/postgres").c_str(), X_OK) == 0)
                found.push_back(name);
        }
        closedir(d);
    }
    if (found.empty())
        throw std::runtime_error("no PostgreSQL server in /usr/lib/postgresql (scripts/deps)");
    // Sorted as numbers because as text "9" would come after "15" and be taken for the newest.
    std::sort(found.begin(), found.end(),
              [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
    return "/usr/lib/postgresql/" + found.back() + "/bin";
}

// Puts setpriv and env in front of the command. Each replaces itself with the next program, so the
// process id stays the same and signals sent through Process reach the server itself.
std::vector<std::string> PgServer::asServerUser(std::vector<std::string> command) const {
    // setpriv sets the parent-death signal after it changes the user, which would clear it.
    std::vector<std::string> full = {"/usr/bin/setpriv"};
    // PostgreSQL refuses to run as root, so root has to change user first; anyone else runs the
    // server as themselves.
    if (asRoot()) {
        const passwd* user = getpwnam(SERVER_USER);
        if (!user) throw std::runtime_error("no user nobody for the test server");
        full.insert(full.end(), {"--reuid=" + std::to_string(user->pw_uid),
                                 "--regid=" + std::to_string(user->pw_gid), "--clear-groups"});
    }
    // SIGINT on the parent's death asks postgres for a fast shutdown. The working folder is set to
    // one the server's user can enter, and LC_ALL=C keeps messages untranslated.
    full.insert(full.end(), {"--pdeathsig", "INT", "--", "/usr/bin/env", "-C", dir, "LC_ALL=C"});
    full.insert(full.end(), command.begin(), command.end());
    return full;
}

PgServer::PgServer() {
    std::string pattern = "/tmp/trelvo-pg-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    try {
        make();
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        throw;
    }
}

void PgServer::make() {
    // mkdtemp makes the folder accessible to its owner alone, so nobody must own it before initdb
    // can write there.
    if (asRoot()) {
        const passwd* user = getpwnam(SERVER_USER);
        if (!user || chown(dir.c_str(), user->pw_uid, user->pw_gid) != 0)
            throw std::runtime_error("cannot give " + dir + " to nobody");
    }
    portNumber = 20000 + static_cast<int>((::getpid() * 131 + std::rand()) % 30000);
    Process::Options init;
    init.command = asServerUser({binDir() + "/initdb", "-D", dir + "/data", "-U", "trelvo",
                                 "--auth=trust", "-E", "UTF8", "--locale=C", "--no-sync"});
    init.out = Process::Sink::pipe();
    // Standard error joins the output pipe, so the exception below carries initdb's complaint.
    init.err = Process::Sink::out();
    Process initdb(init);
    const auto ended = initdb.wait(INITDB_TIMEOUT);
    // An empty result means the time-out passed, so it is tested before the status is read.
    if (!ended || !ended->exited() || ended->code != 0)
        throw std::runtime_error("initdb failed: " + initdb.out());
    start();
}

PgServer::~PgServer() {
    // An exception must not leave a destructor. The server is stopped first, so that it is not
    // using the folder while it is removed.
    try {
        stop();
    } catch (...) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

std::string PgServer::socketPath() const {
    return dir + "/.s.PGSQL." + std::to_string(portNumber);
}

// libpq takes a host that begins with a slash as the folder of a Unix socket; the port then only
// selects the socket's name.
std::string PgServer::conninfo(const std::string& database) const {
    return "host=" + dir + " port=" + std::to_string(portNumber) + " user=trelvo dbname=" +
           database;
}

void PgServer::start() {
    if (server) return;
    Process::Options options;
    // An empty listen_addresses turns TCP off. The settings for fsync, synchronous_commit and
    // full_page_writes give up crash protection for speed, which suits data that is thrown away.
    options.command = asServerUser(
        {binDir() + "/postgres", "-D", dir + "/data", "-k", dir, "-p", std::to_string(portNumber),
         "-c", "listen_addresses=", "-c", "fsync=off", "-c", "synchronous_commit=off", "-c",
         "full_page_writes=off", "-c", "max_connections=60", "-c", "shared_buffers=16MB"});
    options.out = Process::Sink::null();
    options.err = Process::Sink::null();
    server = std::make_unique<Process>(options);
    const auto until = std::chrono::steady_clock::now() + SERVER_READY_TIMEOUT;
    const std::string info = conninfo();
    while (PQping(info.c_str()) != PQPING_OK) {
        // A wait of zero only asks whether the server has ended, so a failed start is reported at
        // once and not after the full time-out.
        if (server->wait(std::chrono::milliseconds(0))) {
            server.reset();
            throw std::runtime_error("the test's PostgreSQL server ended at start");
        }
        if (std::chrono::steady_clock::now() > until) {
            // Destroying the Process ends the server, and the null pointer makes running() false
            // and lets start() be tried again.
            server.reset();
            throw std::runtime_error("the test's PostgreSQL server did not become ready");
        }
        std::this_thread::sleep_for(READY_POLL);
    }
}

void PgServer::stop() {
    if (!server) return;
    server->stop(SIGINT, SERVER_STOP_GRACE);  // fast shutdown
    server.reset();
}

// Every call opens and closes its own connection, so queries work again after a stop() and
// start().
std::vector<std::vector<std::string>> PgServer::query(const std::string& sql,
                                                       const std::string& database) const {
    PGconn* conn = PQconnectdb(conninfo(database).c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        const std::string why = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("cannot connect to the test server: " + why);
    }
    PGresult* result = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        // The message belongs to the result, so it is copied before PQclear frees it.
        const std::string why = PQresultErrorMessage(result);
        PQclear(result);
        PQfinish(conn);
        throw std::runtime_error("query failed: " + why + " in: " + sql);
    }
    // A command that returns no rows, such as CREATE TABLE, gives an empty list.
    std::vector<std::vector<std::string>> rows;
    for (int r = 0; r < PQntuples(result); ++r) {
        std::vector<std::string> row;
        for (int c = 0; c < PQnfields(result); ++c) row.emplace_back(PQgetvalue(result, r, c));
        rows.push_back(row);
    }
    PQclear(result);
    PQfinish(conn);
    return rows;
}

}  // namespace support
