#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "Protocol.h"

namespace sim {

// HID reports of the USB loader and the few words the socket carries besides them.
//   host to target:  0x3F, L, the L-byte packet (more bytes behind it are padding)
//   target to host:  0x3F, length of what follows, response code, data
class UsbReport {
public:
    static constexpr uint8_t REPORT_ID = 0x3F;
    static constexpr size_t REPORT_MAX = 64;  // a full-speed HID report, id included

    // First message on a new connection: the device is the caller's, or another host holds it.
    static constexpr char GREETING_READY[] = "trelvo-sim usb ready";
    static constexpr char GREETING_BUSY[] = "trelvo-sim usb busy";

    // The packet a host report carries; empty for a wrong id, a zero length, a length beyond the
    // report or a report longer than REPORT_MAX.
    static std::optional<Bytes> packet(const Bytes& report);

    // The report that carries an answer payload (response code first).
    static Bytes encode(const Bytes& payload);
};

}  // namespace sim
