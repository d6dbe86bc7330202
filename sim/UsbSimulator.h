#pragma once

#include <deque>

#include "Protocol.h"
#include "SimClock.h"
#include "UsbLink.h"
#include "UsbSession.h"

namespace sim {

// The event loop of the USB front end: takes hosts on the socket, hands their reports to the
// session and sends the answers when due. One poll() wait; nothing spins.
class UsbSimulator {
public:
    UsbSimulator(UsbLink& link, UsbSession& session);

    // Runs until stopFd (a signalfd) becomes readable.
    void run(int stopFd);

private:
    struct Pending {
        Bytes report;
        TimePoint release;
    };

    void process(TimePoint now);
    void sendDue(TimePoint now);
    void hostGone();

    UsbLink& link;
    UsbSession& session;
    std::deque<Bytes> input;
    std::deque<Pending> output;
    bool writeBlocked = false;  // the host's receive queue is full: wait until writable
};

}  // namespace sim
