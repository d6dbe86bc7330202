/*
 * Holds one descriptor and closes it through reset, which the destructor and move assignment
 * share. A negative value means nothing is held, as after a move.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace sim {

// Sole owner of a file descriptor; closes it when destroyed.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd; }
    // Closes the held descriptor before storing the new one, so the two must not be the same.
    void reset(int fd = -1) {
        if (this->fd >= 0) {
            ::close(this->fd);
        }
        this->fd = fd;
    }

private:
    int fd = -1;
};

}  // namespace sim
