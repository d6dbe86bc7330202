#include "target/Family32bit.h"

#include <stdexcept>

namespace {

const char* const NOT_AVAILABLE = "Command is not available for selected Family";
const char* const SELECT_NOT_AVAILABLE = "Command is not available for seleceted Family";

constexpr size_t FACTORY_RESET_WORDS = 4;  // password words the loader checks

}  // namespace

Family32bit::Family32bit(Util* util) : BaseCommands(util) {}

void Family32bit::selectRxCommand(CommandParams* command, DataBlock* block) {
    commandBuffer.clear();
    switch (command->command) {
        case Command::RX_DATA_BLOCK_32:
            rxDataBlock32(block);
            break;
        case Command::RX_PASSWORD_32:
            rxPassword32(block->data);
            break;
        case Command::RX_DATA_BLOCK:
            rxDataBlock(block);
            break;
        default:
            throw std::runtime_error(NOT_AVAILABLE);
    }
}

void Family32bit::selectCustomCommand(CommandParams* command, std::vector<uint8_t>* bytes) {
    selectCustom(command, bytes);
}

void Family32bit::selectCommand(CommandParams* command) {
    // Wide addresses have the _32 commands here; the shared packets send the low three bytes.
    if (selectSharedCommand(command, false)) {
        return;
    }
    switch (command->command) {
        case Command::ERASE_SEGMENT_32:
            address = hexParameter(command, 0);
            eraseSegment32(address);
            break;
        case Command::CRC_CHECK_32:
            address = hexParameter(command, 0);
            length = hexParameter(command, 1);
            checkExpectedCrc(command);
            crcCheck32(address, length);
            break;
        case Command::SET_PC_32:
            address = hexParameter(command, 0);
            setPc32(address);
            break;
        case Command::TX_BSL_VERSION_32:
            txBslVersion32();
            break;
        case Command::FACTORY_RESET:
            factoryResetWords.clear();
            if (command->params.empty()) {
                factoryResetWords.assign(FACTORY_RESET_WORDS, FACTORY_RESET_DEFAULT_WORD);
            } else if (command->params.size() == FACTORY_RESET_WORDS) {
                for (size_t i = 0; i < FACTORY_RESET_WORDS; ++i) {
                    factoryResetWords.push_back(hexParameter(command, i));
                }
            } else {
                throw std::runtime_error("Please provide 4 password for factory reset!");
            }
            factoryReset(factoryResetWords);
            break;
        default:
            throw std::runtime_error(SELECT_NOT_AVAILABLE);
    }
}

void Family32bit::selectTxCommand(CommandParams* command, uint32_t from, uint32_t count) {
    commandBuffer.clear();
    switch (command->command) {
        case Command::TX_DATA_BLOCK:
            txDataBlock(from, count);
            break;
        case Command::TX_DATA_BLOCK_32:
            txDataBlock32(from, count);
            break;
        default:
            throw std::runtime_error(NOT_AVAILABLE);
    }
}

std::vector<uint8_t>* Family32bit::retPtrCommandBuffer() { return &commandBuffer; }

uint8_t Family32bit::retNumOfResponse(CommandParams* command) {
    return numOfResponse(command->command);
}

void Family32bit::rxDataBlock32(DataBlock* block) {
    commandBuffer.clear();
    commandBuffer.push_back(RX_DATA_BLOCK_32);
    appendAddress32(block->startAddress);
    commandBuffer.insert(commandBuffer.end(), block->data.begin(), block->data.end());
}

void Family32bit::rxPassword32(const std::vector<uint8_t>& bytes) {
    commandBuffer.clear();
    commandBuffer.push_back(RX_PASSWORD_32);
    commandBuffer.insert(commandBuffer.end(), bytes.begin(), bytes.end());
}

void Family32bit::eraseSegment32(uint32_t address) {
    commandBuffer.clear();
    commandBuffer.push_back(ERASE_SEGMENT_32);
    appendAddress32(address);
}

void Family32bit::crcCheck32(uint32_t address, uint32_t length) {
    commandBuffer.clear();
    checkCrcLength(length);
    commandBuffer.push_back(CRC_CHECK_32);
    appendAddress32(address);
    appendLength16(length);
}

void Family32bit::setPc32(uint32_t address) {
    commandBuffer.clear();
    commandBuffer.push_back(SET_PC_32);
    appendAddress32(address);
}

void Family32bit::txDataBlock32(uint32_t address, uint32_t length) {
    commandBuffer.clear();
    commandBuffer.push_back(TX_DATA_BLOCK_32);
    appendAddress32(address);
    appendLength16(length);
}

void Family32bit::txBslVersion32() {
    commandBuffer.clear();
    commandBuffer.push_back(TX_BSL_VERSION_32);
}

void Family32bit::factoryReset(const std::vector<uint32_t>& words) {
    commandBuffer.clear();
    commandBuffer.push_back(FACTORY_RESET);
    for (uint32_t word : words) {
        appendAddress32(word);  // same little-endian layout as an address
    }
}
