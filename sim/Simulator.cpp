#include "Simulator.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

namespace sim {

namespace {
constexpr size_t READ_CHUNK = 4096;
}

Simulator::Simulator(PtyLink& link, LineMonitor& monitor, Session& session, Recorder& recorder,
                     WireTiming timing, TimeStamps stamps)
    : link(link),
      monitor(monitor),
      session(session),
      recorder(recorder),
      timing(timing),
      stamps(stamps) {}

void Simulator::pollRate() {
    if (monitor.refresh()) {
        recorder.line(monitor.rate());
    }
}

void Simulator::readHost() {
    uint8_t buffer[READ_CHUNK];
    for (;;) {
        const ssize_t size = read(link.master(), buffer, sizeof buffer);
        if (size <= 0) {
            if (size < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                errno != EIO) {
                throw std::runtime_error(std::string("reading the terminal failed: ") +
                                         std::strerror(errno));
            }
            return;
        }
        stamps.hostIn(Clock::now());
        // The rate in force while these bytes were sent: read it now, before the host can change
        // it.
        pollRate();
        const TimePoint arrival = Clock::now();
        for (ssize_t i = 0; i < size; ++i) {
            input.push_back({buffer[i], monitor.rate(), timing.received(arrival, monitor.rate())});
        }
        if (static_cast<size_t>(size) < sizeof buffer) {
            return;  // all there was; what follows wakes the loop again
        }
    }
}

void Simulator::schedule(const std::vector<Outgoing>& outgoing, TimePoint base) {
    for (const Outgoing& item : outgoing) {
        const TimePoint earliest = base + item.delay;
        for (uint8_t value : item.bytes) {
            output.push_back({value, timing.transmitted(earliest, monitor.rate())});
        }
    }
}

void Simulator::processInput(TimePoint now) {
    recorder.hold(true);  // ended below, before any of the reply is written
    // The loader handles one exchange at a time: new input waits until its reply is out.
    while (output.empty() && !input.empty() && input.front().done <= now) {
        const InByte byte = input.front();
        input.pop_front();
        schedule(session.receive(byte.value, byte.done, byte.rate), byte.done);
    }
    if (output.empty()) {
        schedule(session.tick(now), now);
    }
    recorder.hold(false);
}

void Simulator::writeHost(TimePoint now) {
    if (!output.empty() && !writeBlocked && output.back().release - now <= REPLY_END_MARGIN) {
        while ((now = Clock::now()) < output.back().release) {
            // the reply's end is due within the margin: on time rather than a wake too late
        }
    }
    while (!output.empty() && output.front().release <= now) {
        uint8_t buffer[READ_CHUNK];
        size_t count = 0;
        while (count < output.size() && count < sizeof buffer && output[count].release <= now) {
            buffer[count] = output[count].value;
            ++count;
        }
        if (!link.hostConnected()) {
            output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(count));
            continue;  // nobody listens: the bytes are lost, as on an unplugged cable
        }
        const ssize_t written = write(link.master(), buffer, count);
        if (written < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                writeBlocked = true;
                return;
            }
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("writing the terminal failed: ") +
                                     std::strerror(errno));
        }
        output.erase(output.begin(), output.begin() + written);
        if (output.empty()) {
            stamps.replyOut(Clock::now());
        }
    }
}

TimePoint Simulator::nextWake(TimePoint now) const {
    TimePoint wake = nextRatePoll;
    if (!output.empty()) {
        if (!writeBlocked) {
            wake =
                std::min({wake, output.front().release, output.back().release - REPLY_END_MARGIN});
        }
    } else {
        if (!input.empty()) {
            wake = std::min(wake, input.front().done);
        }
        if (const auto deadline = session.deadline()) {
            wake = std::min(wake, *deadline);
        }
    }
    return std::max(wake, now);
}

void Simulator::finishInput() {
    // Frames the host wrote before the stop request are still carried out, so a saved memory and
    // the record hold them; their answers have nobody left to reach.
    readHost();
    while (!input.empty()) {
        const InByte byte = input.front();
        input.pop_front();
        session.receive(byte.value, byte.done, byte.rate);
    }
}

void Simulator::run(int stopFd) {
    // A byte is due when the line says so: the kernel's default slack of 50 us on every wait
    // would hold back each answer by up to that much, several times per exchange.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    pollRate();
    nextRatePoll = Clock::now() + RATE_POLL_INTERVAL_MS;
    for (;;) {
        TimePoint now = Clock::now();
        if (now >= nextRatePoll) {
            pollRate();
            nextRatePoll = now + RATE_POLL_INTERVAL_MS;
        }
        processInput(now);
        writeHost(now);

        now = Clock::now();
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(nextWake(now) - now);
        const struct timespec timeout {
            static_cast<time_t>(wait.count() / 1000000000),
                static_cast<long>(wait.count() % 1000000000)
        };
        struct pollfd fds[3] = {
            {link.master(), static_cast<short>(POLLIN | (writeBlocked ? POLLOUT : 0)), 0},
            {link.watch(), POLLIN, 0},
            {stopFd, POLLIN, 0},
        };
        if (ppoll(fds, 3, &timeout, nullptr) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("waiting for the terminal failed: ") +
                                     std::strerror(errno));
        }
        if (fds[2].revents & POLLIN) {
            finishInput();
            return;
        }
        // Notices first: bytes of a host that has gone must not reach its successor.
        if (fds[1].revents & POLLIN) {
            if (link.handleWatch()) {
                output.clear();
                timing.abandonOutput(Clock::now());
                writeBlocked = false;
                link.discardUnread();
            }
        }
        if (fds[0].revents & POLLOUT) {
            writeBlocked = false;
        }
        if (fds[0].revents & POLLIN) {
            readHost();
        }
    }
}

}  // namespace sim
