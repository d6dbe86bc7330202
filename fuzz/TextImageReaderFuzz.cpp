// Text image reader on arbitrary files.

#include "ImageReadLoop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::readImage(data, size, "image.txt");
    return 0;
}
