#include "stream/VerificationImage.h"

#include <stdexcept>

namespace {

const std::string DATA_BEFORE_ADDRESS =
    "[ERROR_MESSAGE]Data byte before the first address in the image file!";

constexpr uint32_t MAX_ENTRY_BYTES = 0xFFFF;  // the longest range one CRC check can cover
constexpr uint64_t ADDRESS_MAX = 0xFFFFFFFF;

}  // namespace

void VerificationImage::build(ImageParser& records, uint32_t segmentSize) {
    memory = ProgrammedMemory();
    segmentBytes = 0;
    crc = Crc16();
    try {
        if (records.format() == ImageFormat::TextImage) {
            buildAsWritten(records, segmentSize);
        } else {
            buildNumeric(records, segmentSize);
        }
    } catch (...) {
        memory = ProgrammedMemory();
        throw;
    }
}

ProgrammedMemory& VerificationImage::lists() { return memory; }

const ProgrammedMemory& VerificationImage::lists() const { return memory; }

void VerificationImage::closeSegment(uint32_t start) {
    memory.segments.push_back({start, segmentBytes, crc.value()});
    segmentBytes = 0;
    crc = Crc16();
}

void VerificationImage::buildNumeric(ImageParser& records, uint32_t segmentSize) {
    uint32_t start = 0;
    bool newSegment = true;  // the next data record starts a segment of its own
    auto close = [&] {
        if (segmentBytes != 0) closeSegment(start);
    };
    ImageRecord record;
    while (records.next(record)) {
        if (record.kind == ImageRecord::Kind::Break) {
            newSegment = true;
            close();
            continue;
        }
        // Records that do not divide the segment size never meet it exactly; the length
        // limit of a CRC check still ends the entry before the record that would pass it.
        if (newSegment || record.address != uint64_t{start} + segmentBytes ||
            segmentBytes + record.bytes.size() > MAX_ENTRY_BYTES) {
            newSegment = false;
            close();
            start = record.address;
        }
        crc.add(record.bytes);
        segmentBytes += static_cast<uint32_t>(record.bytes.size());
        if (segmentBytes == segmentSize) {
            close();
            newSegment = true;
        }
    }
    close();
}

void VerificationImage::buildAsWritten(ImageParser& records, uint32_t segmentSize) {
    // A segment is open from its start until it is appended, so an end mark or address with
    // no open segment adds nothing.
    bool open = false;
    uint32_t start = 0;
    ImageRecord record;
    while (records.next(record)) {
        if (record.kind == ImageRecord::Kind::Break) {
            if (open) closeSegment(start);
            open = true;
            start = record.address;
            continue;
        }
        for (uint8_t byte : record.bytes) {
            if (!open) throw std::runtime_error(DATA_BEFORE_ADDRESS);
            crc.add(byte);
            ++segmentBytes;
            if (segmentBytes == segmentSize || segmentBytes == MAX_ENTRY_BYTES) {
                const uint64_t next = uint64_t{start} + segmentBytes;
                closeSegment(start);
                // A segment that ends at the top of the address space opens none after it.
                open = next <= ADDRESS_MAX;
                if (open) start = static_cast<uint32_t>(next);
            }
        }
    }
    if (open) closeSegment(start);
}
