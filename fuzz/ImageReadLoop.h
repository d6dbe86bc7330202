#pragma once
// Shared by the image reader fuzz targets: the input becomes an image file that is read the
// way the receive executor reads it, block by block, until the end or a refusal.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "stream/ScripterStream.h"
#include "util/Util.h"

namespace fuzz {

// One directory per fuzzing process, so parallel jobs do not share files.
inline const std::string& scratchDirectory() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/trelvo-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        return std::string(pattern);
    }();
    return dir;
}

// Packet sizes the executors set: the default, the fast writes, USB, and no limit at all.
constexpr uint16_t PACKET_SIZES[] = {256, 32, 48, 252, 1, 0};

// The first input byte picks the packet size; the rest is the file. A runtime_error is the
// reader refusing the file and is fine; anything else escapes and is a finding, and so is a
// loop that does not end.
inline void readImage(const uint8_t* data, size_t size, const char* fileName) {
    if (size == 0) return;
    const uint16_t perPacket =
        PACKET_SIZES[data[0] % (sizeof PACKET_SIZES / sizeof PACKET_SIZES[0])];
    const std::string path = scratchDirectory() + "/" + fileName;
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }

    Util util;
    ScripterStream stream(&util, false);
    stream.setEnQuiet(true);
    stream.setBufferProperties(perPacket, 4, 2, 512);
    try {
        stream.initReadFile(fileName,
                            scratchDirectory() + "/script.txt");  // names resolve beside it
        // Every read takes a line or hands out a block of at least one byte.
        const size_t maxReads = 2 * size + 16;
        size_t reads = 0;
        uint64_t bytes = 0;
        while (stream.retScripterReadStatus() == 0) {
            if (++reads > maxReads) {
                std::fprintf(stderr, "image read loop does not end\n");
                std::abort();
            }
            if (stream.isTxtFile()) stream.readTxtFile();
            else stream.readHexFile();
            DataBlock* block = stream.retDataBlockRead();
            if (stream.retScripterReadStatus() != 1 || block->data.empty()) continue;
            if (perPacket != 0 && block->data.size() > perPacket) {
                std::fprintf(stderr, "block of %zu bytes exceeds the packet size %u\n",
                             block->data.size(), static_cast<unsigned>(perPacket));
                std::abort();
            }
            bytes += block->data.size();
            stream.clearDataBlock();
            if (stream.retReadLineStatus() == 3) break;
        }
        // Each data byte takes two hexadecimal digits of the file.
        if (bytes > (size - 1) / 2) {
            std::fprintf(stderr, "%llu bytes read from a file of %zu\n",
                         static_cast<unsigned long long>(bytes), size - 1);
            std::abort();
        }
    } catch (const std::runtime_error&) {}
    stream.closeReadFile();
}

}  // namespace fuzz
