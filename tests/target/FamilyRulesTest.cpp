// The packet table with rules of the test's choosing: what a family's rules decide is decided
// by them alone, not by which family gives them.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "target/BaseCommands.h"
#include "util/Util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Params = std::vector<std::string>;

enum class Operation { Select, Rx, Tx, Custom };

// A builder on the table whose refusal texts name the operation that refused.
class RulesProbe : public BaseCommands {
public:
    RulesProbe(Util* util, uint8_t family, bool refuseWideAddress)
        : BaseCommands(util, {family, refuseWideAddress, "select refused", "rx refused",
                              "tx refused", "custom refused"}) {}

    // Builds through `operation`; the packet, or the text of the runtime error.
    std::string build(Operation operation, Command command, const Params& params, uint32_t address,
                      Bytes* packet) {
        CommandParams c;
        c.command = command;
        c.params = params;
        DataBlock block;
        block.startAddress = address;
        block.data = {0xAA, 0xBB};
        const Bytes custom = {0x19};
        try {
            switch (operation) {
                case Operation::Select:
                    buildCommand(&c);
                    break;
                case Operation::Rx:
                    buildRxCommand(&c, &block);
                    break;
                case Operation::Tx:
                    buildTxCommand(&c, address, 0x10);
                    break;
                case Operation::Custom:
                    buildCustomCommand(&c, &custom);
                    break;
            }
        } catch (const std::runtime_error& e) {
            *packet = commandBuffer;
            return e.what();
        }
        *packet = commandBuffer;
        return "";
    }
};

struct WideAddressCase {
    Operation operation;
    Command command;
    Params params;     // selectCommand's parameters
    uint32_t address;  // the block's start address, or the read's
    Bytes packet;      // empty when refused
    const char* message;
};

// clang-format off
const WideAddressCase WIDE_ADDRESS_CASES[] = {
    // Three address bytes: a wider address is refused
    {Operation::Select, Command::ERASE_SEGMENT, {"0x20001000"}, 0, {},
     "[ERROR_MESSAGE]ERASE_SEGMENT: address 0x20001000 is beyond the 24-bit address range!"},
    {Operation::Select, Command::CRC_CHECK, {"0x1000000", "0x10"}, 0, {},
     "[ERROR_MESSAGE]CRC_CHECK: address 0x1000000 is beyond the 24-bit address range!"},
    {Operation::Select, Command::SET_PC, {"0x20000101"}, 0, {},
     "[ERROR_MESSAGE]SET_PC: address 0x20000101 is beyond the 24-bit address range!"},
    {Operation::Rx, Command::RX_DATA_BLOCK, {}, 0x12345678, {},
     "[ERROR_MESSAGE]RX_DATA_BLOCK: address 0x12345678 is beyond the 24-bit address range!"},
    {Operation::Tx, Command::TX_DATA_BLOCK, {}, 0x1000000, {},
     "[ERROR_MESSAGE]TX_DATA_BLOCK: address 0x1000000 is beyond the 24-bit address range!"},
    // ... and the highest one they carry is sent
    {Operation::Select, Command::ERASE_SEGMENT, {"0xFFFFFF"}, 0,
     {0x12,                      // ERASE_SEGMENT
      0xFF, 0xFF, 0xFF}, ""},    // A0 A1 A2
    // Four address bytes carry every address
    {Operation::Select, Command::ERASE_SEGMENT_32, {"0x20001000"}, 0,
     {0x22,                      // ERASE_SEGMENT_32
      0x00, 0x10, 0x00, 0x20}, ""},  // A0 A1 A2 A3
    {Operation::Select, Command::CRC_CHECK_32, {"0x20000000", "0x10"}, 0,
     {0x26,                      // CRC_CHECK_32
      0x00, 0x00, 0x00, 0x20,    // A0 A1 A2 A3
      0x10, 0x00}, ""},          // L0 L1
    {Operation::Select, Command::SET_PC_32, {"0x20000101"}, 0,
     {0x27,                      // SET_PC_32
      0x01, 0x01, 0x00, 0x20}, ""},  // A0 A1 A2 A3
    {Operation::Rx, Command::RX_DATA_BLOCK_32, {}, 0x12345678,
     {0x20,                      // RX_DATA_BLOCK_32
      0x78, 0x56, 0x34, 0x12,    // A0 A1 A2 A3
      0xAA, 0xBB}, ""},          // data
    {Operation::Tx, Command::TX_DATA_BLOCK_32, {}, 0x12345678,
     {0x28,                      // TX_DATA_BLOCK_32
      0x78, 0x56, 0x34, 0x12,    // A0 A1 A2 A3
      0x10, 0x00}, ""},          // L0 L1
    // No address bytes: nothing to refuse
    {Operation::Rx, Command::RX_PASSWORD_32, {}, 0xFFFFFFFF,
     {0x21,                      // RX_PASSWORD_32
      0xAA, 0xBB}, ""},          // password
};
// clang-format on

// The 32-bit family's commands under the 16-bit family's address rule: the step that makes its
// 24-bit commands refuse a wide address must leave its 32-bit commands as they are.
TEST(FamilyRulesTest, WideAddressRuleRefusesOnlyWhereThreeAddressBytesAreSent) {
    Util util;
    RulesProbe probe(&util, BaseCommands::FAMILY_32, true);
    for (const WideAddressCase& c : WIDE_ADDRESS_CASES) {
        SCOPED_TRACE(util.commandWord(c.command) + " at 0x" +
                     util.convertUlongToString(c.address, false));
        Bytes packet;
        EXPECT_EQ(probe.build(c.operation, c.command, c.params, c.address, &packet), c.message);
        EXPECT_EQ(packet, c.packet);
    }
}

// Two of the four texts are alike in both families, so only distinct ones show that each
// operation refuses with its own.
TEST(FamilyRulesTest, EachOperationRefusesWithItsOwnText) {
    Util util;
    struct {
        Operation operation;
        const char* message;
    } const cases[] = {
        {Operation::Select, "select refused"},
        {Operation::Rx, "rx refused"},
        {Operation::Tx, "tx refused"},
        {Operation::Custom, "custom refused"},
    };
    for (uint8_t family : {BaseCommands::FAMILY_16, BaseCommands::FAMILY_32}) {
        RulesProbe probe(&util, family, false);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.message) + ", family bit " + std::to_string(family));
            Bytes packet;
            // ERASE_BLOCK is offered by no family through any operation.
            EXPECT_EQ(probe.build(c.operation, Command::ERASE_BLOCK, {"4400"}, 0x4400, &packet),
                      c.message);
            EXPECT_TRUE(packet.empty());
        }
    }
}

}  // namespace
