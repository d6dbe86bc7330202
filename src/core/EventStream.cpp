#include "core/EventStream.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "util/TextEscape.h"

namespace {

// write(2) with SIGPIPE held back for this thread alone: a reader that went away is EPIPE, and
// the signal the write raised is taken back before the old mask returns. A SIGPIPE that was
// pending before is left as it was.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size) {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    const ssize_t written = ::write(fd, data, size);
    const int error = errno;
    if (written < 0 && error == EPIPE && !pendingBefore) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return written;
}

}  // namespace

std::unique_ptr<EventStream> EventStream::open(const std::string& path, Clock::time_point start) {
    struct stat info {};
    const bool fifo = ::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
    // A FIFO without its reader is refused at once rather than waited for.
    const int flags =
        fifo ? O_WRONLY | O_NONBLOCK | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    UniqueFd fd(::open(path.c_str(), flags, 0644));
    if (!fd.valid()) {
        throw std::runtime_error("[ERROR_MESSAGE]TRELVO_EVENTS: " + path +
                                 " cannot be opened: " + std::strerror(errno));
    }
    if (fifo) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return std::unique_ptr<EventStream>(new EventStream(std::move(fd), path, start));
}

EventStream::EventStream(UniqueFd fd, std::string path, Clock::time_point start)
    : fd(std::move(fd)), path(std::move(path)), start(start) {}

std::string EventStream::takeFailure() {
    std::string line;
    line.swap(failureLine);
    return line;
}

double EventStream::secondsSinceStart() const {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void EventStream::emit(const std::string& name, const nlohmann::ordered_json& fields) {
    if (!fd.valid()) return;
    nlohmann::ordered_json event;
    event["event"] = name;
    event["t"] = secondsSinceStart();
    for (const auto& field : fields.items()) event[field.key()] = field.value();
    // A file name or message that is not UTF-8 keeps its bytes, escaped; never a reason to
    // lose the event.
    const std::string line = text_escape::invalidUtf8EscapedJson(event).dump(
                                 -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                             "\n";
    size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = writeWithoutSigpipe(fd.get(), line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            fd.reset();
            failureLine = "[ERROR_MESSAGE]Writing the events " + path +
                          " failed: " + std::strerror(error) + "!";
            return;
        }
        written += static_cast<size_t>(n);
    }
}
