#pragma once
// Packet layouts shared by both families.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/Records.h"

class Util;

class BaseCommands {
public:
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

    explicit BaseCommands(Util* util);

protected:
    static constexpr uint32_t ADDRESS_24_MAX = 0xFFFFFF;  // highest address A0 A1 A2 carry
    static constexpr uint32_t CRC_MAX = 0xFFFF;           // a CRC-16 answer

    // Starts a selectCommand: empties the buffer and the parsed values, then builds the
    // commands both families build alike. False when `command` is not one of them.
    // With `refuseWideAddress` an address above ADDRESS_24_MAX is refused; without it
    // the packets carry its low three bytes.
    bool selectSharedCommand(CommandParams* command, bool refuseWideAddress);
    // CUSTOM_COMMAND in either family; any other command is refused.
    void selectCustom(CommandParams* command, const std::vector<uint8_t>* bytes);

    void rxDataBlock(DataBlock* block);
    void eraseSegment(uint32_t address);
    void massErase();
    void crcCheck(uint32_t address, uint32_t length);
    void setPc(uint32_t address);
    void txDataBlock(uint32_t address, uint32_t length);
    void rebootReset();
    void changeBaudRate(uint32_t rate);
    void customCommand(const std::vector<uint8_t>* bytes);

    // Little-endian field writers.
    void appendAddress24(uint32_t address);
    void appendAddress32(uint32_t address);
    void appendLength16(uint32_t length);

    // Parameter `index` of the command read as hexadecimal or decimal text; a missing,
    // malformed or too large parameter ends the run with Util's message.
    uint32_t hexParameter(const CommandParams* command, size_t index) const;
    uint32_t decimalParameter(const CommandParams* command, size_t index) const;
    // The address parameter `index`; see selectSharedCommand for `refuseWideAddress`.
    uint32_t addressParameter(const CommandParams* command, size_t index,
                              bool refuseWideAddress) const;
    // Refuses an address that three address bytes cannot carry, naming the command.
    void checkAddress24(Command command, uint32_t address) const;
    // The expected CRC of a CRC check with exactly three parameters (only then is it
    // compared) must be a CRC-16 value; it is refused before anything is sent.
    void checkExpectedCrc(const CommandParams* command) const;
    // Refuses a CRC range the 16-bit length field cannot carry.
    void checkCrcLength(uint32_t length) const;
    // Answer data bytes per command; the same for both families.
    static uint8_t numOfResponse(Command command);

    Util* util;
    uint32_t address = 0;
    uint32_t length = 0;
    uint32_t baudRate = 0;
    std::vector<uint32_t> factoryResetWords;
    std::vector<uint8_t> commandBuffer;
};
