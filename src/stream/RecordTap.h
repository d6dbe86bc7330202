#pragma once
// An image's records as another parser reads them, each shown to `seen` on its way: one
// reading of a file serves the block cutter and the verification image at once.

#include <cstdint>
#include <functional>
#include <memory>

#include "stream/ImageParser.h"

class RecordTap : public ImageParser {
public:
    RecordTap(std::unique_ptr<ImageParser> records, std::function<void(const ImageRecord&)> seen);

    // The next record of the parser, after `seen` took it; what either throws goes through.
    bool next(ImageRecord& record) override;
    ImageFormat format() const override;
    uint64_t bytesConsumed() const override;
    void close() override;

private:
    std::unique_ptr<ImageParser> records;
    std::function<void(const ImageRecord&)> seen;
};
