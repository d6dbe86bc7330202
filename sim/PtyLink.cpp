#include "PtyLink.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

PtyLink::PtyLink(const std::string& linkPath) : symlinkPath(linkPath) {
    int master = -1;
    int slave = -1;
    char name[PATH_MAX] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        throw systemError("cannot create a pseudo-terminal");
    }
    masterFd.reset(master);
    slaveFd.reset(slave);
    ptsName = name;
    // Started through sudo only to create the link under /dev: the user who asked opens the line.
    if (const char* uid = std::getenv("SUDO_UID"); uid != nullptr && geteuid() == 0) {
        char* end = nullptr;
        const unsigned long owner = std::strtoul(uid, &end, 10);
        if (end != uid && *end == '\0' && fchown(slave, static_cast<uid_t>(owner), -1) != 0) {
            throw systemError("cannot hand " + ptsName + " to the user");
        }
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    if (fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0) {
        throw systemError("cannot configure the pseudo-terminal");
    }
    // Raw from the start, so nothing is echoed back before the host sets the line up itself.
    struct termios settings {};
    if (tcgetattr(slave, &settings) == 0) {
        cfmakeraw(&settings);
        tcsetattr(slave, TCSANOW, &settings);
    }

    // Opened after our own slave handle, so only the host's opens and closes are seen.
    watchFd.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (watchFd.get() < 0 || inotify_add_watch(watchFd.get(), name, IN_OPEN | IN_CLOSE) < 0) {
        throw systemError("cannot watch " + ptsName);
    }

    if (symlink(name, linkPath.c_str()) != 0) {
        if (errno == EEXIST) {
            throw std::runtime_error(linkPath + " already exists; not replacing it");
        }
        throw systemError("cannot create the link " + linkPath);
    }
}

PtyLink::~PtyLink() {
    char target[PATH_MAX] = {};
    const ssize_t size = readlink(symlinkPath.c_str(), target, sizeof target - 1);
    if (size > 0 && ptsName == std::string(target, static_cast<size_t>(size))) {
        unlink(symlinkPath.c_str());
    }
}

bool PtyLink::handleWatch() {
    bool lastClosed = false;
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t size = read(watchFd.get(), buffer, sizeof buffer);
        if (size <= 0) {
            break;
        }
        for (ssize_t at = 0; at < size;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            if (event->mask & IN_OPEN) {
                ++openers;
            } else if ((event->mask & IN_CLOSE) && openers > 0 && --openers == 0) {
                lastClosed = true;  // even if the host has opened again since
            }
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
    }
    return lastClosed;
}

void PtyLink::discardUnread() { tcflush(slaveFd.get(), TCIFLUSH); }

}  // namespace sim
