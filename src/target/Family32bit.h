#pragma once
// Command builder of the 32-bit family (group R7xx).

#include <cstdint>
#include <vector>

#include "target/BaseCommands.h"

class Family32bit : public BaseCommands {
public:
    static constexpr uint8_t TX_BSL_VERSION_32 = 0x19;  // loader version
    static constexpr uint8_t RX_DATA_BLOCK_32 = 0x20;   // write data, 32-bit address
    static constexpr uint8_t RX_PASSWORD_32 = 0x21;     // unlock
    static constexpr uint8_t ERASE_SEGMENT_32 = 0x22;   // erase one segment
    static constexpr uint8_t CRC_CHECK_32 = 0x26;       // CRC-16 of a range
    static constexpr uint8_t SET_PC_32 = 0x27;          // load program counter
    static constexpr uint8_t TX_DATA_BLOCK_32 = 0x28;   // read memory
    static constexpr uint8_t FACTORY_RESET = 0x30;      // erase all, needs four words
    static constexpr uint32_t FACTORY_RESET_DEFAULT_WORD = 0xFFFFFFFF;

    explicit Family32bit(Util* util);
};
