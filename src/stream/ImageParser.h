#pragma once
// One image format read record by record. Every format hands out the same records, so one
// block cutter (ImageReader) and one verification image serve them all.

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "stream/ImageRecord.h"

class Util;

class ImageParser {
public:
    virtual ~ImageParser() = default;

    // Fills `record` with the next record and returns true. Returns false once the image's
    // end (its end record or end mark) was read, and on every call after that. Throws
    // std::runtime_error, with the message for the user, for anything the format does not
    // allow, among it an input that ends before the image's end.
    virtual bool next(ImageRecord& record) = 0;
    virtual ImageFormat format() const = 0;
    // Bytes of the input read so far (for a progress line).
    virtual uint64_t bytesConsumed() const = 0;
    // Lets go of the input; the image counts as cut short unless its end was read.
    virtual void close() = 0;

    // A parser of `format` reading `in`; `name` names the input in messages. `loadAddress`
    // places a binary image, which carries no addresses of its own; other formats ignore it.
    static std::unique_ptr<ImageParser> create(ImageFormat format, std::unique_ptr<std::istream> in,
                                               const std::string& name, const Util& util,
                                               uint32_t loadAddress = 0);
    // The format's name in the events: "intel-hex", "text", "s-record", "elf", "binary".
    static const char* formatName(ImageFormat format);
};
