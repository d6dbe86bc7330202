#include "target/BaseCommands.h"

#include <stdexcept>

#include "util/Util.h"

namespace {

// CHANGE_BAUD_RATE: line rate in bit/s and the code the loader expects for it.
struct RateCode {
    uint32_t rate;
    uint8_t code;
};

constexpr RateCode RATE_CODES[] = {
    {9600, BaseCommands::BAUDQ16_9600},     {19200, BaseCommands::BAUDQ16_19200},
    {38400, BaseCommands::BAUDQ16_38400},   {57600, BaseCommands::BAUDQ16_57600},
    {115200, BaseCommands::BAUDQ16_115200},
};

constexpr uint32_t MAX_CRC_LENGTH = 0xFFFF;  // the length field has 16 bits

}  // namespace

BaseCommands::BaseCommands(Util* util) : util(util) {}

bool BaseCommands::selectSharedCommand(CommandParams* command, bool refuseWideAddress) {
    commandBuffer.clear();
    address = 0;
    length = 0;
    baudRate = 0;
    switch (command->command) {
        case Command::ERASE_SEGMENT:
            address = addressParameter(command, 0, refuseWideAddress);
            eraseSegment(address);
            return true;
        case Command::MASS_ERASE:
            massErase();
            return true;
        case Command::CRC_CHECK:
            address = addressParameter(command, 0, refuseWideAddress);
            length = hexParameter(command, 1);
            checkExpectedCrc(command);
            crcCheck(address, length);
            return true;
        case Command::SET_PC:
            address = addressParameter(command, 0, refuseWideAddress);
            setPc(address);
            return true;
        case Command::REBOOT_RESET:
            rebootReset();
            return true;
        case Command::CHANGE_BAUD_RATE:
            baudRate = decimalParameter(command, 0);
            changeBaudRate(baudRate);
            return true;
        default:
            return false;
    }
}

void BaseCommands::selectCustom(CommandParams* command, const std::vector<uint8_t>* bytes) {
    commandBuffer.clear();
    if (command->command != Command::CUSTOM_COMMAND) {
        throw std::runtime_error("Command is not available for selected Family");
    }
    customCommand(bytes);
}

void BaseCommands::rxDataBlock(DataBlock* block) {
    commandBuffer.clear();
    commandBuffer.push_back(RX_DATA_BLOCK);
    appendAddress24(block->startAddress);
    commandBuffer.insert(commandBuffer.end(), block->data.begin(), block->data.end());
}

void BaseCommands::eraseSegment(uint32_t address) {
    commandBuffer.clear();
    commandBuffer.push_back(ERASE_SEGMENT);
    appendAddress24(address);
}

void BaseCommands::massErase() {
    commandBuffer.clear();
    commandBuffer.push_back(MASS_ERASE);
}

void BaseCommands::crcCheck(uint32_t address, uint32_t length) {
    commandBuffer.clear();
    checkCrcLength(length);
    commandBuffer.push_back(CRC_CHECK);
    appendAddress24(address);
    appendLength16(length);
}

void BaseCommands::setPc(uint32_t address) {
    commandBuffer.clear();
    commandBuffer.push_back(SET_PC);
    appendAddress24(address);
}

void BaseCommands::txDataBlock(uint32_t address, uint32_t length) {
    commandBuffer.clear();
    commandBuffer.push_back(TX_DATA_BLOCK);
    appendAddress24(address);
    appendLength16(length);
}

void BaseCommands::rebootReset() {
    commandBuffer.clear();
    commandBuffer.push_back(REBOOT_RESET);
}

void BaseCommands::changeBaudRate(uint32_t rate) {
    commandBuffer.clear();
    for (const RateCode& entry : RATE_CODES) {
        if (entry.rate == rate) {
            commandBuffer.push_back(CHANGE_BAUD_RATE);
            commandBuffer.push_back(entry.code);
            return;
        }
    }
    throw std::runtime_error("[ERROR_MESSAGE]Baud rate input is invalid!");
}

void BaseCommands::customCommand(const std::vector<uint8_t>* bytes) {
    commandBuffer.clear();
    // An empty packet would make a frame the loader can only reject, so nothing goes out.
    if (bytes == nullptr || bytes->empty()) {
        throw std::runtime_error("[ERROR_MESSAGE]Custom command is empty: nothing to send!");
    }
    commandBuffer = *bytes;
}

uint32_t BaseCommands::hexParameter(const CommandParams* command, size_t index) const {
    return util->convertHexParameter(command, index);
}

uint32_t BaseCommands::decimalParameter(const CommandParams* command, size_t index) const {
    return util->convertNumParameter(command, index);
}

uint32_t BaseCommands::addressParameter(const CommandParams* command, size_t index,
                                        bool refuseWideAddress) const {
    const uint32_t value = hexParameter(command, index);
    if (refuseWideAddress) checkAddress24(command->command, value);
    return value;
}

void BaseCommands::checkAddress24(Command command, uint32_t address) const {
    if (address > ADDRESS_24_MAX) {
        throw std::runtime_error("[ERROR_MESSAGE]" + util->commandWord(command) + ": address " +
                                 util->convertUlongToString(address, true) +
                                 " is beyond the 24-bit address range!");
    }
}

void BaseCommands::checkExpectedCrc(const CommandParams* command) const {
    constexpr size_t EXPECTED_CRC = 2;  // address, length, expected CRC
    if (command->params.size() != EXPECTED_CRC + 1) return;
    const uint32_t crc = hexParameter(command, EXPECTED_CRC);
    if (crc > CRC_MAX) {
        throw std::runtime_error("[ERROR_MESSAGE]" + util->commandWord(command->command) +
                                 ": expected CRC " + util->convertUlongToString(crc, true) +
                                 " does not fit in 16 bits!");
    }
}

void BaseCommands::checkCrcLength(uint32_t length) const {
    if (length > MAX_CRC_LENGTH) {
        throw std::runtime_error("[ERROR_MESSAGE]Maximum length for CRC Check is 0xFFFF!");
    }
}

uint8_t BaseCommands::numOfResponse(Command command) {
    switch (command) {
        case Command::CRC_CHECK:
            return 2;
        case Command::TX_BSL_VERSION:
            return 4;
        case Command::TX_BUFFER_SIZE:
            return 2;
        // These get no answer from the loader.
        case Command::SET_PC:
        case Command::RX_DATA_BLOCK_FAST:
        case Command::REBOOT_RESET:
            return 0;
        default:
            return 1;
    }
}

void BaseCommands::appendAddress24(uint32_t address) {
    commandBuffer.push_back(static_cast<uint8_t>(address));
    commandBuffer.push_back(static_cast<uint8_t>(address >> 8));
    commandBuffer.push_back(static_cast<uint8_t>(address >> 16));
}

void BaseCommands::appendAddress32(uint32_t address) {
    appendAddress24(address);
    commandBuffer.push_back(static_cast<uint8_t>(address >> 24));
}

void BaseCommands::appendLength16(uint32_t length) {
    commandBuffer.push_back(static_cast<uint8_t>(length));
    commandBuffer.push_back(static_cast<uint8_t>(length >> 8));
}
