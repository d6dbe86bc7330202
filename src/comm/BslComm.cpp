#include "comm/BslComm.h"

#include <algorithm>

BslComm::BslComm(ModeParams* mode, const AnswerLayout& layout)
    : mode(mode), answerLayout(layout) {}

Answer BslComm::exchange(const std::vector<uint8_t>& packet, const Expected& expected,
                         const std::function<void()>& meanwhile) {
    resetIdxAcc();
    const uint32_t before = bytesWritten;
    transmitBuffer(&packet);
    if (meanwhile) meanwhile();
    Answer answer;
    if (const std::optional<int> argument = receiveArgument(expected)) {
        receiveBuffer(*argument);
        answer = retAnswer();
        const std::vector<uint8_t>& rx = *retPtrRxBuffer();
        const size_t stored = std::min<size_t>(lastRxBufferIdx, rx.size());
        answer.received.assign(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(stored));
        answer.read = bytesRead;
    }
    answer.sent = txBuffer;
    answer.written = bytesWritten - before;
    return answer;
}

AnswerLayout BslComm::retAnswerLayout() const { return answerLayout; }

void BslComm::resetBytesWritten() { bytesWritten = 0; }
uint32_t BslComm::retBytesWritten() const { return bytesWritten; }
uint32_t BslComm::retBytesRead() const { return bytesRead; }
uint8_t BslComm::retAck() const { return acknowledgement; }
uint32_t BslComm::retLastRxBufferIdx() const { return lastRxBufferIdx; }
std::vector<uint8_t>* BslComm::retPtrTxBuffer() { return &txBuffer; }

void BslComm::setExchangeFault(const std::string& message) { exchangeFault = message; }
void BslComm::clearExchangeFault() { exchangeFault.clear(); }
