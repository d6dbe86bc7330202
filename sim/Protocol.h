#pragma once

#include <cstdint>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

// Byte values of the serial loader protocol, shared by the frame parser and the loader.
namespace proto {

inline constexpr uint8_t HEADER = 0x80;  // first byte of every frame

// Acknowledgements, one byte after each frame from the host.
inline constexpr uint8_t ACK_OK = 0x00;            // frame accepted
inline constexpr uint8_t ACK_BAD_HEADER = 0x51;    // first byte not 0x80
inline constexpr uint8_t ACK_BAD_CHECKSUM = 0x52;  // CRC of the payload wrong
inline constexpr uint8_t ACK_ZERO_LENGTH = 0x53;   // length field 0
inline constexpr uint8_t ACK_TOO_LONG = 0x54;      // payload longer than the buffer
inline constexpr uint8_t ACK_BAD_RATE = 0x56;      // CHANGE_BAUD_RATE with an unknown code

inline constexpr uint8_t STARTUP_BYTE = 0xFF;  // 32-bit family's start-up probe

// First payload byte of an answer frame.
inline constexpr uint8_t RESPONSE_DATA = 0x3A;     // data bytes follow
inline constexpr uint8_t RESPONSE_MESSAGE = 0x3B;  // one status byte follows

// Status bytes of a message answer.
inline constexpr uint8_t STATUS_OK = 0x00;
inline constexpr uint8_t STATUS_WRITE_FAILED = 0x01;  // flash write needed a 0 to 1 change
inline constexpr uint8_t STATUS_LOCKED = 0x04;        // memory command before the password
inline constexpr uint8_t STATUS_WRONG_PASSWORD = 0x05;
inline constexpr uint8_t STATUS_UNKNOWN_COMMAND = 0x07;

}  // namespace proto
}  // namespace sim
