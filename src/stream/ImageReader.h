#pragma once
// Cuts an image into blocks that fit one packet each: consecutive addresses, at most the
// packet size. A block ends on reaching the packet size, before a record that would not
// fit, at an address jump in either direction and at a break (an extended address record,
// a text image's address token, a new 64 KB page in the other formats). A record longer
// than a packet is handed out in packet-sized pieces, and a record that continues its last
// piece joins it.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <istream>
#include <memory>
#include <string>

#include "stream/ImageParser.h"
#include "stream/ImageRecord.h"
#include "util/Records.h"

class Util;

class ImageReader {
public:
    // `packetSize` 0 sets no limit.
    ImageReader(std::unique_ptr<ImageParser> records, uint16_t packetSize);

    // An image of `format` read from `in`; `name` names it in messages; `loadAddress` places
    // a binary image.
    static std::unique_ptr<ImageReader> open(ImageFormat format, std::unique_ptr<std::istream> in,
                                             const std::string& name, const Util& util,
                                             uint16_t packetSize, uint32_t loadAddress = 0);

    // Fills `block` (start address and bytes) with the next block and returns true; returns
    // false once the image is complete, and on every call after that. Throws
    // std::runtime_error for anything the image's format refuses, among it an image that
    // ends without its end record or end mark; `block` is then left empty, the bytes read
    // since the last block are never handed out, and every later call throws the same.
    bool next(DataBlock& block);
    // For the blocks that follow; 0 sets no limit.
    void setPacketSize(uint16_t packetSize);
    // The image's end was read: no block follows the one handed out last.
    bool finished() const;
    ImageFormat format() const;
    uint64_t bytesConsumed() const;
    void close();
    // The records themselves, for a reader of its own (the verification image) on an image
    // whose blocks are not read.
    ImageParser& records();

private:
    std::unique_ptr<ImageParser> parser;
    size_t limit;
    ImageRecord record;      // the record being handed out
    size_t recordTaken = 0;  // of its bytes, already in a block
    bool held = false;       // the record is not handed out in full yet
    bool ended = false;
    std::exception_ptr failure;  // the refusal that stopped the reading, thrown again as it was
};
