#include "target/BslResponseHandler.h"

#include <algorithm>
#include <cstddef>

#include "util/HexDigits.h"
#include "util/Util.h"

namespace {

// Reads past the end as 0; the transports' buffers are far longer than any answer.
uint8_t byteAt(const std::vector<uint8_t>* rx, size_t index) {
    return (rx != nullptr && index < rx->size()) ? (*rx)[index] : 0;
}

// judgeAnswer comes here only for a nonzero acknowledgement, so the default text stands for codes
// outside the list.
std::string ackText(uint8_t ack) {
    switch (ack) {
        case 0x51:  // header incorrect
            return "[ACK_ERROR_MESSAGE]Header incorrect!";
        case 0x52:  // checksum incorrect
            return "[ACK_ERROR_MESSAGE]Checksum incorrect!";
        case 0x53:  // packet size zero
            return "[ACK_ERROR_MESSAGE]Packet size is Zero!";
        case 0x54:  // packet size exceeds buffer
            return "[ACK_ERROR_MESSAGE]Packet Size exceeds maximum buffer size!";
        case 0x55:  // unknown error
            return "[ACK_ERROR_MESSAGE]Unknown Error!";
        case 0x56:  // unknown baud rate
            return "[ACK_ERROR_MESSAGE]Unknown Baud Rate!";
        default:
            return "[ACK_ERROR_MESSAGE]Unknown ACK value!";
    }
}

// Texts of the status byte of a message answer; index = status value, 0 is success.
const char* const STATUS_TEXTS[] = {
    "",
    "[ERROR_MESSAGE]Flash write check failed!",
    "[ERROR_MESSAGE]Flash fail bit set!",
    "[ERROR_MESSAGE]Voltage changed during Programming!",
    "[ERROR_MESSAGE]BSL is locked!",
    "[ERROR_MESSAGE]BSL Password is error!",
    "[ERROR_MESSAGE]Writing is forbidden!",
    "[ERROR_MESSAGE]Unknown Command!",
};
// Derived from the table, so a text added at its end is covered by the range check in judgeAnswer
// without another change.
constexpr size_t STATUS_COUNT = sizeof(STATUS_TEXTS) / sizeof(STATUS_TEXTS[0]);

constexpr uint8_t ACK_OK = 0x00;
constexpr uint32_t VENDOR_ZK = 0;  // vendor id shown by its name

}  // namespace

BslResponseHandler::BslResponseHandler(Util* util, const AnswerLayout& layout)
    : util(util), layout(layout) {}

void BslResponseHandler::processResponse(uint8_t ack, std::vector<uint8_t>* rx) {
    const std::vector<uint8_t> nothing;
    const std::vector<uint8_t>& bytes = rx != nullptr ? *rx : nothing;
    judgeAnswer(AnswerFrame::unframe(layout, ack, bytes, 0, bytes.size()));
}

Verdict BslResponseHandler::judgeAnswer(const Answer& answer) {
    last = judge(answer, layout);
    return last.verdict;
}

AnswerJudgement BslResponseHandler::judge(const Answer& answer, const AnswerLayout& layout) {
    AnswerJudgement judgement;
    bool ackRefused = true;
    if (layout.acknowledged) {
        ackRefused = answer.ack != ACK_OK;
        if (ackRefused) judgement.ackMessage = ackText(answer.ack);
    } else if (answer.reportId == HID_REPORT_ID) {
        ackRefused = false;
    } else {
        judgement.ackMessage = "[ERROR_MESSAGE]Answer is not a BSL report!";
    }

    // The status is judged whatever the acknowledgement was; the caller looks at the
    // acknowledgement first.
    bool statusRefused = true;
    if (statusGood(answer.code, answer.data.data(), answer.data.size())) {
        statusRefused = false;
    } else if (answer.code == MESSAGE_ANSWER && !answer.data.empty()) {
        const uint8_t status = answer.data[0];
        if (status < STATUS_COUNT) {
            judgement.statusMessage = STATUS_TEXTS[status];
        } else {
            judgement.statusMessage = std::string("[ERROR_MESSAGE]Unknown status value 0x") +
                                      hex_digits::LOWER[status >> 4] +
                                      hex_digits::LOWER[status & 0xF] + " in the answer!";
        }
    } else {
        judgement.statusMessage = "[ERROR_MESSAGE]Answer is not a BSL answer!";
    }

    // A frame the transport found missing or damaged cannot be trusted, whatever it held.
    if (!answer.fault.empty()) {
        statusRefused = true;
        judgement.statusMessage = answer.fault;
        if (!layout.acknowledged) {
            // The report id was read from whatever the buffer held: the link's fault is the news.
            ackRefused = false;
            judgement.ackMessage.clear();
        }
    }
    judgement.verdict = ackRefused      ? Verdict::AckError
                        : statusRefused ? Verdict::StatusError
                                        : Verdict::Good;
    return judgement;
}

// Every refusal has its text, so the flags are whether there is one.
uint8_t BslResponseHandler::retErrorAck() const { return last.ackMessage.empty() ? 0 : 1; }

uint8_t BslResponseHandler::retErrorStatus() const { return last.statusMessage.empty() ? 0 : 1; }

std::string BslResponseHandler::retErrorAckMessage() const { return last.ackMessage; }

std::string BslResponseHandler::retErrorStatusMessage() const { return last.statusMessage; }

// The index is where the answer's own bytes begin in the buffer. An empty result means there is
// nothing to print for this command or outcome.
std::string BslResponseHandler::translateResponse(CommandParams* command, std::vector<uint8_t>* rx,
                                                  uint8_t index) {
    responseText.clear();
    const bool ok = byteAt(rx, index) == STATUS_OK;
    switch (command->command) {
        case Command::RX_PASSWORD:
        case Command::RX_PASSWORD_32:
            if (ok) {
                responseText = "[SUCCESS_MESSAGE]BSL Password is correct!";
            }
            break;
        case Command::ERASE_SEGMENT:
        case Command::ERASE_SEGMENT_32:
            responseText = ok ? "[SUCCESS_MESSAGE]Erase Segment is successful!"
                              : "[ERROR_MESSAGE]Erase Segment is failed!";
            break;
        case Command::MASS_ERASE:
            responseText = ok ? "[SUCCESS_MESSAGE]Mass Erase is successful!"
                              : "[ERROR_MESSAGE]Mass Erase is failed!";
            break;
        case Command::TOGGLE_INFO:
            // The loader does not say which way it toggled; we keep count ourselves.
            if (ok) {
                // True stands for locked before this command, so the first success after
                // initToggleStatus reports unlocked and the next one locked. A failed toggle
                // leaves the state alone, which keeps the count in step with the loader.
                responseText = infoToggle ? "[SUCCESS_MESSAGE]Info Memory is now unlocked!"
                                          : "[SUCCESS_MESSAGE]Info Memory is now locked!";
                infoToggle = !infoToggle;
            }
            break;
        case Command::CRC_CHECK:
        case Command::CRC_CHECK_32:
            responseText = crcAnswer(command, rx, index);
            break;
        case Command::TX_BSL_VERSION:
            responseText = version16(rx, index);
            break;
        case Command::TX_BSL_VERSION_32:
            responseText = version32(rx, index);
            break;
        case Command::TX_BUFFER_SIZE:
            // Low byte first: 04 01 gives 4 + 256 = 260. No text is made; the value is fetched
            // through retBufferSize.
            bufferSize = byteAt(rx, index) + 256u * byteAt(rx, index + 1u);
            break;
        case Command::JTAG_LOCK:
            if (ok) {
                responseText = "[SUCCESS_MESSAGE]JTAG Signature is written!";
            }
            break;
        case Command::JTAG_PASSWORD:
            if (ok) {
                responseText = "[SUCCESS_MESSAGE]JTAG Password is written!";
            }
            break;
        default:
            break;
    }
    return responseText;
}

uint8_t BslResponseHandler::retCrcCheckResult() const { return crcCheckResult; }

uint32_t BslResponseHandler::retBufferSize() const { return bufferSize; }

void BslResponseHandler::initToggleStatus() { infoToggle = true; }

// crcCheckResult is written only when an expected CRC was given. Without one it keeps its earlier
// value, so it has meaning only after a check with three parameters.
std::string BslResponseHandler::crcAnswer(CommandParams* command, std::vector<uint8_t>* rx,
                                          uint8_t index) {
    // Address, length and, optionally, the CRC the caller expects.
    crcGiven = command->params.size() == 3;
    if (crcGiven) {
        expectedCrc = util->convertHexStringToUlong(command->params[2]);
    }
    // Low byte first: 34 12 gives 0x1234.
    crcFromBsl = byteAt(rx, index) + 256u * byteAt(rx, index + 1u);
    if (!crcGiven) {
        return "[SUCCESS_MESSAGE]CRC calculated from BSL: " +
               util->convertUlongToString(crcFromBsl, true);
    }
    if (util->compareInt(expectedCrc, crcFromBsl)) {
        crcCheckResult = 1;
        return "[SUCCESS_MESSAGE]CRC check match!";
    }
    crcCheckResult = 0;
    return "[ERROR_MESSAGE]CRC check does not match; given: " +
           util->convertUlongToString(expectedCrc, true) +
           " calculated from BSL: " + util->convertUlongToString(crcFromBsl, true);
}

// Four fields of one byte each. They share their members with version32, so a later version answer
// replaces them, but the build id is left untouched here.
std::string BslResponseHandler::version16(std::vector<uint8_t>* rx, uint8_t index) {
    auto hex2 = [this](uint32_t value) {
        return util->fillInZero(util->convertByteToString(static_cast<uint8_t>(value), false), 2);
    };
    vendor = byteAt(rx, index);
    ci = byteAt(rx, index + 1u);
    api = byteAt(rx, index + 2u);
    pi = byteAt(rx, index + 3u);
    vendorText = vendor == VENDOR_ZK ? "ZK" : hex2(vendor);
    ciText = hex2(ci);
    apiText = hex2(api);
    piText = hex2(pi);
    return "[SUCCESS_MESSAGE]Vendor:[" + vendorText + "] CI:[" + ciText + "] API:[" + apiText +
           "] PI:[" + piText + "]";
}

std::string BslResponseHandler::version32(std::vector<uint8_t>* rx, uint8_t index) {
    // The one answer whose fields come high byte first.
    auto word = [rx, index](size_t n) {
        // The bytes 01 02 give 0x0102 = 258. Field n starts 2n bytes after the index, so the five
        // fields cover ten bytes.
        return 256u * byteAt(rx, index + 2 * n) + byteAt(rx, index + 2 * n + 1);
    };
    auto hex4 = [this](uint32_t value) {
        return util->fillInZero(util->convertUlongToString(value, false), 4);
    };
    vendor = word(0);
    ci = word(1);
    api = word(2);
    pi = word(3);
    buildId = word(4);
    vendorText = vendor == VENDOR_ZK ? "ZK" : hex4(vendor);
    ciText = hex4(ci);
    apiText = hex4(api);
    piText = hex4(pi);
    buildIdText = hex4(buildId);
    return "[SUCCESS_MESSAGE]Vendor:[" + vendorText + "] CI:[" + ciText + "] API:[" + apiText +
           "] PI:[" + piText + "] Build-ID:[" + buildIdText + "]";
}
