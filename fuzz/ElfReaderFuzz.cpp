// ELF image reader on arbitrary input: its headers are decoded from the file's bytes.

#include "ImageReadLoop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Segments may share file bytes: each program header (32 bytes at least) can hand out the
    // whole file.
    const uint64_t file = size == 0 ? 0 : size - 1;
    fuzz::readImage(data, size, ImageFormat::Elf, file * (file / 32 + 1));
    return 0;
}
