#include "stream/VerificationImage.h"

#include <stdexcept>

namespace {

const std::string DATA_BEFORE_ADDRESS =
    "[ERROR_MESSAGE]Data byte before the first address in the image file!";

constexpr uint32_t MAX_ENTRY_BYTES = 0xFFFF;  // the longest range one CRC check can cover
constexpr uint64_t ADDRESS_MAX = 0xFFFFFFFF;

}  // namespace

void VerificationImage::build(ImageParser& records, uint32_t size) {
    start(records.format(), size);
    try {
        ImageRecord record;
        while (records.next(record)) add(record);
        finish();
    } catch (...) {
        memory = ProgrammedMemory();
        throw;
    }
}

void VerificationImage::start(ImageFormat format, uint32_t size) {
    memory = ProgrammedMemory();
    asWritten = format == ImageFormat::TextImage;
    segmentSize = size;
    segmentStart = 0;
    segmentBytes = 0;
    crc = Crc16();
    bytes.clear();
    open = false;
    fresh = true;
}

void VerificationImage::add(const ImageRecord& record) {
    try {
        if (asWritten) {
            addAsWritten(record);
        } else {
            addNumeric(record);
        }
    } catch (...) {
        memory = ProgrammedMemory();
        throw;
    }
}

void VerificationImage::finish() {
    if (asWritten ? open : segmentBytes != 0) closeSegment();
    open = false;
}

ProgrammedMemory& VerificationImage::lists() { return memory; }

const ProgrammedMemory& VerificationImage::lists() const { return memory; }

uint64_t VerificationImage::dataBytes() const {
    uint64_t bytes = 0;
    for (const ProgrammedMemory::Segment& segment : memory.segments) bytes += segment.length;
    return bytes;
}

void VerificationImage::closeSegment() {
    const size_t half = bytes.size() / 2;
    ProgrammedMemory::Segment segment;
    segment.start = segmentStart;
    segment.length = segmentBytes;
    segment.crc = crc.value();
    segment.firstHalfCrc = Crc16Table::of(bytes.data(), half);
    segment.secondHalfCrc = Crc16Table::of(bytes.data() + half, bytes.size() - half);
    memory.segments.push_back(segment);
    segmentBytes = 0;
    crc = Crc16();
    bytes.clear();
}

void VerificationImage::addNumeric(const ImageRecord& record) {
    if (record.kind == ImageRecord::Kind::Break) {
        fresh = true;
        if (segmentBytes != 0) closeSegment();
        return;
    }
    // Records that do not divide the segment size never meet it exactly; the length limit of
    // a CRC check still ends the entry before the record that would pass it.
    if (fresh || record.address != uint64_t{segmentStart} + segmentBytes ||
        segmentBytes + record.bytes.size() > MAX_ENTRY_BYTES) {
        fresh = false;
        if (segmentBytes != 0) closeSegment();
        segmentStart = record.address;
    }
    crc.add(record.bytes);
    bytes.insert(bytes.end(), record.bytes.begin(), record.bytes.end());
    segmentBytes += static_cast<uint32_t>(record.bytes.size());
    if (segmentBytes == segmentSize) {
        closeSegment();
        fresh = true;
    }
}

void VerificationImage::addAsWritten(const ImageRecord& record) {
    // An end mark or address with no open segment adds nothing.
    if (record.kind == ImageRecord::Kind::Break) {
        if (open) closeSegment();
        open = true;
        segmentStart = record.address;
        return;
    }
    for (uint8_t byte : record.bytes) {
        if (!open) throw std::runtime_error(DATA_BEFORE_ADDRESS);
        crc.add(byte);
        bytes.push_back(byte);
        ++segmentBytes;
        if (segmentBytes == segmentSize || segmentBytes == MAX_ENTRY_BYTES) {
            const uint64_t next = uint64_t{segmentStart} + segmentBytes;
            closeSegment();
            // A segment that ends at the top of the address space opens none after it.
            open = next <= ADDRESS_MAX;
            if (open) segmentStart = static_cast<uint32_t>(next);
        }
    }
}
