// The operator page's server on a real loopback socket: the state at once and each change,
// stale states dropped for a browser that reads nothing, the bound on connections, and no
// descriptor that a run of trelvo could inherit.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GangScratch.h"
#include "HttpToken.h"
#include "OperatorRequests.h"
#include "OperatorServer.h"
#include "StationControl.h"
#include "util/UniqueFd.h"
#include "UnitFiles.h"

namespace {

// Serves as the bound for a whole wait, not for a single poll, so a passing test doesn't feel it
// and a hanging one ends after a minute.
constexpr auto WAIT = std::chrono::seconds(60);  // generous: the machine may be loaded

// A client connection, close-on-exec like everything the server opens.
UniqueFd connectTo(unsigned short port, int receiveBuffer = 0) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The buffer size has to be set before connect, because TCP settles its window scaling in the
    // handshake. With 0 the kernel's default stays.
    if (receiveBuffer > 0)
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    return fd;
}

void sendAll(int fd, const std::string& text) {
    // MSG_NOSIGNAL turns a peer that has already closed into a failed send instead of a SIGPIPE
    // that would end the whole test process. A failed ASSERT leaves just this helper; the calling
    // test runs on.
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
}

// Reads into `into` until `done` holds, the peer closes or the wait runs out.
bool readUntil(int fd, std::string& into, const std::function<bool(const std::string&)>& done) {
    // One deadline covers all chunks together, so a peer that trickles bytes can't stretch the
    // wait: each poll gets what is left of the 60 seconds.
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (!done(into)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd watch{fd, POLLIN, 0};
        if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // Both a close and a receive error end the read. Nothing was appended since the last
        // check, so `into` keeps what had arrived for the caller to print or compare.
        if (n <= 0) return done(into);
        into.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A whole reply to one request on a new connection (the server closes it).
std::string fetch(unsigned short port, const std::string& request) {
    UniqueFd fd = connectTo(port);
    sendAll(fd.get(), request);
    std::string reply;
    // The predicate never holds, so the read ends with the server's close and its result is of no
    // use here. A request that leaves the connection open would cost the full wait before the
    // reply is returned.
    readUntil(fd.get(), reply, [](const std::string&) { return false; });
    return reply;
}

std::string get(const std::string& path) {
    // "Connection: close" is what lets fetch end promptly. The Host header must name the loopback
    // address, since a foreign one is answered with 403 (see the table of bad requests).
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// The server with its requests, on a free loopback port.
class Server : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, not of this list: `files` has no entry
    // here but exists before `requests`, which refers to it.
    Server() : token(makeToken()), control(2), requests(token, control, files, "c") {
        // Port 0 lets the kernel pick a free port, so tests running side by side don't collide;
        // the real number comes from server->port().
        server = std::make_unique<OperatorServer>(HttpEndpoint::parse("127.0.0.1:0"));
        server->start(requests);
    }

    // Runs while the members are still being built and writes into `dir`, which therefore has to
    // be declared before `token`.
    HttpToken makeToken() {
        const std::string path = dir.write("token", "s3cret\n");
        chmod(path.c_str(), 0600);
        return HttpToken::fromFile(path);
    }

    // An event stream that has had its first state.
    UniqueFd openStream(std::string& seen, int receiveBuffer = 0) {
        UniqueFd fd = connectTo(server->port(), receiveBuffer);
        sendAll(fd.get(), "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // The blank line is searched from the frame on, because the "retry" field before it ends
        // with a blank line too. `seen` keeps the reply's head and whatever else came with the
        // first state, so tests clear it before they look for later frames.
        EXPECT_TRUE(readUntil(fd.get(), seen, [](const std::string& s) {
            const size_t frame = s.find("event: state\ndata: ");
            return frame != std::string::npos && s.find("\n\n", frame) != std::string::npos;
        })) << seen;
        return fd;
    }

    // Polls every 10 ms, since the server learns of a closed browser in its own time and the count
    // lags behind the client's close.
    bool streamsBecome(size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        while (server->streams() != count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // The order matters at both ends: the scratch directory comes first because the token file is
    // written into it, and the server comes last so that it is destroyed before the requests it
    // was started with.
    GangScratch dir;
    HttpToken token;
    StationControl control;
    UnitFiles files;
    OperatorRequests requests;
    std::unique_ptr<OperatorServer> server;
};

TEST_F(Server, TheStateAtOnceThenEveryChange) {
    // Published before any client connects, so both the plain request and the stream's first frame
    // must come from the state the server has kept.
    server->publish(R"({"n":1})");
    const std::string state = fetch(server->port(), get("/api/state"));
    EXPECT_EQ(state.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << state;
    EXPECT_TRUE(contains(state, "\r\nContent-Type: application/json\r\n")) << state;
    EXPECT_TRUE(contains(state, "\r\nX-Content-Type-Options: nosniff\r\n")) << state;
    EXPECT_TRUE(contains(state, "\r\n\r\n{\"n\":1}")) << state;

    std::string seen;
    UniqueFd stream = openStream(seen);
    EXPECT_EQ(seen.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n", 0), 0u) << seen;
    EXPECT_TRUE(contains(seen, "\r\n\r\nretry: 1000\n\nevent: state\ndata: {\"n\":1}\n\n")) << seen;
    // The earlier fetch was a connection but no event stream, so the count is 1 and not 2.
    EXPECT_EQ(server->streams(), 1u);
    seen.clear();
    server->publish(R"({"n":2})");
    EXPECT_TRUE(readUntil(stream.get(), seen, [](const std::string& s) {
        return contains(s, "data: {\"n\":2}\n\n");
    })) << seen;
    stream.reset();
    EXPECT_TRUE(streamsBecome(0)) << "a browser that goes is noticed";
}

TEST_F(Server, ABrowserThatReadsNothingGetsOnlyTheNewestStateAndHoldsNothingUp) {
    std::string seen;
    // The tiny receive buffer makes the server's sends to this client back up soon, as nothing
    // reads from it until all states are published.
    UniqueFd stalled = openStream(seen, 4096);
    constexpr int STATES = 2000;
    // 2000 states of 64 KiB each come to about 125 MiB, far more than the socket buffers are
    // expected to hold, so a server that queued everything would show it in the frame count below.
    const std::string filler(64 * 1024, 'x');
    for (int i = 1; i <= STATES; ++i)
        server->publish("{\"n\":" + std::to_string(i) + ",\"fill\":\"" + filler + "\"}");
    // Another browser is served meanwhile.
    EXPECT_TRUE(contains(fetch(server->port(), get("/api/state")), "{\"n\":2000,"));
    seen.clear();
    // The comma closes the number, so that the match is n = 2000 as a whole.
    const std::string last = "data: {\"n\":" + std::to_string(STATES) + ",";
    // Waits for the blank line after the newest state as well, so the frame has arrived complete
    // before frames are counted.
    ASSERT_TRUE(readUntil(stalled.get(), seen, [&](const std::string& s) {
        return contains(s, last) && s.find("\n\n", s.find(last)) != std::string::npos;
    }));
    size_t frames = 0;
    // Stepping one past each match is enough to find the next one, as the marker can't overlap
    // itself.
    for (size_t at = 0; (at = seen.find("event: state\n", at)) != std::string::npos; ++at) ++frames;
    EXPECT_LT(frames, static_cast<size_t>(STATES) / 2) << "stale states were dropped";
    // The last "event: state" line must stand directly before the data line of state 2000, which
    // means no older frame follows it.
    EXPECT_EQ(seen.rfind("event: state\n"), seen.rfind(last) - std::string("event: state\n").size())
        << "the newest state comes last";
}

TEST_F(Server, ConnectionsAreBounded) {
    std::vector<UniqueFd> streams;
    for (size_t i = 0; i < OperatorServer::MAX_CONNECTIONS; ++i) {
        std::string seen;
        streams.push_back(openStream(seen));
    }
    // No wait is needed: openStream returned after each first state, so the server already counts
    // all of these streams.
    EXPECT_EQ(server->streams(), OperatorServer::MAX_CONNECTIONS);
    // The connection over the bound is still accepted and told 503, rather than left hanging or
    // reset.
    const std::string busy = fetch(server->port(), get("/api/state"));
    EXPECT_EQ(busy.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << busy;
    streams.pop_back();
    // Without this wait the next request could arrive before the server has noticed the closed
    // stream and be answered 503 again.
    ASSERT_TRUE(streamsBecome(OperatorServer::MAX_CONNECTIONS - 1));
    EXPECT_EQ(fetch(server->port(), get("/api/state")).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(Server, BadRequestsAreAnsweredAndTheServerGoesOn) {
    // Covers a request line that doesn't parse, a header and a body that are too long, a POST
    // without a session, an unknown path and a foreign Host. Each goes over a connection of its
    // own.
    const struct {
        std::string request;
        const char* status;
    } cases[] = {
        {"NONSENSE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET / HTTP/1.1\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"POST /api/session HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 's'),
         "HTTP/1.1 400 Bad Request\r\n"},
        {"POST /api/stop HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n"},
        {get("/nowhere"), "HTTP/1.1 404 Not Found\r\n"},
        {"GET /api/state HTTP/1.1\r\nHost: evil.example:80\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 403 Forbidden\r\n"},
    };
    for (const auto& c : cases) {
        // Cut to 40 characters, or a failure would print thousands of filler bytes.
        SCOPED_TRACE(c.request.substr(0, 40));
        const std::string reply = fetch(server->port(), c.request);
        EXPECT_EQ(reply.rfind(c.status, 0), 0u) << reply.substr(0, 200);
    }
    // The table held a POST to /api/stop. Its 403 must also mean that the stop never reached the
    // control.
    EXPECT_FALSE(control.stopRequested());
    // Two requests on one connection.
    UniqueFd fd = connectTo(server->port());
    // Both requests leave in one send, so the second may already be in the server's buffer while
    // it answers the first. Only the second asks for a close, which ends the read below.
    sendAll(fd.get(), "GET /api/session HTTP/1.1\r\nHost: localhost\r\n\r\n" + get("/api/session"));
    std::string both;
    readUntil(fd.get(), both, [](const std::string&) { return false; });
    EXPECT_EQ(both.find("HTTP/1.1 200 OK"), 0u);
    // Starting at 10 skips the first status line, found at 0.
    EXPECT_NE(both.find("HTTP/1.1 200 OK", 10), std::string::npos) << both;
}

TEST_F(Server, NoDescriptorIsLeftForTheRunsToInherit) {
    std::string seen;
    UniqueFd stream = openStream(seen);
    UniqueFd idle = connectTo(server->port());
    // Without "Connection: close" this connection stays open after its reply, so the server's end
    // of it is among the descriptors examined.
    sendAll(idle.get(), "GET /api/session HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string reply;
    // The reply proves that the server has accepted the connection; a connect alone would not, and
    // the count below could come up short.
    ASSERT_TRUE(
        readUntil(idle.get(), reply, [](const std::string& s) { return contains(s, "}"); }));
    size_t sockets = 0;
    DIR* fds = opendir("/proc/self/fd");
    ASSERT_NE(fds, nullptr);
    while (dirent* entry = readdir(fds)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const int fd = std::stoi(name);
        char target[64] = {};
        // readlink adds no terminator, hence the zeroed array and the byte kept back. A descriptor
        // without a readable link is passed over.
        if (readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1) <= 0) continue;
        // Links of sockets read "socket:[inode]". Files, pipes and the directory stream opened for
        // this loop drop out here.
        if (std::string(target).rfind("socket:", 0) != 0) continue;
        ++sockets;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "socket " << fd << " lacks close-on-exec";
    }
    closedir(fds);
    // A lower bound guards against a loop that found nothing to check: 1 + 2 + 2 = 5.
    EXPECT_GE(sockets, 5u) << "listener, two accepted, two of the test's";
}

TEST_F(Server, AFailureToAcceptIsReportedAndServingGoesOn) {
    // Created before the limit is lowered, because connecting later needs no new descriptor.
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    // No descriptor left for the server to accept with. Until the limit is back, nothing
    // here may need one (the sanitizers' checks do), so the wait only reads a string.
    rlimit tight = before;
    // The soft limit is one above the highest number allowed: with the client at 10 it becomes 18,
    // and 17 is the last descriptor that can be opened. That keeps the number of fillers small.
    tight.rlim_cur = static_cast<rlim_t>(client.get()) + 8;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<UniqueFd> fillers;
    // dup takes the lowest free number, so the loop also fills gaps and ends when none is left
    // below the limit.
    for (int fd; (fd = ::dup(client.get())) >= 0;) fillers.emplace_back(fd);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(server->port());
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connection from the listen queue, before the server accepts it. The
    // result is kept and asserted later, since leaving the test here would keep the low limit for
    // the whole process.
    const int connected = ::connect(client.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
    std::string failure;
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (connected == 0 && failure.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        failure = server->takeFailure();
    }
    // Frees the descriptors and restores the limit before any assertion on the outcome, so the
    // server can accept again.
    fillers.clear();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_EQ(connected, 0);
    EXPECT_EQ(failure, "cannot accept connections: Too many open files");
    // Uses the same connection that was waiting in the queue during the failure, so it must not
    // have been dropped.
    sendAll(client.get(), get("/api/session"));
    std::string reply;
    readUntil(client.get(), reply, [](const std::string&) { return false; });
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "the waiting browser is served";
}

TEST(OperatorServer, APortInUseIsRefusedWithItsReason) {
    // Binding happens in the constructor: the port is known, and taken, although start is never
    // called.
    const OperatorServer first(HttpEndpoint::parse("127.0.0.1:0"));
    const std::string where = "127.0.0.1:" + std::to_string(first.port());
    try {
        const OperatorServer second(HttpEndpoint::parse(where));
        ADD_FAILURE() << "bound twice";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "[ERROR_MESSAGE]Cannot serve the operator page on " +
                                             where + ": Address already in use");
    }
}

}  // namespace
