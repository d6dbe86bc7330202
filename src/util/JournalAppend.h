#pragma once
// One line appended to a journal shared by parallel runs and by several processes: written
// whole under an exclusive lock, and on disk before the call returns, so a reader never sees
// two lines interleaved or a line cut short by a crash of the writer. A write that fails (a full
// disk ends it short) takes back what it wrote under the same lock, so the next line does not
// join a fragment. Header only, so the program and the gang runner append the same way.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace journal {

// Writes all of `text` to `fd` (opened for appending); 0, or the errno of the write that failed.
inline int writeWhole(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Appends `text` to the file `fd` (opened with O_APPEND, locked by the caller), synced to disk.
// On failure the file is cut back to the length it had, and the errno is returned; 0 on success.
inline int appendOrUndo(int fd, const std::string& text) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return errno;
    }
    int error = writeWhole(fd, text);
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;  // the line may not be on disk: a failed append leaves nothing behind
    }
    if (error != 0 && S_ISREG(info.st_mode) && ::ftruncate(fd, info.st_size) == 0) {
        ::fsync(fd);
    }
    return error;
}

// Appends `line` and a newline to `path` (created when missing). Throws std::runtime_error
// with the user's message when the journal cannot be written.
inline void append(const std::string& path, const std::string& line) {
    auto failed = [&path](int error) {
        return std::runtime_error("[ERROR_MESSAGE]Writing the journal " + path +
                                  " failed: " + std::strerror(error) + "!");
    };
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw failed(errno);
    }
    int error = 0;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    std::string whole = line + "\n";
    struct stat info {};
    char last = '\n';
    if (error == 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        ::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') {
        whole.insert(0, "\n");  // a fragment another writer left stays a line of its own
    }
    if (error == 0) {
        error = appendOrUndo(fd, whole);
    }
    ::close(fd);  // also lets go of the lock
    if (error != 0) {
        throw failed(error);
    }
}

}  // namespace journal
