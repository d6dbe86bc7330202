#include "util/AnswerFrame.h"

#include <algorithm>

namespace {

// Reads past the end as 0; a fresh receive buffer holds zeros there too.
uint8_t byteAt(const std::vector<uint8_t>& rx, size_t index) {
    return index < rx.size() ? rx[index] : 0;
}

}  // namespace

Answer AnswerFrame::unframe(const AnswerLayout& layout, uint8_t ack,
                            const std::vector<uint8_t>& rx, size_t start, size_t room) {
    Answer answer;
    answer.ack = ack;
    if (!layout.acknowledged) {
        answer.reportId = byteAt(rx, start);
    }
    const size_t codeIdx = start + layout.codeOffset;
    answer.code = byteAt(rx, codeIdx);
    uint32_t length = 0;  // code and data
    for (size_t i = 1; i < layout.codeOffset && i <= sizeof length; ++i) {
        length |= static_cast<uint32_t>(byteAt(rx, start + i)) << (8 * (i - 1));
    }
    // A message answer that announces no status has none: the byte behind its code is the
    // checksum's, which must never pass for a success.
    const size_t count = length > 0 ? length - 1 : 0;
    const size_t end = std::min({codeIdx + 1 + count, start + room, rx.size()});
    if (end > codeIdx + 1) {
        answer.data.assign(rx.begin() + static_cast<std::ptrdiff_t>(codeIdx + 1),
                           rx.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return answer;
}
