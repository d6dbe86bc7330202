#pragma once
// The verification image: an image's contiguous segments, each with its start, length and
// CRC-16 as hexadecimal text, built from the image's records. A segment ends at an address
// jump, at a break, at the image's end and when its length becomes exactly the segment
// size. Records that do not divide the size run on past it, but never past 0xFFFF bytes,
// the most one CRC check covers: the record that would pass it opens the next segment.
//
// Text forms: from a text image, a start that follows an address token is the token as
// written and one that follows a full segment is the number; lengths carry "0x"; an
// address token and the end mark close the open segment even when it is empty, and a full
// segment opens the next at once. From every other format, numbers without prefix, and
// empty segments are never listed.

#include <cstdint>

#include "stream/ImageParser.h"
#include "util/Crc16.h"
#include "util/Records.h"

class Util;

class VerificationImage {
public:
    explicit VerificationImage(Util& util);

    // Reads `records` to the image's end and replaces the lists. Throws what the records
    // throw (an empty Intel HEX data record among it); the lists are then left empty, never
    // half built.
    void build(ImageParser& records, uint32_t segmentSize);
    ProgrammedMemory& lists();
    const ProgrammedMemory& lists() const;

private:
    void buildNumeric(ImageParser& records, uint32_t segmentSize);
    void buildAsWritten(ImageParser& records, uint32_t segmentSize);
    // Appends the length and CRC of the segment being counted; starts the next count.
    void closeSegment(bool prefixedLength);

    Util& util;
    ProgrammedMemory memory;
    uint32_t segmentBytes = 0;
    Crc16 crc;  // of the segment being counted
};
