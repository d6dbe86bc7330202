#pragma once
// The verification image: an image's contiguous segments, each with its start, length and
// CRC-16, built from the image's records. A segment ends at an address jump, at a break, at
// the image's end and when its length becomes exactly the segment size. Records that do not
// divide the size run on past it, but never past 0xFFFF bytes, the most one CRC check covers:
// the record that would pass it opens the next segment.
//
// From a text image, an address token and the end mark close the open segment even when it is
// empty, and a full segment opens the next at once; from every other format, empty segments
// are never listed.

#include <cstdint>

#include "stream/ImageParser.h"
#include "util/Crc16.h"
#include "util/Records.h"

class VerificationImage {
public:
    // Reads `records` to the image's end and replaces the segments. Throws what the records
    // throw (an empty Intel HEX data record among it); the list is then left empty, never
    // half built.
    void build(ImageParser& records, uint32_t segmentSize);
    ProgrammedMemory& lists();
    const ProgrammedMemory& lists() const;

private:
    void buildNumeric(ImageParser& records, uint32_t segmentSize);
    void buildAsWritten(ImageParser& records, uint32_t segmentSize);
    // Appends the segment being counted from `start`; starts the next count.
    void closeSegment(uint32_t start);

    ProgrammedMemory memory;
    uint32_t segmentBytes = 0;
    Crc16 crc;  // of the segment being counted
};
