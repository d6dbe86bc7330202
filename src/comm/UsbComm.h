#pragma once
// USB HID transport: one report 0x3F, L, packet out per BSL packet; one report
// 0x3F, length, code, data in per answer. No acknowledgement, checksum or line rate.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "comm/BslComm.h"
#include "util/LoaderUsb.h"
#include "util/Records.h"

struct hid_device_;  // hidapi's device, opaque here

class UsbComm : public BslComm {
public:
    static constexpr uint16_t VENDOR_ID = loader_usb::VENDOR_ID;
    static constexpr uint16_t PRODUCT_ID = loader_usb::PRODUCT_ID;
    static constexpr uint8_t REPORT_ID = 0x3F;         // first byte of every report
    static constexpr size_t REPORT_HEAD_SIZE = 2;      // report id, length
    static constexpr size_t ANSWER_HEAD_SIZE = 3;      // report id, length, response code
    static constexpr size_t MAX_PACKET = 255;          // what the length byte can say
    static constexpr size_t RX_BUFFER_SIZE = 67100;    // grows for longer read-outs
    static constexpr size_t SCRATCH_REPORT_SIZE = 64;  // a full-speed HID report
    static constexpr int MAX_DISCARDED_REPORTS = 4096;  // a babbling device's, at the most

    // Report id and length in front of the packet; answers 0x3F, length, code, data.
    static AnswerLayout layout();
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

    // Keeps `mode`, which must outlive it; opens nothing.
    explicit UsbComm(ModeParams* mode);
    // Releases the device, as close() does.
    ~UsbComm() override;

    // Throws "HID init failed" or "Unable to open the HID device".
    std::string init(ModeParams* params) override;
    // Releases the device; a second call does nothing.
    void close() override;
    // Always throws: a HID link has no line rate.
    void changeBaudRate(uint32_t rate) override;
    // Throws "[ERROR_MESSAGE]Data is not completely transmitted!" when the report cannot be
    // written, and refuses a packet longer than the report's length byte can describe.
    void transmitBuffer(const std::vector<uint8_t>* packet) override;
    // expected <= 0 reads nothing. Otherwise one report of `expected` data bytes, stored behind
    // the last one and taken by retAnswer from there: a report that does not come within the
    // time-out, whose length byte says more than arrived, or that is not the answer asked for,
    // is a failed exchange (its fault in retAnswer); a read that fails throws
    // "[ERROR_MESSAGE]Data is not completely received!".
    void receiveBuffer(int expected) override;

protected:
    // Nothing, or a report of the answer's data bytes; the acknowledgement alone reads nothing.
    std::optional<int> receiveArgument(const Expected& expected) const override;
    // The rest of the buffer.
    size_t answerRoom() const override;

private:
    // Drops reports still waiting from an earlier exchange; after a failed exchange waits
    // until the device has been silent for RESYNC_SILENCE_MS.
    void discardWaitingReports();

    hid_device_* device = nullptr;
};
