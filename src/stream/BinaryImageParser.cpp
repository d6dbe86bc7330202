/*
 * Turns a raw byte stream into address-tagged records. Each round of next first hands out what is
 * pending, and only when nothing is left reads another chunk of up to 16 bytes and queues it at
 * the load address plus the bytes taken so far.
 */
#include "stream/BinaryImageParser.h"

#include <stdexcept>

#include "util/HexDigits.h"

namespace {

constexpr uint64_t ADDRESS_END = uint64_t{1} << 32;  // first address beyond 32 bits

}  // namespace

BinaryImageParser::BinaryImageParser(std::unique_ptr<std::istream> in, std::string name,
                                     uint32_t loadAddress)
    : in(std::move(in)), name(std::move(name)), loadAddress(loadAddress) {}

bool BinaryImageParser::next(ImageRecord& record) {
    for (;;) {
        if (pending.pop(record)) {
            return true;
        }
        if (ended) {
            return false;
        }
        uint8_t chunk[RECORD_BYTES];
        const std::streamsize got =
            in == nullptr ? 0 : in->rdbuf()->sgetn(reinterpret_cast<char*>(chunk), sizeof chunk);
        if (got <= 0) {
            // Set before the throw, so that a call after the exception returns false. A null
            // stream is treated like an empty file.
            ended = true;
            in.reset();
            if (taken == 0) {
                throw std::runtime_error("[ERROR_MESSAGE]Binary image " + name +
                                         " holds no bytes!");
            }
            return false;
        }
        const uint64_t at = loadAddress + taken;
        // Sixteen bytes at 0xFFFFFFF8 would end at 0x100000008 and are refused; eight bytes end
        // exactly at the limit and pass.
        if (at + static_cast<uint64_t>(got) > ADDRESS_END) {
            ended = true;
            in.reset();
            throw std::runtime_error("[ERROR_MESSAGE]Binary image " + name + " loaded at " +
                                     hex_digits::prefixed(loadAddress) +
                                     " runs past address 0xffffffff!");
        }
        taken += static_cast<uint64_t>(got);
        pending.push(static_cast<uint32_t>(at), chunk, static_cast<size_t>(got));
    }
}

ImageFormat BinaryImageParser::format() const { return ImageFormat::Binary; }

uint64_t BinaryImageParser::bytesConsumed() const { return taken; }

void BinaryImageParser::close() {
    in.reset();
    ended = true;
}
