/*
 * Joins the interface the interpreter calls with the response handler that decodes answers. The
 * counters and the transmit buffer are read straight from members that the transport updates,
 * while the decoding calls pass on to the handler.
 */
#include "comm/BslComm.h"

BslComm::BslComm(ModeParams* mode, Util* util, const AnswerLayout& layout)
    : BslResponseHandler(mode, util, layout) {
    initToggleStatus();
}

void BslComm::resetBytesWritten() { bytesWritten = 0; }
uint32_t BslComm::retBytesWritten() { return bytesWritten; }
uint32_t BslComm::retBytesRead() { return bytesRead; }
uint8_t BslComm::retAck() { return acknowledgement; }
uint32_t BslComm::retLastRxBufferIdx() { return lastRxBufferIdx; }
// Points at the live member, so its contents change when the transport builds the next frame.
std::vector<uint8_t>* BslComm::retPtrTxBuffer() { return &txBuffer; }
AnswerLayout BslComm::retAnswerLayout() { return BslResponseHandler::layout; }

void BslComm::processResponse(uint8_t ack, std::vector<uint8_t>* rx) {
    // The qualified name matters here and in the forwarders below: unqualified, the call would
    // find this same override and recurse without end.
    BslResponseHandler::processResponse(ack, rx);
}
Verdict BslComm::judgeAnswer(const Answer& answer) {
    return BslResponseHandler::judgeAnswer(answer);
}
uint8_t BslComm::retErrorAck() { return BslResponseHandler::retErrorAck(); }
uint8_t BslComm::retErrorStatus() { return BslResponseHandler::retErrorStatus(); }
std::string BslComm::retErrorAckMessage() { return BslResponseHandler::retErrorAckMessage(); }
std::string BslComm::retErrorStatusMessage() { return BslResponseHandler::retErrorStatusMessage(); }
uint8_t BslComm::retCrcCheckResult() { return BslResponseHandler::retCrcCheckResult(); }
std::string BslComm::translateResponse(CommandParams* command, std::vector<uint8_t>* rx,
                                       uint8_t index) {
    return BslResponseHandler::translateResponse(command, rx, index);
}
