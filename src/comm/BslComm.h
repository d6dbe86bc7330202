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
    // The link's texts. Both transports' fault when no answer came where one was due:
    static constexpr const char* NO_ANSWER = "[ERROR_MESSAGE]No answer from the target!";
    // The serial link's: a frame that cannot be written (thrown), an answer frame with a wrong
    // checksum or one longer than its slot (faults; a header byte other than 0x80 is NO_ANSWER).
    static constexpr const char* WRITE_ERROR = "[ERROR_MESSAGE]Error from writing occurs!";
    static constexpr const char* BAD_ANSWER_CHECKSUM =
        "[ERROR_MESSAGE]Checksum of the answer from the target is incorrect!";
    static constexpr const char* ANSWER_TOO_LONG =
        "[ERROR_MESSAGE]Answer from the target is longer than its buffer!";
    // The USB link's: a report that cannot be written or read, a line rate (all thrown), a
    // report that came but is not a whole answer (a fault).
    static constexpr const char* WRITE_FAILED =
        "[ERROR_MESSAGE]Data is not completely transmitted!";
    static constexpr const char* READ_FAILED = "[ERROR_MESSAGE]Data is not completely received!";
    static constexpr const char* NO_RATE =
        "[ERROR_MESSAGE]Change Baud Rate is not applicable for USB communication!";
    static constexpr const char* BAD_REPORT =
        "[ERROR_MESSAGE]Answer report from the target is incomplete!";
    static constexpr uint32_t ANSWER_TIMEOUT_MS = 1000;  // the whole answer, on either link
    // After a failed exchange the next one first waits until the link has been silent this
    // long (each byte or report restarts the wait), so that a target that stalls before
    // answering does not answer into the next exchange. A stall longer than the time-out plus
    // this wait still can.
    static constexpr uint32_t RESYNC_SILENCE_MS = 2000;
    static constexpr uint32_t RESYNC_LIMIT_MS = 10000;  // a babbling target cannot hold us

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
    virtual void resetIdxAcc();
    std::vector<uint8_t>* retPtrRxBuffer();
    // The answer to the last receiveBuffer as the transport unframed it: the acknowledgement
    // and what the receive buffer holds where that answer belongs, whether it came whole, and
    // the transport's fault when the exchange failed on the link.
    Answer retAnswer() const;

    void resetBytesWritten();
    uint32_t retBytesWritten() const;
    uint32_t retBytesRead() const;
    uint8_t retAck() const;
    uint32_t retLastRxBufferIdx() const;
    std::vector<uint8_t>* retPtrTxBuffer();

    BslComm(const BslComm&) = delete;
    BslComm& operator=(const BslComm&) = delete;

protected:
    // `layout` is the transport's own; the receive buffer starts zero-filled at `rxBufferSize`.
    BslComm(ModeParams* mode, const AnswerLayout& layout, size_t rxBufferSize);

    // What receiveBuffer is given for `expected`; nullopt when nothing is read at all.
    virtual std::optional<int> receiveArgument(const Expected& expected) const = 0;
    // How many bytes from where it was stored the last answer may take.
    virtual size_t answerRoom() const = 0;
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
    std::vector<uint8_t> rxBuffer;
    std::string exchangeFault;
    size_t answerStart = 0;     // where the last answer was stored
    bool answerWhole = false;   // it came whole and intact
    bool answerSilent = false;  // not one byte came within the time-out
    bool resyncNeeded = false;  // the last exchange failed on the link
};
