#pragma once
// Command builder of the 16-bit families (groups G871x, Flash, Fram, Crypto).

#include <cstdint>
#include <vector>

#include "target/BaseCommands.h"
#include "target/TargetInterface.h"

class Family16bit : public TargetInterface, public BaseCommands {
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

    void selectRxCommand(CommandParams* command, DataBlock* block) override {
        buildRxCommand(command, block);
    }
    void selectCustomCommand(CommandParams* command, std::vector<uint8_t>* bytes) override {
        buildCustomCommand(command, bytes);
    }
    void selectCommand(CommandParams* command) override { buildCommand(command); }
    void selectTxCommand(CommandParams* command, uint32_t address, uint32_t length) override {
        buildTxCommand(command, address, length);
    }
    std::vector<uint8_t>* retPtrCommandBuffer() override { return &commandBuffer; }
    uint8_t retNumOfResponse(CommandParams* command) override {
        return numOfResponse(command->command);
    }

private:
    [[maybe_unused]] bool crypto;  // recorded; no packet depends on it
    [[maybe_unused]] bool g871x;
};
