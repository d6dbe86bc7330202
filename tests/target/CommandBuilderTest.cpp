// Packets of both command builders, byte for byte, and every way they refuse a command.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "target/Family16bit.h"
#include "target/Family32bit.h"
#include "util/Util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Params = std::vector<std::string>;

enum class Builder { Q16, Q32 };

const char* builderName(Builder b) { return b == Builder::Q16 ? "Family16bit" : "Family32bit"; }

// The text of the runtime error `f` throws; anything else escaping fails the test.
template <typename F>
std::string thrownMessage(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

Bytes concat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

CommandParams makeCommand(Command command, Params params = {}) {
    CommandParams c;
    c.command = command;
    c.params = std::move(params);
    return c;
}

const Bytes PASSWORD_32_FF(32, 0xFF);  // the default password: erased memory

class CommandBuilderTest : public ::testing::Test {
protected:
    CommandBuilderTest() {
        // The 16-bit flags must not change any packet, so every combination is built.
        for (bool crypto : {false, true}) {
            for (bool g871x : {false, true}) {
                q16.push_back(std::make_unique<Family16bit>(crypto, g871x, &util));
            }
        }
        q32.push_back(std::make_unique<Family32bit>(&util));
    }

    std::vector<std::unique_ptr<TargetInterface>>& builders(Builder b) {
        return b == Builder::Q16 ? q16 : q32;
    }

    // Leaves a packet behind, so a refusal can be shown to leave nothing to send.
    void buildSomething(TargetInterface& target) {
        CommandParams mass = makeCommand(Command::MASS_ERASE);
        target.selectCommand(&mass);
        ASSERT_FALSE(target.retPtrCommandBuffer()->empty());
    }

    Util util;
    std::vector<std::unique_ptr<TargetInterface>> q16;
    std::vector<std::unique_ptr<TargetInterface>> q32;
};

// ---------------------------------------------------------------------------------------------
// selectCommand

struct SelectCase {
    Builder builder;
    Command command;
    Params params;
    Bytes packet;
};

// clang-format off
const SelectCase SELECT_CASES[] = {
    // 16-bit builder
    {Builder::Q16, Command::ERASE_SEGMENT, {"4400"},
     {0x12,               // ERASE_SEGMENT
      0x00, 0x44, 0x00}}, // A0 A1 A2
    {Builder::Q16, Command::ERASE_SEGMENT, {"0xFFFFFF"},
     {0x12,               // ERASE_SEGMENT
      0xFF, 0xFF, 0xFF}}, // the highest address three bytes carry
    {Builder::Q16, Command::TOGGLE_INFO, {},
     {0x13}},             // TOGGLE_INFO
    {Builder::Q16, Command::MASS_ERASE, {},
     {0x15}},             // MASS_ERASE
    {Builder::Q16, Command::CRC_CHECK, {"4400", "FFFF"},
     {0x16,               // CRC_CHECK
      0x00, 0x44, 0x00,   // A0 A1 A2
      0xFF, 0xFF}},       // L0 L1: the largest length accepted
    {Builder::Q16, Command::CRC_CHECK, {"0x1C400", "0x100", "0xABCD"},
     {0x16,               // CRC_CHECK; the expected CRC is not sent
      0x00, 0xC4, 0x01,   // A0 A1 A2
      0x00, 0x01}},       // L0 L1
    {Builder::Q16, Command::CRC_CHECK, {"0x00FFFFFF", "0", "0xFFFF"},
     {0x16,               // CRC_CHECK; the largest expected CRC
      0xFF, 0xFF, 0xFF,   // A0 A1 A2: the highest address
      0x00, 0x00}},       // L0 L1
    {Builder::Q16, Command::SET_PC, {"0x4400"},
     {0x17,               // SET_PC
      0x00, 0x44, 0x00}}, // A0 A1 A2
    {Builder::Q16, Command::SET_PC, {"FFFFFF"},
     {0x17,               // SET_PC
      0xFF, 0xFF, 0xFF}}, // the highest address three bytes carry
    {Builder::Q16, Command::TX_BSL_VERSION, {},
     {0x19}},             // TX_BSL_VERSION
    {Builder::Q16, Command::TX_BUFFER_SIZE, {},
     {0x1A}},             // TX_BUFFER_SIZE
    {Builder::Q16, Command::REBOOT_RESET, {},
     {0x25}},             // REBOOT_RESET
    {Builder::Q16, Command::CHANGE_BAUD_RATE, {"9600"},
     {0x52, 0x02}},       // CHANGE_BAUD_RATE, BAUDQ16_9600
    {Builder::Q16, Command::CHANGE_BAUD_RATE, {"19200"},
     {0x52, 0x03}},       // CHANGE_BAUD_RATE, BAUDQ16_19200
    {Builder::Q16, Command::CHANGE_BAUD_RATE, {"38400"},
     {0x52, 0x04}},       // CHANGE_BAUD_RATE, BAUDQ16_38400
    {Builder::Q16, Command::CHANGE_BAUD_RATE, {"57600"},
     {0x52, 0x05}},       // CHANGE_BAUD_RATE, BAUDQ16_57600
    {Builder::Q16, Command::CHANGE_BAUD_RATE, {"115200"},
     {0x52, 0x06}},       // CHANGE_BAUD_RATE, BAUDQ16_115200

    // 32-bit builder
    {Builder::Q32, Command::ERASE_SEGMENT, {"0x345678"},
     {0x12,               // ERASE_SEGMENT
      0x78, 0x56, 0x34}}, // A0 A1 A2
    {Builder::Q32, Command::MASS_ERASE, {},
     {0x15}},             // MASS_ERASE
    {Builder::Q32, Command::CRC_CHECK, {"0x1000", "0x10"},
     {0x16,               // CRC_CHECK
      0x00, 0x10, 0x00,   // A0 A1 A2
      0x10, 0x00}},       // L0 L1
    {Builder::Q32, Command::SET_PC, {"0xFFFFFF"},
     {0x17,               // SET_PC
      0xFF, 0xFF, 0xFF}}, // the highest address three bytes carry
    {Builder::Q32, Command::ERASE_SEGMENT_32, {"0x20001000"},
     {0x22,               // ERASE_SEGMENT_32
      0x00, 0x10, 0x00, 0x20}},  // A0 A1 A2 A3
    {Builder::Q32, Command::REBOOT_RESET, {},
     {0x25}},             // REBOOT_RESET
    {Builder::Q32, Command::CRC_CHECK_32, {"0x20000000", "FFFF"},
     {0x26,               // CRC_CHECK_32
      0x00, 0x00, 0x00, 0x20,    // A0 A1 A2 A3
      0xFF, 0xFF}},       // L0 L1: the largest length accepted
    {Builder::Q32, Command::CRC_CHECK_32, {"0x12345678", "0x0102", "0x1234"},
     {0x26,               // CRC_CHECK_32; the expected CRC is not sent
      0x78, 0x56, 0x34, 0x12,    // A0 A1 A2 A3
      0x02, 0x01}},       // L0 L1
    {Builder::Q32, Command::SET_PC_32, {"0x20000101"},
     {0x27,               // SET_PC_32
      0x01, 0x01, 0x00, 0x20}},  // A0 A1 A2 A3
    {Builder::Q32, Command::TX_BSL_VERSION_32, {},
     {0x19}},             // TX_BSL_VERSION_32
    {Builder::Q32, Command::CHANGE_BAUD_RATE, {"9600"},
     {0x52, 0x02}},       // CHANGE_BAUD_RATE, BAUDQ16_9600
    {Builder::Q32, Command::CHANGE_BAUD_RATE, {"19200"},
     {0x52, 0x03}},       // CHANGE_BAUD_RATE, BAUDQ16_19200
    {Builder::Q32, Command::CHANGE_BAUD_RATE, {"38400"},
     {0x52, 0x04}},       // CHANGE_BAUD_RATE, BAUDQ16_38400
    {Builder::Q32, Command::CHANGE_BAUD_RATE, {"57600"},
     {0x52, 0x05}},       // CHANGE_BAUD_RATE, BAUDQ16_57600
    {Builder::Q32, Command::CHANGE_BAUD_RATE, {"115200"},
     {0x52, 0x06}},       // CHANGE_BAUD_RATE, BAUDQ16_115200
    {Builder::Q32, Command::FACTORY_RESET, {},
     {0x30,                      // FACTORY_RESET
      0xFF, 0xFF, 0xFF, 0xFF,    // W0: default word
      0xFF, 0xFF, 0xFF, 0xFF,    // W1
      0xFF, 0xFF, 0xFF, 0xFF,    // W2
      0xFF, 0xFF, 0xFF, 0xFF}},  // W3
    {Builder::Q32, Command::FACTORY_RESET,
     {"0x11223344", "0x55667788", "0x99AABBCC", "0xDDEEFF00"},
     {0x30,                      // FACTORY_RESET
      0x44, 0x33, 0x22, 0x11,    // W0, least significant first
      0x88, 0x77, 0x66, 0x55,    // W1
      0xCC, 0xBB, 0xAA, 0x99,    // W2
      0x00, 0xFF, 0xEE, 0xDD}},  // W3
    {Builder::Q32, Command::FACTORY_RESET, {"1", "2", "3", "4"},
     {0x30,                      // FACTORY_RESET
      0x01, 0x00, 0x00, 0x00,    // W0
      0x02, 0x00, 0x00, 0x00,    // W1
      0x03, 0x00, 0x00, 0x00,    // W2
      0x04, 0x00, 0x00, 0x00}},  // W3
};
// clang-format on

TEST_F(CommandBuilderTest, SelectCommandBuildsEachPacket) {
    // Rows run one after another on the same builders: no packet may keep bytes of the last.
    for (const SelectCase& c : SELECT_CASES) {
        CommandParams command = makeCommand(c.command, c.params);
        for (auto& target : builders(c.builder)) {
            SCOPED_TRACE(std::string(builderName(c.builder)) + " " + util.commandWord(c.command) +
                         " with " + std::to_string(c.params.size()) + " parameter(s)");
            target->selectCommand(&command);
            EXPECT_EQ(*target->retPtrCommandBuffer(), c.packet);
        }
    }
}

TEST_F(CommandBuilderTest, DefaultFactoryResetUsesTheNamedWordFourTimes) {
    CommandParams command = makeCommand(Command::FACTORY_RESET);
    q32[0]->selectCommand(&command);
    const Bytes& packet = *q32[0]->retPtrCommandBuffer();
    ASSERT_EQ(packet.size(), 17u);
    EXPECT_EQ(packet[0], Family32bit::FACTORY_RESET);
    for (size_t word = 0; word < 4; ++word) {
        uint32_t value = 0;
        for (size_t b = 0; b < 4; ++b) {
            value |= static_cast<uint32_t>(packet[1 + 4 * word + b]) << (8 * b);
        }
        EXPECT_EQ(value, Family32bit::FACTORY_RESET_DEFAULT_WORD) << "word " << word;
    }
}

// ---------------------------------------------------------------------------------------------
// selectRxCommand

struct RxCase {
    Builder builder;
    Command command;
    uint32_t startAddress;
    Bytes data;
    Bytes packet;
};

// clang-format off
const RxCase RX_CASES[] = {
    // 16-bit builder
    {Builder::Q16, Command::RX_DATA_BLOCK, 0x4400, {0x01, 0x02, 0x03},
     {0x10,                // RX_DATA_BLOCK
      0x00, 0x44, 0x00,    // A0 A1 A2
      0x01, 0x02, 0x03}},  // data
    {Builder::Q16, Command::RX_DATA_BLOCK, 0xFFFFFF, {0xAA},
     {0x10,                // RX_DATA_BLOCK
      0xFF, 0xFF, 0xFF,    // the highest address three bytes carry
      0xAA}},              // data
    {Builder::Q16, Command::RX_DATA_BLOCK, 0x4400, {},
     {0x10,                // RX_DATA_BLOCK
      0x00, 0x44, 0x00}},  // A0 A1 A2, no data
    {Builder::Q16, Command::JTAG_LOCK, 0xFF80, {0x55, 0x55, 0x55, 0x55},
     {0x10,                // RX_DATA_BLOCK
      0x80, 0xFF, 0x00,    // A0 A1 A2
      0x55, 0x55, 0x55, 0x55}},  // lock signature
    {Builder::Q16, Command::JTAG_LOCK, 0xFF80, {},
     {0x10,                // RX_DATA_BLOCK
      0x80, 0xFF, 0x00}},  // A0 A1 A2: signature never prepared
    {Builder::Q16, Command::JTAG_PASSWORD, 0xFF88, {0xAA, 0xBB},
     {0x10,                // RX_DATA_BLOCK
      0x88, 0xFF, 0x00,    // A0 A1 A2
      0xAA, 0xBB}},        // lock password
    {Builder::Q16, Command::RX_PASSWORD, 0x4400, {0x01, 0x02, 0x03, 0x04},
     {0x11,                // RX_PASSWORD, no address
      0x01, 0x02, 0x03, 0x04}},  // password
    {Builder::Q16, Command::RX_PASSWORD, 0, PASSWORD_32_FF,
     concat({0x11}, PASSWORD_32_FF)},  // RX_PASSWORD, 32 bytes of 0xFF
    {Builder::Q16, Command::RX_PASSWORD, 0, {},
     {0x11}},              // RX_PASSWORD alone
    {Builder::Q16, Command::RX_PASSWORD, 0x12345678, {0x01},
     {0x11,                // RX_PASSWORD: the address is not sent, so not checked
      0x01}},              // password
    {Builder::Q16, Command::RX_DATA_BLOCK_FAST, 0x1C400, {0x10, 0x20},
     {0x1B,                // RX_DATA_BLOCK_FAST
      0x00, 0xC4, 0x01,    // A0 A1 A2
      0x10, 0x20}},        // data
    {Builder::Q16, Command::RX_DATA_BLOCK_FAST, 0x4400, {},
     {0x1B,                // RX_DATA_BLOCK_FAST
      0x00, 0x44, 0x00}},  // A0 A1 A2, no data
    {Builder::Q16, Command::RX_SECURE_DATA_BLOCK, 0x5000, {0xAA, 0xBB},
     {0x31,                // RX_DATA_ENC_KEY
      0xAA, 0xBB}},        // data, no address
    {Builder::Q16, Command::RX_SECURE_DATA_BLOCK, 0xA000, {0xAA, 0xBB},
     {0x30,                // RX_DATA_BLOCK_ENCRYPTED
      0xAA, 0xBB}},        // data, no address
    {Builder::Q16, Command::RX_SECURE_DATA_BLOCK, 0x6000, {0xAA, 0xBB},
     {0xAA, 0xBB}},        // data alone, no code of its own
    {Builder::Q16, Command::RX_SECURE_DATA_BLOCK, 0x15000, {0xAA},
     {0xAA}},              // only the exact key address selects the key code
    {Builder::Q16, Command::RX_SECURE_DATA_BLOCK, 0x1005000, {0xAA},
     {0xAA}},              // no address is sent, so none is too wide
    {Builder::Q16, Command::RX_SECURE_DATA_BLOCK, 0x5000, {},
     {0x31}},              // RX_DATA_ENC_KEY, no data

    // 32-bit builder
    {Builder::Q32, Command::RX_DATA_BLOCK_32, 0x12345678, {0xAA, 0xBB},
     {0x20,                      // RX_DATA_BLOCK_32
      0x78, 0x56, 0x34, 0x12,    // A0 A1 A2 A3
      0xAA, 0xBB}},              // data
    {Builder::Q32, Command::RX_DATA_BLOCK_32, 0x20000000, {},
     {0x20,                      // RX_DATA_BLOCK_32
      0x00, 0x00, 0x00, 0x20}},  // A0 A1 A2 A3, no data
    {Builder::Q32, Command::RX_DATA_BLOCK, 0x345678, {0xAA},
     {0x10,                // RX_DATA_BLOCK
      0x78, 0x56, 0x34,    // A0 A1 A2
      0xAA}},              // data
    {Builder::Q32, Command::RX_PASSWORD_32, 0x20000000, {0x01, 0x02, 0x03},
     {0x21,                // RX_PASSWORD_32, no address
      0x01, 0x02, 0x03}},  // password
    {Builder::Q32, Command::RX_PASSWORD_32, 0, PASSWORD_32_FF,
     concat({0x21}, PASSWORD_32_FF)},  // RX_PASSWORD_32, 32 bytes of 0xFF
};
// clang-format on

TEST_F(CommandBuilderTest, SelectRxCommandBuildsEachPacket) {
    for (const RxCase& c : RX_CASES) {
        CommandParams command = makeCommand(c.command);
        DataBlock block;
        block.startAddress = c.startAddress;
        block.data = c.data;
        for (auto& target : builders(c.builder)) {
            SCOPED_TRACE(std::string(builderName(c.builder)) + " " + util.commandWord(c.command) +
                         " at 0x" + util.convertUlongToString(c.startAddress, false) + ", " +
                         std::to_string(c.data.size()) + " byte(s)");
            target->selectRxCommand(&command, &block);
            EXPECT_EQ(*target->retPtrCommandBuffer(), c.packet);
        }
    }
}

TEST_F(CommandBuilderTest, BlockLongerThanAPacketIsBuiltWhole) {
    DataBlock block;
    block.startAddress = 0x4400;
    for (size_t i = 0; i < 1000; ++i) block.data.push_back(static_cast<uint8_t>(i * 7));
    CommandParams command = makeCommand(Command::RX_DATA_BLOCK);
    for (Builder b : {Builder::Q16, Builder::Q32}) {
        SCOPED_TRACE(builderName(b));
        TargetInterface& target = *builders(b)[0];
        target.selectRxCommand(&command, &block);
        const Bytes& packet = *target.retPtrCommandBuffer();
        ASSERT_EQ(packet.size(), 4 + block.data.size());
        EXPECT_TRUE(std::equal(block.data.begin(), block.data.end(), packet.begin() + 4));
    }
}

// ---------------------------------------------------------------------------------------------
// selectTxCommand

struct TxCase {
    Builder builder;
    Command command;
    uint32_t address;
    uint32_t length;
    Bytes packet;
};

// clang-format off
const TxCase TX_CASES[] = {
    {Builder::Q16, Command::TX_DATA_BLOCK, 0x4400, 0x100,
     {0x18,                // TX_DATA_BLOCK
      0x00, 0x44, 0x00,    // A0 A1 A2
      0x00, 0x01}},        // L0 L1
    {Builder::Q16, Command::TX_DATA_BLOCK, 0xFF0001, 0xFFFF,
     {0x18,                // TX_DATA_BLOCK
      0x01, 0x00, 0xFF,    // A0 A1 A2: the last byte read is the highest three bytes carry
      0xFF, 0xFF}},        // L0 L1
    {Builder::Q32, Command::TX_DATA_BLOCK, 0x345678, 0x10,
     {0x18,                // TX_DATA_BLOCK
      0x78, 0x56, 0x34,    // A0 A1 A2
      0x10, 0x00}},        // L0 L1
    {Builder::Q32, Command::TX_DATA_BLOCK_32, 0x12345678, 0x104,
     {0x28,                      // TX_DATA_BLOCK_32
      0x78, 0x56, 0x34, 0x12,    // A0 A1 A2 A3
      0x04, 0x01}},              // L0 L1
};
// clang-format on

TEST_F(CommandBuilderTest, SelectTxCommandBuildsEachPacket) {
    for (const TxCase& c : TX_CASES) {
        CommandParams command = makeCommand(c.command);
        for (auto& target : builders(c.builder)) {
            SCOPED_TRACE(std::string(builderName(c.builder)) + " " + util.commandWord(c.command) +
                         " of 0x" + util.convertUlongToString(c.length, false) + " bytes");
            target->selectTxCommand(&command, c.address, c.length);
            EXPECT_EQ(*target->retPtrCommandBuffer(), c.packet);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// selectCustomCommand

TEST_F(CommandBuilderTest, CustomCommandIsSentUnchanged) {
    const Bytes customs[] = {
        {0x19},                    // one byte: TX_BSL_VERSION
        {0x10, 0x00, 0x44, 0x00},  // a packet written by hand, first byte included
        {0x00, 0xFF, 0x3B},        // bytes no builder would make
    };
    CommandParams command = makeCommand(Command::CUSTOM_COMMAND);
    for (Builder b : {Builder::Q16, Builder::Q32}) {
        for (const Bytes& custom : customs) {
            SCOPED_TRACE(std::string(builderName(b)) + ", " + std::to_string(custom.size()) +
                         " byte(s)");
            Bytes given = custom;
            builders(b)[0]->selectCustomCommand(&command, &given);
            EXPECT_EQ(*builders(b)[0]->retPtrCommandBuffer(), custom);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Refusals by command

enum class Operation { Select, Rx, Tx, Custom };

const char* operationName(Operation op) {
    switch (op) {
        case Operation::Select:
            return "selectCommand";
        case Operation::Rx:
            return "selectRxCommand";
        case Operation::Tx:
            return "selectTxCommand";
        case Operation::Custom:
            return "selectCustomCommand";
    }
    return "?";
}

struct RefusalCase {
    Builder builder;
    Operation operation;
    std::vector<Command> accepted;  // every other command is refused
    const char* message;
};

// clang-format off
const RefusalCase REFUSAL_CASES[] = {
    {Builder::Q16, Operation::Select,
     {Command::ERASE_SEGMENT, Command::TOGGLE_INFO, Command::MASS_ERASE, Command::CRC_CHECK,
      Command::SET_PC, Command::TX_BSL_VERSION, Command::TX_BUFFER_SIZE, Command::REBOOT_RESET,
      Command::CHANGE_BAUD_RATE},
     "Command is not available for selected Family"},
    {Builder::Q32, Operation::Select,
     {Command::ERASE_SEGMENT, Command::MASS_ERASE, Command::CRC_CHECK, Command::SET_PC,
      Command::ERASE_SEGMENT_32, Command::REBOOT_RESET, Command::CRC_CHECK_32, Command::SET_PC_32,
      Command::TX_BSL_VERSION_32, Command::CHANGE_BAUD_RATE, Command::FACTORY_RESET},
     "Command is not available for seleceted Family"},
    {Builder::Q16, Operation::Rx,
     {Command::RX_DATA_BLOCK, Command::JTAG_LOCK, Command::JTAG_PASSWORD, Command::RX_PASSWORD,
      Command::RX_DATA_BLOCK_FAST, Command::RX_SECURE_DATA_BLOCK},
     "[ERROR_MESSAGE]Command is not available for selected Family"},
    {Builder::Q32, Operation::Rx,
     {Command::RX_DATA_BLOCK_32, Command::RX_PASSWORD_32, Command::RX_DATA_BLOCK},
     "Command is not available for selected Family"},
    {Builder::Q16, Operation::Tx,
     {Command::TX_DATA_BLOCK},
     "Command is not available for selected Family"},
    {Builder::Q32, Operation::Tx,
     {Command::TX_DATA_BLOCK, Command::TX_DATA_BLOCK_32},
     "Command is not available for selected Family"},
    {Builder::Q16, Operation::Custom,
     {Command::CUSTOM_COMMAND},
     "Command is not available for selected Family"},
    {Builder::Q32, Operation::Custom,
     {Command::CUSTOM_COMMAND},
     "Command is not available for selected Family"},
};
// clang-format on

constexpr uint32_t COMMAND_COUNT = static_cast<uint32_t>(Command::CUSTOM_COMMAND) + 1;

TEST_F(CommandBuilderTest, EveryCommandNotAcceptedIsRefusedWithTheFamilysText) {
    DataBlock block;
    block.startAddress = 0x4400;
    block.data = {0x01, 0x02};
    Bytes custom = {0x19};
    for (const RefusalCase& c : REFUSAL_CASES) {
        for (uint32_t value = 0; value < COMMAND_COUNT; ++value) {
            const auto cmd = static_cast<Command>(value);
            if (std::find(c.accepted.begin(), c.accepted.end(), cmd) != c.accepted.end()) continue;
            // Parameters that would make any accepted command build, so only the refusal speaks.
            CommandParams command = makeCommand(cmd, {"4400", "10"});
            for (auto& target : builders(c.builder)) {
                SCOPED_TRACE(std::string(builderName(c.builder)) + " " +
                             operationName(c.operation) + " " + util.commandWord(cmd));
                buildSomething(*target);
                const std::string message = thrownMessage([&] {
                    switch (c.operation) {
                        case Operation::Select:
                            target->selectCommand(&command);
                            break;
                        case Operation::Rx:
                            target->selectRxCommand(&command, &block);
                            break;
                        case Operation::Tx:
                            target->selectTxCommand(&command, 0x4400, 16);
                            break;
                        case Operation::Custom:
                            target->selectCustomCommand(&command, &custom);
                            break;
                    }
                });
                EXPECT_EQ(message, c.message);
                EXPECT_TRUE(target->retPtrCommandBuffer()->empty()) << "a refused packet remains";
            }
        }
    }
}

TEST_F(CommandBuilderTest, EraseBlockIsRefusedByBothFamilies) {
    CommandParams command = makeCommand(Command::ERASE_BLOCK, {"4400"});
    EXPECT_EQ(thrownMessage([&] { q16[0]->selectCommand(&command); }),
              "Command is not available for selected Family");
    EXPECT_EQ(thrownMessage([&] { q32[0]->selectCommand(&command); }),
              "Command is not available for seleceted Family");
}

// ---------------------------------------------------------------------------------------------
// Refusals by parameter

struct ParameterFailureCase {
    Builder builder;
    Command command;
    Params params;
    const char* message;
};

// clang-format off
const ParameterFailureCase PARAMETER_FAILURE_CASES[] = {
    // CRC length beyond the 16-bit field
    {Builder::Q16, Command::CRC_CHECK, {"4400", "10000"},
     "[ERROR_MESSAGE]Maximum length for CRC Check is 0xFFFF!"},
    {Builder::Q32, Command::CRC_CHECK, {"4400", "0x10000"},
     "[ERROR_MESSAGE]Maximum length for CRC Check is 0xFFFF!"},
    {Builder::Q32, Command::CRC_CHECK_32, {"0x20000000", "10000"},
     "[ERROR_MESSAGE]Maximum length for CRC Check is 0xFFFF!"},
    {Builder::Q32, Command::CRC_CHECK_32, {"0x20000000", "0xFFFFFFFF"},
     "[ERROR_MESSAGE]Maximum length for CRC Check is 0xFFFF!"},
    // Rates outside the rate-code table
    {Builder::Q16, Command::CHANGE_BAUD_RATE, {"14400"}, "[ERROR_MESSAGE]Baud rate input is invalid!"},
    {Builder::Q32, Command::CHANGE_BAUD_RATE, {"14400"}, "[ERROR_MESSAGE]Baud rate input is invalid!"},
    {Builder::Q16, Command::CHANGE_BAUD_RATE, {"0"}, "[ERROR_MESSAGE]Baud rate input is invalid!"},
    // FACTORY_RESET with neither none nor four words
    {Builder::Q32, Command::FACTORY_RESET, {"1"}, "Please provide 4 password for factory reset!"},
    {Builder::Q32, Command::FACTORY_RESET, {"1", "2"}, "Please provide 4 password for factory reset!"},
    {Builder::Q32, Command::FACTORY_RESET, {"1", "2", "3"},
     "Please provide 4 password for factory reset!"},
    {Builder::Q32, Command::FACTORY_RESET, {"1", "2", "3", "4", "5"},
     "Please provide 4 password for factory reset!"},
    // Parameters that do not convert: the converter's own message
    {Builder::Q16, Command::ERASE_SEGMENT, {"0xZZ"}, "[ERROR_MESSAGE]Wrong hexadecimal input:ZZ"},
    {Builder::Q16, Command::CRC_CHECK, {"4400", "1G"}, "[ERROR_MESSAGE]Wrong hexadecimal input:1G"},
    {Builder::Q16, Command::SET_PC, {"44 00"}, "[ERROR_MESSAGE]Wrong hexadecimal input:44 00"},
    {Builder::Q32, Command::SET_PC_32, {"0x2000_0000"},
     "[ERROR_MESSAGE]Wrong hexadecimal input:2000_0000"},
    {Builder::Q32, Command::FACTORY_RESET, {"1", "2", "xyz", "4"},
     "[ERROR_MESSAGE]Wrong hexadecimal input:xyz"},
    {Builder::Q16, Command::CHANGE_BAUD_RATE, {"96k"},
     "[ERROR_MESSAGE]Wrong decimal parameters : 96k"},
    {Builder::Q32, Command::CHANGE_BAUD_RATE, {"0x2580"},
     "[ERROR_MESSAGE]Wrong decimal parameters : 0x2580"},
    // Numbers beyond 32 bits: refused, never cut to their low bits
    {Builder::Q16, Command::CRC_CHECK, {"0x4400", "0x600", "0x10000ddf9"},
     "[ERROR_MESSAGE]CRC_CHECK: value 0x10000ddf9 does not fit in 32 bits!"},
    {Builder::Q32, Command::CRC_CHECK_32, {"0x20000000", "0x600", "0x10000ddf9"},
     "[ERROR_MESSAGE]CRC_CHECK_32: value 0x10000ddf9 does not fit in 32 bits!"},
    {Builder::Q32, Command::ERASE_SEGMENT_32, {"0x100000000"},
     "[ERROR_MESSAGE]ERASE_SEGMENT_32: value 0x100000000 does not fit in 32 bits!"},
    {Builder::Q32, Command::CRC_CHECK_32, {"0x20000000", "0x100000010"},
     "[ERROR_MESSAGE]CRC_CHECK_32: value 0x100000010 does not fit in 32 bits!"},
    {Builder::Q32, Command::FACTORY_RESET, {"1", "2", "3", "0x1FFFFFFFF"},
     "[ERROR_MESSAGE]FACTORY_RESET: value 0x1FFFFFFFF does not fit in 32 bits!"},
    {Builder::Q16, Command::CHANGE_BAUD_RATE, {"4294976896"},  // 9600 + 2^32
     "[ERROR_MESSAGE]CHANGE_BAUD_RATE: value 4294976896 does not fit in 32 bits!"},
    // An expected CRC beyond 16 bits can never match
    {Builder::Q16, Command::CRC_CHECK, {"4400", "10", "0x10000"},
     "[ERROR_MESSAGE]CRC_CHECK: expected CRC 0x10000 does not fit in 16 bits!"},
    {Builder::Q32, Command::CRC_CHECK, {"4400", "10", "1ddf9"},
     "[ERROR_MESSAGE]CRC_CHECK: expected CRC 0x1ddf9 does not fit in 16 bits!"},
    {Builder::Q32, Command::CRC_CHECK_32, {"0x20000000", "10", "0xFFFFFFFF"},
     "[ERROR_MESSAGE]CRC_CHECK_32: expected CRC 0xffffffff does not fit in 16 bits!"},
    {Builder::Q16, Command::CRC_CHECK, {"4400", "10", "CRC"},
     "[ERROR_MESSAGE]Wrong hexadecimal input:CRC"},
    // A fourth parameter would leave the CRC uncompared
    {Builder::Q16, Command::CRC_CHECK, {"0x4400", "0x600", "0x1111", "0x2222"},
     "[ERROR_MESSAGE]CRC_CHECK takes at most three parameters (address, length, expected CRC): 4 given!"},
    {Builder::Q32, Command::CRC_CHECK_32, {"0x20000000", "0x600", "0x1111", "expected"},
     "[ERROR_MESSAGE]CRC_CHECK_32 takes at most three parameters (address, length, expected CRC): 4 given!"},
    // Addresses three address bytes cannot carry, in either family
    {Builder::Q32, Command::ERASE_SEGMENT, {"0x1000000"},
     "[ERROR_MESSAGE]ERASE_SEGMENT: address 0x1000000 is beyond the 24-bit address range!"},
    {Builder::Q32, Command::CRC_CHECK, {"0x01000000", "0x200", "0x4e2"},
     "[ERROR_MESSAGE]CRC_CHECK: address 0x1000000 is beyond the 24-bit address range!"},
    {Builder::Q32, Command::SET_PC, {"0x20001000"},
     "[ERROR_MESSAGE]SET_PC: address 0x20001000 is beyond the 24-bit address range!"},
    {Builder::Q16, Command::ERASE_SEGMENT, {"0x1000000"},
     "[ERROR_MESSAGE]ERASE_SEGMENT: address 0x1000000 is beyond the 24-bit address range!"},
    {Builder::Q16, Command::ERASE_SEGMENT, {"12345678"},
     "[ERROR_MESSAGE]ERASE_SEGMENT: address 0x12345678 is beyond the 24-bit address range!"},
    {Builder::Q16, Command::CRC_CHECK, {"0x1004400", "0x10"},
     "[ERROR_MESSAGE]CRC_CHECK: address 0x1004400 is beyond the 24-bit address range!"},
    {Builder::Q16, Command::SET_PC, {"0xFF123456"},
     "[ERROR_MESSAGE]SET_PC: address 0xff123456 is beyond the 24-bit address range!"},
    // A range is checked at its last byte too
    {Builder::Q16, Command::CRC_CHECK, {"0xFFFFF0", "0x20"},
     "[ERROR_MESSAGE]CRC_CHECK: 32 bytes from 0xfffff0 run past 0xffffff, the end of the 24-bit "
     "address range!"},
    {Builder::Q32, Command::CRC_CHECK, {"0xFFFF00", "0x101", "0x1234"},
     "[ERROR_MESSAGE]CRC_CHECK: 257 bytes from 0xffff00 run past 0xffffff, the end of the 24-bit "
     "address range!"},
    {Builder::Q32, Command::CRC_CHECK_32, {"0xFFFFFFF0", "0x20"},
     "[ERROR_MESSAGE]CRC_CHECK_32: 32 bytes from 0xfffffff0 run past 0xffffffff, the end of the "
     "address space!"},
    // A NUL byte inside a number: the digits after it are not dropped silently
    {Builder::Q16, Command::ERASE_SEGMENT, {std::string("0x44\0" "00", 7)},
     "[ERROR_MESSAGE]Wrong hexadecimal input:44\\x0000"},
    {Builder::Q32, Command::CRC_CHECK_32, {"0x20000000", std::string("10\0", 3)},
     "[ERROR_MESSAGE]Wrong hexadecimal input:10\\x00"},
    {Builder::Q16, Command::CHANGE_BAUD_RATE, {std::string("9600\0" "0", 6)},
     "[ERROR_MESSAGE]Wrong decimal parameters : 9600\\x000"},
    // A required parameter missing: one message form for every command
    {Builder::Q16, Command::ERASE_SEGMENT, {}, "[ERROR_MESSAGE]Missing parameter for ERASE_SEGMENT!"},
    {Builder::Q16, Command::CRC_CHECK, {}, "[ERROR_MESSAGE]Missing parameter for CRC_CHECK!"},
    {Builder::Q16, Command::CRC_CHECK, {"4400"}, "[ERROR_MESSAGE]Missing parameter for CRC_CHECK!"},
    {Builder::Q16, Command::SET_PC, {}, "[ERROR_MESSAGE]Missing parameter for SET_PC!"},
    {Builder::Q16, Command::CHANGE_BAUD_RATE, {},
     "[ERROR_MESSAGE]Missing parameter for CHANGE_BAUD_RATE!"},
    {Builder::Q32, Command::ERASE_SEGMENT, {}, "[ERROR_MESSAGE]Missing parameter for ERASE_SEGMENT!"},
    {Builder::Q32, Command::CRC_CHECK, {"4400"}, "[ERROR_MESSAGE]Missing parameter for CRC_CHECK!"},
    {Builder::Q32, Command::SET_PC, {}, "[ERROR_MESSAGE]Missing parameter for SET_PC!"},
    {Builder::Q32, Command::ERASE_SEGMENT_32, {},
     "[ERROR_MESSAGE]Missing parameter for ERASE_SEGMENT_32!"},
    {Builder::Q32, Command::CRC_CHECK_32, {}, "[ERROR_MESSAGE]Missing parameter for CRC_CHECK_32!"},
    {Builder::Q32, Command::CRC_CHECK_32, {"0x20000000"},
     "[ERROR_MESSAGE]Missing parameter for CRC_CHECK_32!"},
    {Builder::Q32, Command::SET_PC_32, {}, "[ERROR_MESSAGE]Missing parameter for SET_PC_32!"},
    {Builder::Q32, Command::CHANGE_BAUD_RATE, {},
     "[ERROR_MESSAGE]Missing parameter for CHANGE_BAUD_RATE!"},
};
// clang-format on

TEST_F(CommandBuilderTest, BadParametersEndTheCommandWithTheirMessage) {
    for (const ParameterFailureCase& c : PARAMETER_FAILURE_CASES) {
        CommandParams command = makeCommand(c.command, c.params);
        for (auto& target : builders(c.builder)) {
            SCOPED_TRACE(std::string(builderName(c.builder)) + " " + util.commandWord(c.command) +
                         " with " + std::to_string(c.params.size()) + " parameter(s)");
            buildSomething(*target);
            EXPECT_EQ(thrownMessage([&] { target->selectCommand(&command); }), c.message);
            EXPECT_TRUE(target->retPtrCommandBuffer()->empty()) << "a refused packet remains";
        }
    }
}

TEST_F(CommandBuilderTest, EmptyCustomCommandIsRefused) {
    CommandParams command = makeCommand(Command::CUSTOM_COMMAND);
    Bytes empty;
    for (Builder b : {Builder::Q16, Builder::Q32}) {
        SCOPED_TRACE(builderName(b));
        TargetInterface& target = *builders(b)[0];
        buildSomething(target);
        EXPECT_EQ(thrownMessage([&] { target.selectCustomCommand(&command, &empty); }),
                  "[ERROR_MESSAGE]Custom command is empty: nothing to send!");
        EXPECT_TRUE(target.retPtrCommandBuffer()->empty());
    }
}

// Data and read packets with three address bytes, in either family: a wider start address is
// refused rather than sent as a different one.
struct WideAddressCase {
    Operation operation;
    Command command;
    uint32_t address;
    const char* message;
};

// clang-format off
const WideAddressCase WIDE_ADDRESS_CASES[] = {
    {Operation::Rx, Command::RX_DATA_BLOCK, 0x1000000,
     "[ERROR_MESSAGE]RX_DATA_BLOCK: address 0x1000000 is beyond the 24-bit address range!"},
    {Operation::Rx, Command::RX_DATA_BLOCK, 0x12345678,
     "[ERROR_MESSAGE]RX_DATA_BLOCK: address 0x12345678 is beyond the 24-bit address range!"},
    {Operation::Rx, Command::RX_DATA_BLOCK_FAST, 0x1004400,
     "[ERROR_MESSAGE]RX_DATA_BLOCK_FAST: address 0x1004400 is beyond the 24-bit address range!"},
    {Operation::Rx, Command::JTAG_LOCK, 0xFFFFFFFF,
     "[ERROR_MESSAGE]JTAG_LOCK: address 0xffffffff is beyond the 24-bit address range!"},
    {Operation::Rx, Command::JTAG_PASSWORD, 0x100FF88,
     "[ERROR_MESSAGE]JTAG_PASSWORD: address 0x100ff88 is beyond the 24-bit address range!"},
    {Operation::Tx, Command::TX_DATA_BLOCK, 0x1004400,
     "[ERROR_MESSAGE]TX_DATA_BLOCK: address 0x1004400 is beyond the 24-bit address range!"},
    {Operation::Tx, Command::TX_DATA_BLOCK, 0x1000000,
     "[ERROR_MESSAGE]TX_DATA_BLOCK: address 0x1000000 is beyond the 24-bit address range!"},
};
// clang-format on

TEST_F(CommandBuilderTest, ThreeAddressBytesRefuseAddressesBeyondThem) {
    for (const WideAddressCase& c : WIDE_ADDRESS_CASES) {
        CommandParams command = makeCommand(c.command);
        DataBlock block;
        block.startAddress = c.address;
        block.data = {0x01, 0x02};
        // The 32-bit family offers the plain data and read packets too.
        const bool shared =
            c.command == Command::RX_DATA_BLOCK || c.command == Command::TX_DATA_BLOCK;
        std::vector<TargetInterface*> targets;
        for (auto& t : q16) targets.push_back(t.get());
        if (shared) {
            for (auto& t : q32) targets.push_back(t.get());
        }
        for (TargetInterface* target : targets) {
            SCOPED_TRACE(std::string(operationName(c.operation)) + " " +
                         util.commandWord(c.command) + " at 0x" +
                         util.convertUlongToString(c.address, false));
            buildSomething(*target);
            EXPECT_EQ(thrownMessage([&] {
                          if (c.operation == Operation::Rx) {
                              target->selectRxCommand(&command, &block);
                          } else {
                              target->selectTxCommand(&command, c.address, 4);
                          }
                      }),
                      c.message);
            EXPECT_TRUE(target->retPtrCommandBuffer()->empty()) << "a refused packet remains";
        }
    }
}

// A block or read that starts within reach but whose last byte lies beyond it.
struct RangeEndCase {
    Builder builder;
    Operation operation;
    Command command;
    uint32_t address;
    uint32_t count;       // bytes of the block or the read
    const char* message;  // empty: built
};

// clang-format off
const RangeEndCase RANGE_END_CASES[] = {
    {Builder::Q16, Operation::Rx, Command::RX_DATA_BLOCK, 0xFFFFF8, 16,
     "[ERROR_MESSAGE]RX_DATA_BLOCK: 16 bytes from 0xfffff8 run past 0xffffff, the end of the "
     "24-bit address range!"},
    {Builder::Q16, Operation::Rx, Command::RX_DATA_BLOCK, 0xFFFFF8, 8, ""},  // ends at 0xFFFFFF
    {Builder::Q16, Operation::Rx, Command::RX_DATA_BLOCK_FAST, 0xFFFFFE, 4,
     "[ERROR_MESSAGE]RX_DATA_BLOCK_FAST: 4 bytes from 0xfffffe run past 0xffffff, the end of the "
     "24-bit address range!"},
    {Builder::Q32, Operation::Rx, Command::RX_DATA_BLOCK, 0xFFFFFF, 2,
     "[ERROR_MESSAGE]RX_DATA_BLOCK: 2 bytes from 0xffffff run past 0xffffff, the end of the "
     "24-bit address range!"},
    {Builder::Q32, Operation::Rx, Command::RX_DATA_BLOCK_32, 0xFFFFFFF8, 16,
     "[ERROR_MESSAGE]RX_DATA_BLOCK_32: 16 bytes from 0xfffffff8 run past 0xffffffff, the end of "
     "the address space!"},
    {Builder::Q32, Operation::Rx, Command::RX_DATA_BLOCK_32, 0xFFFFF8, 16, ""},  // four bytes reach
    {Builder::Q16, Operation::Tx, Command::TX_DATA_BLOCK, 0xFFFFF0, 0x20,
     "[ERROR_MESSAGE]TX_DATA_BLOCK: 32 bytes from 0xfffff0 run past 0xffffff, the end of the "
     "24-bit address range!"},
    {Builder::Q32, Operation::Tx, Command::TX_DATA_BLOCK_32, 0xFFFFFF00, 0x101,
     "[ERROR_MESSAGE]TX_DATA_BLOCK_32: 257 bytes from 0xffffff00 run past 0xffffffff, the end of "
     "the address space!"},
};
// clang-format on

TEST_F(CommandBuilderTest, ARangeIsCheckedAtItsLastByte) {
    for (const RangeEndCase& c : RANGE_END_CASES) {
        SCOPED_TRACE(util.commandWord(c.command) + " " + std::to_string(c.count) + " bytes at 0x" +
                     util.convertUlongToString(c.address, false));
        CommandParams command = makeCommand(c.command);
        DataBlock block;
        block.startAddress = c.address;
        block.data.assign(c.count, 0x5A);
        for (auto& target : builders(c.builder)) {
            buildSomething(*target);
            const std::string message = thrownMessage([&] {
                if (c.operation == Operation::Rx) {
                    target->selectRxCommand(&command, &block);
                } else {
                    target->selectTxCommand(&command, c.address, c.count);
                }
            });
            const bool refused = *c.message != '\0';
            EXPECT_EQ(message, refused ? c.message : "<nothing thrown>");
            EXPECT_EQ(target->retPtrCommandBuffer()->empty(), refused);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// retNumOfResponse

struct ResponseCountCase {
    Command command;
    uint8_t dataBytes;
};

// clang-format off
const ResponseCountCase RESPONSE_COUNT_CASES[] = {
    {Command::LOG, 1},                   // never sent; the general rule
    {Command::MODE, 1},                  // never sent; the general rule
    {Command::RX_DATA_BLOCK, 1},         // status
    {Command::RX_PASSWORD, 1},           // status
    {Command::ERASE_SEGMENT, 1},         // status
    {Command::TOGGLE_INFO, 1},           // status
    {Command::ERASE_BLOCK, 1},           // refused, but counted by the general rule
    {Command::MASS_ERASE, 1},            // status
    {Command::CRC_CHECK, 2},             // CRC low, CRC high
    {Command::SET_PC, 0},                // no answer
    {Command::TX_DATA_BLOCK, 1},         // the executor asks for the chunk instead
    {Command::TX_BSL_VERSION, 4},        // vendor, CI, API, PI
    {Command::TX_BUFFER_SIZE, 2},        // size low, size high
    {Command::RX_DATA_BLOCK_FAST, 0},    // no answer
    {Command::RX_DATA_BLOCK_32, 1},      // status
    {Command::RX_PASSWORD_32, 1},        // status
    {Command::ERASE_SEGMENT_32, 1},      // status
    {Command::REBOOT_RESET, 0},          // no answer
    {Command::CRC_CHECK_32, 1},          // the general rule
    {Command::SET_PC_32, 1},             // the general rule
    {Command::TX_DATA_BLOCK_32, 1},      // the executor asks for the chunk instead
    {Command::TX_BSL_VERSION_32, 1},     // the general rule
    {Command::RX_SECURE_DATA_BLOCK, 1},  // status
    {Command::CHANGE_BAUD_RATE, 1},      // the general rule
    {Command::FACTORY_RESET, 1},         // status
    {Command::JTAG_LOCK, 1},             // status
    {Command::JTAG_PASSWORD, 1},         // status
    {Command::VERBOSE, 1},               // host-side; the general rule
    {Command::DELAY, 1},                 // host-side; the general rule
    {Command::CUSTOM_COMMAND, 1},        // status
};
// clang-format on

TEST_F(CommandBuilderTest, ResponseCountIsTheSameForBothFamilies) {
    static_assert(sizeof(RESPONSE_COUNT_CASES) / sizeof(RESPONSE_COUNT_CASES[0]) == COMMAND_COUNT,
                  "one row per command");
    for (const ResponseCountCase& c : RESPONSE_COUNT_CASES) {
        CommandParams command = makeCommand(c.command);
        for (Builder b : {Builder::Q16, Builder::Q32}) {
            for (auto& target : builders(b)) {
                SCOPED_TRACE(std::string(builderName(b)) + " " + util.commandWord(c.command));
                EXPECT_EQ(target->retNumOfResponse(&command), c.dataBytes);
            }
        }
    }
}

}  // namespace
