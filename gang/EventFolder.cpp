/*
 * Makes a temporary folder and named pipes inside it, and deletes both when the object goes. The
 * caller owns the descriptor that openPipe returns, while the pipe's name stays in the folder
 * until remove or the destructor takes it.
 */
#include "EventFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

EventFolder::EventFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/trelvo-gang-XXXXXX";
    // mkdtemp writes the real name over the six X's in this buffer, so pattern is a usable path
    // only once the call succeeds.
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("[ERROR_MESSAGE]Cannot make a folder for the event streams: " +
                                 std::string(std::strerror(errno)));
    }
    folder = pattern;
}

EventFolder::~EventFolder() {
    // The names are gathered before anything is deleted, since changing a folder during readdir
    // can upset the walk. The rmdir that follows works only on an empty folder.
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    for (const auto& name : names) remove(name);
    ::rmdir(folder.c_str());
}

UniqueFd EventFolder::openPipe(const std::string& name) const {
    const std::string at = path(name);
    if (::mkfifo(at.c_str(), 0600) != 0) {
        throw std::runtime_error("[ERROR_MESSAGE]Cannot make the event pipe " + at + ": " +
                                 std::strerror(errno));
    }
    UniqueFd fd(::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        // Kept aside because the unlink in remove can change errno before the message is built.
        const int error = errno;
        remove(name);
        throw std::runtime_error("[ERROR_MESSAGE]Cannot open the event pipe " + at + ": " +
                                 std::strerror(error));
    }
    return fd;
}

void EventFolder::remove(const std::string& name) const { ::unlink(path(name).c_str()); }
