#include "core/FakeComm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "comm/UartComm.h"
#include "comm/UsbComm.h"

namespace {
const std::vector<uint8_t> STATUS_OK{BslResponseHandler::MESSAGE_ANSWER, 0x00};
}  // namespace

FakeComm::FakeComm(ModeParams* mode, Util* util, const AnswerLayout& layout)
    : BslComm(mode, util, layout),
      rxBuffer(layout.acknowledged ? UartComm::RX_BUFFER_SIZE : UsbComm::RX_BUFFER_SIZE, 0) {}

FakeComm::~FakeComm() {
    if (!unusedAllowed && !replies.empty()) {
        ADD_FAILURE() << "FakeComm: " << replies.size() << " queued replies were never received";
    }
}

FakeComm& FakeComm::replyData(std::vector<uint8_t> data) {
    data.insert(data.begin(), BslResponseHandler::DATA_ANSWER);
    return queue({Kind::Data, std::move(data), 0});
}

FakeComm& FakeComm::replyStatus(uint8_t status) {
    return queue({Kind::Status, {BslResponseHandler::MESSAGE_ANSWER, status}, 0});
}

FakeComm& FakeComm::replyAck(uint8_t ack) { return queue({Kind::Ack, {}, ack}); }
FakeComm& FakeComm::replyCut() { return queue({Kind::Cut, STATUS_OK, 0}); }
FakeComm& FakeComm::replyNone() { return queue({Kind::None, {}, 0}); }
FakeComm& FakeComm::replyReadFailure() { return queue({Kind::ReadFailure, {}, 0}); }

FakeComm& FakeComm::queue(Reply reply) {
    replies.push_back(std::move(reply));
    return *this;
}

void FakeComm::failNextWrite() { writeFails = true; }
void FakeComm::allowUnusedReplies() { unusedAllowed = true; }
size_t FakeComm::repliesLeft() const { return replies.size(); }
const std::vector<std::vector<uint8_t>>& FakeComm::sent() const { return sentPackets; }
const std::vector<uint32_t>& FakeComm::rates() const { return setRates; }
bool FakeComm::isOpen() const { return open; }

bool FakeComm::serial() const { return layout.acknowledged; }

std::string FakeComm::init(ModeParams* params) {
    if (params != nullptr) {
        mode = params;
    }
    open = true;
    return "";
}

void FakeComm::transmitBuffer(std::vector<uint8_t>* packet) {
    clearExchangeFault();
    answerWhole = false;
    if (serial()) {
        acknowledgement = NO_ACK;
    }
    if (packet == nullptr) {
        return;
    }
    txBuffer = serial() ? UartComm::buildFrame(*packet, util) : UsbComm::buildReport(*packet);
    if (!open || writeFails) {
        writeFails = false;
        throwWriteFailure();
    }
    sentPackets.push_back(*packet);
    bytesWritten += serial() ? UartComm::dataBytesOf(*packet) : UsbComm::dataBytesOf(*packet);
}

void FakeComm::receiveBuffer(int expected) {
    clearExchangeFault();
    answerStart = serial() ? slotStart() : lastRxBufferIdx;
    answerWhole = false;
    if (!open || (!serial() && expected <= 0)) {
        return;  // the real transport does not listen either
    }
    Reply reply{Kind::None, {}, 0};
    if (replies.empty()) {
        ADD_FAILURE() << "FakeComm: receiveBuffer(" << expected << ") with no reply queued";
    } else {
        reply = std::move(replies.front());
        replies.pop_front();
    }
    if (serial()) {
        receiveFrame(reply, expected);
    } else {
        receiveReport(reply, expected);
    }
}

void FakeComm::receiveFrame(const Reply& reply, int expected) {
    switch (reply.kind) {
        case Kind::None:
            return;  // the acknowledgement keeps the 0xFF the transmit left
        case Kind::ReadFailure:
            ADD_FAILURE() << "FakeComm: a serial receiveBuffer does not throw";
            return;
        case Kind::Ack:
            acknowledgement = reply.ack;
            if (expected > 0 && reply.ack == UartComm::ACK_ACCEPTED) {
                setExchangeFault(NO_ANSWER);  // the frame never came
            }
            return;
        case Kind::Data:
        case Kind::Status:
        case Kind::Cut:
            break;
    }
    acknowledgement = UartComm::ACK_ACCEPTED;
    if (expected <= 0) {
        return;  // only the acknowledgement is read; the frame stays on the line
    }
    if (slotCapacity() < UartComm::FRAME_HEAD_SIZE) {
        setExchangeFault(UartComm::ANSWER_TOO_LONG);
        return;
    }
    const std::vector<uint8_t> frame = UartComm::buildFrame(reply.payload, util);
    if (reply.kind == Kind::Cut) {
        store(frame, UartComm::FRAME_HEAD_SIZE + 1);  // header and code, then silence
        setExchangeFault(NO_ANSWER);
        return;
    }
    if (frame.size() > slotCapacity()) {
        store(frame, UartComm::FRAME_HEAD_SIZE);  // the header tells it will not fit
        setExchangeFault(UartComm::ANSWER_TOO_LONG);
        return;
    }
    store(frame, frame.size());
    ++frameSlotCounter;
    bytesRead += static_cast<uint32_t>(reply.payload.size() - 1);
    answerWhole = true;
}

void FakeComm::receiveReport(const Reply& reply, int expected) {
    switch (reply.kind) {
        case Kind::None:
            setExchangeFault(NO_ANSWER);
            return;
        case Kind::ReadFailure:
            throw std::runtime_error(UsbComm::READ_FAILED);
        case Kind::Ack:
            ADD_FAILURE() << "FakeComm: a USB link has no acknowledgement";
            setExchangeFault(NO_ANSWER);
            return;
        case Kind::Data:
        case Kind::Status:
        case Kind::Cut:
            break;
    }
    std::vector<uint8_t> report = UsbComm::buildReport(reply.payload);
    if (reply.kind == Kind::Cut) {
        report.pop_back();  // the length counts a status byte that never came
    }
    const size_t want = static_cast<size_t>(expected) + UsbComm::ANSWER_HEAD_SIZE;
    if (rxBuffer.size() < answerStart + want) {
        rxBuffer.resize(answerStart + want, 0);
    }
    const size_t got = std::min(report.size(), want);  // a longer report is cut to the read
    store(report, got);
    if (!UsbComm::wholeReport(rxBuffer.data() + answerStart, static_cast<int>(got), expected)) {
        setExchangeFault(UsbComm::BAD_REPORT);
        return;
    }
    answerWhole = true;
    bytesRead += static_cast<uint32_t>(expected);
    lastRxBufferIdx += static_cast<uint32_t>(want);
}

void FakeComm::store(const std::vector<uint8_t>& bytes, size_t count) {
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count),
              rxBuffer.begin() + static_cast<std::ptrdiff_t>(answerStart));
    if (serial()) {
        lastRxBufferIdx += static_cast<uint32_t>(count);  // every byte read counts there
    }
}

size_t FakeComm::slotStart() const { return UartComm::FRAME_SLOT_SIZE * frameSlotCounter; }

size_t FakeComm::slotCapacity() const {
    return slotStart() + UartComm::FRAME_SLOT_SIZE <= rxBuffer.size() ? UartComm::FRAME_SLOT_SIZE
                                                                      : 0;
}

void FakeComm::throwWriteFailure() const {
    throw std::runtime_error(serial() ? UartComm::WRITE_ERROR : UsbComm::WRITE_FAILED);
}

void FakeComm::changeBaudRate(uint32_t rate) {
    if (!serial()) {
        throw std::runtime_error(UsbComm::NO_RATE);
    }
    setRates.push_back(rate);
}

void FakeComm::close() { open = false; }

std::vector<uint8_t>* FakeComm::retPtrRxBuffer() { return &rxBuffer; }

void FakeComm::resetIdxAcc() {
    bytesRead = 0;
    lastRxBufferIdx = 0;
    frameSlotCounter = 0;
}

Answer FakeComm::retAnswer() {
    const size_t room = serial() ? UartComm::FRAME_SLOT_SIZE : rxBuffer.size() - answerStart;
    Answer answer = unframeAnswer(acknowledgement, rxBuffer, answerStart, room);
    answer.whole = answerWhole;
    answer.fault = exchangeFault;
    return answer;
}
