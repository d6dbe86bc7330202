#include "comm/ReadMinimum.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

struct ReadMinimum::Settings {
    struct termios2 terminal {};
};

ReadMinimum::ReadMinimum() : settings(std::make_unique<Settings>()) {}

ReadMinimum::~ReadMinimum() = default;

bool ReadMinimum::load(int device) {
    clear();
    if (ioctl(device, TCGETS2, &settings->terminal) != 0) return false;
    fd = device;
    settings->terminal.c_cc[VTIME] = 0;  // no inter-byte timer: the wait's own deadline rules
    settings->terminal.c_cc[VMIN] = 0;   // differs from 1, so set() writes it
    return set(1);
}

bool ReadMinimum::set(size_t count) {
    if (fd < 0 || count == 0 || count > MOST) return false;
    if (count == current) return true;
    settings->terminal.c_cc[VMIN] = static_cast<cc_t>(count);
    if (ioctl(fd, TCSETS2, &settings->terminal) != 0) {
        current = 0;
        return false;
    }
    current = count;
    return true;
}

void ReadMinimum::clear() {
    fd = -1;
    current = 0;
}
