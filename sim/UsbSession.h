#pragma once

#include <optional>

#include "FaultPlan.h"
#include "Loader.h"
#include "Recorder.h"
#include "Session.h"

namespace sim {

// The loader's side of the HID conversation: one report in, at most one report out. Free of any
// socket, so tests drive it directly.
//
// Faults over USB, where there is no acknowledgement and no checksum:
//   noack, drop       no report (noack: command not executed; drop: executed)
//   ack=0xNN          refused: status answer 0x3B 0xNN, command not executed
//   status=0xNN       status answer 0x3B 0xNN, command not executed
//   delay=MS, stall=MS  the report goes out MS ms late (there is no acknowledgement to stall)
//   garbage           report id 0x55 instead of 0x3F
//   short             only the first half of the report, unpadded: a transfer cut short
//   longlen           length byte 0xFF
//   badcrc            last byte of the report inverted: damage no checksum reveals
//
// A device sends every input report at its full size, REPORT_MAX bytes; `padReports` does the
// same, zero bytes behind the answer. The record shows the answer without its padding.
class UsbSession {
public:
    UsbSession(Loader& loader, FaultPlan& faults, Recorder& recorder, bool padReports);

    // A report from the host; the answer report, if one is due. Commands that a UART loader
    // answers with the acknowledgement alone (SET_PC, REBOOT_RESET, RX_DATA_BLOCK_FAST,
    // CHANGE_BAUD_RATE) send none; neither does a malformed report.
    std::optional<Outgoing> receive(const Bytes& report);

private:
    Loader& loader;
    FaultPlan& faults;
    Recorder& recorder;
    bool padReports;
};

}  // namespace sim
