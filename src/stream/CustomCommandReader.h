#pragma once
// A custom command file: one command of raw bytes, two hexadecimal digits each, separated
// by blanks, tabs and carriage returns on any number of lines, ended by "q" (or "Q").

#include <cstdint>
#include <vector>

#include "stream/LineSource.h"

class Util;

class CustomCommandReader {
public:
    struct Command {
        std::vector<uint8_t> bytes;
        bool cutAtLimit = false;  // the packet size was reached before the end mark
    };

    explicit CustomCommandReader(const Util& util);

    // Reads the command from `lines`: its bytes up to the end mark, or its first `packetSize`
    // bytes (0: no limit), the rest of the input then unread. What follows the end mark is
    // never read, and the source is let go of there. Throws the byte conversion errors, and
    // "[ERROR_MESSAGE]Custom command file ends without its end mark (q)!" for an input that
    // ends before the mark or the limit.
    Command read(LineSource& lines, uint16_t packetSize) const;

private:
    const Util& util;
};
