#pragma once
// A raw binary image: the file's bytes in order from a load address given with its name.
// Handed out in records of RECORD_BYTES, as a toolchain's Intel HEX of the same memory holds
// them, so the blocks and verification entries come out the same. Read as it is used.

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "stream/ImageParser.h"
#include "stream/PagedRecords.h"

class BinaryImageParser : public ImageParser {
public:
    static constexpr size_t RECORD_BYTES = 16;

    // `name` names the input in messages.
    BinaryImageParser(std::unique_ptr<std::istream> in, std::string name, uint32_t loadAddress);

    // Throws for an empty file and for bytes that would lie above the 32-bit address range.
    bool next(ImageRecord& record) override;
    ImageFormat format() const override;
    uint64_t bytesConsumed() const override;
    void close() override;

private:
    std::unique_ptr<std::istream> in;
    std::string name;
    uint32_t loadAddress;
    uint64_t taken = 0;  // bytes read from the file
    PagedRecords pending;
    bool ended = false;
};
