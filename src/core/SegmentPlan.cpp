#include "core/SegmentPlan.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "util/Crc16Table.h"

namespace {

constexpr uint8_t ERASED = 0xFF;

uint16_t blankCrc(uint32_t length) {
    uint16_t crc = Crc16Table::INITIAL;
    for (uint32_t i = 0; i < length; ++i) crc = Crc16Table::add(crc, ERASED);
    return crc;
}

}  // namespace

SegmentPlan::Sums SegmentPlan::imageSums(const ProgrammedMemory::Segment& segment) {
    return {segment.crc, segment.firstHalfCrc, segment.secondHalfCrc};
}

SegmentPlan::Sums SegmentPlan::blankSums(uint32_t length) {
    return {blankCrc(length), blankCrc(length / 2), blankCrc(length - length / 2)};
}

SegmentPlan::Found SegmentPlan::judge(const ProgrammedMemory::Segment& segment,
                                      const Sums& target) {
    if (target == imageSums(segment)) return Found::Same;
    if (target == blankSums(segment.length)) return Found::Blank;
    return Found::Differs;
}

bool SegmentPlan::worthHalves(const ProgrammedMemory::Segment& segment, uint16_t whole) {
    return halvesNeeded(segment.length) &&
           (whole == segment.crc || whole == blankCrc(segment.length));
}

SegmentPlan::SegmentPlan(const ProgrammedMemory& image, const std::vector<Found>& found,
                         uint32_t segmentSize) {
    const std::vector<ProgrammedMemory::Segment>& entries = image.segments;
    if (found.size() != entries.size() || segmentSize == 0) {
        throw std::logic_error("SegmentPlan: one verdict per entry and a segment size");
    }
    const uint64_t size = segmentSize;
    const auto firstOf = [size](uint64_t address) { return address - address % size; };
    std::set<uint64_t> erased;
    for (size_t i = 0; i < entries.size(); ++i) {
        const ProgrammedMemory::Segment& entry = entries[i];
        if (entry.length == 0 || found[i] != Found::Differs) continue;
        const uint64_t end = uint64_t{entry.start} + entry.length;
        for (uint64_t at = firstOf(entry.start); at < end; at += size) erased.insert(at);
    }
    eraseStarts.assign(erased.begin(), erased.end());
    writes.assign(entries.size(), false);
    for (size_t i = 0; i < entries.size(); ++i) {
        const ProgrammedMemory::Segment& entry = entries[i];
        if (entry.length == 0) continue;  // holds no byte: neither skipped nor written
        bool write = found[i] != Found::Same;
        // An erase wipes what the target held of the entry, wherever it was erased for.
        const uint64_t end = uint64_t{entry.start} + entry.length;
        for (uint64_t at = firstOf(entry.start); !write && at < end; at += size) {
            write = erased.count(at) != 0;
        }
        writes[i] = write;
        if (write) {
            ++writtenEntries;
            bytes += entry.length;
        } else {
            ++skipped;
        }
    }
}
