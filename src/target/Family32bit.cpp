#include "target/Family32bit.h"

#include <stdexcept>

namespace {

const char* const NOT_AVAILABLE = "Command is not available for selected Family";
const char* const SELECT_NOT_AVAILABLE = "Command is not available for seleceted Family";

}  // namespace

Family32bit::Family32bit(Util* util)
    : BaseCommands(util, {
                             FAMILY_32,
                             false,  // refuseWideAddress: for now the low three bytes are sent
                             SELECT_NOT_AVAILABLE,
                         }) {}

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

void Family32bit::selectCommand(CommandParams* command) { buildCommand(command); }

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

void Family32bit::txDataBlock32(uint32_t address, uint32_t length) {
    commandBuffer.clear();
    commandBuffer.push_back(TX_DATA_BLOCK_32);
    appendAddress32(address);
    appendLength16(length);
}
