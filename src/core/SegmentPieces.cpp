#include "core/SegmentPieces.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

SegmentPieces::SegmentPieces(const ProgrammedMemory& image, std::vector<bool> wanted,
                             std::string name)
    : image(image), wanted(std::move(wanted)), name(std::move(name)) {
    if (this->wanted.size() != image.segments.size()) {
        throw std::logic_error("SegmentPieces: one flag per entry");
    }
    enterNonEmpty();
}

void SegmentPieces::take(const DataBlock& block, std::vector<DataBlock>& out) {
    const std::vector<ProgrammedMemory::Segment>& entries = image.segments;
    size_t at = 0;  // in the block
    while (at < block.data.size()) {
        if (entry >= entries.size()) changed();  // more bytes than the entries hold
        const ProgrammedMemory::Segment& segment = entries[entry];
        if (uint64_t{block.startAddress} + at != uint64_t{segment.start} + offset) changed();
        const size_t count = std::min<size_t>(block.data.size() - at, segment.length - offset);
        const uint8_t* bytes = block.data.data() + at;
        whole.add(bytes, count);
        // The part in each half.
        const uint32_t half = segment.length / 2;
        const size_t inFirst = offset < half ? std::min<size_t>(count, half - offset) : 0;
        firstHalf.add(bytes, inFirst);
        secondHalf.add(bytes + inFirst, count - inFirst);
        if (wanted[entry]) {
            DataBlock piece;
            piece.startAddress = segment.start + offset;
            piece.data.assign(bytes, bytes + count);
            out.push_back(std::move(piece));
        }
        at += count;
        offset += static_cast<uint32_t>(count);
        if (offset == segment.length) closeEntry();
    }
}

void SegmentPieces::finish() {
    if (entry < image.segments.size()) changed();  // fewer bytes than the entries hold
}

void SegmentPieces::enterNonEmpty() {
    while (entry < image.segments.size() && image.segments[entry].length == 0) ++entry;
    offset = 0;
    whole = Crc16();
    firstHalf = Crc16();
    secondHalf = Crc16();
}

void SegmentPieces::closeEntry() {
    const ProgrammedMemory::Segment& segment = image.segments[entry];
    if (whole.value() != segment.crc || firstHalf.value() != segment.firstHalfCrc ||
        secondHalf.value() != segment.secondHalfCrc) {
        changed();
    }
    ++entry;
    enterNonEmpty();
}

void SegmentPieces::changed() const {
    throw std::runtime_error("[ERROR_MESSAGE]" + name +
                             " changed while it was written: the target may hold parts of "
                             "both; write it again!");
}
