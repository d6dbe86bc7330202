#pragma once
// An image's name as a script line or the command line gives it, taken apart once for both
// modes: the file, its format by the ending (letter case aside) and, for a raw binary, the
// load address written after it as "name.bin@ADDR" (hexadecimal, "0x" optional).
//
// Endings: .hex Intel HEX; .txt text image; .s19 .s28 .s37 .srec .mot S-record; .elf .out
// ELF; .bin binary (only with "@ADDR").

#include <cstdint>
#include <string>

#include "stream/ImageRecord.h"

class ImageFileName {
public:
    // Throws "File type is not valid for Trelvo!" for a name of no image format, and a message
    // saying how to give the load address for a binary without one or with one that is not
    // a hexadecimal number of at most 32 bits.
    explicit ImageFileName(const std::string& name);

    // The file's name as written, without "@ADDR".
    const std::string& file() const;
    ImageFormat format() const;
    // Where a binary image's first byte goes; 0 for the other formats.
    uint32_t loadAddress() const;

private:
    std::string fileName;
    ImageFormat imageFormat = ImageFormat::IntelHex;
    uint32_t address = 0;
};
