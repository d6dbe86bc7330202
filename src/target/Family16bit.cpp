#include "target/Family16bit.h"

#include <stdexcept>

namespace {

const char* const NOT_AVAILABLE = "Command is not available for selected Family";
const char* const RX_NOT_AVAILABLE = "[ERROR_MESSAGE]Command is not available for selected Family";

}  // namespace

Family16bit::Family16bit(bool crypto, bool g871x, Util* util)
    : BaseCommands(util,
                   {
                       FAMILY_16,
                       true,  // refuseWideAddress: a wider address would reach another place
                       NOT_AVAILABLE,
                   }),
      crypto(crypto),
      g871x(g871x) {}

void Family16bit::selectRxCommand(CommandParams* command, DataBlock* block) {
    commandBuffer.clear();
    switch (command->command) {
        case Command::RX_DATA_BLOCK:
        case Command::JTAG_LOCK:
        case Command::JTAG_PASSWORD:
            checkAddress24(command->command, block->startAddress);
            rxDataBlock(block);
            break;
        case Command::RX_PASSWORD:
            rxPassword(block->data);
            break;
        case Command::RX_DATA_BLOCK_FAST:
            checkAddress24(command->command, block->startAddress);
            rxDataBlockFast(block);
            break;
        case Command::RX_SECURE_DATA_BLOCK:
            rxDataBlockSecure(block);
            break;
        default:
            throw std::runtime_error(RX_NOT_AVAILABLE);
    }
}

void Family16bit::selectCustomCommand(CommandParams* command, std::vector<uint8_t>* bytes) {
    selectCustom(command, bytes);
}

void Family16bit::selectCommand(CommandParams* command) { buildCommand(command); }

void Family16bit::selectTxCommand(CommandParams* command, uint32_t from, uint32_t count) {
    commandBuffer.clear();
    if (command->command != Command::TX_DATA_BLOCK) {
        throw std::runtime_error(NOT_AVAILABLE);
    }
    checkAddress24(command->command, from);
    txDataBlock(from, count);
}

std::vector<uint8_t>* Family16bit::retPtrCommandBuffer() { return &commandBuffer; }

uint8_t Family16bit::retNumOfResponse(CommandParams* command) {
    return numOfResponse(command->command);
}

void Family16bit::rxDataBlockFast(DataBlock* block) {
    commandBuffer.clear();
    commandBuffer.push_back(RX_DATA_BLOCK_FAST);
    appendAddress24(block->startAddress);
    commandBuffer.insert(commandBuffer.end(), block->data.begin(), block->data.end());
}

void Family16bit::rxDataBlockSecure(DataBlock* block) {
    commandBuffer.clear();
    // The crypto loader takes no address: the image's address only tells key from data.
    if (block->startAddress == ENC_KEY_ADDRESS) {
        commandBuffer.push_back(RX_DATA_ENC_KEY);
    } else if (block->startAddress == ENC_DATA_ADDRESS) {
        commandBuffer.push_back(RX_DATA_BLOCK_ENCRYPTED);
    }
    commandBuffer.insert(commandBuffer.end(), block->data.begin(), block->data.end());
}

void Family16bit::rxPassword(const std::vector<uint8_t>& bytes) {
    commandBuffer.clear();
    commandBuffer.push_back(RX_PASSWORD);
    commandBuffer.insert(commandBuffer.end(), bytes.begin(), bytes.end());
}
