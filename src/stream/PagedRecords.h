#pragma once
// Records of the formats that carry full addresses (S-record, ELF, binary), handed out as an
// Intel HEX image of the same memory would hand them out: a break before the bytes of each
// 64 KB page entered (where that image has its extended linear address record), and no
// record running across a page's end. So blocks, verification entries and erased segments
// come out the same whatever the format.

#include <cstddef>
#include <cstdint>
#include <deque>

#include "stream/ImageRecord.h"

class PagedRecords {
public:
    // Queues `count` bytes from `address` (`address` + `count` stays within 32 bits).
    void push(uint32_t address, const uint8_t* data, size_t count);
    // Moves the oldest queued record into `record`; false when none is queued.
    bool pop(ImageRecord& record);
    bool empty() const;

private:
    std::deque<ImageRecord> queue;
    uint32_t page = 0;  // upper 16 bits of the last bytes queued; an image starts in page 0
};
