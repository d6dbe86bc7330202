// Frames, acknowledgements and answer frames of the serial transport, played over
// a real pseudo-terminal. The port is opened by the production init with only the
// settling pauses skipped.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "comm/PtyTarget.h"
#include "comm/SeamUartComm.h"
#include "target/BslResponseHandler.h"
#include "util/Util.h"

using pty_target::concat;
using pty_target::frameOf;
using pty_target::PtyPair;
using Bytes = std::vector<uint8_t>;

namespace {

// The texts are compared whole, so they must match the transport's wording to the last character.
// NO_ANSWER stands both for silence and for a frame whose first byte is not 0x80.
const std::string NO_ANSWER = "[ERROR_MESSAGE]No answer from the target!";
const std::string BAD_CHECKSUM =
    "[ERROR_MESSAGE]Checksum of the answer from the target is incorrect!";
const std::string TOO_LONG = "[ERROR_MESSAGE]Answer from the target is longer than its buffer!";
const std::string WRITE_ERROR = "[ERROR_MESSAGE]Error from writing occurs!";

// Payload only: transmitBuffer adds the header, length and checksum, and frameOf does the same for
// the expected bytes.
const Bytes MASS_ERASE_PACKET{0x15};
const Bytes MESSAGE_OK{0x3B, 0x00};  // message answer, status success

// The payload is one byte longer than `count` because of the response code, so 256 data bytes make
// a payload of 257 and a frame of 3 + 257 + 2 = 262 bytes. The data bytes count up from `seed` and
// wrap after 0xFF.
Bytes dataAnswer(size_t count, uint8_t seed) {
    Bytes payload{0x3A};  // data answer
    for (size_t i = 0; i < count; ++i) {
        payload.push_back(static_cast<uint8_t>(seed + i));
    }
    return payload;
}

class UartCommExchange : public ::testing::Test {
protected:
    void SetUp() override {
        mode.family = Family::Flash;
        mode.protocol = Protocol::Uart;
        mode.baudRate = 9600;
        mode.comPort = pty.slavePath();
        comm = std::make_unique<SeamUartComm>(&mode);
        comm->init(&mode);
    }

    // Sends MASS_ERASE, lets the target answer with `reply`, then receives.
    void exchange(const Bytes& reply, int expected = 1) {
        // A local copy is sent because transmitBuffer takes a pointer to a non-const packet.
        Bytes packet = MASS_ERASE_PACKET;
        comm->transmitBuffer(&packet);
        // The reply is written only after the whole frame has been read, so whatever waits in the
        // host's input during transmitBuffer is left over from an earlier exchange. A mismatch
        // here ends only this helper; the calling test carries on.
        ASSERT_EQ(pty.readFrame(), frameOf(packet));
        pty.write(reply);
        comm->receiveBuffer(expected);
    }

    // The answer the transport took, as the decoder judges it.
    AnswerJudgement judged() {
        return BslResponseHandler::judge(comm->retAnswer(), comm->retAnswerLayout());
    }

    // There is no range check: `from + count` must stay within the receive buffer.
    Bytes rxSlice(size_t from, size_t count) {
        const Bytes& rx = *comm->retPtrRxBuffer();
        return Bytes(rx.begin() + from, rx.begin() + from + count);
    }

    // Members are destroyed in reverse order, so `comm` goes first, while the terminal, `util` and
    // `mode` it was given still exist. Keep it declared last.
    PtyPair pty;
    Util util;
    ModeParams mode;
    std::unique_ptr<SeamUartComm> comm;
};

TEST_F(UartCommExchange, FramesArriveExactlyOnBothWritePaths) {
    Bytes dataBlock{0x10, 0x00, 0x44, 0x00};  // RX_DATA_BLOCK, address 0x4400
    for (int i = 0; i < 256; ++i) {
        dataBlock.push_back(static_cast<uint8_t>(i));
    }
    struct Case {
        const char* name;
        Bytes packet;
        Bytes frame;
    };
    const std::vector<Case> cases{
        {"MASS_ERASE",
         {0x15},
         {0x80, 0x01, 0x00,  // header, length 1
          0x15,              // MASS_ERASE
          0x64, 0xA3}},      // CRC-16, low byte first
        {"TX_BSL_VERSION",
         {0x19},
         {0x80, 0x01, 0x00,  // header, length 1
          0x19,              // TX_BSL_VERSION
          0xE8, 0x62}},      // CRC-16, low byte first
        // Length 260 = 0x0104: the high length byte is used.
        {"RX_DATA_BLOCK of 256 bytes", dataBlock, frameOf(dataBlock)},
    };
    // The second pass uses the same open port; only the family changes, and both write paths must
    // put identical bytes on the line.
    for (Family family : {Family::Flash, Family::G871x}) {
        mode.family = family;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (family == Family::G871x ? ", byte by byte" : ""));
            Bytes packet = c.packet;
            comm->transmitBuffer(&packet);
            EXPECT_EQ(*comm->retPtrTxBuffer(), c.frame);
            // Asking for one byte more than the frame makes the read go on until the line has been
            // quiet for 50 ms, so a surplus byte would show up as a longer result.
            EXPECT_EQ(pty.read(c.frame.size() + 1, 50), c.frame);  // nothing more either
            // 0xFF is the value while no acknowledgement has been read for the frame just sent.
            EXPECT_EQ(comm->retAck(), 0xFF);
        }
    }
}

// The one call: each exchange starts at the first slot, sends the frame, runs `meanwhile` while
// the answer is on its way, and hands back what went out, what came in and the counts.
TEST_F(UartCommExchange, OneExchangeSendsWaitsAndHandsBackTheAnswer) {
    struct Case {
        const char* name;
        Bytes packet;
        Expected expected;
        Bytes reply;       // the target's, after the frame
        uint8_t ack;       // of the answer handed back
        Bytes received;    // the frame stored behind the acknowledgement
        Bytes data;        // behind the response code, where a frame came
        uint32_t written;  // data bytes of the packet
        uint32_t read;     // data bytes of the answer
    };
    const Bytes write{0x10, 0x00, 0x44, 0x00, 0xAA, 0xBB};  // RX_DATA_BLOCK, two data bytes
    const Case cases[] = {
        {"a message answer", write, Expected::answer(1), concat({0x00}, frameOf(MESSAGE_OK)),
         0x00, frameOf(MESSAGE_OK), {0x00}, 2, 1},
        // twice in a row: the second answer starts at the first slot again
        {"data", {0x18}, Expected::answer(3), concat({0x00}, frameOf({0x3A, 1, 2, 3})), 0x00,
         frameOf({0x3A, 1, 2, 3}), {1, 2, 3}, 0, 3},
        {"data again", {0x18}, Expected::answer(3), concat({0x00}, frameOf({0x3A, 4, 5, 6})),
         0x00, frameOf({0x3A, 4, 5, 6}), {4, 5, 6}, 0, 3},
        {"the acknowledgement alone", {0x52, 0x02}, Expected::acknowledgement(), {0x00}, 0x00,
         {}, {}, 0, 0},
        {"nothing awaited", {0x17}, Expected::nothing(), {}, 0xFF, {}, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool ranMeanwhile = false;
        const Answer answer = comm->exchange(c.packet, c.expected, [&] {
            ranMeanwhile = true;
            EXPECT_EQ(pty.readFrame(), frameOf(c.packet));  // out before the answer is awaited
            pty.write(c.reply);
        });
        EXPECT_TRUE(ranMeanwhile);
        EXPECT_EQ(answer.sent, frameOf(c.packet));
        EXPECT_EQ(answer.ack, c.ack);
        EXPECT_EQ(answer.received, c.received);
        if (!c.received.empty()) {
            EXPECT_EQ(answer.data, c.data);
        }
        EXPECT_EQ(answer.whole, !c.received.empty());
        EXPECT_EQ(answer.written, c.written);
        EXPECT_EQ(answer.read, c.read);
        EXPECT_EQ(comm->retFrameSlotCounter(), c.received.empty() ? 0u : 1u);
    }
}

TEST(UartCommFrame, BuildFrameTakesPacketAndChecksum) {
    EXPECT_EQ(UartComm::buildFrame({0x15}), (Bytes{0x80, 0x01, 0x00, 0x15, 0x64, 0xA3}));
    // Empty packet: the checksum of zero bytes.
    EXPECT_EQ(UartComm::buildFrame({}), (Bytes{0x80, 0x00, 0x00, 0xFF, 0xFF}));
}

TEST(UartCommFrame, AReusedBufferHoldsOnlyTheNewFrame) {
    // Longer, then shorter, then longer again: nothing of an earlier frame may stay behind.
    Bytes long260{0x10, 0x00, 0x44, 0x00};
    long260.resize(260, 0xA5);
    const std::vector<Bytes> packets{long260, {0x15}, {}, {0x19}, long260};
    Bytes frame;
    for (const Bytes& packet : packets) {
        SCOPED_TRACE(packet.size());
        UartComm::buildFrame(packet, frame);
        EXPECT_EQ(frame, UartComm::buildFrame(packet));
        EXPECT_EQ(frame, frameOf(packet));
    }
}

// The header is five bytes when the packet starts with 0x20 and four otherwise. Of the two
// seven-byte packets below, the 0x20 one therefore counts 7 - 5 = 2 data bytes and the 0x18 one 7
// - 4 = 3.
TEST(UartCommFrame, DataBytesLeaveOutTheCommandHeader) {
    struct Case {
        Bytes packet;
        uint32_t dataBytes;
    };
    const std::vector<Case> cases{
        {{}, 0},                              // nothing to count
        {{0x15}, 0},                          // shorter than a header: not negative
        {{0x10, 0x00, 0x44, 0x00}, 0},        // 24-bit address, no data
        {{0x10, 0x00, 0x44, 0x00, 0xAA}, 1},  // one data byte
        {{0x20, 0x00, 0x44, 0x00}, 0},        // 32-bit write shorter than its header
        {{0x20, 0x00, 0x44, 0x00, 0x00}, 0},  // 32-bit address, no data
        {{0x20, 0x00, 0x44, 0x00, 0x00, 0xAA, 0xBB}, 2},
        {{0x18, 0x00, 0x44, 0x00, 0x00, 0x01, 0x20}, 3},  // only 0x20 has the long header
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.packet));
        EXPECT_EQ(UartComm::dataBytesOf(c.packet), c.dataBytes);
    }
}

// Both packets are seven bytes long but count differently: 7 - 4 = 3 and 7 - 5 = 2, together 5.
// Sending alone raises the count; no answer is needed.
TEST_F(UartCommExchange, BytesWrittenAccumulateUntilReset) {
    Bytes write16{0x10, 0x00, 0x44, 0x00, 1, 2, 3};
    Bytes write32{0x20, 0x00, 0x44, 0x00, 0x00, 1, 2};
    comm->transmitBuffer(&write16);
    comm->transmitBuffer(&write32);
    EXPECT_EQ(comm->retBytesWritten(), 5u);
    comm->resetBytesWritten();
    EXPECT_EQ(comm->retBytesWritten(), 0u);
}

TEST_F(UartCommExchange, MessageAnswerFillsSlotBytesZeroToSix) {
    const Bytes answer = frameOf(MESSAGE_OK);
    exchange(concat({0x00}, answer));
    EXPECT_EQ(comm->retAck(), 0x00);
    EXPECT_EQ(rxSlice(0, 7), answer);
    EXPECT_EQ(comm->retLastRxBufferIdx(), 7u);
    EXPECT_EQ(comm->retBytesRead(), 1u);
    EXPECT_EQ(comm->retFrameSlotCounter(), 1u);
    EXPECT_EQ(judged().verdict, Verdict::Good);
    const Answer taken = comm->retAnswer();
    EXPECT_EQ(taken.ack, 0x00);
    EXPECT_TRUE(taken.whole);
    EXPECT_EQ(taken.code, 0x3B);
    EXPECT_EQ(taken.data, Bytes{0x00});
    EXPECT_EQ(taken.fault, "");

    Bytes next = MASS_ERASE_PACKET;
    comm->transmitBuffer(&next);  // its answer has not been read yet
    EXPECT_EQ(comm->retAnswer().ack, 0xFF);
    EXPECT_FALSE(comm->retAnswer().whole);
}

TEST_F(UartCommExchange, ChunkAnswersFillSuccessiveSlots) {
    const std::vector<size_t> sizes{256, 256, 10};
    for (size_t k = 0; k < sizes.size(); ++k) {
        SCOPED_TRACE(k);
        // A different seed for each chunk makes a chunk stored in the wrong slot visible.
        const Bytes payload = dataAnswer(sizes[k], static_cast<uint8_t>(k * 7));
        exchange(concat({0x00}, frameOf(payload)));
        const Answer answer = comm->retAnswer();  // this chunk's, from its own slot
        EXPECT_TRUE(answer.whole);
        EXPECT_EQ(answer.code, 0x3A);
        EXPECT_EQ(answer.data, Bytes(payload.begin() + 1, payload.end()));
    }
    EXPECT_EQ(comm->retLastRxBufferIdx(), 540u);  // 262 + 262 + 16
    EXPECT_EQ(comm->retBytesRead(), 522u);
    // Checked again after all chunks have arrived, to show that a later one did not overwrite an
    // earlier one. Slot k starts at 262 * k, so the third frame occupies 524 to 539.
    for (size_t k = 0; k < sizes.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(rxSlice(262 * k, sizes[k] + 6),
                  frameOf(dataAnswer(sizes[k], static_cast<uint8_t>(k * 7))));
    }
    comm->resetIdxAcc();
    EXPECT_EQ(comm->retLastRxBufferIdx(), 0u);
    EXPECT_EQ(comm->retBytesRead(), 0u);
    exchange(concat({0x00}, frameOf(MESSAGE_OK)));
    EXPECT_EQ(rxSlice(0, 7), frameOf(MESSAGE_OK));  // back in slot 0
    EXPECT_EQ(comm->retLastRxBufferIdx(), 7u);
}

struct AnswerCase {
    const char* name;
    Bytes reply;       // what the target sends after the frame
    uint8_t ack;       // acknowledgement byte afterwards
    uint32_t rxIndex;  // last receive index afterwards
    uint32_t slots;    // frames counted
    uint32_t bytesRead;
    uint8_t errorAck;  // as decoded, with its message
    std::string ackMessage;
    std::string fault;   // the transport's verdict; empty when the exchange is sound
    // For a refused acknowledgement this is the whole seven-byte frame; for a wrong header byte it
    // is 7 - 3 = 4, since reading stops after the header.
    size_t leftWaiting;  // reply bytes the transport must not have read
    bool whole;          // retAnswer says a whole, intact frame came
};

// GoogleTest finds this by argument type, so it must stay in the namespace of AnswerCase. It makes
// failures show the case name instead of a dump of the struct.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class UartCommAnswer : public UartCommExchange, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(UartCommAnswer, IsJudgedAsExpected) {
    const AnswerCase& c = GetParam();
    exchange(c.reply);
    EXPECT_EQ(comm->retAck(), c.ack);
    EXPECT_EQ(comm->retLastRxBufferIdx(), c.rxIndex);
    EXPECT_EQ(comm->retFrameSlotCounter(), c.slots);
    EXPECT_EQ(comm->retBytesRead(), c.bytesRead);
    EXPECT_EQ(pty.waitForHostInput(c.leftWaiting), c.leftWaiting);
    const AnswerJudgement judgement = judged();
    EXPECT_EQ(judgement.verdict == Verdict::AckError, c.errorAck == 1);
    EXPECT_EQ(judgement.ackMessage, c.ackMessage);
    if (c.fault.empty()) {
        EXPECT_THAT(judgement.statusMessage,
                    ::testing::Not(::testing::AnyOf(NO_ANSWER, BAD_CHECKSUM, TOO_LONG)));
    } else {
        EXPECT_EQ(judgement.statusMessage, c.fault);
    }
    const Answer answer = comm->retAnswer();
    EXPECT_EQ(answer.ack, c.ack);
    EXPECT_EQ(answer.whole, c.whole);
    EXPECT_EQ(answer.fault, c.fault);
}

// Flipping one bit of the last byte guarantees a checksum that differs from the right one. The
// frame must not be empty.
Bytes withBadChecksum(Bytes frame) {
    frame.back() ^= 0x01;
    return frame;
}

Bytes withFirstByte(Bytes frame, uint8_t first) {
    frame.front() = first;
    return frame;
}

// The table must stay below the message constants and MESSAGE_OK, because objects at namespace
// scope are initialised in the order they appear in the file. Note that a frame with a wrong
// checksum still fills its slot and is counted, with index 7 and one byte read, although `whole`
// is false.
const AnswerCase ANSWER_CASES[] = {
    {"Accepted", concat({0x00}, frameOf({0x3B, 0x05})), 0x00, 7, 1, 1, 0, "", "", 0, true},
    {"RefusedAckReadsNoFrame", concat({0x52}, frameOf(MESSAGE_OK)), 0x52, 0, 0, 0, 1,
     "[ACK_ERROR_MESSAGE]Checksum incorrect!", "", 7, false},
    {"HeaderByteNot0x80", concat({0x00}, withFirstByte(frameOf(MESSAGE_OK), 0x81)), 0x00, 3, 0, 0,
     0, "", NO_ANSWER, 4, false},
    {"AnswerChecksumWrong", concat({0x00}, withBadChecksum(frameOf(MESSAGE_OK))), 0x00, 7, 1, 1, 0,
     "", BAD_CHECKSUM, 0, false},
    // 0x3A and 257 data bytes: one byte more than a slot holds; nothing stored past
    // the header and the rest read away.
    {"LongerThanSlot", concat({0x00}, frameOf(dataAnswer(257, 1))), 0x00, 3, 0, 0, 0, "", TOO_LONG,
     0, false},
    {"LengthFieldAtMaximum",
     {0x00, 0x80, 0xFF, 0xFF, 0x3A, 1, 2, 3},
     0x00,
     3,
     0,
     0,
     0,
     "",
     TOO_LONG,
     0,
     false},
    // The two time-outs: about one second each. A missing acknowledgement is no fault
    // of the exchange: the decoder reports the 0xFF left in place.
    {"NoAcknowledgement",
     {},
     0xFF,
     0,
     0,
     0,
     1,
     "[ACK_ERROR_MESSAGE]Unknown ACK value!",
     "",
     0,
     false},
    {"NoFrameAfterAcknowledgement", {0x00}, 0x00, 0, 0, 0, 0, "", NO_ANSWER, 0, false},
};

// The names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, UartCommAnswer, ::testing::ValuesIn(ANSWER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UartCommExchange, LongerThanSlotStoresNothingBehindTheHeader) {
    exchange(concat({0x00}, frameOf(dataAnswer(300, 1))));
    const Bytes& rx = *comm->retPtrRxBuffer();
    // The payload is 301 bytes with the response code, 0x012D, sent low byte first.
    EXPECT_EQ(rxSlice(0, 3), (Bytes{0x80, 0x2D, 0x01}));
    // The untouched buffer holds zeros, so a single non-zero payload byte stored behind the header
    // would lower the count.
    EXPECT_EQ(std::count(rx.begin() + 3, rx.end(), 0), static_cast<long>(rx.size() - 3));
}

TEST_F(UartCommExchange, AnswerBeyondTheLastSlotIsRefused) {
    for (int k = 0; k < 256; ++k) {
        exchange(concat({0x00}, frameOf(dataAnswer(256, static_cast<uint8_t>(k)))));
        ASSERT_EQ(comm->retFrameSlotCounter(), static_cast<uint32_t>(k + 1));
    }
    EXPECT_EQ(comm->retLastRxBufferIdx(), 256u * 262u);
    EXPECT_EQ(judged().verdict, Verdict::Good);  // the last slot still holds a whole frame

    exchange(concat({0x00}, frameOf(MESSAGE_OK)));
    EXPECT_EQ(comm->retLastRxBufferIdx(), 256u * 262u);
    EXPECT_EQ(comm->retFrameSlotCounter(), 256u);
    EXPECT_EQ(pty.waitingForHost(), 0u);
    EXPECT_EQ(judged().statusMessage, TOO_LONG);
    EXPECT_FALSE(comm->retAnswer().whole);
}

TEST_F(UartCommExchange, AcknowledgementOnlyCallsReadOneByteEach) {
    const Bytes pending = frameOf(MESSAGE_OK);
    // Zero and a negative count both mean that only the acknowledgement is wanted. The first pass
    // leaves seven bytes unread; the second finds exactly seven again, not fourteen, so the
    // leftovers were dropped in between.
    for (int expected : {0, -1}) {
        SCOPED_TRACE(expected);
        exchange(concat({0x00, 0x56}, pending), expected);
        EXPECT_EQ(comm->retAck(), 0x00);
        // Nothing is sent before this second call, and 0x56 was written along with the first
        // acknowledgement. Receiving must therefore not discard input that is already waiting.
        comm->receiveBuffer(expected);
        EXPECT_EQ(comm->retAck(), 0x56);
        EXPECT_EQ(comm->retAnswer().ack, 0x56);
        EXPECT_FALSE(comm->retAnswer().whole);  // no frame was asked for
        EXPECT_EQ(comm->retAnswer().fault, "");
        EXPECT_EQ(comm->retLastRxBufferIdx(), 0u);
        EXPECT_EQ(comm->retBytesRead(), 0u);
        EXPECT_EQ(pty.waitForHostInput(pending.size()), pending.size());  // frame left alone
    }
}

TEST_F(UartCommExchange, StaleRestOfAnswerIsNotTakenForTheNextOne) {
    exchange(concat({0x00}, withFirstByte(frameOf(MESSAGE_OK), 0x81)));
    EXPECT_EQ(judged().statusMessage, NO_ANSWER);
    ASSERT_EQ(pty.waitForHostInput(4), 4u);  // 0x3B 0x00 and the checksum

    comm->resetIdxAcc();
    exchange(concat({0x00}, frameOf(MESSAGE_OK)));
    EXPECT_EQ(comm->retAck(), 0x00);
    EXPECT_EQ(rxSlice(0, 7), frameOf(MESSAGE_OK));
    const AnswerJudgement judgement = judged();
    EXPECT_EQ(judgement.verdict, Verdict::Good);
    EXPECT_EQ(judgement.statusMessage, "");
}

TEST_F(UartCommExchange, AnswerCutShortThenLateIsNotTakenForTheNextOne) {
    const Bytes answer = frameOf(MESSAGE_OK);
    const Bytes head(answer.begin(), answer.begin() + 4);  // header and response code
    const Bytes tail(answer.begin() + 4, answer.end());
    exchange(concat({0x00}, head));  // waits out the time-out
    EXPECT_EQ(comm->retLastRxBufferIdx(), 4u);
    EXPECT_EQ(comm->retFrameSlotCounter(), 0u);
    EXPECT_EQ(comm->retBytesRead(), 0u);
    EXPECT_EQ(judged().statusMessage, NO_ANSWER);

    pty.write(tail);  // the rest arrives after the time-out
    ASSERT_EQ(pty.waitForHostInput(tail.size()), tail.size());
    comm->resetIdxAcc();
    exchange(concat({0x00}, frameOf({0x3B, 0x07})));
    EXPECT_EQ(rxSlice(0, 7), frameOf({0x3B, 0x07}));
    const AnswerJudgement judgement = judged();
    EXPECT_EQ(judgement.ackMessage, "");
    EXPECT_EQ(judgement.statusMessage, "[ERROR_MESSAGE]Unknown Command!");
}

TEST_F(UartCommExchange, WriteFailureIsReportedOnBothWritePaths) {
    for (Family family : {Family::Flash, Family::G871x}) {
        SCOPED_TRACE(family == Family::G871x ? "byte by byte" : "bulk");
        mode.family = family;
        // Does nothing on the second pass, where the line is already hung up. The host's own
        // descriptor stays open, so the error comes from the write itself.
        pty.closeMaster();
        Bytes packet = MASS_ERASE_PACKET;
        try {
            comm->transmitBuffer(&packet);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), WRITE_ERROR);
        }
    }
}

// Reading from a closed port is not an error and just leaves 0xFF as the acknowledgement, whereas
// writing throws.
TEST_F(UartCommExchange, ClosedPortReadsNothingAndRefusesWrites) {
    comm->close();
    comm->close();  // closing twice does nothing
    comm->receiveBuffer(1);
    EXPECT_EQ(comm->retAck(), 0xFF);
    EXPECT_EQ(comm->retLastRxBufferIdx(), 0u);
    Bytes packet = MASS_ERASE_PACKET;
    EXPECT_THROW(comm->transmitBuffer(&packet), std::runtime_error);
}

TEST_F(UartCommExchange, ChangeBaudRateSetsStandardRateAndSettles) {
    // Drops any pauses recorded during init, so the list below holds only those of the rate
    // change.
    comm->pauses.clear();
    comm->changeBaudRate(19200);
    EXPECT_EQ(pty.hostRate(), 19200u);
    EXPECT_EQ(comm->pauses, (std::vector<uint32_t>{UartComm::RATE_SETTLE_MS}));
    try {
        comm->changeBaudRate(12345);  // not a standard rate
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& error) {
        // Boost puts the name of the failed operation in front of the system's text, which can
        // vary, so only the start is compared.
        EXPECT_THAT(error.what(), ::testing::StartsWith("set_option"));
    }
}

}  // namespace

// A frame prepared with its rule goes out the moment the answer before it is in, whole, intact,
// accepted and good by the rule, before that answer is handed back; its own exchange then sends
// nothing more. In every other case it goes out in its own exchange, once.
TEST_F(UartCommExchange, APreparedFrameGoesOutAheadOnlyBehindAGoodAnswer) {
    const Bytes first{0x10, 0x00, 0x44, 0x00, 0xAA};   // RX_DATA_BLOCK, one byte
    const Bytes second{0x10, 0x01, 0x44, 0x00, 0xBB};  // the next one
    struct Case {
        const char* name;
        Bytes reply;  // to the first frame
        bool yes;     // what the rule says
        bool asked;   // the rule is asked at all
        bool ahead;   // the second frame is out before the first answer is handed back
    };
    const Case cases[] = {
        {"a good answer", concat({0x00}, frameOf(MESSAGE_OK)), true, true, true},
        {"the rule says no", concat({0x00}, frameOf(MESSAGE_OK)), false, true, false},
        {"a wrong checksum", concat({0x00}, withBadChecksum(frameOf(MESSAGE_OK))), true, false,
         false},
        {"a refusing acknowledgement", {0x52}, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> asked;  // code and data the rule was asked about
        comm->exchange(first, Expected::answer(1), [&] {
            EXPECT_EQ(pty.readFrame(), frameOf(first));
            comm->prepareNext(second, [&](uint8_t code, const uint8_t* data, size_t size) {
                asked.push_back(concat({code}, Bytes(data, data + size)));
                return c.yes;
            });
            pty.write(c.reply);
        });
        EXPECT_EQ(asked, c.asked ? std::vector<Bytes>{MESSAGE_OK} : std::vector<Bytes>{});
        EXPECT_EQ(comm->sentAhead(), c.ahead);
        EXPECT_EQ(pty.read(frameOf(second).size(), 50), c.ahead ? frameOf(second) : Bytes{});

        const Answer answer = comm->exchange(second, Expected::answer(1), [&] {
            if (!c.ahead) {
                EXPECT_EQ(pty.readFrame(), frameOf(second));
            }
            pty.write(concat({0x00}, frameOf({0x3B, 0x07})));
        });
        EXPECT_EQ(pty.read(1, 50), Bytes{});  // nothing went out twice
        EXPECT_FALSE(comm->sentAhead());
        EXPECT_EQ(answer.sent, frameOf(second));
        EXPECT_EQ(answer.written, 1u);
        EXPECT_EQ(answer.data, Bytes{0x07});
    }
}

// The runner never does it, but an exchange of another packet after a frame went out ahead
// waits until that frame's answer has passed, so it is not taken for its own.
TEST_F(UartCommExchange, AnotherPacketAfterAFrameSentAheadDoesNotTakeItsAnswer) {
    const Bytes block{0x10, 0x00, 0x44, 0x00, 0xAA};
    comm->exchange(block, Expected::answer(1), [&] {
        ASSERT_EQ(pty.readFrame(), frameOf(block));
        comm->prepareNext(block, [](uint8_t, const uint8_t*, size_t) { return true; });
        pty.write(concat({0x00}, frameOf(MESSAGE_OK)));
    });
    ASSERT_TRUE(comm->sentAhead());
    ASSERT_EQ(pty.readFrame(), frameOf(block));
    pty.write(concat({0x00}, frameOf({0x3B, 0x05})));  // the answer to the frame sent ahead

    const Answer answer = comm->exchange(MASS_ERASE_PACKET, Expected::answer(1), [&] {
        EXPECT_EQ(pty.readFrame(), frameOf(MASS_ERASE_PACKET));
        pty.write(concat({0x00}, frameOf(MESSAGE_OK)));
    });
    EXPECT_EQ(answer.sent, frameOf(MASS_ERASE_PACKET));
    EXPECT_TRUE(answer.whole);
    EXPECT_EQ(answer.data, Bytes{0x00});
}
