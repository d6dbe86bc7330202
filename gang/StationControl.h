#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

// What the operator asked of the station from its page: slots to pause (each finishes its
// unit, then starts no other until resumed) and a stop of the loop once the units now running
// have ended. Set from the page's thread, read by the gang's loop.
class StationControl {
public:
    explicit StationControl(size_t slots);

    // False when there is no such slot.
    bool pause(size_t slot);
    bool resume(size_t slot);
    void stopAfterRunning() { stop = true; }

    size_t slots() const { return count; }
    bool paused(size_t slot) const { return slot < count && pausedSlots[slot].load(); }
    bool stopRequested() const { return stop.load(); }

private:
    size_t count;
    std::unique_ptr<std::atomic<bool>[]> pausedSlots;
    std::atomic<bool> stop{false};
};
