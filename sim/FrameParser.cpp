/*
 * Turns bytes and their arrival times into finished units with a small state machine. Each byte
 * first lets tick() close a unit that the quiet gap before it has ended, then is stored and judged
 * in the state that results. finish() is the one way out of a unit: it hands over the collected
 * bytes and returns to Idle. Gaps are measured from the last byte fed, so the times passed in must
 * not run backwards.
 */
#include "FrameParser.h"

#include <algorithm>
#include <utility>

#include "Crc16.h"

namespace sim {

namespace {
constexpr size_t HEADER_SIZE = 3;    // 0x80, length low, length high
constexpr size_t CHECKSUM_SIZE = 2;  // CRC low, high
}  // namespace

Bytes ReceivedUnit::payload() const {
    if (bytes.size() < HEADER_SIZE) {
        return {};
    }
    const size_t length = bytes[1] | (static_cast<size_t>(bytes[2]) << 8);
    // A refused unit can announce more bytes than arrived, so the end is capped at what is there.
    // In a frame with length 2 and 7 bytes in all, the end is 5, which leaves the CRC out.
    const size_t end = std::min(bytes.size(), HEADER_SIZE + length);
    return Bytes(bytes.begin() + HEADER_SIZE, bytes.begin() + end);
}

FrameParser::FrameParser(size_t bufferSize, bool startupByte)
    : bufferSize(bufferSize), startupByte(startupByte) {}

ReceivedUnit FrameParser::finish(ReceivedUnit::Kind kind, uint8_t ack) {
    ReceivedUnit unit{kind, std::move(bytes), ack};
    // A moved-from vector has unspecified contents; clearing it makes sure the next unit starts
    // empty.
    bytes.clear();
    bytes.reserve(HEADER_SIZE + bufferSize + CHECKSUM_SIZE);  // the next frame grows in place
    state = State::Idle;
    return unit;
}

// Leaves the unit open: later bytes are still collected and each restarts the quiet time. The
// acknowledgement is kept because the unit is reported only when tick() ends it.
void FrameParser::startDiscard(uint8_t ack, bool garbled) {
    state = State::Discard;
    discardAck = ack;
    this->garbled = garbled;
}

std::vector<ReceivedUnit> FrameParser::tick(TimePoint now) {
    std::vector<ReceivedUnit> done;
    if (state == State::Discard && now - last >= RESYNC_IDLE_MS) {
        done.push_back(finish(garbled ? ReceivedUnit::Kind::Garbled : ReceivedUnit::Kind::Refused,
                              discardAck));
    } else if ((state == State::Header || state == State::Body) && now - last >= FRAME_TIMEOUT_MS) {
        done.push_back(finish(ReceivedUnit::Kind::Incomplete, 0));
    }
    return done;
}

std::optional<TimePoint> FrameParser::deadline() const {
    switch (state) {
        case State::Discard:
            return last + RESYNC_IDLE_MS;
        case State::Header:
        case State::Body:
            return last + FRAME_TIMEOUT_MS;
        case State::Idle:
            break;
    }
    return std::nullopt;
}

std::vector<ReceivedUnit> FrameParser::feed(uint8_t byte, TimePoint at, bool understood) {
    // Must run before `last` and `bytes` change. A byte that comes 100 ms or more after a stalled
    // frame's last one then starts a new unit instead of continuing the old one.
    std::vector<ReceivedUnit> done = tick(at);
    last = at;
    bytes.push_back(byte);

    switch (state) {
        case State::Idle:
            if (!understood) {
                startDiscard(0, true);
            } else if (byte == proto::HEADER) {
                state = State::Header;
                needed = HEADER_SIZE;
            } else if (startupByte && byte == proto::STARTUP_BYTE) {
                done.push_back(finish(ReceivedUnit::Kind::StartupByte, proto::ACK_OK));
            } else {
                startDiscard(proto::ACK_BAD_HEADER, false);
            }
            break;
        case State::Header:
            if (bytes.size() == needed) {
                const size_t length = bytes[1] | (static_cast<size_t>(bytes[2]) << 8);
                if (length == 0) {
                    startDiscard(proto::ACK_ZERO_LENGTH, false);
                } else if (length > bufferSize) {
                    startDiscard(proto::ACK_TOO_LONG, false);
                } else {
                    state = State::Body;
                    // Counts from the header byte: length 4 gives 9, with the payload at 3 to 6
                    // and the CRC at 7 and 8.
                    needed = HEADER_SIZE + length + CHECKSUM_SIZE;
                }
            }
            break;
        case State::Body:
            if (bytes.size() == needed) {
                const size_t length = needed - HEADER_SIZE - CHECKSUM_SIZE;
                const uint16_t sent = bytes[needed - 2] | (bytes[needed - 1] << 8);
                const bool good = Crc16::of(bytes.data() + HEADER_SIZE, length) == sent;
                done.push_back(
                    good ? finish(ReceivedUnit::Kind::Frame, proto::ACK_OK)
                         : finish(ReceivedUnit::Kind::BadChecksum, proto::ACK_BAD_CHECKSUM));
            }
            break;
        case State::Discard:
            // The byte is already stored and timed; only silence ends a discard, even if a header
            // byte comes by.
            break;
    }
    return done;
}

// The length field has 16 bits, so a payload may hold at most 65535 bytes. A size of 300 (0x012C)
// is sent as 2C 01.
Bytes FrameParser::encode(const Bytes& payload) {
    Bytes frame;
    frame.reserve(payload.size() + HEADER_SIZE + CHECKSUM_SIZE);
    frame.push_back(proto::HEADER);
    frame.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
    frame.push_back(static_cast<uint8_t>((payload.size() >> 8) & 0xFF));
    frame.insert(frame.end(), payload.begin(), payload.end());
    const uint16_t crc = Crc16::of(payload);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

}  // namespace sim
