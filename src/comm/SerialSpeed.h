#pragma once
// Arbitrary line rates through the Linux termios2 requests. Kept apart from every
// user of <termios.h>, whose struct termios clashes with the kernel's.

#include <cstdint>

class SerialSpeed {
public:
    // Puts `rate` (bits per second) into the input and output speed of the open
    // device `fd`; false when the device refused either request.
    static bool setRate(int fd, uint32_t rate);
    // The output speed of `fd` into `rate`; false when it cannot be read. On the
    // master of a pseudo-terminal this is the slave's speed.
    static bool retRate(int fd, uint32_t* rate);
};
