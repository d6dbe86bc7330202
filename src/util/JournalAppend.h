#pragma once
// One line appended to a journal shared by parallel runs and by several processes: written
// whole under an exclusive lock with one append, and on disk before the call returns, so a
// reader never sees two lines interleaved or a line cut short by a crash of the writer.
// Header only, so the program and the gang runner append the same way.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace journal {

// Appends `line` and a newline to `path` (created when missing). Throws std::runtime_error
// with the user's message when the journal cannot be written.
inline void append(const std::string& path, const std::string& line) {
    auto failed = [&path](int error) {
        return std::runtime_error("[ERROR_MESSAGE]Writing the journal " + path +
                                  " failed: " + std::strerror(error) + "!");
    };
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw failed(errno);
    }
    const std::string whole = line + "\n";
    int error = 0;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    size_t done = 0;
    while (error == 0 && done < whole.size()) {
        const ssize_t n = ::write(fd, whole.data() + done, whole.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    ::close(fd);  // also lets go of the lock
    if (error != 0) {
        throw failed(error);
    }
}

}  // namespace journal
