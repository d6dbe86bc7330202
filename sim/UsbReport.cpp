/*
 * Unpacks and builds reports of the form id, length, bytes.
 */
#include "UsbReport.h"

namespace sim {

std::optional<Bytes> UsbReport::packet(const Bytes& report) {
    if (report.size() < 2 || report.size() > REPORT_MAX || report[0] != REPORT_ID) {
        return std::nullopt;
    }
    const size_t length = report[1];
    // The two header bytes count too: length 3 needs at least 5 bytes, and a longer report is
    // accepted with its tail ignored.
    if (length == 0 || length + 2 > report.size()) {
        return std::nullopt;
    }
    return Bytes(report.begin() + 2, report.begin() + 2 + static_cast<std::ptrdiff_t>(length));
}

Bytes UsbReport::encode(const Bytes& payload) {
    Bytes report;
    report.reserve(payload.size() + 2);
    report.push_back(REPORT_ID);
    // The length is a single byte, so callers must keep the payload within 255 bytes.
    report.push_back(static_cast<uint8_t>(payload.size()));
    for (uint8_t b : payload) {
        report.push_back(b);
    }
    return report;
}

}  // namespace sim
