/*
 * Forwards each call to the wrapped parser and shows a record to the callback once it was read;
 * the end of the image is not shown.
 */
#include "stream/RecordTap.h"

#include <utility>

RecordTap::RecordTap(std::unique_ptr<ImageParser> records,
                     std::function<void(const ImageRecord&)> seen)
    : records(std::move(records)), seen(std::move(seen)) {}

bool RecordTap::next(ImageRecord& record) {
    if (!records->next(record)) return false;
    seen(record);
    return true;
}

ImageFormat RecordTap::format() const { return records->format(); }

uint64_t RecordTap::bytesConsumed() const { return records->bytesConsumed(); }

void RecordTap::close() { records->close(); }
