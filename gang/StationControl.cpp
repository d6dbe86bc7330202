/*
 * Flips one atomic pause flag per slot; a slot number at or past the count touches no flag and
 * gives false.
 */
#include "StationControl.h"

StationControl::StationControl(size_t slots)
    : count(slots), pausedSlots(std::make_unique<std::atomic<bool>[]>(slots)) {
    for (size_t i = 0; i < count; ++i) pausedSlots[i] = false;
}

bool StationControl::pause(size_t slot) {
    if (slot >= count) return false;
    pausedSlots[slot] = true;
    return true;
}

bool StationControl::resume(size_t slot) {
    if (slot >= count) return false;
    pausedSlots[slot] = false;
    return true;
}
