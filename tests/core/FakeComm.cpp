/*
 * Plays the transport's part with a queue of prepared answers and a log of sent packets. The reply
 * methods append to the queue and return the object so calls chain; an exchange logs its packet
 * and, if it waits, takes the answer at the front. The layout fixed at construction decides how
 * answers are marked and whose faults and byte counting apply.
 */
#include "core/FakeComm.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "comm/UartComm.h"
#include "comm/UsbComm.h"
#include "util/AnswerFrame.h"

FakeComm::FakeComm(const AnswerLayout& layout) : layout(layout) {}

FakeComm::~FakeComm() {
    if (!answers.empty()) {
        ADD_FAILURE() << "FakeComm: " << answers.size() << " queued answers were never taken";
    }
}

Answer FakeComm::arrived(uint8_t code, std::vector<uint8_t> data) const {
    Answer answer;
    if (layout.acknowledged) {
        answer.ack = UartComm::ACK_ACCEPTED;
    } else {
        answer.reportId = AnswerFrame::HID_REPORT_ID;
    }
    answer.whole = true;
    answer.code = code;
    answer.data = std::move(data);
    return answer;
}

FakeComm& FakeComm::replyData(std::vector<uint8_t> data) {
    answers.push_back(arrived(AnswerFrame::DATA_ANSWER, std::move(data)));
    return *this;
}

FakeComm& FakeComm::replyStatus(uint8_t status) {
    answers.push_back(arrived(AnswerFrame::MESSAGE_ANSWER, {status}));
    return *this;
}

FakeComm& FakeComm::replyCut() {
    Answer answer = arrived(AnswerFrame::MESSAGE_ANSWER, {});
    answer.whole = false;
    // The acknowledgement or report id set by arrived stays in place, so only whole and fault tell
    // this from a message answer without data.
    answer.fault = layout.acknowledged ? UartComm::NO_ANSWER : UsbComm::BAD_REPORT;
    answers.push_back(answer);
    return *this;
}

FakeComm& FakeComm::replyNone() {
    Answer answer;  // no acknowledgement, nothing whole
    answer.silent = true;
    // On an acknowledged layout the fault keeps its initial value, since the missing
    // acknowledgement already marks the failure.
    if (!layout.acknowledged) answer.fault = UsbComm::NO_ANSWER;
    answers.push_back(answer);
    return *this;
}

const std::vector<std::vector<uint8_t>>& FakeComm::sent() const { return sentPackets; }

std::string FakeComm::init(ModeParams* /*mode*/) { return ""; }

Answer FakeComm::exchange(const std::vector<uint8_t>& packet, const Expected& expected,
                          const std::function<void()>& meanwhile) {
    sentPackets.push_back(packet);
    // Runs before the queue is looked at, so an answer queued by the callback can still serve this
    // exchange.
    if (meanwhile) meanwhile();
    Answer answer;
    if (expected.wait != Expected::Wait::Nothing) {
        if (answers.empty()) {
            ADD_FAILURE() << "FakeComm: an exchange waits with no answer queued";
        } else {
            answer = std::move(answers.front());
            answers.pop_front();
        }
    }
    // Must follow the move above, which replaces the whole object and would overwrite a count set
    // earlier.
    answer.written =
        layout.acknowledged ? UartComm::dataBytesOf(packet) : UsbComm::dataBytesOf(packet);
    return answer;
}

void FakeComm::changeBaudRate(uint32_t /*rate*/) {
    if (!layout.hasLineRate) throw std::runtime_error(UsbComm::NO_RATE);
}

void FakeComm::close() {}

AnswerLayout FakeComm::retAnswerLayout() const { return layout; }
