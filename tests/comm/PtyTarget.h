#pragma once
// The target's side of a pseudo-terminal: the transport opens the slave by path,
// the test reads frames and writes acknowledgements and answers on the master.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "comm/SerialSpeed.h"

namespace pty_target {

constexpr int PEER_WAIT_MS = 1500;  // longer than the transport's answer time-out

// CRC-16/CCITT-FALSE, bit by bit, kept apart from the program's own accumulator.
inline uint16_t crc16(const std::vector<uint8_t>& bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : bytes) {
        crc ^= static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

// 0x80, length, payload, checksum (low byte first).
inline std::vector<uint8_t> frameOf(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame{0x80, static_cast<uint8_t>(payload.size() & 0xFF),
                               static_cast<uint8_t>(payload.size() >> 8)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    const uint16_t crc = crc16(payload);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class PtyPair {
public:
    PtyPair() {
        char name[128] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
        path = name;
        // Raw from the start, so nothing the test writes is echoed or translated.
        termios settings{};
        tcgetattr(slave, &settings);
        cfmakeraw(&settings);
        tcsetattr(slave, TCSANOW, &settings);
    }
    ~PtyPair() {
        closeMaster();
        ::close(slave);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& slavePath() const { return path; }
    int masterFd() const { return master; }

    // Hangs up the line: the transport's writes fail from now on.
    void closeMaster() {
        if (master >= 0) {
            ::close(master);
            master = -1;
        }
    }

    // Up to `count` bytes from the host; fewer when it stays quiet for `waitMs`.
    std::vector<uint8_t> read(size_t count, int waitMs = PEER_WAIT_MS) const {
        std::vector<uint8_t> bytes;
        while (bytes.size() < count) {
            pollfd ready{master, POLLIN, 0};
            if (::poll(&ready, 1, waitMs) <= 0) {
                break;
            }
            uint8_t chunk[512];
            const size_t want = std::min(count - bytes.size(), sizeof chunk);
            const ssize_t got = ::read(master, chunk, want);
            if (got <= 0) {
                break;
            }
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        return bytes;
    }

    // One frame from the host: header and length first, then the rest it announces.
    std::vector<uint8_t> readFrame() const {
        std::vector<uint8_t> frame = read(3);
        if (frame.size() == 3) {
            const size_t length = frame[1] + 256u * frame[2];
            frame = concat(frame, read(length + 2));
        }
        return frame;
    }

    void write(const std::vector<uint8_t>& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t put = ::write(master, bytes.data() + done, bytes.size() - done);
            if (put <= 0) {
                throw std::runtime_error("write to the pseudo-terminal master failed");
            }
            done += static_cast<size_t>(put);
        }
    }

    // Bytes sent to the host that it has not read yet.
    size_t waitingForHost() const {
        int count = 0;
        ioctl(slave, FIONREAD, &count);
        return static_cast<size_t>(count);
    }

    // Waits (bounded) until at least `count` bytes reach the host's input.
    size_t waitForHostInput(size_t count) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(PEER_WAIT_MS);
        while (waitingForHost() < count && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return waitingForHost();
    }

    // The line rate the host has set, read through the master.
    uint32_t hostRate() const {
        uint32_t rate = 0;
        SerialSpeed::retRate(master, &rate);
        return rate;
    }

private:
    int master = -1;
    int slave = -1;
    std::string path;
};

// Plays the target on its own thread while the host blocks in init; stopped and
// joined when it goes out of scope, so a failing test cannot leave it running.
class PeerThread {
public:
    explicit PeerThread(std::function<void(const std::atomic<bool>& stop)> script)
        : thread([this, script] { script(stop); }) {}
    ~PeerThread() { join(); }
    PeerThread(const PeerThread&) = delete;
    PeerThread& operator=(const PeerThread&) = delete;

    void join() {
        stop = true;
        if (thread.joinable()) {
            thread.join();
        }
    }

private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

}  // namespace pty_target
