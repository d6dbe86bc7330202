// The test link against the real framing: what it sends, what its replies leave in the
// receive buffer and counters, and how the real decoder judges them.

#include "core/FakeComm.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "comm/UartComm.h"
#include "comm/UsbComm.h"
#include "util/Util.h"

namespace {

using Bytes = std::vector<uint8_t>;

AnswerLayout layoutOf(bool usb) { return usb ? UsbComm::layout() : UartComm::layout(); }

class FakeCommTest : public ::testing::Test {
protected:
    Bytes rxAt(FakeComm& link, size_t count) {
        const Bytes& rx = *link.retPtrRxBuffer();
        return Bytes(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(count));
    }

    Util util;
    ModeParams mode;
};

TEST_F(FakeCommTest, SendsTheFramesAndReportsOfTheRealTransports) {
    struct Case {
        const char* name;
        bool usb;
        Bytes packet;
        Bytes out;           // the transmit buffer afterwards
        uint32_t dataBytes;  // added to bytes written
    };
    // clang-format off
    const Case cases[] = {
        {"UART MASS_ERASE", false, {0x15},
         {0x80, 0x01, 0x00,  // header, length 1
          0x15,              // MASS_ERASE
          0x64, 0xA3},       // CRC-16, low byte first
         0},
        {"UART TX_BSL_VERSION", false, {0x19},
         {0x80, 0x01, 0x00, 0x19, 0xE8, 0x62}, 0},
        {"UART 32-bit write", false, {0x20, 0x00, 0x44, 0x00, 0x00, 0xAA, 0xBB},
         {0x80, 0x07, 0x00, 0x20, 0x00, 0x44, 0x00, 0x00, 0xAA, 0xBB, 0x53, 0xE3},
         2},  // five header bytes
        {"USB MASS_ERASE", true, {0x15},
         {0x3F, 0x01,  // report id, length 1
          0x15},       // unpadded
         0},
        {"USB 32-bit write", true, {0x20, 0x00, 0x44, 0x00, 0x00, 0xAA, 0xBB},
         {0x3F, 0x07, 0x20, 0x00, 0x44, 0x00, 0x00, 0xAA, 0xBB},
         3},  // four header bytes over USB
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeComm link(&mode, &util, layoutOf(c.usb));
        Bytes first{0x10, 0x00, 0x44, 0x00, 0x01};  // one data byte
        link.transmitBuffer(&first);
        Bytes packet = c.packet;
        link.transmitBuffer(&packet);
        EXPECT_EQ(*link.retPtrTxBuffer(), c.out);
        EXPECT_EQ(link.sent(), (std::vector<Bytes>{first, c.packet}));
        EXPECT_EQ(link.retBytesWritten(), 1 + c.dataBytes);
        EXPECT_EQ(link.retAck(), 0xFF);
    }
}

// The replies a test can queue, with the byte or bytes each takes.
enum class Queue { Status, Data, Ack, Cut, None };

void queueReply(FakeComm& link, Queue reply, const Bytes& bytes) {
    switch (reply) {
        case Queue::Status:
            link.replyStatus(bytes.at(0));
            break;
        case Queue::Data:
            link.replyData(bytes);
            break;
        case Queue::Ack:
            link.replyAck(bytes.at(0));
            break;
        case Queue::Cut:
            link.replyCut();
            break;
        case Queue::None:
            link.replyNone();
            break;
    }
}

struct ReplyCase {
    const char* name;
    bool usb;             // USB-like layout, else UART-like
    Queue reply;          // the reply queued
    Bytes bytes;          // its status, data or acknowledgement
    int expected;         // what receiveBuffer is asked for
    Bytes stored;         // the receive buffer from 0 afterwards
    uint32_t rxIndex;     // last receive index afterwards
    uint32_t bytesRead;   // bytes read afterwards
    uint8_t ack;          // acknowledgement, in retAck and the answer
    bool whole;           // the answer came whole
    std::string fault;    // the transport's fault in the answer
    Verdict verdict;      // as the real decoder judges the answer
    std::string message;  // the message of that verdict; "" for Good
};

const std::string NO_ANSWER = BslComm::NO_ANSWER;
const std::string BAD_REPORT = UsbComm::BAD_REPORT;
const std::string TOO_LONG = UartComm::ANSWER_TOO_LONG;
const std::string NOT_AN_ANSWER = "[ERROR_MESSAGE]Answer is not a BSL answer!";
const Bytes NOTHING(7, 0x00);

// clang-format off
const ReplyCase REPLY_CASES[] = {
    {"UART status success", false, Queue::Status, {0x00}, 1,
     {0x80, 0x02, 0x00, 0x3B, 0x00, 0x60, 0xC4}, 7, 1, 0x00, true, "", Verdict::Good, ""},
    {"UART refused by status", false, Queue::Status, {0x05}, 1,
     {0x80, 0x02, 0x00, 0x3B, 0x05, 0xC5, 0x94}, 7, 1, 0x00, true, "", Verdict::StatusError,
     "[ERROR_MESSAGE]BSL Password is error!"},
    {"UART data", false, Queue::Data, {0x12, 0x34}, 1,
     {0x80, 0x03, 0x00, 0x3A, 0x12, 0x34, 0x3E, 0xDD}, 8, 2, 0x00, true, "", Verdict::Good, ""},
    {"UART refused by acknowledgement", false, Queue::Ack, {0x52}, 1,
     NOTHING, 0, 0, 0x52, false, "", Verdict::AckError, "[ACK_ERROR_MESSAGE]Checksum incorrect!"},
    // Nothing stored to judge; the executor looks at the acknowledgement alone here.
    {"UART acknowledgement alone, as asked", false, Queue::Ack, {0x00}, -1,
     NOTHING, 0, 0, 0x00, false, "", Verdict::StatusError, NOT_AN_ANSWER},
    {"UART answer left unread by an acknowledgement-only call", false, Queue::Status, {0x00}, 0,
     NOTHING, 0, 0, 0x00, false, "", Verdict::StatusError, NOT_AN_ANSWER},
    {"UART frame missing after a good acknowledgement", false, Queue::Ack, {0x00}, 1,
     NOTHING, 0, 0, 0x00, false, NO_ANSWER, Verdict::StatusError, NO_ANSWER},
    {"UART nothing came", false, Queue::None, {}, 1,
     NOTHING, 0, 0, 0xFF, false, "", Verdict::AckError, "[ACK_ERROR_MESSAGE]Unknown ACK value!"},
    {"UART cut", false, Queue::Cut, {}, 1,
     {0x80, 0x02, 0x00, 0x3B, 0x00, 0x00, 0x00}, 4, 0, 0x00, false, NO_ANSWER,
     Verdict::StatusError, NO_ANSWER},
    // 0x3A and 257 data bytes: length 0x0102, one byte more than a slot holds.
    {"UART longer than a slot", false, Queue::Data, Bytes(257, 0x11), 1,
     {0x80, 0x02, 0x01, 0x00}, 3, 0, 0x00, false, TOO_LONG, Verdict::StatusError, TOO_LONG},
    {"USB status success", true, Queue::Status, {0x00}, 1,
     {0x3F, 0x02, 0x3B, 0x00}, 4, 1, 0xFF, true, "", Verdict::Good, ""},
    {"USB data", true, Queue::Data, {0x00, 0x05, 0x08, 0x0A}, 4,
     {0x3F, 0x05, 0x3A, 0x00, 0x05, 0x08, 0x0A}, 7, 4, 0xFF, true, "", Verdict::Good, ""},
    {"USB refused by status", true, Queue::Status, {0x07}, 1,
     {0x3F, 0x02, 0x3B, 0x07}, 4, 1, 0xFF, true, "", Verdict::StatusError,
     "[ERROR_MESSAGE]Unknown Command!"},
    {"USB data shorter than asked", true, Queue::Data, {0x01, 0x02}, 4,
     {0x3F, 0x03, 0x3A, 0x01, 0x02, 0x00, 0x00}, 0, 0, 0xFF, false, BAD_REPORT,
     Verdict::StatusError, BAD_REPORT},
    {"USB cut", true, Queue::Cut, {}, 1,
     {0x3F, 0x02, 0x3B, 0x00}, 0, 0, 0xFF, false, BAD_REPORT, Verdict::StatusError, BAD_REPORT},
    // The buffer is fresh, so its first byte is no report id: the time-out is still the verdict.
    {"USB nothing came", true, Queue::None, {}, 1,
     {0x00, 0x00, 0x00, 0x00}, 0, 0, 0xFF, false, NO_ANSWER, Verdict::StatusError, NO_ANSWER},
};
// clang-format on

TEST_F(FakeCommTest, RepliesLeaveWhatTheRealTransportLeaves) {
    for (const ReplyCase& c : REPLY_CASES) {
        SCOPED_TRACE(c.name);
        FakeComm link(&mode, &util, layoutOf(c.usb));
        queueReply(link, c.reply, c.bytes);
        Bytes packet{0x15};
        link.transmitBuffer(&packet);
        link.receiveBuffer(c.expected);
        EXPECT_EQ(link.repliesLeft(), 0u);
        EXPECT_EQ(rxAt(link, c.stored.size()), c.stored);
        EXPECT_EQ(link.retLastRxBufferIdx(), c.rxIndex);
        EXPECT_EQ(link.retBytesRead(), c.bytesRead);
        EXPECT_EQ(link.retAck(), c.ack);

        const Answer answer = link.retAnswer();
        EXPECT_EQ(answer.ack, c.ack);
        EXPECT_EQ(answer.whole, c.whole);
        EXPECT_EQ(answer.fault, c.fault);
        EXPECT_EQ(link.judgeAnswer(answer), c.verdict);
        const uint8_t errorAck = link.retErrorAck();
        const uint8_t errorStatus = link.retErrorStatus();
        const std::string ackMessage = link.retErrorAckMessage();
        const std::string statusMessage = link.retErrorStatusMessage();
        EXPECT_EQ(c.verdict == Verdict::AckError ? ackMessage : statusMessage, c.message);

        // The executors' present path reads the same from the buffer.
        link.processResponse(link.retAck(), link.retPtrRxBuffer());
        EXPECT_EQ(link.retErrorAck(), errorAck);
        EXPECT_EQ(link.retErrorStatus(), errorStatus);
        EXPECT_EQ(link.retErrorAckMessage(), ackMessage);
        EXPECT_EQ(link.retErrorStatusMessage(), statusMessage);
    }
}

TEST_F(FakeCommTest, ChunkAnswersLandBehindEachOtherAsOnTheRealLinks) {
    struct Case {
        const char* name;
        bool usb;
        std::vector<size_t> chunks;  // data bytes of each answer
        std::vector<size_t> starts;  // where each answer is stored
        uint32_t rxIndex;            // last receive index afterwards
        uint32_t bytesRead;          // bytes read afterwards
    };
    const Case cases[] = {
        {"UART", false, {256, 256, 10}, {0, 262, 524}, 540, 522},  // one 262-byte slot each
        {"USB", true, {32, 32, 32}, {0, 35, 70}, 105, 96},         // one behind the other
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeComm link(&mode, &util, layoutOf(c.usb));
        for (size_t k = 0; k < c.chunks.size(); ++k) {
            SCOPED_TRACE(k);
            const Bytes data(c.chunks[k], static_cast<uint8_t>(0xA0 + k));
            link.replyData(data);
            Bytes packet{0x18, 0x00, 0x44, 0x00, static_cast<uint8_t>(c.chunks[k]), 0x00};
            link.transmitBuffer(&packet);
            link.receiveBuffer(c.usb ? static_cast<int>(c.chunks[k]) : 1);
            const Answer answer = link.retAnswer();
            EXPECT_TRUE(answer.whole);
            EXPECT_EQ(answer.data, data);
            const Bytes& rx = *link.retPtrRxBuffer();
            EXPECT_EQ(rx[c.starts[k] + layoutOf(c.usb).dataOffset()], 0xA0 + k);
        }
        EXPECT_EQ(link.retLastRxBufferIdx(), c.rxIndex);
        EXPECT_EQ(link.retBytesRead(), c.bytesRead);
        link.resetIdxAcc();
        EXPECT_EQ(link.retLastRxBufferIdx(), 0u);
        EXPECT_EQ(link.retBytesRead(), 0u);
    }
}

TEST_F(FakeCommTest, UnqueuedReceivesAndLeftoverRepliesFailTheTest) {
    for (bool usb : {false, true}) {
        SCOPED_TRACE(usb ? "USB" : "UART");
        EXPECT_NONFATAL_FAILURE(
            {
                FakeComm link(&mode, &util, layoutOf(usb));
                link.receiveBuffer(1);
            },
            "receiveBuffer(1) with no reply queued");
        EXPECT_NONFATAL_FAILURE(
            {
                FakeComm link(&mode, &util, layoutOf(usb));
                link.replyStatus(0x00).replyStatus(0x00);
                link.receiveBuffer(1);
            },
            "1 queued replies were never received");
        FakeComm allowed(&mode, &util, layoutOf(usb));
        allowed.replyStatus(0x00);
        allowed.allowUnusedReplies();
    }
    // A USB receive of nothing does not listen, so it takes no reply.
    FakeComm usb(&mode, &util, UsbComm::layout());
    usb.replyStatus(0x00);
    usb.receiveBuffer(0);
    EXPECT_EQ(usb.repliesLeft(), 1u);
    usb.receiveBuffer(1);
    EXPECT_EQ(usb.repliesLeft(), 0u);
}

TEST_F(FakeCommTest, FailsWhereTheRealTransportsThrow) {
    for (bool usb : {false, true}) {
        SCOPED_TRACE(usb ? "USB" : "UART");
        const std::string writeFailure = usb ? UsbComm::WRITE_FAILED : UartComm::WRITE_ERROR;
        FakeComm link(&mode, &util, layoutOf(usb));
        Bytes packet{0x15};
        link.failNextWrite();
        try {
            link.transmitBuffer(&packet);
            ADD_FAILURE() << "no write failure";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), writeFailure);
        }
        EXPECT_TRUE(link.sent().empty());
        link.transmitBuffer(&packet);  // only the one write fails
        EXPECT_EQ(link.sent().size(), 1u);

        link.close();
        EXPECT_FALSE(link.isOpen());
        EXPECT_THROW(link.transmitBuffer(&packet), std::runtime_error);
        link.receiveBuffer(1);  // a closed link returns at once, taking no reply
        link.init(&mode);
        EXPECT_TRUE(link.isOpen());
    }

    FakeComm uart(&mode, &util, UartComm::layout());
    uart.changeBaudRate(19200);
    EXPECT_EQ(uart.rates(), std::vector<uint32_t>{19200});

    FakeComm usb(&mode, &util, UsbComm::layout());
    EXPECT_THROW(usb.changeBaudRate(19200), std::runtime_error);
    usb.replyReadFailure();
    Bytes packet{0x15};
    usb.transmitBuffer(&packet);
    try {
        usb.receiveBuffer(1);
        ADD_FAILURE() << "no read failure";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), UsbComm::READ_FAILED);
    }
    Bytes tooLong(256, 0x00);
    EXPECT_THROW(usb.transmitBuffer(&tooLong), std::runtime_error);  // as the real one refuses
}

}  // namespace
