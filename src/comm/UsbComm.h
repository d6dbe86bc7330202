#pragma once
// USB HID transport: one report 0x3F, L, packet out per BSL packet; one report
// 0x3F, length, code, data in per answer. No acknowledgement, checksum or line rate.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "comm/BslComm.h"
#include "util/Records.h"

class Util;
struct hid_device_;  // hidapi's device, opaque here

class UsbComm : public BslComm {
public:
    static constexpr uint16_t VENDOR_ID = 0x2047;
    static constexpr uint16_t PRODUCT_ID = 0x0200;
    static constexpr uint8_t REPORT_ID = 0x3F;         // first byte of every report
    static constexpr size_t REPORT_HEAD_SIZE = 2;      // report id, length
    static constexpr size_t ANSWER_HEAD_SIZE = 3;      // report id, length, response code
    static constexpr size_t MAX_PACKET = 255;          // what the length byte can say
    static constexpr size_t RX_BUFFER_SIZE = 67100;    // grows for longer read-outs
    static constexpr size_t SCRATCH_REPORT_SIZE = 64;  // a full-speed HID report
    static constexpr int ANSWER_TIMEOUT_MS = 1000;
    // After a failed exchange the next one first waits until the device has been silent this
    // long, so that a target that stalls before answering does not answer into the next
    // exchange. A stall longer than the time-out plus this wait still can.
    static constexpr int RESYNC_SILENCE_MS = 2000;
    // A babbling device cannot hold us longer than this, nor with more reports.
    static constexpr int RESYNC_LIMIT_MS = 10000;
    static constexpr int MAX_DISCARDED_REPORTS = 4096;
    static constexpr const char* WRITE_FAILED =
        "[ERROR_MESSAGE]Data is not completely transmitted!";
    static constexpr const char* READ_FAILED = "[ERROR_MESSAGE]Data is not completely received!";
    static constexpr const char* NO_RATE =
        "[ERROR_MESSAGE]Change Baud Rate is not applicable for USB communication!";
    // The exchange fault of a report that came but is not a whole answer; NO_ANSWER when none came.
    static constexpr const char* BAD_REPORT =
        "[ERROR_MESSAGE]Answer report from the target is incomplete!";

    // Report id and length in front of the packet; answers 0x3F, length, code, data.
    static AnswerLayout layout();

    // The conversions of `util` are no longer needed; the factory's call stays as it was.
    UsbComm(ModeParams* mode, Util* util);
    ~UsbComm() override;
    UsbComm(const UsbComm&) = delete;
    UsbComm& operator=(const UsbComm&) = delete;

    // Throws "HID init failed" or "Unable to open the HID device".
    std::string init(ModeParams* params) override;
    // Throws "[ERROR_MESSAGE]Data is not completely transmitted!" when the report cannot be
    // written, and refuses a packet longer than the report's length byte can describe.
    void transmitBuffer(const std::vector<uint8_t>* packet) override;
    // expected <= 0 reads nothing. Otherwise one report of `expected` data bytes: a report that
    // does not come within the time-out, whose length byte says more than arrived, or that is
    // not the answer asked for, is a failed exchange (its fault in retAnswer); a read that
    // fails throws "[ERROR_MESSAGE]Data is not completely received!".
    void receiveBuffer(int expected) override;
    // Always throws: a HID link has no line rate.
    void changeBaudRate(uint32_t rate) override;
    void close() override;
    std::vector<uint8_t>* retPtrRxBuffer() override;
    void resetIdxAcc() override;
    // The report the last receiveBuffer read, from where it was stored; whole when it is the
    // answer asked for.
    Answer retAnswer() override;

    // The report that carries `packet`; throws for a packet longer than its length byte can say.
    static std::vector<uint8_t> buildReport(const std::vector<uint8_t>& packet);
    // The same into `report`, whose room is reused; `report` stays as it was when it throws.
    static void buildReport(const std::vector<uint8_t>& packet, std::vector<uint8_t>& report);
    // Data bytes of `packet` for the bytes-written counter: all behind the 4-byte command header.
    static uint32_t dataBytesOf(const std::vector<uint8_t>& packet);
    // Whether `got` bytes read into `report` form a whole answer to a request for `expected` data
    // bytes: the length byte says where the answer ends (bytes behind it are padding), `got` must
    // reach that far, and the length must be what a data or message answer holds.
    static bool wholeReport(const uint8_t* report, int got, int expected);

protected:
    // Nothing, or a report of the answer's data bytes; the acknowledgement alone reads nothing.
    std::optional<int> receiveArgument(const Expected& expected) const override;

private:
    // Drops reports still waiting from an earlier exchange; after a failed exchange waits
    // until the device has been silent for RESYNC_SILENCE_MS.
    void discardWaitingReports();

    hid_device_* device = nullptr;
    std::vector<uint8_t> rxBuffer;
    bool resyncNeeded = false;
    size_t answerStart = 0;  // where the last answer was stored
    bool answerWhole = false;
};
