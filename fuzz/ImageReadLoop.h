#pragma once
// Shared by the image reader fuzz targets: the input is an image that is read the way the
// receive executor reads it, block by block, until the end or a refusal.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "stream/ImageReader.h"
#include "util/Util.h"

namespace fuzz {

// Packet sizes the executors set: the default, the fast writes, USB, and no limit at all.
constexpr uint16_t PACKET_SIZES[] = {256, 32, 48, 252, 1, 0};

// The first input byte picks the packet size; the rest is the image. A runtime_error is the
// reader refusing the image and is fine; anything else escapes and is a finding, and so is
// a loop that does not end, a block that is empty, larger than a packet or running past
// 0xFFFFFFFF, and more bytes than the image can hold: `maxBytes`, or by default one for every
// two characters (every byte takes two digits in the text formats).
inline void readImage(const uint8_t* data, size_t size, ImageFormat format,
                      uint64_t maxBytes = UINT64_MAX) {
    if (size == 0) return;
    if (maxBytes == UINT64_MAX) maxBytes = (size - 1) / 2;
    const uint16_t perPacket =
        PACKET_SIZES[data[0] % (sizeof PACKET_SIZES / sizeof PACKET_SIZES[0])];
    auto in = std::make_unique<std::istringstream>(
        std::string(reinterpret_cast<const char*>(data + 1), size - 1));

    Util util;
    std::unique_ptr<ImageReader> reader =
        ImageReader::open(format, std::move(in), "image", util, perPacket);
    try {
        // Every block holds at least one byte.
        const uint64_t maxBlocks = std::max<uint64_t>(size, maxBytes) + 16;
        uint64_t blocks = 0;
        uint64_t bytes = 0;
        DataBlock block;
        while (reader->next(block)) {
            if (++blocks > maxBlocks) {
                std::fprintf(stderr, "image read loop does not end\n");
                std::abort();
            }
            if (block.data.empty()) {
                std::fprintf(stderr, "empty block handed out\n");
                std::abort();
            }
            if (perPacket != 0 && block.data.size() > perPacket) {
                std::fprintf(stderr, "block of %zu bytes exceeds the packet size %u\n",
                             block.data.size(), static_cast<unsigned>(perPacket));
                std::abort();
            }
            if (uint64_t{block.startAddress} + block.data.size() > (uint64_t{1} << 32)) {
                std::fprintf(stderr, "block at 0x%x runs past 0xffffffff\n",
                             static_cast<unsigned>(block.startAddress));
                std::abort();
            }
            bytes += block.data.size();
        }
        if (reader->next(block)) {
            std::fprintf(stderr, "a block after the end\n");
            std::abort();
        }
        if (bytes > maxBytes) {
            std::fprintf(stderr, "%llu bytes read from an image of %zu\n",
                         static_cast<unsigned long long>(bytes), size - 1);
            std::abort();
        }
    } catch (const std::runtime_error&) {}
}

}  // namespace fuzz
