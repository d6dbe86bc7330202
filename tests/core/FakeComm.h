#pragma once
// A link for tests at the transport seam: records every packet the code under test sends and
// replays queued answers, one per receiveBuffer, filling the receive buffer, the counters and
// the answer the way the real transport of its layout would. Decoding is the real response
// handler's. Nothing here sleeps or waits: a missing answer is what the real transport
// yields after its time-out, at once.
//
//     FakeComm link(&mode, &util, UartComm::layout());
//     link.replyStatus(0x00).replyData({0x34, 0x12});
//     ... run the code under test ...
//     EXPECT_EQ(link.sent().size(), 2u);

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "comm/BslComm.h"
#include "util/Records.h"

class Util;

class FakeComm : public BslComm {
public:
    // `layout` is UartComm::layout() (frames and an acknowledgement byte) or UsbComm::layout()
    // (reports); the link starts open, as after init.
    FakeComm(ModeParams* mode, Util* util, const AnswerLayout& layout);
    // Fails the test when queued replies were never received, unless allowUnusedReplies().
    ~FakeComm() override;
    FakeComm(const FakeComm&) = delete;
    FakeComm& operator=(const FakeComm&) = delete;

    // What the link yields to the next receiveBuffer that listens. Over a USB-like link a
    // receiveBuffer of 0 or less reads nothing, so it takes no reply either; every other call
    // takes one, and one with none queued fails the test.
    //
    // A good data answer: 0x3A and `data`. Over UART any length is whole; over USB the report
    // must hold as many bytes as were asked for, else it is a cut report, as the real one says.
    FakeComm& replyData(std::vector<uint8_t> data);
    // A message answer: 0x3B and `status` (0x00 success, 0x05 wrong password, ...).
    FakeComm& replyStatus(uint8_t status);
    // UART: the acknowledgement byte alone: a refusal (0x51 to 0x56, ...), or 0x00, which
    // answers a call that awaits only the acknowledgement and, when a frame was due, leaves
    // it missing ("No answer from the target!"). USB has no acknowledgement: fails the test.
    FakeComm& replyAck(uint8_t ack);
    // An answer cut short: UART, after the acknowledgement 0x00 the frame's header and code,
    // then silence; USB, a report whose length promises more than came.
    FakeComm& replyCut();
    // Nothing within the time-out: UART, no acknowledgement (0xFF, no fault); USB, the fault
    // "No answer from the target!".
    FakeComm& replyNone();
    // USB: the read fails, so receiveBuffer throws "[ERROR_MESSAGE]Data is not completely
    // received!". A serial receive never throws: fails the test.
    FakeComm& replyReadFailure();

    // The next transmitBuffer throws the transport's write failure; that packet is not sent.
    void failNextWrite();
    // Replies still queued at the end are no failure.
    void allowUnusedReplies();

    size_t repliesLeft() const;
    // Every packet written, in order, without framing.
    const std::vector<std::vector<uint8_t>>& sent() const;
    // The host rates set by changeBaudRate (UART-like only; USB refuses it).
    const std::vector<uint32_t>& rates() const;
    bool isOpen() const;

    std::string init(ModeParams* params) override;
    void transmitBuffer(std::vector<uint8_t>* packet) override;
    void receiveBuffer(int expected) override;
    void changeBaudRate(uint32_t rate) override;
    void close() override;
    std::vector<uint8_t>* retPtrRxBuffer() override;
    void resetIdxAcc() override;
    Answer retAnswer() override;

private:
    enum class Kind { Data, Status, Ack, Cut, None, ReadFailure };
    struct Reply {
        Kind kind;
        std::vector<uint8_t> payload;  // code and data, for Data and Status
        uint8_t ack;                   // for Ack
    };

    FakeComm& queue(Reply reply);
    bool serial() const;
    void receiveFrame(const Reply& reply, int expected);
    void receiveReport(const Reply& reply, int expected);
    // Puts the first `count` of `bytes` where this answer goes.
    void store(const std::vector<uint8_t>& bytes, size_t count);
    size_t slotStart() const;
    size_t slotCapacity() const;
    [[noreturn]] void throwWriteFailure() const;

    std::deque<Reply> replies;
    std::vector<std::vector<uint8_t>> sentPackets;
    std::vector<uint32_t> setRates;
    std::vector<uint8_t> rxBuffer;
    size_t answerStart = 0;
    bool answerWhole = false;
    bool open = true;
    bool writeFails = false;
    bool unusedAllowed = false;
};
