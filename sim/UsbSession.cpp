/*
 * Answers one host report with at most one report. A report that cannot be unpacked gets no
 * answer, but is still recorded and still takes its turn in the fault plan. Forced replies bypass
 * the loader; other faults spoil or withhold what it returned.
 */
#include "UsbSession.h"

#include "UsbReport.h"

namespace sim {

namespace {
constexpr uint8_t GARBAGE_ID = 0x55;  // stands in for 0x3F in a "garbage" answer
constexpr uint32_t NO_LINE_RATE = 0;  // record lines carry a rate; a HID link has none
}  // namespace

UsbSession::UsbSession(Loader& loader, FaultPlan& faults, Recorder& recorder, bool padReports)
    : loader(loader), faults(faults), recorder(recorder), padReports(padReports) {}

std::optional<Outgoing> UsbSession::receive(const Bytes& report) {
    recorder.frame(NO_LINE_RATE, report);
    const std::optional<Bytes> packet = UsbReport::packet(report);
    const FaultEffects effects =
        faults.next(packet ? std::optional<uint8_t>(packet->front()) : std::nullopt);
    if (!packet || effects.noAck) {
        return std::nullopt;
    }

    Bytes payload;
    // If both are set, the acknowledgement value wins over the status.
    if (effects.ack || effects.status) {
        payload = {proto::RESPONSE_MESSAGE, effects.ack ? *effects.ack : *effects.status};
    } else {
        const Reply reply = loader.handle(*packet);
        if (reply.ack != proto::ACK_OK) {
            payload = {proto::RESPONSE_MESSAGE, reply.ack};  // e.g. an unknown rate code
        } else if (reply.answer) {
            payload = *reply.answer;
        } else {
            return std::nullopt;
        }
    }
    // Tested after the loader has run, so the command takes effect although its answer is lost.
    if (effects.drop) {
        return std::nullopt;
    }
    // At most 62 payload bytes fit beside the id and length; 63 would make 65.
    if (payload.size() + 2 > UsbReport::REPORT_MAX) {
        payload = {proto::RESPONSE_MESSAGE,
                   proto::STATUS_UNKNOWN_COMMAND};  // a read too long for a report
    }

    Bytes out = UsbReport::encode(payload);
    if (effects.badCrc) {
        // These reports carry no checksum, so the last payload byte is inverted instead.
        out.back() ^= 0xFF;
    }
    if (effects.garbage) {
        out[0] = GARBAGE_ID;
    }
    if (effects.longLength) {
        out[1] = 0xFF;
    }
    if (effects.shortAnswer) {
        out.resize(out.size() / 2);
    }
    recorder.answer(out);
    // Padding follows the recording, so the record shows no filler. A shortened report stays
    // short.
    if (padReports && !effects.shortAnswer) {
        out.resize(UsbReport::REPORT_MAX, 0x00);
    }
    return Outgoing{out, std::chrono::milliseconds(effects.delayMs + effects.stallMs)};
}

}  // namespace sim
