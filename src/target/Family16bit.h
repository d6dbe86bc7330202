#pragma once
// Command builder of the 16-bit families (groups G871x, Flash, Fram, Crypto).

#include <cstdint>
#include <vector>

#include "target/BaseCommands.h"

class Family16bit : public BaseCommands {
public:
    static constexpr uint8_t RX_PASSWORD = 0x11;              // unlock
    static constexpr uint8_t TOGGLE_INFO = 0x13;              // lock/unlock info memory
    static constexpr uint8_t TX_BSL_VERSION = 0x19;           // loader version
    static constexpr uint8_t TX_BUFFER_SIZE = 0x1A;           // loader buffer size
    static constexpr uint8_t RX_DATA_BLOCK_FAST = 0x1B;       // write without answer
    static constexpr uint8_t RX_DATA_BLOCK_ENCRYPTED = 0x30;  // crypto loader: data
    static constexpr uint8_t RX_DATA_ENC_KEY = 0x31;          // crypto loader: key
    static constexpr uint32_t ENC_KEY_ADDRESS = 0x5000;
    static constexpr uint32_t ENC_DATA_ADDRESS = 0xA000;

    Family16bit(bool crypto, bool g871x, Util* util);

private:
    [[maybe_unused]] bool crypto;  // recorded; no packet depends on it
    [[maybe_unused]] bool g871x;
};
