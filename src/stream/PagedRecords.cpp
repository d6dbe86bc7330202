/*
 * Cuts runs of bytes at 64 KB page ends and queues the pieces, with a break record whenever the
 * page differs from that of the bytes queued before; pop() hands them out in the same order.
 */
#include "stream/PagedRecords.h"

#include <algorithm>

namespace {

constexpr uint64_t PAGE_BYTES = 0x10000;

}  // namespace

void PagedRecords::push(uint32_t address, const uint8_t* data, size_t count) {
    uint64_t at = address;
    while (count > 0) {
        const uint32_t pageOfByte = static_cast<uint32_t>(at >> 16);
        if (pageOfByte != page) {
            page = pageOfByte;
            ImageRecord pageBreak;
            pageBreak.kind = ImageRecord::Kind::Break;
            pageBreak.address = pageOfByte << 16;
            queue.push_back(std::move(pageBreak));
        }
        // 0x20 bytes pushed at 0x1FFF0 into a new queue become a break at 0x10000, 0x10 bytes at
        // 0x1FFF0, a break at 0x20000 and 0x10 bytes at 0x20000.
        const size_t inPage =
            static_cast<size_t>(std::min<uint64_t>(count, PAGE_BYTES - (at & 0xFFFF)));
        ImageRecord record;
        record.kind = ImageRecord::Kind::Data;
        record.address = static_cast<uint32_t>(at);
        record.bytes.assign(data, data + inPage);
        queue.push_back(std::move(record));
        data += inPage;
        count -= inPage;
        at += inPage;
    }
}

bool PagedRecords::pop(ImageRecord& record) {
    if (queue.empty()) {
        return false;
    }
    record = std::move(queue.front());
    queue.pop_front();
    return true;
}

bool PagedRecords::empty() const { return queue.empty(); }
