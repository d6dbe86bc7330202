#include "stream/AtomicFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include <boost/filesystem.hpp>

namespace {

constexpr int TEMP_NAME_ATTEMPTS = 16;  // random names tried before giving up

}  // namespace

AtomicFileWriter::~AtomicFileWriter() { discard(); }

bool AtomicFileWriter::open(const std::string& path) {
    discard();
    struct stat info {};
    const bool exists = ::lstat(path.c_str(), &info) == 0;
    // Renaming over a folder, a device or a FIFO would replace it: only regular files are
    // replaced. A link at the name is replaced itself, never followed, so a link planted at
    // a predictable name cannot send the file elsewhere.
    if (exists && !S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
        return false;
    }
    const boost::filesystem::path final(path);
    const boost::filesystem::path folder = final.parent_path();
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS && fd < 0; ++attempt) {
        const std::string name = "." + final.filename().string() + "." +
                                 boost::filesystem::unique_path("%%%%%%%%").string() + ".part";
        tempPath = (folder.empty() ? boost::filesystem::path(name) : folder / name).string();
        fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        tempPath.clear();
        return false;
    }
    if (exists && S_ISREG(info.st_mode)) {
        (void)::fchmod(fd, info.st_mode & 07777);  // the replaced file's permissions stay
    }
    shownPath = path;
    finalPath = path;
    buffer.clear();
    return true;
}

bool AtomicFileWriter::isOpen() const { return fd >= 0; }

const std::string& AtomicFileWriter::path() const { return shownPath; }

void AtomicFileWriter::write(const std::string& text) {
    if (fd < 0) {
        return;
    }
    buffer += text;
    if (buffer.size() >= BUFFER_BYTES) {
        flushBuffer();
    }
}

void AtomicFileWriter::flushBuffer() {
    size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                // Nothing was written when a signal broke in, so the same piece is tried again; a
                // short write moves done forward instead.
                continue;
            }
            fail(errno);
        }
        done += static_cast<size_t>(n);
    }
    buffer.clear();
}

void AtomicFileWriter::commit() {
    if (fd >= 0) {
        commitTo(finalPath);
    }
}

void AtomicFileWriter::commitAs(const std::string& otherPath) {
    if (fd >= 0) {
        // Set first, so that a failure in the commit names the new path.
        shownPath = otherPath;
        commitTo(otherPath);
    }
}

void AtomicFileWriter::commitTo(const std::string& target) {
    flushBuffer();
    // The data may meet the disk only now; a refusal here is a failed write too.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        // EINVAL and EROFS do not get here: they say that the file does not support syncing, not
        // that data was lost.
        fail(errno);
    }
    const int closed = ::close(fd);
    // Cleared before the result is checked; otherwise discard, called by fail, would close the
    // descriptor a second time.
    fd = -1;
    if (closed != 0) {
        fail(errno);
    }
    if (::rename(tempPath.c_str(), target.c_str()) != 0) {
        fail(errno);
    }
    // The temporary name no longer exists, and an empty tempPath keeps a later discard from
    // unlinking it.
    tempPath.clear();
}

void AtomicFileWriter::fail(int error) {
    const std::string reason = std::generic_category().message(error);
    const std::string shown = shownPath;
    discard();
    throw std::runtime_error("[ERROR_MESSAGE]Writing " + shown + " failed: " + reason);
}

void AtomicFileWriter::discard() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    if (!tempPath.empty()) {
        ::unlink(tempPath.c_str());
        tempPath.clear();
    }
    buffer.clear();
}
