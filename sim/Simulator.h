#pragma once

#include <deque>
#include <vector>

#include "LineMonitor.h"
#include "PtyLink.h"
#include "Recorder.h"
#include "Session.h"
#include "SimClock.h"
#include "TimeStamps.h"
#include "WireTiming.h"

namespace sim {

// The event loop: moves bytes between the terminal and the session, keeps the line timing, polls
// the line rate, and stops on the stop signal. One poll() wait; nothing spins.
class Simulator {
public:
    static constexpr auto RATE_POLL_INTERVAL_MS = std::chrono::milliseconds(5);
    // A timed wait ends late, by some tens of microseconds and more on a busy machine. The
    // last byte of a reply decides when the host can go on, so the loop wakes this much
    // before it is due and waits out the rest awake.
    static constexpr auto REPLY_END_MARGIN = std::chrono::microseconds(120);

    Simulator(PtyLink& link, LineMonitor& monitor, Session& session, Recorder& recorder,
              WireTiming timing, TimeStamps stamps = TimeStamps());

    // Runs until stopFd (a signalfd) becomes readable.
    void run(int stopFd);

private:
    struct InByte {
        uint8_t value;
        uint32_t rate;  // line rate when it arrived
        TimePoint done;
    };
    struct OutByte {
        uint8_t value;
        TimePoint release;
    };

    void pollRate();
    void readHost();
    void processInput(TimePoint now);
    void schedule(const std::vector<Outgoing>& outgoing, TimePoint base);
    void writeHost(TimePoint now);
    void finishInput();
    TimePoint nextWake(TimePoint now) const;

    PtyLink& link;
    LineMonitor& monitor;
    Session& session;
    Recorder& recorder;
    WireTiming timing;
    TimeStamps stamps;
    std::deque<InByte> input;
    std::deque<OutByte> output;
    bool writeBlocked = false;  // the terminal's buffer is full: wait until writable
    TimePoint nextRatePoll{};
};

}  // namespace sim
