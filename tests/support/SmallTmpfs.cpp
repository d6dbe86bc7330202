#include "support/SmallTmpfs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace support {

namespace {

const char* const FILLER = ".filler";

}  // namespace

SmallTmpfs::SmallTmpfs(size_t bytes) {
    std::string pattern = "/tmp/trelvo-tmpfs-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                options.c_str()) == 0) {
        isMounted = true;
    } else {
        reason = "cannot mount a small tmpfs for a full disk (" + std::string(std::strerror(errno)) +
                 "); run the tests as root";
    }
}

SmallTmpfs::~SmallTmpfs() {
    if (isMounted) ::umount2(dir.c_str(), MNT_DETACH);  // takes every file on it along
    ::rmdir(dir.c_str());
}

bool SmallTmpfs::fill() {
    const int fd = ::open(file(FILLER).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> block(4096, 'x');
    int error = 0;
    for (;;) {
        const ssize_t n = ::write(fd, block.data(), block.size());
        if (n > 0) continue;
        error = n < 0 ? errno : 0;
        if (error != EINTR) break;
    }
    ::close(fd);
    return error == ENOSPC;
}

void SmallTmpfs::unfill() { ::unlink(file(FILLER).c_str()); }

}  // namespace support
