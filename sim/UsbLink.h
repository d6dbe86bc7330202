#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "Protocol.h"
#include "UniqueFd.h"

namespace sim {

// A Unix socket (SOCK_SEQPACKET, so every message is one report) where hosts connect as if they
// opened the HID device. One host at a time: a newcomer is told the device is busy and let go.
class UsbLink {
public:
    // Throws std::runtime_error when the socket cannot be made or the path exists already.
    explicit UsbLink(const std::string& path);
    ~UsbLink();  // removes the socket file, if it is still ours
    UsbLink(const UsbLink&) = delete;
    UsbLink& operator=(const UsbLink&) = delete;

    int listener() const { return listenerFd.get(); }
    int host() const { return hostFd.get(); }  // -1 while nobody is connected
    bool hostConnected() const { return hostFd.get() >= 0; }
    const std::string& path() const { return socketPath; }

    // Takes the connections waiting on the listener. True when one of them became the host.
    bool acceptHosts();

    // Reads the reports waiting from the host, in order. `gone` becomes true when the host has
    // closed its end (the reports sent before that are still returned).
    std::vector<Bytes> receive(bool& gone);

    enum class SendResult { Sent, Blocked, Gone };
    SendResult send(const Bytes& report);

    void dropHost() { hostFd.reset(); }

private:
    UniqueFd listenerFd;
    UniqueFd hostFd;
    std::string socketPath;
    dev_t device = 0;  // identity of the socket file we made
    ino_t inode = 0;
};

}  // namespace sim
