#pragma once
// Packets of both families, built from one table: a family gives only its rules.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "target/TargetInterface.h"
#include "util/Records.h"

class Util;

class BaseCommands : public TargetInterface {
public:
    // TargetInterface: each select operation builds by the table and the family's rules.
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

    static constexpr uint8_t RX_DATA_BLOCK = 0x10;     // write data, 24-bit address
    static constexpr uint8_t ERASE_SEGMENT = 0x12;     // erase one segment
    static constexpr uint8_t TOGGLE_INFO = 0x13;       // lock/unlock info memory
    static constexpr uint8_t MASS_ERASE = 0x15;        // erase all main memory
    static constexpr uint8_t CRC_CHECK = 0x16;         // CRC-16 of a range
    static constexpr uint8_t SET_PC = 0x17;            // load program counter
    static constexpr uint8_t TX_DATA_BLOCK = 0x18;     // read memory
    static constexpr uint8_t REBOOT_RESET = 0x25;      // soft reset
    static constexpr uint8_t CHANGE_BAUD_RATE = 0x52;  // new line rate follows

    // Rate codes of CHANGE_BAUD_RATE.
    static constexpr uint8_t BAUDQ16_9600 = 0x02;
    static constexpr uint8_t BAUDQ16_19200 = 0x03;
    static constexpr uint8_t BAUDQ16_38400 = 0x04;
    static constexpr uint8_t BAUDQ16_57600 = 0x05;
    static constexpr uint8_t BAUDQ16_115200 = 0x06;

    // The builders as the packet table's family column names them.
    static constexpr uint8_t FAMILY_16 = 0x01;
    static constexpr uint8_t FAMILY_32 = 0x02;

protected:
    // What sets one family's builder apart; every packet it builds comes from the table.
    struct FamilyRules {
        uint8_t family;             // FAMILY_16 or FAMILY_32
        bool refuseWideAddress;     // refuse an address above 0xFFFFFF where three address
                                    // bytes are sent; otherwise they carry its low three bytes
        const char* selectRefusal;  // the texts that refuse a command the family does not offer,
        const char* rxRefusal;      // one per select operation of TargetInterface
        const char* txRefusal;
        const char* customRefusal;
    };

    BaseCommands(Util* util, const FamilyRules& rules);

    // TargetInterface's select operations for the family. Each empties the buffer (selectCommand
    // the parsed values too), then builds the command's packet, or throws std::runtime_error with
    // the family's refusal or the message of a value it cannot send.
    void buildCommand(const CommandParams* command);
    void buildRxCommand(const CommandParams* command, const DataBlock* block);
    void buildTxCommand(const CommandParams* command, uint32_t address, uint32_t length);
    void buildCustomCommand(const CommandParams* command, const std::vector<uint8_t>* bytes);
    // Answer data bytes per command; the same for both families.
    static uint8_t numOfResponse(Command command);

    Util* util;
    uint32_t address = 0;
    uint32_t length = 0;
    uint32_t baudRate = 0;
    std::vector<uint32_t> factoryResetWords;
    std::vector<uint8_t> commandBuffer;

private:
    // Parameter `index` of the command read as hexadecimal or decimal text; a missing,
    // malformed or too large parameter ends the run with Util's message.
    uint32_t hexParameter(const CommandParams* command, size_t index) const;
    uint32_t decimalParameter(const CommandParams* command, size_t index) const;
    // Refuses, where the family's rules say so, an address its `addressBytes` cannot carry,
    // naming the command.
    void checkAddress(Command command, size_t addressBytes, uint32_t address) const;
    // The same for `count` bytes from `address`: their last byte too must be reachable, and
    // none lies past 0xFFFFFFFF.
    void checkRange(Command command, size_t addressBytes, uint32_t address, uint64_t count) const;
    // The expected CRC of a CRC check with exactly three parameters (only then is it
    // compared) must be a CRC-16 value; it is refused before anything is sent.
    void checkExpectedCrc(const CommandParams* command) const;
    // Fills factoryResetWords from the command's parameters: none, or all four words.
    void readFactoryResetWords(const CommandParams* command);

    FamilyRules rules;
};
