#include "comm/SerialSpeed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

bool SerialSpeed::setRate(int fd, uint32_t rate) {
    struct termios2 settings {};
    if (ioctl(fd, TCGETS2, &settings) != 0) {
        return false;
    }
    // A stale input rate code would keep the input speed apart from the output speed.
    settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ispeed = rate;
    settings.c_ospeed = rate;
    return ioctl(fd, TCSETS2, &settings) == 0;
}

bool SerialSpeed::retRate(int fd, uint32_t* rate) {
    struct termios2 settings {};
    if (rate == nullptr || ioctl(fd, TCGETS2, &settings) != 0) {
        return false;
    }
    *rate = settings.c_ospeed;
    return true;
}
