#include "target/BaseCommands.h"

#include <iterator>
#include <stdexcept>

#include "target/Family16bit.h"
#include "target/Family32bit.h"
#include "util/Util.h"

namespace {

// The select operation of TargetInterface that builds a packet.
enum class Operation : uint8_t { Select, Rx, Tx, Custom };

// How many address bytes follow the code: none, three, or four of the 32-bit family's.
constexpr uint8_t NO_ADDRESS = 0;
constexpr uint8_t ADDRESS_24 = 3;
constexpr uint8_t ADDRESS_32 = 4;

// What follows the address bytes.
enum class Field : uint8_t {
    None,
    Length,    // L0 L1 of the length a read asks for
    CrcRange,  // L0 L1 of parameter 1, at most 0xFFFF; parameter 2, an expected CRC, is not sent
    RateCode,  // the code of the line rate in parameter 0
    Words,     // four words of four bytes: parameters 0 to 3, or the default word four times
    Data,      // the given bytes unchanged: the block's data, a password, a custom command
};

// Command codes that are not one byte: the packet has none of its own, or it has the crypto
// loader's key or data code, chosen by the block's address.
constexpr int16_t NO_CODE = -1;
constexpr int16_t CRYPTO_CODE = -2;

constexpr uint8_t Q16 = BaseCommands::FAMILY_16;
constexpr uint8_t Q32 = BaseCommands::FAMILY_32;
constexpr uint8_t BOTH = Q16 | Q32;

struct PacketRow {
    Command command;
    Operation operation;
    uint8_t families;
    int16_t code;
    uint8_t addressBytes;
    Field field;
    uint8_t answerBytes;
};

using Op = Operation;
using Base = BaseCommands;
using F16 = Family16bit;
using F32 = Family32bit;

// clang-format off
// Every packet a builder makes, one row per command. Columns: the command; the select operation
// that builds it; the families offering it; its command code; the address bytes after the code;
// the field after them; the data bytes of its answer after the response code (0: no answer).
constexpr PacketRow PACKETS[] = {
    {Command::RX_DATA_BLOCK,        Op::Rx,     BOTH, Base::RX_DATA_BLOCK,     3, Field::Data,     1},
    {Command::JTAG_LOCK,            Op::Rx,     Q16,  Base::RX_DATA_BLOCK,     3, Field::Data,     1},
    {Command::JTAG_PASSWORD,        Op::Rx,     Q16,  Base::RX_DATA_BLOCK,     3, Field::Data,     1},
    {Command::RX_PASSWORD,          Op::Rx,     Q16,  F16::RX_PASSWORD,        0, Field::Data,     1},
    {Command::RX_DATA_BLOCK_FAST,   Op::Rx,     Q16,  F16::RX_DATA_BLOCK_FAST, 3, Field::Data,     0},
    {Command::RX_SECURE_DATA_BLOCK, Op::Rx,     Q16,  CRYPTO_CODE,             0, Field::Data,     1},
    {Command::RX_DATA_BLOCK_32,     Op::Rx,     Q32,  F32::RX_DATA_BLOCK_32,   4, Field::Data,     1},
    {Command::RX_PASSWORD_32,       Op::Rx,     Q32,  F32::RX_PASSWORD_32,     0, Field::Data,     1},
    {Command::ERASE_SEGMENT,        Op::Select, BOTH, Base::ERASE_SEGMENT,     3, Field::None,     1},
    {Command::TOGGLE_INFO,          Op::Select, Q16,  F16::TOGGLE_INFO,        0, Field::None,     1},
    {Command::MASS_ERASE,           Op::Select, BOTH, Base::MASS_ERASE,        0, Field::None,     1},
    {Command::CRC_CHECK,            Op::Select, BOTH, Base::CRC_CHECK,         3, Field::CrcRange, 2},
    {Command::SET_PC,               Op::Select, BOTH, Base::SET_PC,            3, Field::None,     0},
    {Command::TX_BSL_VERSION,       Op::Select, Q16,  F16::TX_BSL_VERSION,     0, Field::None,     4},
    {Command::TX_BUFFER_SIZE,       Op::Select, Q16,  F16::TX_BUFFER_SIZE,     0, Field::None,     2},
    {Command::ERASE_SEGMENT_32,     Op::Select, Q32,  F32::ERASE_SEGMENT_32,   4, Field::None,     1},
    {Command::REBOOT_RESET,         Op::Select, BOTH, Base::REBOOT_RESET,      0, Field::None,     0},
    {Command::CRC_CHECK_32,         Op::Select, Q32,  F32::CRC_CHECK_32,       4, Field::CrcRange, 1},
    {Command::SET_PC_32,            Op::Select, Q32,  F32::SET_PC_32,          4, Field::None,     1},
    {Command::TX_BSL_VERSION_32,    Op::Select, Q32,  F32::TX_BSL_VERSION_32,  0, Field::None,     1},
    {Command::CHANGE_BAUD_RATE,     Op::Select, BOTH, Base::CHANGE_BAUD_RATE,  0, Field::RateCode, 1},
    {Command::FACTORY_RESET,        Op::Select, Q32,  F32::FACTORY_RESET,      0, Field::Words,    1},
    {Command::TX_DATA_BLOCK,        Op::Tx,     BOTH, Base::TX_DATA_BLOCK,     3, Field::Length,   1},
    {Command::TX_DATA_BLOCK_32,     Op::Tx,     Q32,  F32::TX_DATA_BLOCK_32,   4, Field::Length,   1},
    {Command::CUSTOM_COMMAND,       Op::Custom, BOTH, NO_CODE,                 0, Field::Data,     1},
};
// clang-format on

constexpr bool oneRowPerCommand() {
    for (size_t i = 0; i < std::size(PACKETS); ++i) {
        for (size_t j = i + 1; j < std::size(PACKETS); ++j) {
            if (PACKETS[i].command == PACKETS[j].command) return false;
        }
    }
    return true;
}
static_assert(oneRowPerCommand(), "a command has one packet layout and one answer count");

// A row its operation can build: an address of no bytes, three or four, and a field the
// operation has the values for (selectCommand reads parameters; the others are given a block,
// a read request or bytes); only a data block has the address that picks the crypto code.
constexpr bool buildable(const PacketRow& row) {
    const uint8_t width = row.addressBytes;
    if (width != NO_ADDRESS && width != ADDRESS_24 && width != ADDRESS_32) return false;
    if (row.code == CRYPTO_CODE && row.operation != Operation::Rx) return false;
    switch (row.operation) {
        case Operation::Select:
            return row.field != Field::Length && row.field != Field::Data;
        case Operation::Rx:
        case Operation::Custom:
            return row.field == Field::Data;
        case Operation::Tx:
            return row.field == Field::Length;
    }
    return false;
}

constexpr bool everyRowBuildable() {
    for (const PacketRow& row : PACKETS) {
        if (!buildable(row)) return false;
    }
    return true;
}
static_assert(everyRowBuildable(), "a row its operation cannot build");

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

constexpr uint32_t ADDRESS_24_MAX = 0xFFFFFF;      // highest address A0 A1 A2 carry
constexpr uint64_t ADDRESS_32_MAX = 0xFFFFFFFF;    // highest address of all
constexpr uint32_t MAX_CRC_LENGTH = 0xFFFF;    // the length field has 16 bits
constexpr uint32_t CRC_MAX = 0xFFFF;           // a CRC-16 answer
constexpr size_t LENGTH_BYTES = 2;
constexpr size_t WORD_BYTES = 4;
constexpr size_t FACTORY_RESET_WORDS = 4;   // password words the loader checks
constexpr uint8_t STATUS_ANSWER_BYTES = 1;  // the count of commands no builder sends

// The row of `command` when `family` offers it through `operation`; otherwise the refusal.
const PacketRow& offeredRow(Command command, Operation operation, uint8_t family,
                            const char* refusal) {
    for (const PacketRow& row : PACKETS) {
        if (row.command == command) {
            if (row.operation != operation || (row.families & family) == 0) break;
            return row;
        }
    }
    throw std::runtime_error(refusal);
}

uint8_t rateCode(uint32_t rate) {
    for (const RateCode& entry : RATE_CODES) {
        if (entry.rate == rate) return entry.code;
    }
    throw std::runtime_error("[ERROR_MESSAGE]Baud rate input is invalid!");
}

void appendLittleEndian(std::vector<uint8_t>& packet, uint32_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) packet.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// What a packet's fields are made of, read and checked before any byte is written, so a
// refusal leaves no packet behind.
struct FieldValues {
    uint32_t address = 0;
    uint32_t length = 0;
    uint8_t rateCode = 0;
    const std::vector<uint32_t>* words = nullptr;
    const std::vector<uint8_t>* data = nullptr;
};

void appendCode(std::vector<uint8_t>& packet, int16_t code, uint32_t address) {
    if (code == CRYPTO_CODE) {
        // The crypto loader takes no address: the image's address only tells key from data.
        if (address == Family16bit::ENC_KEY_ADDRESS) {
            packet.push_back(Family16bit::RX_DATA_ENC_KEY);
        } else if (address == Family16bit::ENC_DATA_ADDRESS) {
            packet.push_back(Family16bit::RX_DATA_BLOCK_ENCRYPTED);
        }
    } else if (code != NO_CODE) {
        packet.push_back(static_cast<uint8_t>(code));
    }
}

void appendPacket(std::vector<uint8_t>& packet, const PacketRow& row, const FieldValues& values) {
    appendCode(packet, row.code, values.address);
    appendLittleEndian(packet, values.address, row.addressBytes);
    switch (row.field) {
        case Field::None:
            break;
        case Field::Length:
        case Field::CrcRange:
            appendLittleEndian(packet, values.length, LENGTH_BYTES);
            break;
        case Field::RateCode:
            packet.push_back(values.rateCode);
            break;
        case Field::Words:
            for (uint32_t word : *values.words) appendLittleEndian(packet, word, WORD_BYTES);
            break;
        case Field::Data:
            packet.insert(packet.end(), values.data->begin(), values.data->end());
            break;
    }
}

}  // namespace

BaseCommands::BaseCommands(Util* util, const FamilyRules& rules) : util(util), rules(rules) {}

void BaseCommands::buildCommand(const CommandParams* command) {
    commandBuffer.clear();
    address = 0;
    length = 0;
    baudRate = 0;
    const PacketRow& row =
        offeredRow(command->command, Op::Select, rules.family, rules.selectRefusal);
    FieldValues values;
    if (row.addressBytes != NO_ADDRESS) {
        address = hexParameter(command, 0);
        checkAddress(command->command, row.addressBytes, address);
    }
    switch (row.field) {
        case Field::CrcRange:
            length = hexParameter(command, 1);
            checkExpectedCrc(command);
            if (length > MAX_CRC_LENGTH) {
                throw std::runtime_error("[ERROR_MESSAGE]Maximum length for CRC Check is 0xFFFF!");
            }
            checkRange(command->command, row.addressBytes, address, length);
            break;
        case Field::RateCode:
            baudRate = decimalParameter(command, 0);
            values.rateCode = rateCode(baudRate);
            break;
        case Field::Words:
            readFactoryResetWords(command);
            values.words = &factoryResetWords;
            break;
        default:  // nothing to read; Length and Data stand in no selectCommand row
            break;
    }
    values.address = address;
    values.length = length;
    appendPacket(commandBuffer, row, values);
}

void BaseCommands::buildRxCommand(const CommandParams* command, const DataBlock* block) {
    commandBuffer.clear();
    const PacketRow& row = offeredRow(command->command, Op::Rx, rules.family, rules.rxRefusal);
    checkRange(command->command, row.addressBytes, block->startAddress, block->data.size());
    FieldValues values;
    values.address = block->startAddress;
    values.data = &block->data;
    appendPacket(commandBuffer, row, values);
}

void BaseCommands::buildTxCommand(const CommandParams* command, uint32_t from, uint32_t count) {
    commandBuffer.clear();
    const PacketRow& row = offeredRow(command->command, Op::Tx, rules.family, rules.txRefusal);
    checkRange(command->command, row.addressBytes, from, count);
    FieldValues values;
    values.address = from;
    values.length = count;
    appendPacket(commandBuffer, row, values);
}

void BaseCommands::buildCustomCommand(const CommandParams* command,
                                      const std::vector<uint8_t>* bytes) {
    commandBuffer.clear();
    const PacketRow& row =
        offeredRow(command->command, Op::Custom, rules.family, rules.customRefusal);
    // An empty packet would make a frame the loader can only reject, so nothing goes out.
    if (bytes == nullptr || bytes->empty()) {
        throw std::runtime_error("[ERROR_MESSAGE]Custom command is empty: nothing to send!");
    }
    FieldValues values;
    values.data = bytes;
    appendPacket(commandBuffer, row, values);
}

uint32_t BaseCommands::hexParameter(const CommandParams* command, size_t index) const {
    return util->convertHexParameter(command, index);
}

uint32_t BaseCommands::decimalParameter(const CommandParams* command, size_t index) const {
    return util->convertNumParameter(command, index);
}

void BaseCommands::checkAddress(Command command, size_t addressBytes, uint32_t address) const {
    if (addressBytes == ADDRESS_24 && rules.refuseWideAddress && address > ADDRESS_24_MAX) {
        throw std::runtime_error("[ERROR_MESSAGE]" + util->commandWord(command) + ": address " +
                                 util->convertUlongToString(address, true) +
                                 " is beyond the 24-bit address range!");
    }
}

void BaseCommands::checkRange(Command command, size_t addressBytes, uint32_t address,
                              uint64_t count) const {
    checkAddress(command, addressBytes, address);
    if (count == 0 || addressBytes == NO_ADDRESS) return;
    const uint64_t last = uint64_t{address} + count - 1;
    const bool narrow = addressBytes == ADDRESS_24 && rules.refuseWideAddress;
    const uint64_t top = narrow ? ADDRESS_24_MAX : ADDRESS_32_MAX;
    if (last > top) {
        throw std::runtime_error("[ERROR_MESSAGE]" + util->commandWord(command) + ": " +
                                 std::to_string(count) + " bytes from " +
                                 util->convertUlongToString(address, true) + " run past " +
                                 (narrow ? "0xffffff, the end of the 24-bit address range!"
                                         : "0xffffffff, the end of the address space!"));
    }
}

void BaseCommands::checkExpectedCrc(const CommandParams* command) const {
    constexpr size_t EXPECTED_CRC = 2;  // address, length, expected CRC
    // A fourth token would leave the CRC uncompared and the check reported as done.
    if (command->params.size() > EXPECTED_CRC + 1) {
        throw std::runtime_error("[ERROR_MESSAGE]" + util->commandWord(command->command) +
                                 " takes at most three parameters (address, length, expected "
                                 "CRC): " +
                                 std::to_string(command->params.size()) + " given!");
    }
    if (command->params.size() != EXPECTED_CRC + 1) return;
    const uint32_t crc = hexParameter(command, EXPECTED_CRC);
    if (crc > CRC_MAX) {
        throw std::runtime_error("[ERROR_MESSAGE]" + util->commandWord(command->command) +
                                 ": expected CRC " + util->convertUlongToString(crc, true) +
                                 " does not fit in 16 bits!");
    }
}

void BaseCommands::readFactoryResetWords(const CommandParams* command) {
    factoryResetWords.clear();
    if (command->params.empty()) {
        factoryResetWords.assign(FACTORY_RESET_WORDS, Family32bit::FACTORY_RESET_DEFAULT_WORD);
    } else if (command->params.size() == FACTORY_RESET_WORDS) {
        for (size_t i = 0; i < FACTORY_RESET_WORDS; ++i) {
            factoryResetWords.push_back(hexParameter(command, i));
        }
    } else {
        throw std::runtime_error("Please provide 4 password for factory reset!");
    }
}

uint8_t BaseCommands::numOfResponse(Command command) {
    for (const PacketRow& row : PACKETS) {
        if (row.command == command) return row.answerBytes;
    }
    return STATUS_ANSWER_BYTES;
}
