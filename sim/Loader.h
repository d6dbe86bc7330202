#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "Memory.h"
#include "Protocol.h"

namespace sim {

enum class Family { Bits16, Bits32 };

struct LoaderConfig {
    Family family = Family::Bits16;
    Bytes password;                        // the password that unlocks
    std::array<uint32_t, 4> factoryWords;  // words FACTORY_RESET must carry (32-bit family)
};

// What the loader sends back for one accepted frame.
struct Reply {
    uint8_t ack = proto::ACK_OK;
    std::optional<Bytes> answer;      // answer payload (0x3A/0x3B ...); empty: acknowledgement only
    std::optional<uint32_t> newRate;  // CHANGE_BAUD_RATE: rate expected from now on
    bool reset = false;               // REBOOT_RESET: loader restarted
};

// The bootstrap loader's command handling: decodes a frame payload, works on the memory, answers.
class Loader {
public:
    // Command codes shared by both families.
    static constexpr uint8_t RX_DATA_BLOCK = 0x10;  // A0 A1 A2 data
    static constexpr uint8_t ERASE_SEGMENT = 0x12;  // A0 A1 A2
    static constexpr uint8_t MASS_ERASE = 0x15;
    static constexpr uint8_t CRC_CHECK = 0x16;      // A0 A1 A2 L0 L1
    static constexpr uint8_t SET_PC = 0x17;         // A0 A1 A2, acknowledgement only
    static constexpr uint8_t TX_DATA_BLOCK = 0x18;  // A0 A1 A2 L0 L1
    static constexpr uint8_t TX_BSL_VERSION = 0x19;
    static constexpr uint8_t REBOOT_RESET = 0x25;      // acknowledgement only
    static constexpr uint8_t CHANGE_BAUD_RATE = 0x52;  // rate code, acknowledgement only
    // 16-bit family only.
    static constexpr uint8_t RX_PASSWORD = 0x11;
    static constexpr uint8_t TOGGLE_INFO = 0x13;
    static constexpr uint8_t TX_BUFFER_SIZE = 0x1A;
    static constexpr uint8_t RX_DATA_BLOCK_FAST = 0x1B;  // A0 A1 A2 data, acknowledgement only
    static constexpr uint8_t RX_DATA_BLOCK_ENCRYPTED = 0x30;
    static constexpr uint8_t RX_DATA_ENC_KEY = 0x31;
    // 32-bit family only.
    static constexpr uint8_t RX_DATA_BLOCK_32 = 0x20;  // A0..A3 data
    static constexpr uint8_t RX_PASSWORD_32 = 0x21;
    static constexpr uint8_t ERASE_SEGMENT_32 = 0x22;  // A0..A3
    static constexpr uint8_t CRC_CHECK_32 = 0x26;      // A0..A3 L0 L1
    static constexpr uint8_t SET_PC_32 = 0x27;         // A0..A3, status answer
    static constexpr uint8_t TX_DATA_BLOCK_32 = 0x28;  // A0..A3 L0 L1
    static constexpr uint8_t FACTORY_RESET = 0x30;     // four 32-bit words, little-endian

    static constexpr uint32_t TX_LENGTH_MAX = 256;  // longest read one TX_DATA_BLOCK may ask for

    // Fixed version answers. 16-bit: vendor, CI, API, PI bytes. 32-bit: the same plus build id.
    static constexpr std::array<uint8_t, 4> VERSION_16 = {0x00, 0x05, 0x08, 0x0A};
    static constexpr std::array<uint16_t, 5> VERSION_32 = {0x0000, 0x0001, 0x0002, 0x0003, 0x1234};

    static constexpr uint32_t DEFAULT_FACTORY_WORD = 0xFFFFFFFF;

    Loader(LoaderConfig config, Memory& memory);

    Reply handle(const Bytes& payload);

    bool locked() const { return memoryLocked; }

    static uint32_t bufferSize(Family family);   // largest payload a frame may carry
    static uint32_t segmentSize(Family family);  // bytes erased by ERASE_SEGMENT
    static size_t defaultPasswordLength(Family family);
    // Rate of a CHANGE_BAUD_RATE code; empty for an unknown code.
    static std::optional<uint32_t> rateOfCode(uint8_t code);

private:
    Reply handle16(const Bytes& p);
    Reply handle32(const Bytes& p);
    Reply write(const Bytes& p, size_t addressBytes, bool answer);
    Reply password(const Bytes& p);
    Reply eraseSegment(const Bytes& p, size_t addressBytes);
    Reply crc(const Bytes& p, size_t addressBytes);
    Reply read(const Bytes& p, size_t addressBytes);
    Reply factoryReset(const Bytes& p);
    Reply changeRate(const Bytes& p);

    LoaderConfig config;
    Memory& memory;
    bool memoryLocked = true;
};

}  // namespace sim
