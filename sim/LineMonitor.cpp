// termios2 comes from the kernel headers, which clash with <termios.h>: keep this file free of it.
#include "LineMonitor.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace sim {

bool LineMonitor::refresh() {
    struct termios2 settings {};
    if (ioctl(fd, TCGETS2, &settings) != 0) {
        return false;
    }
    // The kernel fills c_ospeed for standard rates too, not only for BOTHER.
    const uint32_t rate = settings.c_ospeed;
    const bool changed = !known || rate != lastRate;
    known = true;
    lastRate = rate;
    return changed;
}

}  // namespace sim
