#pragma once
// The interpreter's one view of the link to the target's loader.

#include <cstdint>
#include <string>
#include <vector>

#include "util/Records.h"

class CommInterface {
public:
    virtual ~CommInterface() = default;

    // Opens the link; throws std::runtime_error / boost::system::system_error on failure.
    // Returns what the loader's start-up has to show ("" for nothing); the caller shows it.
    virtual std::string init(ModeParams* mode) = 0;
    // Frames and sends one BSL packet; adds its data bytes to bytes written.
    virtual void transmitBuffer(std::vector<uint8_t>* packet) = 0;
    // Waits for the answer to the packet just sent and stores it from the last
    // receive index on. UART: expected <= 0 awaits the acknowledgement alone,
    // > 0 also one answer frame. USB: expected is the number of data bytes.
    // Returns normally on a time-out; a failed exchange is reported through
    // processResponse as an error status, and as the fault of retAnswer.
    virtual void receiveBuffer(int expected) = 0;
    virtual void changeBaudRate(uint32_t rate) = 0;
    virtual void close() = 0;
    virtual void resetBytesWritten() = 0;
    virtual uint32_t retBytesWritten() = 0;
    virtual uint32_t retBytesRead() = 0;
    virtual uint8_t retAck() = 0;
    virtual uint32_t retLastRxBufferIdx() = 0;
    virtual std::vector<uint8_t>* retPtrRxBuffer() = 0;
    virtual std::vector<uint8_t>* retPtrTxBuffer() = 0;
    virtual void resetIdxAcc() = 0;
    // Where this transport puts a packet's framing and its answer's parts.
    virtual AnswerLayout retAnswerLayout() = 0;
    // The answer to the last receiveBuffer, as the transport unframed it: the acknowledgement
    // and what the receive buffer holds where that answer belongs, whether it came whole, and
    // the transport's fault when the exchange failed on the link. Before any answer to the
    // packet last sent: no acknowledgement, not whole.
    virtual Answer retAnswer() = 0;

    // Decoding, forwarded to the response handler.
    virtual void processResponse(uint8_t ack, std::vector<uint8_t>* rx) = 0;
    // Sets the flags and messages below from `answer` as processResponse does from a buffer
    // and returns the verdict: AckError before StatusError.
    virtual Verdict judgeAnswer(const Answer& answer) = 0;
    virtual uint8_t retErrorAck() = 0;
    virtual uint8_t retErrorStatus() = 0;
    virtual std::string retErrorAckMessage() = 0;
    virtual std::string retErrorStatusMessage() = 0;
    virtual uint8_t retCrcCheckResult() = 0;
    virtual std::string translateResponse(CommandParams* command, std::vector<uint8_t>* rx,
                                          uint8_t index) = 0;
};
