/*
 * Runs one packet exchange as a fixed sequence of steps that the transports supply. exchange()
 * resets the receive position, sends, runs the caller's callback, then receives and unframes. The
 * steps pass their results through shared members, so retAnswer() describes only the latest
 * receive.
 */
#include "comm/BslComm.h"

#include <algorithm>

BslComm::BslComm(ModeParams* mode, const AnswerLayout& layout, size_t rxBufferSize)
    : mode(mode), answerLayout(layout), rxBuffer(rxBufferSize, 0) {}

Answer BslComm::exchange(const std::vector<uint8_t>& packet, const Expected& expected,
                         const std::function<void()>& meanwhile) {
    resetIdxAcc();
    // The write counter runs on across exchanges, so this one's share is a difference: 10 before
    // and 14 after gives 4.
    const uint32_t before = bytesWritten;
    transmitBuffer(&packet);
    if (meanwhile) meanwhile();
    Answer answer;
    // With no argument nothing is read, and the answer keeps its defaults apart from sent and
    // written.
    if (const std::optional<int> argument = receiveArgument(expected)) {
        receiveBuffer(*argument);
        answer = retAnswer();
        // Clamped so the copy cannot run past the buffer's end: index 70 with 64 bytes copies 64.
        const size_t stored = std::min<size_t>(lastRxBufferIdx, rxBuffer.size());
        answer.received.assign(rxBuffer.begin(),
                               rxBuffer.begin() + static_cast<std::ptrdiff_t>(stored));
        answer.read = bytesRead;
    }
    answer.sent = txBuffer;
    answer.written = bytesWritten - before;
    return answer;
}

AnswerLayout BslComm::retAnswerLayout() const { return answerLayout; }

Answer BslComm::retAnswer() const {
    Answer answer =
        AnswerFrame::unframe(answerLayout, acknowledgement, rxBuffer, answerStart, answerRoom());
    answer.whole = answerWhole;
    answer.fault = exchangeFault;
    answer.silent = answerSilent;
    return answer;
}

// Leaves old bytes in rxBuffer; only those below lastRxBufferIdx count as received.
void BslComm::resetIdxAcc() {
    bytesRead = 0;
    lastRxBufferIdx = 0;
}

std::vector<uint8_t>* BslComm::retPtrRxBuffer() { return &rxBuffer; }

void BslComm::resetBytesWritten() { bytesWritten = 0; }
uint32_t BslComm::retBytesWritten() const { return bytesWritten; }
uint32_t BslComm::retBytesRead() const { return bytesRead; }
uint8_t BslComm::retAck() const { return acknowledgement; }
uint32_t BslComm::retLastRxBufferIdx() const { return lastRxBufferIdx; }
std::vector<uint8_t>* BslComm::retPtrTxBuffer() { return &txBuffer; }

void BslComm::setExchangeFault(const std::string& message) { exchangeFault = message; }
void BslComm::clearExchangeFault() { exchangeFault.clear(); }
