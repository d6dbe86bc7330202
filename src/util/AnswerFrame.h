#pragma once
// Where an answer's parts stand in what a transport received, by the transport's layout; the
// codes that mark an answer's kind. Both the transports and the decoder read answers so.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/Records.h"

class AnswerFrame {
public:
    static constexpr uint8_t DATA_ANSWER = 0x3A;     // data bytes follow
    static constexpr uint8_t MESSAGE_ANSWER = 0x3B;  // one status byte follows
    static constexpr uint8_t HID_REPORT_ID = 0x3F;   // first byte of every USB report
    static constexpr uint8_t NO_ACK = 0xFF;          // no acknowledgement came

    // The answer that starts at rx[start], read at `layout`'s positions: the lead byte, the
    // length between it and the code (low byte first, counting code and data), the code and
    // the data the length announces, none beyond `room` bytes from start or the end of rx. A
    // message answer keeps the byte behind its code as its status even when the length leaves
    // it out. `whole` and `fault` are left for the transport to say.
    static Answer unframe(const AnswerLayout& layout, uint8_t ack, const std::vector<uint8_t>& rx,
                          size_t start, size_t room);
};
