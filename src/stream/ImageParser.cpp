#include "stream/ImageParser.h"

#include <stdexcept>

#include "stream/IntelHexParser.h"
#include "stream/LineSource.h"
#include "stream/TextImageParser.h"

std::unique_ptr<ImageParser> ImageParser::create(ImageFormat format,
                                                 std::unique_ptr<std::istream> in,
                                                 const std::string& name, const Util& util) {
    LineSource lines(std::move(in), name);
    switch (format) {
        case ImageFormat::IntelHex:
            return std::make_unique<IntelHexParser>(std::move(lines));
        case ImageFormat::TextImage:
            return std::make_unique<TextImageParser>(std::move(lines), util);
    }
    throw std::invalid_argument("unknown image format");
}
