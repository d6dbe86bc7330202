/*
 * Feeds host bytes to the frame parser and turns the units it completes into delayed replies. Both
 * receive and tick go through handleAll, so a unit ended by a time-out is treated like one ended
 * by a byte. For each unit, handle records it, asks the fault plan what to spoil, and lets the
 * loader act unless a fault decides the reply. The returned items are in sending order.
 */
#include "Session.h"

namespace sim {

namespace {
constexpr uint8_t GARBAGE_HEADER = 0x55;  // stands in for 0x80 in a "garbage" answer
}

Session::Session(Family family, Loader& loader, FaultPlan& faults, Recorder& recorder,
                 std::optional<uint32_t> expectedRate)
    : parser(Loader::bufferSize(family), family == Family::Bits32),
      loader(loader),
      faults(faults),
      recorder(recorder),
      initial(expectedRate),
      expected(expectedRate) {}

bool Session::understood(uint32_t lineRate) {
    if (lineRate == 0) {
        return true;
    }
    if (!expected) {
        expected = lineRate;
        return true;
    }
    // Subtracts the smaller from the larger because the rates are unsigned, and works in 64 bits
    // so the products cannot overflow. With 115200 expected the limit is 345600 / 100, so rates
    // from 111744 to 118656 pass.
    const uint64_t difference = lineRate > *expected ? lineRate - *expected : *expected - lineRate;
    return difference * 100 <= static_cast<uint64_t>(*expected) * RATE_TOLERANCE_PERCENT;
}

std::vector<Outgoing> Session::receive(uint8_t byte, TimePoint at, uint32_t lineRate) {
    // Time-outs run before the new byte is looked at: a unit that ends here is still recorded
    // under its own unitRate, and idle() then tells whether this byte begins another.
    std::vector<Outgoing> out = handleAll(parser.tick(at));
    bool ok = true;
    if (parser.idle()) {
        unitRate = lineRate;
        ok = understood(lineRate);
    }
    for (Outgoing& o : handleAll(parser.feed(byte, at, ok))) {
        out.push_back(std::move(o));
    }
    return out;
}

std::vector<Outgoing> Session::tick(TimePoint now) { return handleAll(parser.tick(now)); }

std::vector<Outgoing> Session::handleAll(const std::vector<ReceivedUnit>& units) {
    std::vector<Outgoing> out;
    for (const ReceivedUnit& unit : units) {
        for (Outgoing& o : handle(unit)) {
            out.push_back(std::move(o));
        }
    }
    return out;
}

Outgoing Session::ack(uint8_t value) {
    recorder.ack(value);
    return Outgoing{{value}};
}

Outgoing Session::answer(const Bytes& payload, const FaultEffects& effects) {
    Bytes frame = FrameParser::encode(payload);
    // The faults damage the finished frame, so encode never sees them. Cutting comes last and may
    // remove bytes changed before it; the record gets the frame as damaged.
    if (effects.badCrc) {
        frame[frame.size() - 2] ^= 0xFF;
        frame[frame.size() - 1] ^= 0xFF;
    }
    if (effects.garbage) {
        frame[0] = GARBAGE_HEADER;
    }
    if (effects.longLength) {
        frame[1] = 0xFF;
        frame[2] = 0xFF;
    }
    if (effects.shortAnswer) {
        frame.resize(frame.size() / 2);
    }
    recorder.answer(frame);
    return Outgoing{frame};
}

std::vector<Outgoing> Session::handle(const ReceivedUnit& unit) {
    using Kind = ReceivedUnit::Kind;
    recorder.frame(unitRate, unit.bytes);
    if (unit.kind == Kind::StartupByte) {
        return {ack(unit.ack)};
    }
    const Bytes payload = unit.payload();
    // Start-up bytes have returned by now and use up no fault. Other units do, even broken ones,
    // which have no command byte to offer.
    const FaultEffects effects = faults.next(
        unit.kind == Kind::Frame ? std::optional<uint8_t>(payload.at(0)) : std::nullopt);
    if (unit.kind == Kind::Incomplete || unit.kind == Kind::Garbled || effects.noAck) {
        return {};
    }
    // A forced acknowledgement replaces the whole exchange: the loader is not run and delayMs is
    // not applied.
    if (effects.ack) {
        return stalled({ack(*effects.ack)}, effects);
    }
    if (unit.kind != Kind::Frame) {
        return {ack(unit.ack)};
    }

    Reply reply;
    if (effects.status) {
        reply.answer = Bytes{proto::RESPONSE_MESSAGE, *effects.status};
    } else {
        reply = loader.handle(payload);
    }
    std::vector<Outgoing> out{ack(reply.ack)};
    if (reply.ack != proto::ACK_OK) {
        return stalled(std::move(out), effects);
    }
    // Takes effect for the next unit, since the rate is checked only where a unit begins. A reset
    // in the same reply overrides it.
    if (reply.newRate) {
        expected = reply.newRate;
    }
    if (reply.reset) {
        expected = initial;  // a restarted loader listens at its start-up rate again
    }
    if (reply.answer && !effects.drop) {
        out.push_back(answer(*reply.answer, effects));
    }
    // Without an answer frame the delay holds back the acknowledgement instead.
    out.back().delay = std::chrono::milliseconds(effects.delayMs);
    return stalled(std::move(out), effects);
}

std::vector<Outgoing> Session::stalled(std::vector<Outgoing> out, const FaultEffects& effects) {
    for (Outgoing& o : out) {
        // Added to the delay already set: delayMs 50 and stallMs 200 send the acknowledgement
        // after 200 ms and the answer after 250 ms.
        o.delay += std::chrono::milliseconds(effects.stallMs);
    }
    return out;
}

}  // namespace sim
