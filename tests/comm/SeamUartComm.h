#pragma once
// UartComm with its settling pauses recorded instead of slept, and the parity it
// asked the port for made visible; every other path is the production one.

#include <cstdint>
#include <functional>
#include <vector>

#include "comm/UartComm.h"

class SeamUartComm : public UartComm {
public:
    using UartComm::retEvenParityRequested;
    using UartComm::UartComm;

    uint32_t retFrameSlotCounter() const { return frameSlotCounter; }

    std::vector<uint32_t> pauses;
    // Called at each pause with its number (1 for the first).
    std::function<void(size_t)> onPause;

protected:
    void pauseMs(uint32_t milliseconds) override {
        pauses.push_back(milliseconds);
        if (onPause) {
            onPause(pauses.size());
        }
    }
};
