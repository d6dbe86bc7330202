#pragma once
// The runner's one view of the link to the target's loader: it is opened, a packet is
// exchanged for its answer, the line rate is changed, it is closed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/Records.h"

class CommInterface {
public:
    virtual ~CommInterface() = default;

    // Opens the link; throws std::runtime_error / boost::system::system_error on failure.
    // Returns what the loader's start-up has to show ("" for nothing); the caller shows it.
    virtual std::string init(ModeParams* mode) = 0;
    // Sends `packet` in the transport's frame, runs `meanwhile` (when given) while the answer
    // is on its way, then waits for what `expected` names and returns the exchange. A time-out,
    // a refusing acknowledgement or a damaged answer comes back as it is (no acknowledgement,
    // a fault); a device that cannot be written or read throws std::runtime_error.
    virtual Answer exchange(const std::vector<uint8_t>& packet, const Expected& expected,
                            const std::function<void()>& meanwhile) = 0;
    // Says of an answer that came whole and intact behind an accepting acknowledgement, by its
    // response code and the data behind it, whether the exchange after it goes ahead.
    using GoesOn = std::function<bool(uint8_t code, const uint8_t* data, size_t size)>;
    // Frames `packet` for the exchange that sends it next, while an answer is awaited (from
    // `meanwhile`), so that no framing stands between an answer and the next frame. Given
    // `goesOn`, a link may send that frame the moment the awaited answer is in and goesOn says
    // yes to it, before the answer is returned; the exchange of `packet` then only waits for
    // its answer. An exchange of any other packet frames and sends its own; a link with nothing
    // to frame ahead ignores it.
    virtual void prepareNext(const std::vector<uint8_t>& packet, const GoesOn& goesOn = {}) {
        (void)packet;
        (void)goesOn;
    }
    // The packet of the next exchange is out already: that exchange has begun.
    virtual bool sentAhead() const { return false; }
    // Takes the host side of the link to `rate`, once the target was told; throws where the
    // link has no line rate or the device refuses it.
    virtual void changeBaudRate(uint32_t rate) = 0;
    virtual void close() = 0;
    // Where this transport puts a packet's framing and its answer's parts.
    virtual AnswerLayout retAnswerLayout() const = 0;
};
