// Stands in for hidapi when preloaded: the HID device is trelvo-sim's USB front end, reached on
// the Unix socket named by TRELVO_HIDSIM_SOCKET. TRELVO_HIDSIM_FAULT (comma-separated: init,
// open, write, read, timeout) makes the stand-in itself fail. Input reports are handed on as the
// simulator sends them (padded to the full report size unless it runs with --usb-unpadded), cut
// to the length asked for, as hidapi does. Plain C ABI; nothing may throw out.

#include <hidapi/hidapi.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "UsbReport.h"

struct hid_device_ {
    int fd = -1;
    bool nonblocking = false;
};

namespace {

constexpr int GREETING_TIMEOUT_MS = 2000;  // a simulator that does not greet by then is not there
constexpr size_t RECEIVE_MAX = 4096;  // more than any report; the rest is truncated as hidapi does

struct Faults {
    bool init = false;
    bool open = false;
    bool write = false;
    bool read = false;
    bool timeout = false;
    bool unknown = false;
};

// Read on every call, so one process can change its mind between runs. Unknown words are named
// once, by hid_init, which then fails.
Faults faults(bool report = false) {
    Faults f;
    const char* text = std::getenv("TRELVO_HIDSIM_FAULT");
    if (text == nullptr) {
        return f;
    }
    std::string list(text);
    size_t start = 0;
    while (start <= list.size()) {
        const size_t comma = std::min(list.find(',', start), list.size());
        const std::string word = list.substr(start, comma - start);
        if (word == "init") {
            f.init = true;
        } else if (word == "open") {
            f.open = true;
        } else if (word == "write") {
            f.write = true;
        } else if (word == "read") {
            f.read = true;
        } else if (word == "timeout") {
            f.timeout = true;
        } else if (!word.empty()) {
            f.unknown = true;
            if (report) {
                std::fprintf(stderr,
                             "trelvo-hidsim: unknown TRELVO_HIDSIM_FAULT word '%s' (init, open, "
                             "write, read, timeout)\n",
                             word.c_str());
            }
        }
        start = comma + 1;
    }
    return f;
}

void sleepMs(int milliseconds) {
    struct timespec wait {
        milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L
    };
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {}
}

// Waits for one message; > 0 its size, 0 time-out, < 0 failure or the peer has gone.
ssize_t receiveOne(int fd, uint8_t* buffer, size_t size, int milliseconds) {
    struct pollfd p {
        fd, POLLIN, 0
    };
    int ready = 0;
    do {
        ready = poll(&p, 1, milliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return -1;
    }
    if (ready == 0) {
        return 0;
    }
    ssize_t got = 0;
    do {
        got = recv(fd, buffer, size, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return 0;
    }
    return got == 0 ? -1 : got;  // 0 bytes on a SOCK_SEQPACKET socket: the simulator closed it
}

int connectTo(const char* path) {
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        return -1;
    }
    std::strcpy(address.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (connect(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    uint8_t greeting[64] = {};
    const ssize_t got = receiveOne(fd, greeting, sizeof greeting, GREETING_TIMEOUT_MS);
    const size_t ready = std::strlen(sim::UsbReport::GREETING_READY);
    if (got != static_cast<ssize_t>(ready) ||
        std::memcmp(greeting, sim::UsbReport::GREETING_READY, ready) != 0) {
        close(fd);  // busy, or not a simulator at all
        return -1;
    }
    return fd;
}

}  // namespace

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void) {
    try {
        const Faults f = faults(true);
        return f.init || f.unknown ? -1 : 0;
    } catch (...) {
        return -1;
    }
}

int HID_API_EXPORT HID_API_CALL hid_exit(void) { return 0; }

HID_API_EXPORT hid_device* HID_API_CALL hid_open(unsigned short vendor_id,
                                                 unsigned short product_id,
                                                 const wchar_t* serial_number) {
    (void)vendor_id;  // whatever is asked for, the simulator is the one device there is
    (void)product_id;
    (void)serial_number;
    try {
        const char* path = std::getenv("TRELVO_HIDSIM_SOCKET");
        if (faults().open || path == nullptr || *path == '\0') {
            return nullptr;
        }
        const int fd = connectTo(path);
        if (fd < 0) {
            return nullptr;
        }
        auto device = std::make_unique<hid_device>();
        device->fd = fd;
        return device.release();  // the caller owns it until hid_close
    } catch (...) {
        return nullptr;
    }
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path(const char* path) {
    (void)path;
    return hid_open(0, 0, nullptr);
}

int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char* data,
                                          size_t length) {
    try {
        if (dev == nullptr || data == nullptr || length == 0 || faults().write) {
            return -1;
        }
        ssize_t sent = 0;
        do {
            sent = send(dev->fd, data, length, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent < 0 ? -1 : static_cast<int>(sent);
    } catch (...) {
        return -1;
    }
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device* dev, unsigned char* data,
                                                 size_t length, int milliseconds) {
    try {
        if (dev == nullptr || data == nullptr) {
            return -1;
        }
        const Faults f = faults();
        if (f.read) {
            return -1;
        }
        if (f.timeout) {
            if (milliseconds < 0) {
                return -1;  // a blocking read that could never end
            }
            sleepMs(milliseconds);
            return 0;
        }
        uint8_t buffer[RECEIVE_MAX];
        const ssize_t got = receiveOne(dev->fd, buffer, sizeof buffer, milliseconds);
        if (got <= 0) {
            return static_cast<int>(got);
        }
        const size_t copied = std::min(static_cast<size_t>(got), length);
        std::memcpy(data, buffer, copied);
        return static_cast<int>(copied);
    } catch (...) {
        return -1;
    }
}

int HID_API_EXPORT HID_API_CALL hid_read(hid_device* dev, unsigned char* data, size_t length) {
    return hid_read_timeout(dev, data, length, dev != nullptr && dev->nonblocking ? 0 : -1);
}

int HID_API_EXPORT HID_API_CALL hid_set_nonblocking(hid_device* dev, int nonblock) {
    if (dev == nullptr) {
        return -1;
    }
    dev->nonblocking = nonblock != 0;
    return 0;
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev) {
    const std::unique_ptr<hid_device> owned(dev);
    if (owned) {
        close(owned->fd);
    }
}

HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device* dev) {
    (void)dev;
    return L"trelvo-hidsim: no details";
}

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id,
                                                                  unsigned short product_id) {
    (void)vendor_id;
    (void)product_id;
    return nullptr;  // no list to offer; hid_open finds the simulator directly
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs) { (void)devs; }

}  // extern "C"
