#pragma once
// What both transports share at the interpreter's seam: the counters, the transmit buffer
// and the decoding, forwarded to the response handler. The link itself is the transport's.

#include <cstdint>
#include <string>
#include <vector>

#include "comm/CommInterface.h"
#include "target/BslResponseHandler.h"
#include "util/Records.h"

class Util;

class BslComm : public CommInterface, public BslResponseHandler {
public:
    // Both transports' fault when no answer came where one was due.
    static constexpr const char* NO_ANSWER = "[ERROR_MESSAGE]No answer from the target!";

    void resetBytesWritten() override;
    uint32_t retBytesWritten() override;
    uint32_t retBytesRead() override;
    uint8_t retAck() override;
    uint32_t retLastRxBufferIdx() override;
    std::vector<uint8_t>* retPtrTxBuffer() override;
    AnswerLayout retAnswerLayout() override;

    void processResponse(uint8_t ack, std::vector<uint8_t>* rx) override;
    Verdict judgeAnswer(const Answer& answer) override;
    uint8_t retErrorAck() override;
    uint8_t retErrorStatus() override;
    std::string retErrorAckMessage() override;
    std::string retErrorStatusMessage() override;
    uint8_t retCrcCheckResult() override;
    std::string translateResponse(CommandParams* command, std::vector<uint8_t>* rx,
                                  uint8_t index) override;

protected:
    // `layout` is the transport's own; the info-memory toggle starts afresh with each link.
    BslComm(ModeParams* mode, Util* util, const AnswerLayout& layout);
};
