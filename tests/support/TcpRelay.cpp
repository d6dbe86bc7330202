#include "support/TcpRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace support {

namespace {

struct Pair {
    int client = -1;
    int server = -1;
    bool dropAnswer = false;  // the marker went through; the next answer ends the pair
};

void closePair(Pair& pair) {
    if (pair.client >= 0) ::close(pair.client);
    if (pair.server >= 0) ::close(pair.server);
    pair.client = pair.server = -1;
}

bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

TcpRelay::TcpRelay(std::string upstreamSocket) : upstream(std::move(upstreamSocket)) {
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd, 64) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error(std::string("relay: ") + std::strerror(errno));
    }
    listenPort = ntohs(address.sin_port);
    worker = std::thread([this] { serve(); });
}

TcpRelay::~TcpRelay() {
    ending = true;
    const char byte = 0;
    (void)!::write(wakeFds[1], &byte, 1);
    worker.join();
    ::close(listenFd);
    ::close(wakeFds[0]);
    ::close(wakeFds[1]);
}

void TcpRelay::cutAll() {
    {
        std::lock_guard<std::mutex> guard(lock);
        cutNow = true;
    }
    const char byte = 0;
    (void)!::write(wakeFds[1], &byte, 1);
}

void TcpRelay::refuse(bool on) {
    {
        std::lock_guard<std::mutex> guard(lock);
        refusing = on;
        if (on) cutNow = true;
    }
    const char byte = 0;
    (void)!::write(wakeFds[1], &byte, 1);
}

void TcpRelay::cutOn(const std::string& text, Cut when) {
    std::lock_guard<std::mutex> guard(lock);
    marker = text;
    markerWhen = when;
}

void TcpRelay::serve() {
    std::vector<Pair> pairs;
    std::vector<char> buffer(65536);
    while (!ending) {
        std::vector<pollfd> watch{{wakeFds[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
        for (const auto& pair : pairs) {
            watch.push_back({pair.client, POLLIN, 0});
            watch.push_back({pair.server, POLLIN, 0});
        }
        if (::poll(watch.data(), watch.size(), 1000) < 0) continue;
        if (watch[0].revents) {
            char drain[64];
            while (::read(wakeFds[0], drain, sizeof drain) > 0) {
            }
        }
        bool refuseNow;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (cutNow) {
                for (auto& pair : pairs) closePair(pair);
                pairs.clear();
                cutNow = false;
                continue;
            }
            refuseNow = refusing;
        }
        const size_t watched = pairs.size();  // a pair accepted now is watched from the next poll
        if (watch[1].revents & POLLIN) {
            const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0 && refuseNow) {
                ::close(client);
            } else if (client >= 0) {
                const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::strncpy(address.sun_path, upstream.c_str(), sizeof address.sun_path - 1);
                if (server < 0 ||
                    ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                    ::close(client);
                    if (server >= 0) ::close(server);
                } else {
                    pairs.push_back({client, server, false});
                }
            }
        }
        for (size_t i = 0; i < watched; ++i) {
            Pair& pair = pairs[i];
            const pollfd& fromClient = watch[2 + 2 * i];
            const pollfd& fromServer = watch[3 + 2 * i];
            if (pair.client >= 0 && (fromClient.revents & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t n = ::recv(pair.client, buffer.data(), buffer.size(), 0);
                bool cut = n <= 0;
                if (n > 0) {
                    std::lock_guard<std::mutex> guard(lock);
                    const std::string seen(buffer.data(), static_cast<size_t>(n));
                    if (!marker.empty() && seen.find(marker) != std::string::npos) {
                        marker.clear();
                        ++markerCount;
                        if (markerWhen == Cut::BeforeServer) {
                            cut = true;
                        } else {
                            pair.dropAnswer = true;
                        }
                    }
                }
                if (!cut) cut = !sendAll(pair.server, buffer.data(), static_cast<size_t>(n));
                if (cut) closePair(pair);
            }
            if (pair.server >= 0 && (fromServer.revents & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t n = ::recv(pair.server, buffer.data(), buffer.size(), 0);
                if (n <= 0 || pair.dropAnswer ||
                    !sendAll(pair.client, buffer.data(), static_cast<size_t>(n)))
                    closePair(pair);
            }
        }
        std::vector<Pair> open;
        for (const auto& pair : pairs)
            if (pair.client >= 0) open.push_back(pair);
        pairs.swap(open);
    }
    for (auto& pair : pairs) closePair(pair);
}

}  // namespace support
