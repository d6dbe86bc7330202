/*
 * Offers a listening Unix socket and keeps at most one accepted connection as the host. The owner
 * calls acceptHosts when the listener is readable, then exchanges whole reports through receive
 * and send. Neither of these closes the connection when it has ended: they report it, and dropHost
 * frees the place for the next host.
 */
#include "UsbLink.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "UsbReport.h"

namespace sim {

namespace {

constexpr int LISTEN_BACKLOG = 4;
constexpr size_t RECEIVE_MAX = 4096;  // oversized reports still arrive too long, and are refused

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

void greet(int fd, const char* text) {
    // Best effort: a host that has already gone needs no greeting.
    const ssize_t ignored = ::send(fd, text, std::strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
}

}  // namespace

UsbLink::UsbLink(const std::string& path) : socketPath(path) {
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Leaves room for the terminating zero: on Linux sun_path has 108 bytes, so 107 characters
    // fit. An empty path would put a zero byte first, which Linux takes as an abstract name with
    // no file.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("socket path '" + path + "' must be 1 to " +
                                 std::to_string(sizeof address.sun_path - 1) + " characters");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    listenerFd.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (listenerFd.get() < 0) {
        throw systemError("cannot create a socket");
    }
    // bind creates the file and fails if the path is taken, so no separate existence test is
    // needed that another process could slip past.
    if (bind(listenerFd.get(), reinterpret_cast<const struct sockaddr*>(&address),
             sizeof address) != 0) {
        if (errno == EADDRINUSE) {
            throw std::runtime_error(path + " already exists; not replacing it");
        }
        throw systemError("cannot create the socket " + path);
    }
    struct stat info {};
    // Remembers which file was made, so the destructor can tell it from another one put under the
    // same path later.
    if (lstat(path.c_str(), &info) == 0) {
        device = info.st_dev;
        inode = info.st_ino;
    }
    if (listen(listenerFd.get(), LISTEN_BACKLOG) != 0) {
        throw systemError("cannot listen on " + path);
    }
}

UsbLink::~UsbLink() {
    struct stat info {};
    if (lstat(socketPath.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode) {
        unlink(socketPath.c_str());
    }
}

bool UsbLink::acceptHosts() {
    bool accepted = false;
    // Empties the whole queue in one call, so several waiting hosts are each greeted or turned
    // away.
    for (;;) {
        UniqueFd fd(accept4(listenerFd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return accepted;  // EAGAIN: none left waiting
        }
        if (hostFd.get() >= 0) {
            greet(fd.get(), UsbReport::GREETING_BUSY);
            continue;  // closed here: the newcomer sees the end right behind the word
        }
        // Sent before the connection is stored, so the greeting comes ahead of any report.
        greet(fd.get(), UsbReport::GREETING_READY);
        hostFd = std::move(fd);
        accepted = true;
    }
}

std::vector<Bytes> UsbLink::receive(bool& gone) {
    std::vector<Bytes> reports;
    gone = false;
    uint8_t buffer[RECEIVE_MAX];
    while (hostFd.get() >= 0) {
        const ssize_t size = recv(hostFd.get(), buffer, sizeof buffer, 0);
        if (size == 0) {
            gone = true;  // orderly close: hid_close
            break;
        }
        if (size < 0) {
            if (errno == EINTR) {
                continue;
            }
            // An empty queue just ends the reading; other errors, such as a reset connection,
            // count as the host having gone.
            gone = errno != EAGAIN && errno != EWOULDBLOCK;
            break;
        }
        reports.emplace_back(buffer, buffer + size);
    }
    return reports;
}

// A message on this socket type goes out whole or not at all, so after Blocked the caller still
// has the full report to send again. MSG_NOSIGNAL turns a closed peer into an error instead of
// SIGPIPE.
UsbLink::SendResult UsbLink::send(const Bytes& report) {
    for (;;) {
        if (hostFd.get() < 0) {
            return SendResult::Gone;
        }
        if (::send(hostFd.get(), report.data(), report.size(), MSG_NOSIGNAL) >= 0) {
            return SendResult::Sent;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? SendResult::Blocked : SendResult::Gone;
    }
}

}  // namespace sim
