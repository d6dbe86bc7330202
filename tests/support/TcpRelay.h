#pragma once
// A loopback TCP relay in front of a server's Unix socket, for the tests: it passes bytes both
// ways until told to cut its connections, to refuse new ones, or to cut the connection that
// carries a given text (before the server sees it, or after the server acted on it but before
// its answer reaches the client).

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace support {

class TcpRelay {
public:
    enum class Cut {
        BeforeServer,  // the server never sees the text
        AfterServer,   // the server gets it; its answer is dropped with the connection
    };

    // Listens on 127.0.0.1 at a port of the system's choice. Throws std::runtime_error.
    explicit TcpRelay(std::string upstreamSocket);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    int port() const { return listenPort; }
    // Closes every connection now.
    void cutAll();
    // While refusing, a new connection is closed at once (after every open one is cut).
    void refuse(bool on);
    // The next connection whose client sends `marker` is cut, once.
    void cutOn(const std::string& marker, Cut when);
    // Connections cut for a marker so far.
    unsigned markerCuts() const { return markerCount.load(); }

private:
    void serve();

    std::string upstream;
    int listenFd = -1;
    int wakeFds[2] = {-1, -1};
    int listenPort = 0;
    std::thread worker;
    std::mutex lock;
    bool refusing = false;
    bool cutNow = false;
    std::string marker;
    Cut markerWhen = Cut::BeforeServer;
    std::atomic<unsigned> markerCount{0};
    std::atomic<bool> ending{false};
};

}  // namespace support
