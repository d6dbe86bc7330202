/*
 * Maps an image format to the parser that reads it and to its name in events. Callers then work
 * through the common interface alone.
 */
#include "stream/ImageParser.h"

#include <stdexcept>

#include "stream/BinaryImageParser.h"
#include "stream/ElfImageParser.h"
#include "stream/IntelHexParser.h"
#include "stream/LineSource.h"
#include "stream/SRecordParser.h"
#include "stream/TextImageParser.h"

// Ownership of the stream passes to the new parser. The three line-based formats get it wrapped in
// a LineSource that also carries the name for messages, while ELF and binary images take the raw
// stream. Only the binary parser receives the load address.
std::unique_ptr<ImageParser> ImageParser::create(ImageFormat format,
                                                 std::unique_ptr<std::istream> in,
                                                 const std::string& name, const Util& util,
                                                 uint32_t loadAddress) {
    switch (format) {
        case ImageFormat::IntelHex:
            return std::make_unique<IntelHexParser>(LineSource(std::move(in), name));
        case ImageFormat::TextImage:
            return std::make_unique<TextImageParser>(LineSource(std::move(in), name), util);
        case ImageFormat::SRecord:
            return std::make_unique<SRecordParser>(LineSource(std::move(in), name));
        case ImageFormat::Elf:
            return std::make_unique<ElfImageParser>(std::move(in), name);
        case ImageFormat::Binary:
            return std::make_unique<BinaryImageParser>(std::move(in), name, loadAddress);
    }
    // Reached only by a value outside the enumeration; formatName() answers such a value with
    // "unknown" instead of throwing.
    throw std::invalid_argument("unknown image format");
}

const char* ImageParser::formatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::IntelHex:
            return "intel-hex";
        case ImageFormat::TextImage:
            return "text";
        case ImageFormat::SRecord:
            return "s-record";
        case ImageFormat::Elf:
            return "elf";
        case ImageFormat::Binary:
            return "binary";
    }
    return "unknown";
}
