#include "comm/UsbComm.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>


namespace {
const char* const INIT_FAILED = "HID init failed";
const char* const OPEN_FAILED = "Unable to open the HID device";
constexpr uint8_t DATA_ANSWER = AnswerFrame::DATA_ANSWER;
constexpr uint8_t MESSAGE_ANSWER = AnswerFrame::MESSAGE_ANSWER;
constexpr size_t MESSAGE_LENGTH = 2;  // code and status byte
constexpr size_t COMMAND_HEADER = 4;  // code and three address bytes
}  // namespace

AnswerLayout UsbComm::layout() {
    AnswerLayout hid;
    hid.packetOffset = REPORT_HEAD_SIZE;
    hid.codeOffset = REPORT_HEAD_SIZE;
    hid.checksumBytes = 0;
    hid.dataPerPacket = 32;
    hid.acknowledged = false;
    hid.countsDataBytes = true;
    hid.hasLineRate = false;
    hid.readChunkHex = 32;
    hid.readChunkTxt = 48;
    hid.answersChecked = false;  // a HID report carries no checksum
    return hid;
}

UsbComm::UsbComm(ModeParams* mode)
    : BslComm(mode, layout(), RX_BUFFER_SIZE) {}

// A run ended by an error never reaches close(); the handle is released all the same.
UsbComm::~UsbComm() { close(); }

std::string UsbComm::init(ModeParams* params) {
    if (params != nullptr) {
        mode = params;
    }
    close();
    if (hid_init() != 0) {
        throw std::runtime_error(INIT_FAILED);
    }
    device = hid_open(VENDOR_ID, PRODUCT_ID, nullptr);
    if (device == nullptr) {
        throw std::runtime_error(OPEN_FAILED);
    }
    resyncNeeded = false;
    return "";
}

void UsbComm::buildReport(const std::vector<uint8_t>& packet, std::vector<uint8_t>& report) {
    if (packet.size() > MAX_PACKET) {
        throw std::runtime_error("[ERROR_MESSAGE]A packet of " + std::to_string(packet.size()) +
                                 " bytes does not fit in one USB report!");
    }
    report.resize(packet.size() + REPORT_HEAD_SIZE);  // keeps the room of earlier reports
    report[0] = REPORT_ID;
    // The check against MAX_PACKET keeps the size within 255, so the mask cuts nothing off. A
    // 5-byte packet becomes a 7-byte report that starts 3F 05.
    report[1] = static_cast<uint8_t>(packet.size() & 0xFF);
    std::copy(packet.begin(), packet.end(), report.begin() + REPORT_HEAD_SIZE);
}

std::vector<uint8_t> UsbComm::buildReport(const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> report;
    buildReport(packet, report);
    return report;
}

void UsbComm::transmitBuffer(const std::vector<uint8_t>* packet) {
    clearExchangeFault();
    answerWhole = false;
    if (packet == nullptr) {
        return;
    }
    buildReport(*packet, txBuffer);
    if (device == nullptr) {
        throw std::runtime_error(WRITE_FAILED);
    }
    discardWaitingReports();
    if (hid_write(device, txBuffer.data(), txBuffer.size()) < 0) {
        throw std::runtime_error(WRITE_FAILED);
    }
    bytesWritten += dataBytesOf(*packet);
}

void UsbComm::discardWaitingReports() {
    std::array<uint8_t, SCRATCH_REPORT_SIZE> scratch{};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(RESYNC_LIMIT_MS);
    for (int i = 0; i < MAX_DISCARDED_REPORTS; ++i) {
        // A wait of 0 only takes what is already queued, so after a good exchange this loop costs
        // no delay.
        int wait = 0;
        if (resyncNeeded) {
            // The remaining time is worked out anew in each round: with 9500 ms gone, the wait
            // shrinks from 2000 to 500 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) {
                break;
            }
            // Each report that comes restarts the wait for silence.
            wait = static_cast<int>(std::min<long long>(RESYNC_SILENCE_MS, left));
        }
        const int got = hid_read_timeout(device, scratch.data(), scratch.size(), wait);
        if (got < 0) {
            throw std::runtime_error(READ_FAILED);
        }
        if (got == 0) {
            break;
        }
    }
    // Also reached when the time or report limit ended the loop, so one failure causes one long
    // wait; a failed read throws before this and leaves the flag set.
    resyncNeeded = false;
}

uint32_t UsbComm::dataBytesOf(const std::vector<uint8_t>& packet) {
    return packet.size() > COMMAND_HEADER ? static_cast<uint32_t>(packet.size() - COMMAND_HEADER)
                                          : 0;
}

bool UsbComm::wholeReport(const uint8_t* report, int got, int expected) {
    // Guards the reads of bytes 1 and 2 below; a time-out, where got is 0, ends here too.
    if (got < static_cast<int>(ANSWER_HEAD_SIZE)) {
        return false;
    }
    // A device sends every report at its full size: the length byte says where the answer
    // ends and the rest is padding, but a report must hold what its length byte announces.
    const size_t length = report[1];
    if (length == 0 || length + REPORT_HEAD_SIZE > static_cast<size_t>(got)) {
        return false;
    }
    if (report[2] == DATA_ANSWER) {
        // The length byte counts the response code as well: for 16 expected data bytes it must be
        // 17, and at least 19 bytes must have arrived.
        return length == static_cast<size_t>(expected) + 1;
    }
    if (report[2] == MESSAGE_ANSWER) {
        return length == MESSAGE_LENGTH;
    }
    return true;  // the decoder names an answer it does not know
}

void UsbComm::receiveBuffer(int expected) {
    clearExchangeFault();
    answerStart = lastRxBufferIdx;
    answerWhole = false;
    if (expected <= 0 || device == nullptr) {
        return;
    }
    const size_t want = static_cast<size_t>(expected) + ANSWER_HEAD_SIZE;
    const size_t at = lastRxBufferIdx;
    if (rxBuffer.size() < at + want) {
        rxBuffer.resize(at + want, 0);
    }
    const int got = hid_read_timeout(device, rxBuffer.data() + at, want,
                                     static_cast<int>(ANSWER_TIMEOUT_MS));
    if (got < 0) {
        throw std::runtime_error(READ_FAILED);
    }
    if (!wholeReport(rxBuffer.data() + at, got, expected)) {
        // The fault makes the decoder refuse whatever the buffer holds there.
        setExchangeFault(got == 0 ? NO_ANSWER : BAD_REPORT);
        resyncNeeded = true;
        return;
    }
    answerWhole = true;
    bytesRead += static_cast<uint32_t>(expected);
    lastRxBufferIdx += static_cast<uint32_t>(want);
}

void UsbComm::changeBaudRate(uint32_t) { throw std::runtime_error(NO_RATE); }

void UsbComm::close() {
    if (device != nullptr) {
        hid_close(device);
        device = nullptr;
    }
}

std::optional<int> UsbComm::receiveArgument(const Expected& expected) const {
    if (expected.wait != Expected::Wait::Answer || expected.dataBytes == 0) return std::nullopt;
    return static_cast<int>(expected.dataBytes);
}

size_t UsbComm::answerRoom() const { return rxBuffer.size() - answerStart; }
