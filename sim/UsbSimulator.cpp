#include "UsbSimulator.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

namespace sim {

UsbSimulator::UsbSimulator(UsbLink& link, UsbSession& session) : link_(link), session_(session) {}

void UsbSimulator::process(TimePoint now) {
    // One exchange at a time, as on the serial line: a report waits until the previous answer is
    // out.
    while (output_.empty() && !input_.empty()) {
        const std::optional<Outgoing> answer = session_.receive(input_.front());
        input_.pop_front();
        if (answer) {
            output_.push_back({answer->bytes, now + answer->delay});
        }
    }
}

void UsbSimulator::sendDue(TimePoint now) {
    while (!output_.empty() && output_.front().release <= now) {
        switch (link_.send(output_.front().report)) {
            case UsbLink::SendResult::Sent:
                output_.pop_front();
                break;
            case UsbLink::SendResult::Blocked:
                writeBlocked_ = true;
                return;
            case UsbLink::SendResult::Gone:
                hostGone();
                return;
        }
    }
}

void UsbSimulator::hostGone() {
    // What the host sent before it closed is still carried out; answers to it have nobody to reach.
    while (!input_.empty()) {
        session_.receive(input_.front());
        input_.pop_front();
    }
    output_.clear();
    writeBlocked_ = false;
    link_.dropHost();
}

void UsbSimulator::run(int stopFd) {
    for (;;) {
        TimePoint now = Clock::now();
        process(now);
        sendDue(now);
        process(now);  // an answer just sent may free the next report

        int timeoutMs = -1;
        if (!output_.empty() && !writeBlocked_) {
            now = Clock::now();
            const auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(output_.front().release - now);
            timeoutMs = wait.count() > 0 ? static_cast<int>(wait.count()) : 0;
        }
        const bool connected = link_.hostConnected();
        struct pollfd fds[3] = {
            {stopFd, POLLIN, 0},
            {link_.listener(), POLLIN, 0},
            {connected ? link_.host() : -1,
             static_cast<short>(POLLIN | (writeBlocked_ ? POLLOUT : 0)), 0},
        };
        if (poll(fds, 3, timeoutMs) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("waiting for the socket failed: ") +
                                     std::strerror(errno));
        }
        // The host first: reports it sent before a stop request are still carried out.
        if (connected && fds[2].revents != 0) {
            if (fds[2].revents & POLLOUT) {
                writeBlocked_ = false;
            }
            bool gone = false;
            for (Bytes& report : link_.receive(gone)) {
                input_.push_back(std::move(report));
            }
            if (gone || (fds[2].revents & (POLLHUP | POLLERR))) {
                hostGone();
            }
        }
        if (fds[1].revents & POLLIN) {
            link_.acceptHosts();
        }
        if (fds[0].revents & POLLIN) {
            process(Clock::now());
            return;
        }
    }
}

}  // namespace sim
