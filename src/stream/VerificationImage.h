#pragma once
// The verification image: an image's contiguous segments, each with its start, length and
// CRC-16, built from the image's records. A segment ends at an address jump, at a break, at
// the image's end and when its length becomes exactly the segment size. Records that do not
// divide the size run on past it, but never past 0xFFFF bytes, the most one CRC check covers:
// the record that would pass it opens the next segment.
//
// From a text image, an address token and the end mark close the open segment even when it is
// empty, and a full segment opens the next at once; from every other format, empty segments
// are never listed. Each segment also has the CRC-16 of its two halves (the first length / 2
// bytes and the rest), so that a change one CRC-16 misses is still seen.

#include <cstdint>
#include <vector>

#include "stream/ImageParser.h"
#include "util/Crc16.h"
#include "util/Records.h"

class VerificationImage {
public:
    // Reads `records` to the image's end and replaces the segments. Throws what the records
    // throw (an empty Intel HEX data record among it); the list is then left empty, never
    // half built.
    void build(ImageParser& records, uint32_t segmentSize);
    // The same record by record, for a reader that hands the records on to others as well:
    // start() empties the list, add() takes each record in turn (and throws as build() does),
    // finish() closes the last segment after the image's end.
    void start(ImageFormat format, uint32_t segmentSize);
    void add(const ImageRecord& record);
    void finish();
    ProgrammedMemory& lists();
    const ProgrammedMemory& lists() const;
    // Data bytes in all segments: every data byte of the image.
    uint64_t dataBytes() const;

private:
    void addNumeric(const ImageRecord& record);
    void addAsWritten(const ImageRecord& record);
    // Appends the segment being counted; starts the next count.
    void closeSegment();

    ProgrammedMemory memory;
    bool asWritten = false;  // a text image's rules
    uint32_t segmentSize = 0;
    uint32_t segmentStart = 0;
    uint32_t segmentBytes = 0;
    Crc16 crc;             // of the segment being counted
    std::vector<uint8_t> bytes;  // of the segment being counted, for its halves
    bool open = false;     // text image: a segment is open from its start until appended
    bool fresh = true;     // other formats: the next data record starts a segment of its own
};
