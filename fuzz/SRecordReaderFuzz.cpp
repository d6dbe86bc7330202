// S-record image reader on arbitrary input.

#include "ImageReadLoop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::readImage(data, size, ImageFormat::SRecord);
    return 0;
}
