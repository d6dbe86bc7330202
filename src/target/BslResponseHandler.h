#pragma once
// Turns the target's acknowledgement and answer into a verdict and user texts: the judgement,
// a pure function of the answer and the transport's layout, and the texts of good answers,
// which keep the state a run of them needs (the info-memory toggle, the buffer size).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/AnswerFrame.h"
#include "util/Records.h"

class Util;

// How one answer was judged, and the texts of its refusal.
// Each refusal has a text, so a text that is not empty is the refusal's flag.
struct AnswerJudgement {
    Verdict verdict = Verdict::Good;
    std::string ackMessage;     // the acknowledgement's (or report id's) refusal, else ""
    std::string statusMessage;  // the status's (or the link's) refusal, else ""
};

class BslResponseHandler {
public:
    static constexpr uint8_t DATA_ANSWER = AnswerFrame::DATA_ANSWER;
    static constexpr uint8_t MESSAGE_ANSWER = AnswerFrame::MESSAGE_ANSWER;
    static constexpr uint8_t HID_REPORT_ID = AnswerFrame::HID_REPORT_ID;
    static constexpr uint8_t NO_ACK = AnswerFrame::NO_ACK;
    static constexpr uint8_t STATUS_OK = 0x00;

    // `layout` is the transport's: where the response code stands and whether an
    // acknowledgement byte or the report id tells that the answer was taken.
    BslResponseHandler(Util* util, const AnswerLayout& layout);

    // The one judgement of an answer, the acknowledgement (or, on a link without one, the
    // report id) first, then the status. A message answer without its status byte is no BSL
    // answer. A fault in `answer` (the link failed) is the status's refusal whatever the answer
    // held; without an acknowledgement byte that fault is also all that is said.
    static AnswerJudgement judge(const Answer& answer, const AnswerLayout& layout);
    // The status part of that judgement, of a whole and intact answer: its code and the data
    // behind it say that the target did what was asked.
    static bool statusGood(uint8_t code, const uint8_t* data, size_t size) {
        return (code == MESSAGE_ANSWER && size > 0 && data[0] == STATUS_OK) || code == DATA_ANSWER;
    }

    // The same through flags and texts kept for the ret* calls below: the answer at rx[0], or
    // `answer` as it is.
    void processResponse(uint8_t ack, std::vector<uint8_t>* rx);
    Verdict judgeAnswer(const Answer& answer);
    uint8_t retErrorAck() const;
    uint8_t retErrorStatus() const;
    std::string retErrorAckMessage() const;
    std::string retErrorStatusMessage() const;

    // Text for a successful answer of `command` whose first data byte is rx[index].
    std::string translateResponse(CommandParams* command, std::vector<uint8_t>* rx, uint8_t index);
    uint8_t retCrcCheckResult() const;
    uint32_t retBufferSize() const;
    void initToggleStatus();

private:
    std::string crcAnswer(CommandParams* command, std::vector<uint8_t>* rx, uint8_t index);
    std::string version16(std::vector<uint8_t>* rx, uint8_t index);
    std::string version32(std::vector<uint8_t>* rx, uint8_t index);

    Util* util;
    AnswerLayout layout;
    AnswerJudgement last;  // of the last processResponse or judgeAnswer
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
