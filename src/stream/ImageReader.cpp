#include "stream/ImageReader.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace {

size_t limitOf(uint16_t packetSize) {
    return packetSize == 0 ? std::numeric_limits<size_t>::max() : packetSize;
}

}  // namespace

ImageReader::ImageReader(std::unique_ptr<ImageParser> records, uint16_t packetSize)
    : parser(std::move(records)), limit(limitOf(packetSize)) {}

std::unique_ptr<ImageReader> ImageReader::open(ImageFormat format, std::unique_ptr<std::istream> in,
                                               const std::string& name, const Util& util,
                                               uint16_t packetSize, uint32_t loadAddress) {
    return std::make_unique<ImageReader>(
        ImageParser::create(format, std::move(in), name, util, loadAddress), packetSize);
}

bool ImageReader::next(DataBlock& block) {
    std::vector<uint8_t>& data = block.data;
    data.clear();
    block.startAddress = 0;
    if (failure) {
        std::rethrow_exception(failure);
    }
    try {
        for (;;) {
            if (!held) {
                if (ended || !parser->next(record)) {
                    ended = true;
                    return !data.empty();
                }
                recordTaken = 0;
                held = true;
            }
            if (record.kind == ImageRecord::Kind::Break) {
                held = false;
                if (!data.empty()) {
                    return true;
                }
                continue;
            }
            const uint32_t address = record.address + static_cast<uint32_t>(recordTaken);
            const size_t left = record.bytes.size() - recordTaken;
            if (data.empty()) {
                block.startAddress = address;
            } else if (address != uint64_t{block.startAddress} + data.size() ||
                       data.size() + left > limit) {
                // Counted past 32 bits: a block ending at 0xFFFFFFFF is never continued at 0.
                return true;  // the record opens the next block
            }
            const size_t count = std::min(limit - data.size(), left);
            const auto from = record.bytes.begin() + static_cast<std::ptrdiff_t>(recordTaken);
            data.insert(data.end(), from, from + static_cast<std::ptrdiff_t>(count));
            recordTaken += count;
            held = recordTaken < record.bytes.size();
            if (data.size() >= limit) {
                return true;
            }
        }
    } catch (const std::runtime_error&) {
        data.clear();
        block.startAddress = 0;
        failure = std::current_exception();
        throw;
    } catch (...) {
        data.clear();
        block.startAddress = 0;
        throw;
    }
}

// The rest of a record already held is cut by the new limit too.
void ImageReader::setPacketSize(uint16_t packetSize) { limit = limitOf(packetSize); }

// Can still be false after the last block if that block was returned on reaching the limit, before
// the parser was asked again.
bool ImageReader::finished() const { return ended; }

ImageFormat ImageReader::format() const { return parser->format(); }

uint64_t ImageReader::bytesConsumed() const { return parser->bytesConsumed(); }

void ImageReader::close() { parser->close(); }

// Shares the parser with next(), so records taken here are missing from the blocks.
ImageParser& ImageReader::records() { return *parser; }
