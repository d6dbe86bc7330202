#include "core/EventStream.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "util/TextEscape.h"

std::unique_ptr<EventStream> EventStream::open(const std::string& path, Clock::time_point start) {
    struct stat info {};
    const bool fifo = ::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
    // A FIFO without its reader is refused at once rather than waited for.
    const int flags =
        fifo ? O_WRONLY | O_NONBLOCK | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        throw std::runtime_error("[ERROR_MESSAGE]TRELVO_EVENTS: " + path +
                                 " cannot be opened: " + std::strerror(errno));
    }
    if (fifo) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // A reader that closes its end must not end the run by a signal.
    if (fifo) ::signal(SIGPIPE, SIG_IGN);
    return std::unique_ptr<EventStream>(new EventStream(fd, path, start));
}

EventStream::EventStream(int fd, std::string path, Clock::time_point start)
    : fd(fd), path(std::move(path)), start(start) {}

EventStream::~EventStream() {
    if (fd >= 0) ::close(fd);
}

std::string EventStream::takeFailure() {
    std::string line;
    line.swap(failureLine);
    return line;
}

double EventStream::secondsSinceStart() const {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void EventStream::emit(const std::string& name, const nlohmann::ordered_json& fields) {
    if (fd < 0) return;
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
        const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            ::close(fd);
            fd = -1;
            failureLine = "[ERROR_MESSAGE]Writing the events " + path +
                          " failed: " + std::strerror(error) + "!";
            return;
        }
        written += static_cast<size_t>(n);
    }
}
