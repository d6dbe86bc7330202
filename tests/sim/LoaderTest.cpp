/*
 * Sends command packets straight to the simulated loader, without frames or checksums, and checks
 * its replies and the memory behind it. A reply has an acknowledgement and, for some commands, an
 * answer: 0x3A followed by data or 0x3B followed by a status. Most memory commands need the
 * password first, so tests call unlock() before them, while others check what a locked loader
 * still allows. The fixture runs as the 16-bit family by default and is derived from once for the
 * 32-bit one, whose codes and address widths differ.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Loader.h"

namespace {

using sim::Bytes;
using sim::Family;
using sim::Loader;
using sim::Memory;
using sim::MemoryKind;

// The usual check input for this CRC, whose result is 0x29B1; answers carry it low byte first as
// B1 29.
const Bytes DIGITS{'1', '2', '3', '4', '5', '6', '7', '8', '9'};

Bytes status(uint8_t value) { return {0x3B, value}; }

class LoaderTest : public ::testing::Test {
protected:
    // The password is all 0xFF in the family's default length, which unlock() relies on. The four
    // numbers are the words that the factory reset test has to send.
    explicit LoaderTest(Family family = Family::Bits16, MemoryKind kind = MemoryKind::Flash)
        : family(family),
          memory(kind),
          loader(
              sim::LoaderConfig{
                  family, Bytes(Loader::defaultPasswordLength(family), 0xFF), {1, 2, 3, 4}},
              memory) {}

    void unlock() {
        // One byte more than the password, because the packet begins with the command code, which
        // differs between the families.
        Bytes packet(Loader::defaultPasswordLength(family) + 1, 0xFF);
        packet[0] = family == Family::Bits16 ? Loader::RX_PASSWORD : Loader::RX_PASSWORD_32;
        ASSERT_EQ(loader.handle(packet).answer, status(0x00));
    }

    // Answer payload, or "no answer" for an acknowledgement-only reply.
    std::optional<Bytes> answer(const Bytes& packet) {
        const sim::Reply reply = loader.handle(packet);
        // Commands sent through this helper must be acknowledged, even those that then fail with a
        // status. Packets that are to be refused by the acknowledgement go to loader.handle()
        // directly.
        EXPECT_EQ(reply.ack, 0x00);
        return reply.answer;
    }

    Family family;
    // Declared before the loader, which works on this same object: tests store into it and look at
    // it directly to see what a command did. The order also makes it exist before the loader is
    // built.
    Memory memory;
    Loader loader;
};

class Loader32Test : public LoaderTest {
protected:
    Loader32Test() : LoaderTest(Family::Bits32) {}
};

struct AnswerCase {
    const char* name;
    Bytes packet;
    std::optional<Bytes> expected;  // nullopt: acknowledgement only
};

// Addresses take three bytes and lengths two, both low byte first. Reading three bytes from 0x4401
// therefore skips the '1', and the length 0x01 0x01 is 257, which is refused with status 0x07.
TEST_F(LoaderTest, Family16Answers) {
    memory.store(0x4400, DIGITS);
    unlock();
    const AnswerCase cases[] = {
        {"TX_BSL_VERSION", {0x19}, Bytes{0x3A, 0x00, 0x05, 0x08, 0x0A}},
        {"TX_BUFFER_SIZE", {0x1A}, Bytes{0x3A, 0x04, 0x01}},  // 260, low byte first
        {"TOGGLE_INFO", {0x13}, status(0x00)},
        {"CRC_CHECK of the digits", {0x16, 0x00, 0x44, 0x00, 0x09, 0x00}, Bytes{0x3A, 0xB1, 0x29}},
        {"CRC_CHECK of nothing", {0x16, 0x00, 0x44, 0x00, 0x00, 0x00}, Bytes{0x3A, 0xFF, 0xFF}},
        {"TX_DATA_BLOCK", {0x18, 0x01, 0x44, 0x00, 0x03, 0x00}, Bytes{0x3A, '2', '3', '4'}},
        {"TX_DATA_BLOCK of 257", {0x18, 0x00, 0x44, 0x00, 0x01, 0x01}, status(0x07)},
        {"SET_PC", {0x17, 0x00, 0x44, 0x00}, std::nullopt},
        {"SET_PC without its address", {0x17}, status(0x07)},
        {"crypto data block", {0x30, 0xAA, 0xBB}, status(0x00)},
        {"crypto key block", {0x31, 0xAA}, status(0x00)},
        {"32-bit write unknown here", {0x20, 0x00, 0x44, 0x00, 0x00, 0x01}, status(0x07)},
        {"unknown code", {0x77}, status(0x07)},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(c.packet), c.expected);
    }
}

TEST_F(Loader32Test, Family32Answers) {
    // The digits lie at two places because the older commands carry 24-bit addresses and cannot
    // reach 0x20001000; those are tried at 0x4400.
    memory.store(0x20001000, DIGITS);
    memory.store(0x4400, DIGITS);
    unlock();
    const AnswerCase cases[] = {
        {"TX_BSL_VERSION_32",
         {0x19},
         Bytes{0x3A, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x12,
               0x34}},  // high byte first
        {"CRC_CHECK_32", {0x26, 0x00, 0x10, 0x00, 0x20, 0x09, 0x00}, Bytes{0x3A, 0xB1, 0x29}},
        {"CRC_CHECK, 24-bit", {0x16, 0x00, 0x44, 0x00, 0x09, 0x00}, Bytes{0x3A, 0xB1, 0x29}},
        {"TX_DATA_BLOCK_32", {0x28, 0x00, 0x10, 0x00, 0x20, 0x02, 0x00}, Bytes{0x3A, '1', '2'}},
        {"TX_DATA_BLOCK, 24-bit", {0x18, 0x08, 0x44, 0x00, 0x01, 0x00}, Bytes{0x3A, '9'}},
        {"SET_PC_32", {0x27, 0x00, 0x10, 0x00, 0x20}, status(0x00)},
        {"SET_PC", {0x17, 0x00, 0x44, 0x00}, std::nullopt},
        {"TX_BUFFER_SIZE unknown here", {0x1A}, status(0x07)},
        {"TOGGLE_INFO unknown here", {0x13}, status(0x07)},
        {"16-bit password code unknown here", {0x11, 0xFF}, status(0x07)},
        {"fast write unknown here", {0x1B, 0x00, 0x44, 0x00, 0x00}, status(0x07)},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(c.packet), c.expected);
    }
}

// Programming can clear bits but not set them. Going from 0x0F to 0xFF is refused, and the second
// byte of that packet, which could go from 0xF0 to 0x00, stays unchanged as well.
TEST_F(LoaderTest, WritesFollowTheFlashRule) {
    unlock();
    EXPECT_EQ(answer({0x10, 0x00, 0x44, 0x00, 0x0F, 0xF0}), status(0x00));
    EXPECT_EQ(answer({0x10, 0x00, 0x44, 0x00, 0xFF, 0x00}), status(0x01));  // would set bits
    EXPECT_EQ(memory.read(0x4400, 2), (Bytes{0x0F, 0xF0}));
    // The fast write stores by the same rule but never answers.
    EXPECT_EQ(answer({0x1B, 0x02, 0x44, 0x00, 0x01}), std::nullopt);
    EXPECT_EQ(memory.at(0x4402), 0x01);
    // Changing 0x01 to 0x03 would set a bit. The fast write gives no sign of the failure, so just
    // the memory shows it.
    EXPECT_EQ(answer({0x1B, 0x02, 0x44, 0x00, 0x03}), std::nullopt);
    EXPECT_EQ(memory.at(0x4402), 0x01);
}

// Code 0x20 carries four address bytes and 0x10 carries three. Both addresses end in 0x001000, so
// a loader that dropped the top byte would write to the same place twice.
TEST_F(Loader32Test, WritesUseTheirAddressWidth) {
    unlock();
    EXPECT_EQ(answer({0x20, 0x00, 0x10, 0x00, 0x20, 0xAB}), status(0x00));
    EXPECT_EQ(answer({0x10, 0x00, 0x10, 0x00, 0xCD}), status(0x00));
    EXPECT_EQ(memory.at(0x20001000), 0xAB);
    EXPECT_EQ(memory.at(0x001000), 0xCD);
}

// The probes sit on both sides of each segment border. The erase names 0x2300, which rounds down
// to 0x2200 for 512-byte segments and to 0x2000 for 4096-byte ones.
TEST(LoaderSegment, EraseSizeByFamily) {
    struct Probe {
        uint32_t address;
        uint8_t after16;  // 512-byte segments: 0x2200..0x23FF erased
        uint8_t after32;  // 4096-byte segments: 0x2000..0x2FFF erased
    } probes[] = {
        {0x1FFF, 0x00, 0x00}, {0x2000, 0x00, 0xFF}, {0x21FF, 0x00, 0xFF}, {0x2200, 0xFF, 0xFF},
        {0x23FF, 0xFF, 0xFF}, {0x2400, 0x00, 0xFF}, {0x2FFF, 0x00, 0xFF}, {0x3000, 0x00, 0x00},
    };
    for (Family family : {Family::Bits16, Family::Bits32}) {
        SCOPED_TRACE(family == Family::Bits16 ? "16" : "32");
        Memory memory(MemoryKind::Flash);
        Loader loader(sim::LoaderConfig{family, {0x01}, {}}, memory);
        loader.handle(
            {family == Family::Bits16 ? Loader::RX_PASSWORD : Loader::RX_PASSWORD_32, 0x01});
        // Zeros from 0x1FFF up to and including 0x3000, one byte beyond the larger segment at each
        // end, so an erase that reaches too far is seen.
        memory.store(0x1FFF, Bytes(0x1002, 0x00));
        EXPECT_EQ(loader.handle({0x12, 0x00, 0x23, 0x00}).answer,
                  status(0x00));  // inside 0x2200..0x23FF
        for (const Probe& p : probes) {
            SCOPED_TRACE(p.address);
            EXPECT_EQ(memory.at(p.address), family == Family::Bits16 ? p.after16 : p.after32);
        }
    }
}

TEST_F(LoaderTest, LockedRefusesMemoryCommands) {
    memory.store(0x4400, DIGITS);
    const Bytes refused[] = {
        {0x10, 0x00, 0x44, 0x00, 0x00},        // RX_DATA_BLOCK
        {0x12, 0x00, 0x44, 0x00},              // ERASE_SEGMENT
        {0x16, 0x00, 0x44, 0x00, 0x09, 0x00},  // CRC_CHECK
        {0x18, 0x00, 0x44, 0x00, 0x01, 0x00},  // TX_DATA_BLOCK
    };
    for (const Bytes& packet : refused) {
        SCOPED_TRACE(static_cast<int>(packet[0]));
        EXPECT_EQ(answer(packet), status(0x04));
    }
    EXPECT_EQ(answer({0x1B, 0x00, 0x44, 0x00, 0x00}), std::nullopt);  // silently not written
    EXPECT_EQ(memory.read(0x4400, 9), DIGITS);

    // MASS_ERASE stands last because it wipes the digits. It works without the password but does
    // not unlock the loader.
    const AnswerCase allowed[] = {
        {"TX_BSL_VERSION", {0x19}, Bytes{0x3A, 0x00, 0x05, 0x08, 0x0A}},
        {"TX_BUFFER_SIZE", {0x1A}, Bytes{0x3A, 0x04, 0x01}},
        {"TOGGLE_INFO", {0x13}, status(0x00)},
        {"SET_PC", {0x17, 0x00, 0x44, 0x00}, std::nullopt},
        {"MASS_ERASE", {0x15}, status(0x00)},
    };
    for (const AnswerCase& c : allowed) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(c.packet), c.expected);
    }
    EXPECT_EQ(memory.at(0x4400), 0xFF);
    EXPECT_TRUE(loader.locked());
}

TEST_F(LoaderTest, PasswordUnlocksAndRebootLocksAgain) {
    const Bytes crc{0x16, 0x00, 0x44, 0x00, 0x01, 0x00};
    // The command code and 32 password bytes, of which just the last is wrong, so a comparison
    // that stops early would let it through.
    Bytes wrong(33, 0xFF);
    wrong[0] = Loader::RX_PASSWORD;
    wrong[32] = 0xFE;
    EXPECT_EQ(answer(wrong), status(0x05));
    EXPECT_EQ(answer({0x11, 0xFF}), status(0x05));  // right bytes, too few
    EXPECT_EQ(answer(crc), status(0x04));

    unlock();
    EXPECT_FALSE(loader.locked());
    // Just the first byte matters here: 0x3A means data came back, where a locked loader answers
    // 0x3B with status 0x04.
    EXPECT_EQ(answer(crc)->at(0), 0x3A);

    const sim::Reply reboot = loader.handle({Loader::REBOOT_RESET});
    EXPECT_EQ(reboot.answer, std::nullopt);
    EXPECT_TRUE(reboot.reset);
    EXPECT_EQ(answer(crc), status(0x04));

    unlock();
    EXPECT_EQ(answer(wrong), status(0x05));
    EXPECT_TRUE(loader.locked());  // a wrong password locks an unlocked loader
}

TEST(LoaderPassword, ExplicitBytes) {
    Memory memory(MemoryKind::Flash);
    Loader loader(sim::LoaderConfig{Family::Bits32, {0x01, 0x02, 0xAA, 0xBB}, {}}, memory);
    // The first three of four bytes are right but must not be enough. The length comes from the
    // configured password, not from the family's default.
    EXPECT_EQ(loader.handle({0x21, 0x01, 0x02, 0xAA}).answer, status(0x05));
    EXPECT_EQ(loader.handle({0x21, 0x01, 0x02, 0xAA, 0xBB}).answer, status(0x00));
    EXPECT_FALSE(loader.locked());
}

TEST_F(Loader32Test, FactoryResetNeedsTheRightWords) {
    // Words 1, 2, 3, 4 (fixture), each little-endian.
    const Bytes right{0x30, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
    Bytes wrongWord = right;
    // Index 13 is the low byte of the fourth word: one command byte and three words of four bytes
    // come before it.
    wrongWord[13] = 5;
    const Bytes tooShort(right.begin(), right.end() - 1);

    memory.store(0x1000, {0x00});
    EXPECT_EQ(answer(wrongWord), status(0x05));
    EXPECT_EQ(answer(tooShort), status(0x05));
    // Neither failed attempt may have erased anything; the zero stored above would read 0xFF if it
    // had.
    EXPECT_EQ(memory.at(0x1000), 0x00);
    EXPECT_EQ(answer(right), status(0x00));  // works while locked
    EXPECT_EQ(memory.at(0x1000), 0xFF);
}

// Codes 2 to 6 select a rate. Those just outside, 1 and 7, and a packet without a code are refused
// by the acknowledgement 0x56 and give no new rate. The loader is still locked here, so changing
// the rate needs no password.
TEST_F(LoaderTest, ChangeBaudRateCodes) {
    struct RateCase {
        Bytes packet;
        uint8_t ack;
        std::optional<uint32_t> rate;
    } cases[] = {
        {{0x52, 0x02}, 0x00, 9600},         {{0x52, 0x03}, 0x00, 19200},
        {{0x52, 0x04}, 0x00, 38400},        {{0x52, 0x05}, 0x00, 57600},
        {{0x52, 0x06}, 0x00, 115200},       {{0x52, 0x01}, 0x56, std::nullopt},
        {{0x52, 0x07}, 0x56, std::nullopt}, {{0x52}, 0x56, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packet.size() > 1 ? c.packet[1] : -1);
        const sim::Reply reply = loader.handle(c.packet);
        EXPECT_EQ(reply.ack, c.ack);
        EXPECT_EQ(reply.newRate, c.rate);
        EXPECT_EQ(reply.answer, std::nullopt);
    }
}

}  // namespace
