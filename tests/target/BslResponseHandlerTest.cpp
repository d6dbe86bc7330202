// Decoding of acknowledgements and answers, at the serial and the USB positions.

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "target/BslResponseHandler.h"
#include "util/Util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Params = std::vector<std::string>;

// The answer layouts of the two transports, as each states its own.
AnswerLayout layoutOf(Protocol protocol) {
    // A default-constructed AnswerLayout serves UART, I2C and SPI as it is. Only USB overrides it,
    // so a changed default shows up in the serial cases first.
    AnswerLayout layout;  // serial frame: 0x80, two length bytes, code
    if (protocol == Protocol::Usb) {
        // The counted part starts right behind the two head bytes and begins with the code, so
        // both offsets are 2. A report with length 5 at position 4 therefore ends before position
        // 4 + 2 + 5 = 11.
        layout.packetOffset = 2;  // report id, length
        layout.codeOffset = 2;
        layout.checksumBytes = 0;
        layout.dataPerPacket = 32;
        // With no acknowledgement byte on this link, the USB cases below expect the report id to
        // be judged in its place.
        layout.acknowledged = false;
        layout.countsDataBytes = true;
        layout.hasLineRate = false;
    }
    return layout;
}

// The handler of the transport a mode's protocol gets.
class TestHandler : public BslResponseHandler {
public:
    TestHandler(ModeParams* mode, Util* util)
        : BslResponseHandler(util, layoutOf(mode->protocol)) {}
};

// The answer at rx[0] as the transport of `protocol` unframes it, with the transport's fault.
Answer unframed(Protocol protocol, uint8_t ack, const Bytes& rx, const std::string& fault = "") {
    Answer answer = AnswerFrame::unframe(layoutOf(protocol), ack, rx, 0, rx.size());
    answer.fault = fault;
    return answer;
}

// How a transport lays out one answer in its receive buffer.
struct Layout {
    // Selects the framing in answer() and, through modeFor() and layoutOf(), the positions the
    // handler reads. Both sides of a test thus follow the same link.
    Protocol protocol;
    // Used only in the trace texts that tell which link a failing case ran on.
    const char* name;
    // Index of the first byte behind the code in a buffer made by answer(): 4 after the header,
    // two length bytes and the code, 3 after the report id, one length byte and the code.
    uint8_t dataIndex;  // what the executor passes to translateResponse
};

// For tests in which the acknowledgement byte counts, which it does not over USB. Entry 0 also
// stands for UART where one serial link is enough.
const Layout SERIAL_LAYOUTS[] = {
    {Protocol::Uart, "UART", 4},
    {Protocol::I2c, "I2C", 4},
    {Protocol::Spi, "SPI", 4},
};

// The order matters: tests take USB as entry 3 and UART as entry 0, so a new link belongs at the
// end.
const Layout ALL_LAYOUTS[] = {
    {Protocol::Uart, "UART", 4},
    {Protocol::I2c, "I2C", 4},
    {Protocol::Spi, "SPI", 4},
    {Protocol::Usb, "USB", 3},
};

// A serial frame: 0x80, length low, length high, code, data, CRC (not checked here);
// a USB report: report id, length, code, data.
Bytes answer(const Layout& layout, uint8_t code, const Bytes& data) {
    // The length counts the code and the data, but neither the head nor the CRC: two data bytes
    // give 3. It has to fit one byte, which allows 254 data bytes at most. Longer frames are
    // written out by hand in UNFRAME_CASES.
    const auto length = static_cast<uint8_t>(1 + data.size());
    Bytes rx;
    if (layout.protocol == Protocol::Usb) {
        rx = {0x3F, length, code};
    } else {
        // The high length byte is fixed at zero because the length above never exceeds one byte.
        rx = {0x80, length, 0x00, code};
    }
    rx.insert(rx.end(), data.begin(), data.end());
    // These bytes lie outside the counted length. A decoder that ran on to the end of the buffer
    // would return them as data, and the comparisons in the unframing test would show it.
    if (layout.protocol != Protocol::Usb) {
        rx.push_back(0xC3);  // CRC low, arbitrary
        rx.push_back(0x5A);  // CRC high, arbitrary
    }
    return rx;
}

// Fills in the command word and its parameters only; other members of CommandParams keep their
// defaults, so these tests do not depend on them.
CommandParams makeCommand(Command command, Params params = {}) {
    CommandParams c;
    c.command = command;
    c.params = std::move(params);
    return c;
}

// GoogleTest builds a new fixture object for each test, so no state passes between tests. Within a
// test, state lives in the handler, and whether a handler is shared between cases is part of what
// the test checks.
class BslResponseHandlerTest : public ::testing::Test {
protected:
    // Returns the mode by value. The caller has to keep it in a named variable, since TestHandler
    // is given its address.
    ModeParams modeFor(const Layout& layout) {
        ModeParams mode;
        mode.protocol = layout.protocol;
        return mode;
    }

    // Shared by the handlers of one test, and also used to format the trace texts.
    Util util;
};

// ---------------------------------------------------------------------------------------------
// Acknowledgement

struct AckCase {
    // The byte handed to processResponse() beside the buffer; it is not part of the frame that
    // answer() builds.
    uint8_t ack;
    uint8_t errorAck;
    const char* message;
};

// Codes 0x51 to 0x56 have texts of their own. The neighbours 0x50 and 0x57 pin both ends of that
// range, and any other non-zero value listed falls back to the unknown text.
const AckCase ACK_CASES[] = {
    {0x00, 0, ""},                                                             // accepted
    {0x51, 1, "[ACK_ERROR_MESSAGE]Header incorrect!"},                         // header
    {0x52, 1, "[ACK_ERROR_MESSAGE]Checksum incorrect!"},                       // checksum
    {0x53, 1, "[ACK_ERROR_MESSAGE]Packet size is Zero!"},                      // size zero
    {0x54, 1, "[ACK_ERROR_MESSAGE]Packet Size exceeds maximum buffer size!"},  // too long
    {0x55, 1, "[ACK_ERROR_MESSAGE]Unknown Error!"},                            // unknown error
    {0x56, 1, "[ACK_ERROR_MESSAGE]Unknown Baud Rate!"},                        // rate
    {0xFF, 1, "[ACK_ERROR_MESSAGE]Unknown ACK value!"},                        // no ack at all
    {0x50, 1, "[ACK_ERROR_MESSAGE]Unknown ACK value!"},                        // below the codes
    {0x57, 1, "[ACK_ERROR_MESSAGE]Unknown ACK value!"},                        // above the codes
    {0x80, 1, "[ACK_ERROR_MESSAGE]Unknown ACK value!"},                        // frame header
};

// Runs all acknowledgement values through one handler per link, each with the same successful
// answer, so the acknowledgement is the only thing that varies.
TEST_F(BslResponseHandlerTest, SerialAcknowledgementBecomesFlagAndText) {
    for (const Layout& layout : SERIAL_LAYOUTS) {
        ModeParams mode = modeFor(layout);
        TestHandler handler(&mode, &util);
        // A message answer with status 0. Its status flag has to stay 0 even in the cases where
        // the acknowledgement is an error.
        Bytes rx = answer(layout, 0x3B, {0x00});
        for (const AckCase& c : ACK_CASES) {
            SCOPED_TRACE(std::string(layout.name) + " ack 0x" +
                         util.convertByteToString(c.ack, false));
            handler.processResponse(c.ack, &rx);
            EXPECT_EQ(handler.retErrorAck(), c.errorAck);
            EXPECT_EQ(handler.retErrorAckMessage(), c.message);
            // The answer is judged on its own, whatever the acknowledgement was.
            EXPECT_EQ(handler.retErrorStatus(), 0);
            EXPECT_EQ(handler.retErrorStatusMessage(), "");
        }
    }
}

// The two results are independent: acknowledgement 0x52 and status 0x05 arrive together, and each
// has to leave its own flag and text. A handler that stopped at the bad acknowledgement would lose
// the password error.
TEST_F(BslResponseHandlerTest, BadAcknowledgementStillDecodesTheStatus) {
    ModeParams mode = modeFor(SERIAL_LAYOUTS[0]);
    TestHandler handler(&mode, &util);
    Bytes rx = answer(SERIAL_LAYOUTS[0], 0x3B, {0x05});
    handler.processResponse(0x52, &rx);
    EXPECT_EQ(handler.retErrorAck(), 1);
    EXPECT_EQ(handler.retErrorAckMessage(), "[ACK_ERROR_MESSAGE]Checksum incorrect!");
    EXPECT_EQ(handler.retErrorStatus(), 1);
    EXPECT_EQ(handler.retErrorStatusMessage(), "[ERROR_MESSAGE]BSL Password is error!");
}

struct ReportIdCase {
    // Overwrites the report id of an otherwise well-formed report.
    uint8_t firstByte;
    uint8_t ack;  // passed along, must not matter over USB
    uint8_t errorAck;
    const char* message;
};

// Only 0x3F passes as the first byte. The three rows with 0x3F differ just in the acknowledgement,
// which shows that the byte has no influence here.
const ReportIdCase REPORT_ID_CASES[] = {
    {0x3F, 0x00, 0, ""},                                            // report, ack 0
    {0x3F, 0x51, 0, ""},                                            // report, serial error ack
    {0x3F, 0xFF, 0, ""},                                            // report, no ack byte
    {0x80, 0x00, 1, "[ERROR_MESSAGE]Answer is not a BSL report!"},  // a serial frame
    {0x00, 0x00, 1, "[ERROR_MESSAGE]Answer is not a BSL report!"},  // nothing received
    {0x3E, 0x00, 1, "[ERROR_MESSAGE]Answer is not a BSL report!"},  // near miss
};

// Over USB the acknowledgement flag is derived from the first byte of the buffer instead of from
// the first argument of processResponse().
TEST_F(BslResponseHandlerTest, UsbReportIdDecidesTheAcknowledgement) {
    const Layout& usb = ALL_LAYOUTS[3];
    ModeParams mode = modeFor(usb);
    TestHandler handler(&mode, &util);
    for (const ReportIdCase& c : REPORT_ID_CASES) {
        SCOPED_TRACE("first byte 0x" + util.convertByteToString(c.firstByte, false) + ", ack 0x" +
                     util.convertByteToString(c.ack, false));
        // The report is built correctly first and then changed in one place, so a failure can only
        // come from the id.
        Bytes rx = answer(usb, 0x3B, {0x00});
        rx[0] = c.firstByte;
        handler.processResponse(c.ack, &rx);
        EXPECT_EQ(handler.retErrorAck(), c.errorAck);
        EXPECT_EQ(handler.retErrorAckMessage(), c.message);
        // The code and status stay at their USB positions even under a wrong id, so the status is
        // still decoded as success.
        EXPECT_EQ(handler.retErrorStatus(), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Status of the answer

struct StatusCase {
    // 0x3B marks a message answer, whose next byte is a status; 0x3A marks a data answer, whose
    // next byte is payload and must not be judged.
    uint8_t code;
    uint8_t status;  // the byte after the code
    uint8_t errorStatus;
    const char* message;
};

// The same byte 0x05 is an error behind 0x3B and harmless behind 0x3A. With any other code listed,
// the answer is refused although the byte behind it is 0x00. Status values from 0x08 on are quoted
// in the text as two lower-case hex digits.
const StatusCase STATUS_CASES[] = {
    {0x3B, 0x00, 0, ""},                                                         // success
    {0x3B, 0x01, 1, "[ERROR_MESSAGE]Flash write check failed!"},                 // write check
    {0x3B, 0x02, 1, "[ERROR_MESSAGE]Flash fail bit set!"},                       // fail bit
    {0x3B, 0x03, 1, "[ERROR_MESSAGE]Voltage changed during Programming!"},       // voltage
    {0x3B, 0x04, 1, "[ERROR_MESSAGE]BSL is locked!"},                            // locked
    {0x3B, 0x05, 1, "[ERROR_MESSAGE]BSL Password is error!"},                    // password
    {0x3B, 0x06, 1, "[ERROR_MESSAGE]Writing is forbidden!"},                     // forbidden
    {0x3B, 0x07, 1, "[ERROR_MESSAGE]Unknown Command!"},                          // unknown command
    {0x3B, 0x08, 1, "[ERROR_MESSAGE]Unknown status value 0x08 in the answer!"},  // first unknown
    {0x3B, 0x09, 1, "[ERROR_MESSAGE]Unknown status value 0x09 in the answer!"},  // unknown
    {0x3B, 0xAB, 1, "[ERROR_MESSAGE]Unknown status value 0xab in the answer!"},  // lower case
    {0x3A, 0x00, 0, ""},                                                         // data answer
    {0x3A, 0x05, 0, ""},                                                         // data, not status
    {0x3A, 0xFF, 0, ""},                                                         // data, not status
    {0x00, 0x00, 1, "[ERROR_MESSAGE]Answer is not a BSL answer!"},               // nothing
    {0x3C, 0x00, 1, "[ERROR_MESSAGE]Answer is not a BSL answer!"},               // near miss
    {0x80, 0x00, 1, "[ERROR_MESSAGE]Answer is not a BSL answer!"},               // frame header
};

// Repeats each status case on all four links, which proves that the code is looked up at index 3
// on the serial links and at index 2 over USB.
TEST_F(BslResponseHandlerTest, StatusBecomesFlagAndTextAtEachPosition) {
    for (const Layout& layout : ALL_LAYOUTS) {
        ModeParams mode = modeFor(layout);
        TestHandler handler(&mode, &util);
        for (const StatusCase& c : STATUS_CASES) {
            SCOPED_TRACE(std::string(layout.name) + " code 0x" +
                         util.convertByteToString(c.code, false) + " status 0x" +
                         util.convertByteToString(c.status, false));
            // The second data byte is padding: it makes the length 3 and shows that only the byte
            // directly behind the code decides the status.
            Bytes rx = answer(layout, c.code, {c.status, 0x00});
            handler.processResponse(0x00, &rx);
            // Holds on every link: the serial ones get acknowledgement 0x00, and the USB report
            // carries the id 0x3F that answer() put in.
            EXPECT_EQ(handler.retErrorAck(), 0);
            EXPECT_EQ(handler.retErrorStatus(), c.errorStatus);
            EXPECT_EQ(handler.retErrorStatusMessage(), c.message);
        }
    }
}

// Guards against stale results: after an answer that raises both flags, a good one on the same
// handler has to clear both flags and both texts.
TEST_F(BslResponseHandlerTest, NextAnswerReplacesFlagsAndMessages) {
    for (const Layout& layout : ALL_LAYOUTS) {
        SCOPED_TRACE(layout.name);
        ModeParams mode = modeFor(layout);
        TestHandler handler(&mode, &util);
        Bytes bad = answer(layout, 0x3B, {0x04});
        bad[0] = 0x00;  // a broken USB report; a serial frame's first byte is not judged
        // 0x55 raises the acknowledgement flag on the serial links, while the zeroed first byte
        // does so over USB. Both are supplied so that one sequence works for all links.
        handler.processResponse(0x55, &bad);
        // ASSERT rather than EXPECT, because without both flags raised here the checks after the
        // good answer would prove nothing.
        ASSERT_EQ(handler.retErrorAck(), 1);
        ASSERT_EQ(handler.retErrorStatus(), 1);

        Bytes good = answer(layout, 0x3B, {0x00});
        handler.processResponse(0x00, &good);
        EXPECT_EQ(handler.retErrorAck(), 0);
        EXPECT_EQ(handler.retErrorAckMessage(), "");
        EXPECT_EQ(handler.retErrorStatus(), 0);
        EXPECT_EQ(handler.retErrorStatusMessage(), "");
    }
}

// ---------------------------------------------------------------------------------------------
// Faults the transport found in the exchange

struct ExchangeFaultCase {
    uint8_t ack;
    uint8_t code;
    uint8_t status;
    // The fault must leave this flag and its text untouched; only the status side is expected to
    // change, which is why the table has no status text.
    uint8_t errorAck;  // as the acknowledgement alone decides
    const char* ackMessage;
};

// The third row matters most: status 0x05 has a text of its own, yet the fault text has to win.
// The last row shows that a fault does not hide a bad acknowledgement on a serial link.
const ExchangeFaultCase EXCHANGE_FAULT_CASES[] = {
    {0x00, 0x3B, 0x00, 0, ""},                                      // answer looks perfect
    {0x00, 0x3A, 0x12, 0, ""},                                      // data answer
    {0x00, 0x3B, 0x05, 0, ""},                                      // a status error of its own
    {0x00, 0x00, 0x00, 0, ""},                                      // no BSL answer
    {0x51, 0x3B, 0x00, 1, "[ACK_ERROR_MESSAGE]Header incorrect!"},  // bad ack too
};

TEST_F(BslResponseHandlerTest, ExchangeFaultOverridesTheStatusOnly) {
    const std::string fault = "[ERROR_MESSAGE]Answer frame has a wrong checksum!";
    for (const Layout& layout : SERIAL_LAYOUTS) {
        for (const ExchangeFaultCase& c : EXCHANGE_FAULT_CASES) {
            SCOPED_TRACE(std::string(layout.name) + " ack 0x" +
                         util.convertByteToString(c.ack, false) + " code 0x" +
                         util.convertByteToString(c.code, false) + " status 0x" +
                         util.convertByteToString(c.status, false));
            const AnswerJudgement judgement = BslResponseHandler::judge(
                unframed(layout.protocol, c.ack, answer(layout, c.code, {c.status}), fault),
                layoutOf(layout.protocol));
            EXPECT_EQ(judgement.verdict, c.errorAck ? Verdict::AckError : Verdict::StatusError);
            EXPECT_EQ(judgement.ackMessage, c.ackMessage);
            EXPECT_EQ(judgement.statusMessage, fault);
        }
    }
}

// A message answer that announces no status byte: what stands behind its code (a checksum
// byte of 0x00, a report's zero padding) is no success.
TEST_F(BslResponseHandlerTest, AMessageAnswerWithoutItsStatusIsNoSuccess) {
    for (const Layout& layout : ALL_LAYOUTS) {
        SCOPED_TRACE(layout.name);
        Bytes rx = answer(layout, 0x3B, {});
        if (layout.protocol == Protocol::Usb) {
            rx.resize(64, 0x00);
        } else {
            rx[rx.size() - 2] = 0x00;  // the checksum's low byte
        }
        const AnswerJudgement judgement =
            BslResponseHandler::judge(unframed(layout.protocol, 0x00, rx), layoutOf(layout.protocol));
        EXPECT_EQ(judgement.verdict, Verdict::StatusError);
        EXPECT_EQ(judgement.statusMessage, "[ERROR_MESSAGE]Answer is not a BSL answer!");
    }
}

TEST_F(BslResponseHandlerTest, ExchangeFaultOverUsbIsTheOnlyVerdict) {
    const Layout& usb = ALL_LAYOUTS[3];
    const AnswerLayout layout = layoutOf(Protocol::Usb);
    const std::string fault = "[ERROR_MESSAGE]No answer from the target!";

    const AnswerJudgement good = BslResponseHandler::judge(
        unframed(Protocol::Usb, 0x00, answer(usb, 0x3B, {0x00}), fault), layout);
    EXPECT_EQ(good.verdict, Verdict::StatusError);
    EXPECT_EQ(good.statusMessage, fault);

    // Nothing came into a fresh buffer: its first byte is no report id, but the time-out is
    // what happened.
    const Bytes silent(8, 0x00);
    const AnswerJudgement none =
        BslResponseHandler::judge(unframed(Protocol::Usb, 0x00, silent, fault), layout);
    EXPECT_EQ(none.verdict, Verdict::StatusError);
    EXPECT_EQ(none.ackMessage, "");
    EXPECT_EQ(none.statusMessage, fault);

    // Without a fault the same buffer is still no report.
    const AnswerJudgement noReport =
        BslResponseHandler::judge(unframed(Protocol::Usb, 0x00, silent), layout);
    EXPECT_EQ(noReport.verdict, Verdict::AckError);
    EXPECT_EQ(noReport.ackMessage, "[ERROR_MESSAGE]Answer is not a BSL report!");
}

// ---------------------------------------------------------------------------------------------
// Answers as values: judged, and unframed from a receive buffer

Answer makeAnswer(uint8_t ack, uint8_t reportId, uint8_t code, Bytes data, std::string fault = "") {
    Answer a;
    a.ack = ack;
    a.reportId = reportId;
    // Has to be worked out before the fault is moved away further down; afterwards the parameter's
    // content is no longer reliable. An answer counts as whole exactly when it carries no fault.
    a.whole = fault.empty();
    a.code = code;
    a.data = std::move(data);
    a.fault = std::move(fault);
    return a;
}

// One answer with both kinds of outcome: the returned verdict, and the flags and texts left behind
// in the handler. Keeping them in one row ties the two together.
struct JudgeCase {
    const char* name;
    Answer answer;     // as a transport would hand it over
    // When both flags are raised, the acknowledgement decides the verdict: 0xFF together with
    // status 0x05 gives AckError, although the status text is set too.
    Verdict verdict;   // what judgeAnswer returns
    uint8_t errorAck;  // this and the three below: what it leaves for the executor to read
    const char* ackMessage;
    uint8_t errorStatus;
    const char* statusMessage;
};

// Goes in as a fault and has to come back unchanged, unlike the two texts after it, which the
// handler produces itself. NOT_A_REPORT is expected as the acknowledgement text in spite of its
// [ERROR_MESSAGE] tag.
const char* const NO_ANSWER = "[ERROR_MESSAGE]No answer from the target!";
const char* const NOT_AN_ANSWER = "[ERROR_MESSAGE]Answer is not a BSL answer!";
const char* const NOT_A_REPORT = "[ERROR_MESSAGE]Answer is not a BSL report!";

// In this order on one handler, so flags and messages left from the case before would show.
const JudgeCase SERIAL_JUDGE_CASES[] = {
    {"message answer, success", makeAnswer(0x00, 0, 0x3B, {0x00}), Verdict::Good, 0, "", 0, ""},
    {"refused by acknowledgement", makeAnswer(0x52, 0, 0x3B, {0x00}), Verdict::AckError, 1,
     "[ACK_ERROR_MESSAGE]Checksum incorrect!", 0, ""},
    {"data answer", makeAnswer(0x00, 0, 0x3A, {0x05, 0x07}), Verdict::Good, 0, "", 0, ""},
    {"no acknowledgement came", makeAnswer(0xFF, 0, 0x3B, {0x05}), Verdict::AckError, 1,
     "[ACK_ERROR_MESSAGE]Unknown ACK value!", 1, "[ERROR_MESSAGE]BSL Password is error!"},
    {"refused by status", makeAnswer(0x00, 0, 0x3B, {0x05}), Verdict::StatusError, 0, "", 1,
     "[ERROR_MESSAGE]BSL Password is error!"},
    {"unknown status", makeAnswer(0x00, 0, 0x3B, {0x09}), Verdict::StatusError, 0, "", 1,
     "[ERROR_MESSAGE]Unknown status value 0x09 in the answer!"},
    {"message answer without its status", makeAnswer(0x00, 0, 0x3B, {}), Verdict::StatusError, 0,
     "", 1, NOT_AN_ANSWER},
    {"no BSL answer", makeAnswer(0x00, 0, 0x00, {0x00}), Verdict::StatusError, 0, "", 1,
     NOT_AN_ANSWER},
    {"fault over a good-looking answer", makeAnswer(0x00, 0, 0x3B, {0x00}, NO_ANSWER),
     Verdict::StatusError, 0, "", 1, NO_ANSWER},
    {"fault and a refusal", makeAnswer(0x51, 0, 0x3A, {}, NO_ANSWER), Verdict::AckError, 1,
     "[ACK_ERROR_MESSAGE]Header incorrect!", 1, NO_ANSWER},
    {"report id means nothing here", makeAnswer(0x00, 0x3F, 0x3A, {}), Verdict::Good, 0, "", 0, ""},
};

// Most rows pass 0xFF, which would be an acknowledgement error on a serial link, and still expect
// it to be ignored. A fault also comes before the report id: id 0x55 with a cut report gives
// StatusError, not AckError.
const JudgeCase USB_JUDGE_CASES[] = {
    {"message answer, success", makeAnswer(0xFF, 0x3F, 0x3B, {0x00}), Verdict::Good, 0, "", 0, ""},
    {"not a report", makeAnswer(0xFF, 0x00, 0x3B, {0x00}), Verdict::AckError, 1, NOT_A_REPORT, 0,
     ""},
    {"data answer, acknowledgement byte not looked at", makeAnswer(0x52, 0x3F, 0x3A, {0x12}),
     Verdict::Good, 0, "", 0, ""},
    {"refused by status", makeAnswer(0xFF, 0x3F, 0x3B, {0x07}), Verdict::StatusError, 0, "", 1,
     "[ERROR_MESSAGE]Unknown Command!"},
    {"cut report", makeAnswer(0xFF, 0x3F, 0x3B, {0x00}, "[ERROR_MESSAGE]Cut!"),
     Verdict::StatusError, 0, "", 1, "[ERROR_MESSAGE]Cut!"},
    {"no report into a fresh buffer", makeAnswer(0xFF, 0x00, 0x00, {}, NO_ANSWER),
     Verdict::StatusError, 0, "", 1, NO_ANSWER},
    {"cut report with a wrong id", makeAnswer(0xFF, 0x55, 0x3B, {0x00}, "[ERROR_MESSAGE]Cut!"),
     Verdict::StatusError, 0, "", 1, "[ERROR_MESSAGE]Cut!"},
};

TEST_F(BslResponseHandlerTest, JudgeAnswerSetsFlagsAndMessagesAndSaysTheVerdict) {
    struct Table {
        const Layout& layout;
        const JudgeCase* begin;
        const JudgeCase* end;
    };
    const Table tables[] = {
        {SERIAL_LAYOUTS[0], std::begin(SERIAL_JUDGE_CASES), std::end(SERIAL_JUDGE_CASES)},
        {ALL_LAYOUTS[3], std::begin(USB_JUDGE_CASES), std::end(USB_JUDGE_CASES)},
    };
    for (const Table& table : tables) {
        ModeParams mode = modeFor(table.layout);
        TestHandler handler(&mode, &util);
        for (const JudgeCase* c = table.begin; c != table.end; ++c) {
            SCOPED_TRACE(std::string(table.layout.name) + ": " + c->name);
            EXPECT_EQ(handler.judgeAnswer(c->answer), c->verdict);
            // The flags the handler keeps are those of the one judgement.
            const AnswerJudgement judgement =
                BslResponseHandler::judge(c->answer, layoutOf(table.layout.protocol));
            EXPECT_EQ(judgement.verdict, c->verdict);
            EXPECT_EQ(judgement.ackMessage, c->ackMessage);
            EXPECT_EQ(judgement.statusMessage, c->statusMessage);
            EXPECT_EQ(handler.retErrorAck(), c->errorAck);
            EXPECT_EQ(handler.retErrorAckMessage(), c->ackMessage);
            EXPECT_EQ(handler.retErrorStatus(), c->errorStatus);
            EXPECT_EQ(handler.retErrorStatusMessage(), c->statusMessage);
        }
    }
}

// Appends counting bytes that wrap after 255. With a count of 258 the tail is 0 to 255, then 0 and
// 1; the last two take the place of the checksum, so the expected data is the first 256 bytes.
Bytes withLongBody(Bytes head, size_t count) {
    for (size_t i = 0; i < count; ++i) head.push_back(static_cast<uint8_t>(i));
    return head;
}

struct UnframeCase {
    const char* name;
    Protocol protocol;
    // The whole receive buffer, possibly with an earlier answer in front or unrelated bytes
    // behind.
    Bytes rx;
    // The head, the code and the data are all located relative to this index, which is what lets
    // several answers share one buffer.
    size_t start;      // where the answer begins
    // May be larger than what the buffer really holds: many rows give 262 for a handful of bytes.
    // The data therefore has to stop at whichever comes first, the counted length, the room or the
    // end of the buffer.
    size_t room;       // bytes it may take from there
    // Expected to stay 0 in the UART rows even though their first byte is 0x80.
    uint8_t reportId;  // read only where the link has no acknowledgement
    uint8_t code;      // response code
    // For a message answer this includes the status byte, even when the length leaves it out:
    // length 1 gives {0x07} behind 0x3B, but nothing behind 0x3A.
    Bytes data;        // the bytes behind the code
};

const UnframeCase UNFRAME_CASES[] = {
    {"UART message answer",
     Protocol::Uart,
     {0x80, 0x02, 0x00,  // header, length 2
      0x3B, 0x05,        // message answer, status
      0x11, 0x22},       // checksum, not data
     0,
     262,
     0,
     0x3B,
     {0x05}},
    {"UART data answer in a later slot",
     Protocol::Uart,
     {0x80, 0x02, 0x00, 0x3B, 0x00, 0x11, 0x22,  // the slot before
      0x80, 0x05, 0x00, 0x3A, 1, 2, 3, 4, 0x33, 0x44},
     7,
     262,
     0,
     0x3A,
     {1, 2, 3, 4}},
    {"UART length high byte", Protocol::Uart, withLongBody({0x80, 0x01, 0x01, 0x3A}, 256 + 2), 0,
     262, 0, 0x3A, withLongBody({}, 256)},
    {"UART message answer whose length leaves out the status: none, not a checksum byte",
     Protocol::Uart,
     {0x80, 0x01, 0x00, 0x3B, 0x07, 0x11},
     0,
     262,
     0,
     0x3B,
     {}},
    {"UART data answer without data",
     Protocol::Uart,
     {0x80, 0x01, 0x00, 0x3A, 0x07, 0x11},
     0,
     262,
     0,
     0x3A,
     {}},
    {"UART stale length cut by the room",
     Protocol::Uart,
     {0x80, 0xFF, 0xFF, 0x3A, 1, 2, 3, 4, 5},
     0,
     7,
     0,
     0x3A,
     {1, 2, 3}},
    {"UART length beyond the buffer",
     Protocol::Uart,
     {0x80, 0x09, 0x00, 0x3A, 1, 2},
     0,
     262,
     0,
     0x3A,
     {1, 2}},
    {"UART fresh buffer", Protocol::Uart, Bytes(10, 0x00), 0, 262, 0, 0x00, {}},
    {"USB message answer", Protocol::Usb, {0x3F, 0x02, 0x3B, 0x00}, 0, 100, 0x3F, 0x3B, {0x00}},
    {"USB data answer behind another",
     Protocol::Usb,
     {0x3F, 0x02, 0x3B, 0x00,  // the answer before
      0x3F, 0x05, 0x3A, 0x00, 0x05, 0x08, 0x0A, 0xEE},
     4,
     100,
     0x3F,
     0x3A,
     {0x00, 0x05, 0x08, 0x0A}},
    {"USB report id kept as it came",
     Protocol::Usb,
     {0x3E, 0x02, 0x3B, 0x04},
     0,
     100,
     0x3E,
     0x3B,
     {0x04}},
};

TEST_F(BslResponseHandlerTest, UnframeAnswerReadsTheLayoutsPositions) {
    for (const UnframeCase& c : UNFRAME_CASES) {
        SCOPED_TRACE(c.name);
        const Answer a = AnswerFrame::unframe(layoutOf(c.protocol), 0x5A, c.rx, c.start, c.room);
        EXPECT_EQ(a.ack, 0x5A);
        EXPECT_EQ(a.reportId, c.reportId);
        EXPECT_EQ(a.code, c.code);
        EXPECT_EQ(a.data, c.data);
        EXPECT_FALSE(a.whole);
        EXPECT_EQ(a.fault, "");
    }
}

// ---------------------------------------------------------------------------------------------
// Texts of successful answers

struct TranslateCase {
    Command command;
    // For the CRC commands a third parameter is the expected value. With two or with four
    // parameters the CRC is only reported and not compared.
    Params params;
    // Must not be empty: both tests that use the table read its first byte for the trace and
    // choose the response code from its size.
    Bytes data;  // from the first data byte on
    // An empty text is a real expectation. A refused password, for example, gives no text here,
    // while a refused erase gives an error text.
    const char* text;
};

// CRC bytes come low byte first, so {0x78, 0x56} is 0x5678, and they are compared as numbers:
// "0X00ab" matches 0x00AB. The 16-bit version answer has one byte per field, the 32-bit one has
// two with the high byte first. A vendor of zero is shown as ZK, and other values as hex digits.
const TranslateCase TRANSLATE_CASES[] = {
    {Command::RX_PASSWORD, {}, {0x00}, "[SUCCESS_MESSAGE]BSL Password is correct!"},
    {Command::RX_PASSWORD, {}, {0x05}, ""},
    {Command::RX_PASSWORD_32, {}, {0x00}, "[SUCCESS_MESSAGE]BSL Password is correct!"},
    {Command::RX_PASSWORD_32, {}, {0x01}, ""},
    {Command::ERASE_SEGMENT, {"4400"}, {0x00}, "[SUCCESS_MESSAGE]Erase Segment is successful!"},
    {Command::ERASE_SEGMENT, {"4400"}, {0x02}, "[ERROR_MESSAGE]Erase Segment is failed!"},
    {Command::ERASE_SEGMENT_32,
     {"0x20000000"},
     {0x00},
     "[SUCCESS_MESSAGE]Erase Segment is successful!"},
    {Command::ERASE_SEGMENT_32, {"0x20000000"}, {0x06}, "[ERROR_MESSAGE]Erase Segment is failed!"},
    {Command::MASS_ERASE, {}, {0x00}, "[SUCCESS_MESSAGE]Mass Erase is successful!"},
    {Command::MASS_ERASE, {}, {0x01}, "[ERROR_MESSAGE]Mass Erase is failed!"},
    {Command::CRC_CHECK,
     {"4400", "100"},
     {0x78, 0x56},  // CRC low, CRC high
     "[SUCCESS_MESSAGE]CRC calculated from BSL: 0x5678"},
    {Command::CRC_CHECK,
     {"4400", "100"},
     {0x05, 0x00},  // no leading zeros
     "[SUCCESS_MESSAGE]CRC calculated from BSL: 0x5"},
    {Command::CRC_CHECK,
     {"4400", "100"},
     {0x00, 0x00},
     "[SUCCESS_MESSAGE]CRC calculated from BSL: 0x0"},
    {Command::CRC_CHECK,
     {"4400", "100", "0x5678"},
     {0x78, 0x56},
     "[SUCCESS_MESSAGE]CRC check match!"},
    {Command::CRC_CHECK,
     {"4400", "100", "0X00ab"},
     {0xAB, 0x00},  // expected written with upper-case prefix and zeros
     "[SUCCESS_MESSAGE]CRC check match!"},
    {Command::CRC_CHECK,
     {"4400", "100", "1234"},
     {0x78, 0x56},
     "[ERROR_MESSAGE]CRC check does not match; given: 0x1234 calculated from BSL: 0x5678"},
    {Command::CRC_CHECK,
     {"4400", "100", "5678", "extra"},
     {0x78, 0x56},  // only exactly three parameters name an expected value
     "[SUCCESS_MESSAGE]CRC calculated from BSL: 0x5678"},
    {Command::CRC_CHECK_32,
     {"0x20000000", "100", "ffff"},
     {0xFF, 0xFF},
     "[SUCCESS_MESSAGE]CRC check match!"},
    {Command::CRC_CHECK_32,
     {"0x20000000", "100", "0xFFFE"},
     {0xFF, 0xFF},
     "[ERROR_MESSAGE]CRC check does not match; given: 0xfffe calculated from BSL: 0xffff"},
    {Command::CRC_CHECK_32,
     {"0x20000000", "100"},
     {0x34, 0x12},
     "[SUCCESS_MESSAGE]CRC calculated from BSL: 0x1234"},
    {Command::TX_BSL_VERSION,
     {},
     {0x00, 0x05, 0x08, 0x0A},  // vendor, CI, API, PI
     "[SUCCESS_MESSAGE]Vendor:[ZK] CI:[05] API:[08] PI:[0A]"},
    {Command::TX_BSL_VERSION,
     {},
     {0x01, 0xAB, 0x00, 0xFF},  // vendor, CI, API, PI
     "[SUCCESS_MESSAGE]Vendor:[01] CI:[AB] API:[00] PI:[FF]"},
    {Command::TX_BSL_VERSION_32,
     {},
     {0x00, 0x00,   // vendor, high byte first
      0x00, 0x01,   // CI
      0x00, 0x02,   // API
      0x00, 0x03,   // PI
      0x12, 0x34},  // build id
     "[SUCCESS_MESSAGE]Vendor:[ZK] CI:[0001] API:[0002] PI:[0003] Build-ID:[1234]"},
    {Command::TX_BSL_VERSION_32,
     {},
     {0x00, 0x01,   // vendor: not zero, so no name
      0xAB, 0xCD,   // CI
      0x00, 0x00,   // API
      0xFF, 0xFF,   // PI
      0x00, 0x0A},  // build id
     "[SUCCESS_MESSAGE]Vendor:[0001] CI:[ABCD] API:[0000] PI:[FFFF] Build-ID:[000A]"},
    {Command::TX_BUFFER_SIZE, {}, {0x04, 0x01}, ""},
    {Command::JTAG_LOCK, {}, {0x00}, "[SUCCESS_MESSAGE]JTAG Signature is written!"},
    {Command::JTAG_LOCK, {}, {0x01}, ""},
    {Command::JTAG_PASSWORD, {}, {0x00}, "[SUCCESS_MESSAGE]JTAG Password is written!"},
    {Command::JTAG_PASSWORD, {}, {0x04}, ""},
    // Commands whose answer says nothing beyond its status
    {Command::RX_DATA_BLOCK, {}, {0x00}, ""},
    {Command::RX_DATA_BLOCK_FAST, {}, {0x00}, ""},
    {Command::RX_DATA_BLOCK_32, {}, {0x00}, ""},
    {Command::RX_SECURE_DATA_BLOCK, {}, {0x00}, ""},
    {Command::SET_PC, {"4400"}, {0x00}, ""},
    {Command::SET_PC_32, {"4400"}, {0x00}, ""},
    {Command::TX_DATA_BLOCK, {"4400", "10"}, {0x00}, ""},
    {Command::REBOOT_RESET, {}, {0x00}, ""},
    {Command::CHANGE_BAUD_RATE, {"9600"}, {0x00}, ""},
    {Command::FACTORY_RESET, {}, {0x00}, ""},
    {Command::CUSTOM_COMMAND, {}, {0x00}, ""},
};

// Feeds complete receive buffers to translateResponse(), which finds the data through the index it
// is given; that index is the only thing the caller adjusts per link.
TEST_F(BslResponseHandlerTest, TranslateGivesEachCommandsText) {
    for (const Layout& layout : ALL_LAYOUTS) {
        for (const TranslateCase& c : TRANSLATE_CASES) {
            SCOPED_TRACE(std::string(layout.name) + " " + util.commandWord(c.command) + " with " +
                         std::to_string(c.params.size()) + " parameter(s), first byte 0x" +
                         util.convertByteToString(c.data[0], false));
            ModeParams mode = modeFor(layout);
            // A new handler for each row, so the CRC result and buffer size left by one command
            // cannot influence the next.
            TestHandler handler(&mode, &util);
            CommandParams command = makeCommand(c.command, c.params);
            // A single byte is sent as a status in a message answer, and longer data as a data
            // answer.
            const uint8_t code = c.data.size() == 1 ? 0x3B : 0x3A;
            Bytes rx = answer(layout, code, c.data);
            EXPECT_EQ(handler.translateResponse(&command, &rx, layout.dataIndex), c.text);
        }
    }
}

TEST_F(BslResponseHandlerTest, TranslateOnTheAnswersDataGivesTheSameTexts) {
    for (const Layout& layout : ALL_LAYOUTS) {
        for (const TranslateCase& c : TRANSLATE_CASES) {
            SCOPED_TRACE(std::string(layout.name) + " " + util.commandWord(c.command) + " with " +
                         std::to_string(c.params.size()) + " parameter(s), first byte 0x" +
                         util.convertByteToString(c.data[0], false));
            ModeParams mode = modeFor(layout);
            TestHandler fromBuffer(&mode, &util);
            TestHandler fromAnswer(&mode, &util);  // its own toggle and CRC state
            CommandParams command = makeCommand(c.command, c.params);
            const uint8_t code = c.data.size() == 1 ? 0x3B : 0x3A;
            Bytes rx = answer(layout, code, c.data);
            Answer a = unframed(layout.protocol, 0x00, rx);
            EXPECT_EQ(fromAnswer.translateResponse(&command, &a.data, 0), c.text);
            fromBuffer.translateResponse(&command, &rx, layout.dataIndex);
            EXPECT_EQ(fromAnswer.retCrcCheckResult(), fromBuffer.retCrcCheckResult());
            EXPECT_EQ(fromAnswer.retBufferSize(), fromBuffer.retBufferSize());
        }
    }
}

// The answer to the toggle command carries just a status, so the handler itself has to remember
// which state comes next. Only a success may advance it.
TEST_F(BslResponseHandlerTest, InfoMemoryToggleAlternatesFromUnlocked) {
    struct Step {
        uint8_t status;
        const char* text;
    };
    // The failed step sits between a lock and an unlock. If the failure advanced the state, the
    // step after it would report locked instead of unlocked.
    const Step steps[] = {
        {0x00, "[SUCCESS_MESSAGE]Info Memory is now unlocked!"},  // fresh handler
        {0x00, "[SUCCESS_MESSAGE]Info Memory is now locked!"},
        {0x04, ""},  // failed: no turn
        {0x00, "[SUCCESS_MESSAGE]Info Memory is now unlocked!"},
        {0x00, "[SUCCESS_MESSAGE]Info Memory is now locked!"},
    };
    for (const Layout& layout : ALL_LAYOUTS) {
        ModeParams mode = modeFor(layout);
        // Shared by all steps, as the alternation is kept inside the handler; a new one per step
        // would report unlocked each time.
        TestHandler handler(&mode, &util);
        CommandParams toggle = makeCommand(Command::TOGGLE_INFO);
        int n = 0;
        for (const Step& s : steps) {
            SCOPED_TRACE(std::string(layout.name) + " step " + std::to_string(++n));
            Bytes rx = answer(layout, 0x3B, {s.status});
            EXPECT_EQ(handler.translateResponse(&toggle, &rx, layout.dataIndex), s.text);
        }
    }
}

// The second success would normally report locked. Getting unlocked again proves that
// initToggleStatus() put the state back to that of a new handler.
TEST_F(BslResponseHandlerTest, InitToggleStatusStartsAgainFromUnlocked) {
    ModeParams mode = modeFor(ALL_LAYOUTS[0]);
    TestHandler handler(&mode, &util);
    CommandParams toggle = makeCommand(Command::TOGGLE_INFO);
    Bytes rx = answer(ALL_LAYOUTS[0], 0x3B, {0x00});
    // 4 is the data index of the serial layout in entry 0. The ASSERT makes sure the state has
    // really moved before it is reset.
    ASSERT_EQ(handler.translateResponse(&toggle, &rx, 4),
              "[SUCCESS_MESSAGE]Info Memory is now unlocked!");
    handler.initToggleStatus();
    EXPECT_EQ(handler.translateResponse(&toggle, &rx, 4),
              "[SUCCESS_MESSAGE]Info Memory is now unlocked!");
}

// retCrcCheckResult() reports the latest comparison, not the latest CRC command. A caller must not
// take it as the result of a command that named no expected value.
TEST_F(BslResponseHandlerTest, CrcCheckResultChangesOnlyWithAnExpectedValue) {
    struct Step {
        Params params;
        Bytes crc;  // CRC low, CRC high from the target
        // What retCrcCheckResult() has to return after the step: 1 for a match, 0 for a mismatch
        // or when nothing has been compared yet.
        uint8_t result;
    };
    // The third step keeps the 1 although its CRC is zero. The last step keeps the 0 although its
    // CRC equals the value expected earlier, so the expected value is not remembered either.
    const Step steps[] = {
        {{"4400", "100"}, {0x34, 0x12}, 0},          // fresh: nothing compared yet
        {{"4400", "100", "1234"}, {0x34, 0x12}, 1},  // match
        {{"4400", "100"}, {0x00, 0x00}, 1},          // no expected value: left alone
        {{"4400", "100", "1234"}, {0x35, 0x12}, 0},  // mismatch
        {{"4400", "100"}, {0x34, 0x12}, 0},          // left alone again
    };
    for (const Layout& layout : ALL_LAYOUTS) {
        ModeParams mode = modeFor(layout);
        TestHandler handler(&mode, &util);
        int n = 0;
        for (const Step& s : steps) {
            SCOPED_TRACE(std::string(layout.name) + " step " + std::to_string(++n));
            CommandParams crc = makeCommand(Command::CRC_CHECK, s.params);
            Bytes rx = answer(layout, 0x3A, s.crc);
            // The text is covered by TRANSLATE_CASES; here only the stored result counts.
            handler.translateResponse(&crc, &rx, layout.dataIndex);
            EXPECT_EQ(handler.retCrcCheckResult(), s.result);
        }
    }
}

TEST_F(BslResponseHandlerTest, ExpectedCrcThatIsNotHexEndsTheRun) {
    ModeParams mode = modeFor(ALL_LAYOUTS[0]);
    TestHandler handler(&mode, &util);
    // The prefix is removed before parsing, so the error names CRC and not 0xCRC. C is a valid hex
    // digit but R is not, which makes the value malformed as a whole.
    CommandParams crc = makeCommand(Command::CRC_CHECK, {"4400", "100", "0xCRC"});
    Bytes rx = answer(ALL_LAYOUTS[0], 0x3A, {0x00, 0x00});
    // Written as a try block so that the text can be compared as well as the exception type.
    try {
        handler.translateResponse(&crc, &rx, 4);
        // Reached only if translateResponse() returns normally; FAIL() then ends the test with
        // this message.
        FAIL() << "no error for a malformed expected CRC";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[ERROR_MESSAGE]Wrong hexadecimal input:CRC");
    }
}

// The size is not part of any text. It has to be fetched with retBufferSize() after the
// translation.
TEST_F(BslResponseHandlerTest, BufferSizeIsTakenLowByteFirst) {
    struct SizeCase {
        Bytes data;  // size low, size high
        uint32_t size;
    };
    // The first row tells the byte orders apart: {0x04, 0x01} is 1 * 256 + 4 = 260, whereas the
    // other order would give 1025. The 0xFFFF row shows that the full 16-bit range is kept without
    // sign or truncation.
    const SizeCase cases[] = {
        {{0x04, 0x01}, 0x0104},
        {{0x00, 0x00}, 0},
        {{0xFF, 0xFF}, 0xFFFF},
        {{0x00, 0x10}, 0x1000},
    };
    for (const Layout& layout : ALL_LAYOUTS) {
        ModeParams mode = modeFor(layout);
        // One handler takes all sizes in turn, so each answer has to replace the size before it,
        // including with zero.
        TestHandler handler(&mode, &util);
        CommandParams size = makeCommand(Command::TX_BUFFER_SIZE);
        for (const SizeCase& c : cases) {
            SCOPED_TRACE(std::string(layout.name) + " size 0x" +
                         util.convertUlongToString(c.size, false));
            Bytes rx = answer(layout, 0x3A, c.data);
            // Has to run before the size is read, since this call is what stores it; the empty
            // text is the normal result for this command.
            EXPECT_EQ(handler.translateResponse(&size, &rx, layout.dataIndex), "");
            EXPECT_EQ(handler.retBufferSize(), c.size);
        }
    }
}

}  // namespace
