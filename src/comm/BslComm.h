#pragma once
// What both transports share behind the link's one call: the counters, the transmit buffer
// and the last exchange's fault, and exchange() made of the steps each transport has. The
// steps stay public for the transports' own tests, which drive them one at a time.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "comm/CommInterface.h"
#include "util/AnswerFrame.h"
#include "util/Records.h"

class BslComm : public CommInterface {
public:
    static constexpr uint8_t NO_ACK = AnswerFrame::NO_ACK;  // set before each frame
    // Both transports' fault when no answer came where one was due.
    static constexpr const char* NO_ANSWER = "[ERROR_MESSAGE]No answer from the target!";

    // The one place a packet goes out and its answer comes in.
    Answer exchange(const std::vector<uint8_t>& packet, const Expected& expected,
                    const std::function<void()>& meanwhile) override;
    AnswerLayout retAnswerLayout() const override;

    // Frames and sends one packet; adds its data bytes to bytes written.
    virtual void transmitBuffer(const std::vector<uint8_t>* packet) = 0;
    // Waits for the answer to the packet just sent and stores it from the last receive index
    // on; what `expected` means is the transport's (see receiveArgument).
    virtual void receiveBuffer(int expected) = 0;
    // Bytes read and the receive position back to the start.
    virtual void resetIdxAcc() = 0;
    virtual std::vector<uint8_t>* retPtrRxBuffer() = 0;
    // The answer to the last receiveBuffer as the transport unframed it: the acknowledgement
    // and what the receive buffer holds where that answer belongs, whether it came whole, and
    // the transport's fault when the exchange failed on the link.
    virtual Answer retAnswer() = 0;

    void resetBytesWritten();
    uint32_t retBytesWritten() const;
    uint32_t retBytesRead() const;
    uint8_t retAck() const;
    uint32_t retLastRxBufferIdx() const;
    std::vector<uint8_t>* retPtrTxBuffer();

protected:
    // `layout` is the transport's own.
    BslComm(ModeParams* mode, const AnswerLayout& layout);

    // What receiveBuffer is given for `expected`; nullopt when nothing is read at all.
    virtual std::optional<int> receiveArgument(const Expected& expected) const = 0;
    // The transport's verdict on the last exchange: empty when the answer arrived whole and
    // intact, otherwise an error-prefixed text (no answer frame, bad checksum, ...).
    void setExchangeFault(const std::string& message);
    void clearExchangeFault();

    ModeParams* mode;
    AnswerLayout answerLayout;
    uint8_t acknowledgement = NO_ACK;
    uint32_t bytesWritten = 0;
    uint32_t lastRxBufferIdx = 0;
    uint32_t bytesRead = 0;
    std::vector<uint8_t> txBuffer;
    std::string exchangeFault;
};
