#pragma once
// Turns the target's acknowledgement and answer into flags and user texts;
// also the state both transports share (counters, acknowledgement, tx buffer).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/Records.h"

class Util;

class BslResponseHandler {
public:
    static constexpr uint8_t DATA_ANSWER = 0x3A;     // data bytes follow
    static constexpr uint8_t MESSAGE_ANSWER = 0x3B;  // one status byte follows
    static constexpr uint8_t HID_REPORT_ID = 0x3F;
    static constexpr uint8_t NO_ACK = 0xFF;  // set before each frame

    // `layout` is the transport's: where the response code stands and whether an
    // acknowledgement byte or the report id tells that the answer was taken.
    BslResponseHandler(ModeParams* mode, Util* util, const AnswerLayout& layout);

    // Decodes the acknowledgement and the answer's status into the two flags and
    // messages. The answer is read at offset 0 of rx (UART frame or USB report).
    // A transport without acknowledgement judges the report id instead.
    // When the transport reported a failed exchange (see setExchangeFault), the
    // error status is set with the transport's text whatever rx holds; without an
    // acknowledgement byte that fault is also all that is said (no report-id error).
    void processResponse(uint8_t ack, std::vector<uint8_t>* rx);
    // The one judgement of an answer: sets the two flags and messages as processResponse
    // describes (a fault in `answer` stands for the transport's) and returns the verdict,
    // the acknowledgement first. A message answer without its status byte is no BSL answer.
    Verdict judgeAnswer(const Answer& answer);
    // The answer that starts at rx[start], read at this layout's positions: the lead byte,
    // the length between it and the code (low byte first, counting code and data), the code
    // and the data the length announces, none beyond `room` bytes from start or the end of
    // rx. A message answer keeps the byte behind its code as its status even when the
    // length leaves it out. `whole` and `fault` are left for the transport to say.
    Answer unframeAnswer(uint8_t ack, const std::vector<uint8_t>& rx, size_t start,
                         size_t room) const;
    uint8_t retErrorAck() const;
    uint8_t retErrorStatus() const;
    std::string retErrorAckMessage() const;
    std::string retErrorStatusMessage() const;
    // Text for a successful answer of `command` whose first data byte is rx[index].
    std::string translateResponse(CommandParams* command, std::vector<uint8_t>* rx, uint8_t index);
    uint8_t retCrcCheckResult() const;
    uint32_t retBufferSize() const;
    void initToggleStatus();

protected:
    // The transport's verdict on the last exchange: empty when the answer arrived whole
    // and intact, otherwise an error-prefixed text (no answer frame, bad checksum, ...).
    void setExchangeFault(const std::string& message);
    void clearExchangeFault();

    Util* util;
    ModeParams* mode;
    AnswerLayout layout;
    uint8_t errorAck = 0;
    uint8_t errorStatus = 0;
    uint8_t acknowledgement = NO_ACK;
    std::string ackMessage;
    std::string statusMessage;
    uint32_t bytesWritten = 0;
    uint32_t lastRxBufferIdx = 0;
    uint32_t bytesRead = 0;
    uint32_t frameSlotCounter = 0;
    std::vector<uint8_t> txBuffer;
    std::string exchangeFault;

private:
    std::string crcAnswer(CommandParams* command, std::vector<uint8_t>* rx, uint8_t index);
    std::string version16(std::vector<uint8_t>* rx, uint8_t index);
    std::string version32(std::vector<uint8_t>* rx, uint8_t index);

    std::string responseText;
    bool crcGiven = false;
    uint8_t crcCheckResult = 0;
    uint32_t expectedCrc = 0;
    uint32_t vendor = 0, ci = 0, api = 0, pi = 0, buildId = 0;
    uint32_t crcFromBsl = 0;
    uint32_t bufferSize = 0;
    std::string vendorText, ciText, apiText, piText, buildIdText;
    bool infoToggle = true;
};
