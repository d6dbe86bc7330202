#include "UsbSimulator.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

namespace sim {

UsbSimulator::UsbSimulator(UsbLink& link, UsbSession& session) : link(link), session(session) {}

void UsbSimulator::process(TimePoint now) {
    // One exchange at a time, as on the serial line: a report waits until the previous answer is
    // out.
    while (output.empty() && !input.empty()) {
        const std::optional<Outgoing> answer = session.receive(input.front());
        input.pop_front();
        if (answer) {
            output.push_back({answer->bytes, now + answer->delay});
        }
    }
}

void UsbSimulator::sendDue(TimePoint now) {
    while (!output.empty() && output.front().release <= now) {
        switch (link.send(output.front().report)) {
            case UsbLink::SendResult::Sent:
                output.pop_front();
                break;
            case UsbLink::SendResult::Blocked:
                writeBlocked = true;
                return;
            case UsbLink::SendResult::Gone:
                hostGone();
                return;
        }
    }
}

void UsbSimulator::hostGone() {
    // What the host sent before it closed is still carried out; answers to it have nobody to reach.
    while (!input.empty()) {
        session.receive(input.front());
        input.pop_front();
    }
    output.clear();
    writeBlocked = false;
    link.dropHost();
}

void UsbSimulator::run(int stopFd) {
    for (;;) {
        TimePoint now = Clock::now();
        process(now);
        sendDue(now);
        process(now);  // an answer just sent may free the next report

        int timeoutMs = -1;
        if (!output.empty() && !writeBlocked) {
            now = Clock::now();
            const auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(output.front().release - now);
            timeoutMs = wait.count() > 0 ? static_cast<int>(wait.count()) : 0;
        }
        const bool connected = link.hostConnected();
        struct pollfd fds[3] = {
            {stopFd, POLLIN, 0},
            {link.listener(), POLLIN, 0},
            {connected ? link.host() : -1,
             static_cast<short>(POLLIN | (writeBlocked ? POLLOUT : 0)), 0},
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
                writeBlocked = false;
            }
            bool gone = false;
            for (Bytes& report : link.receive(gone)) {
                input.push_back(std::move(report));
            }
            if (gone || (fds[2].revents & (POLLHUP | POLLERR))) {
                hostGone();
            }
        }
        if (fds[1].revents & POLLIN) {
            link.acceptHosts();
        }
        if (fds[0].revents & POLLIN) {
            process(Clock::now());
            return;
        }
    }
}

}  // namespace sim
