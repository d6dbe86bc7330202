/*
 * Carries out one frame payload at a time on the memory and describes the outcome in a Reply.
 * handle() takes the rate change first, then picks the command table of the configured family;
 * both tables share the helpers, which are told whether addresses have three or four bytes. The
 * lock links the calls: it starts closed, the right password opens it, and a wrong password or a
 * reset closes it. Writing, reading, CRC and segment erase need it open. A new rate or a reset is
 * only reported in the Reply, for the caller to act on.
 */
#include "Loader.h"

#include <utility>

#include "Crc16.h"

namespace sim {

namespace {

// CHANGE_BAUD_RATE codes. Columns: code, rate in bit/s.
struct RateCode {
    uint8_t code;
    uint32_t rate;
};
constexpr RateCode RATE_CODES[] = {
    {0x02, 9600}, {0x03, 19200}, {0x04, 38400}, {0x05, 57600}, {0x06, 115200},
};

// The acknowledgement stays ACK_OK: the frame itself was fine, and a command's failure is told by
// the status byte in the answer.
Reply status(uint8_t value) {
    Reply reply;
    reply.answer = Bytes{proto::RESPONSE_MESSAGE, value};
    return reply;
}

Reply data(Bytes bytes) {
    Reply reply;
    bytes.insert(bytes.begin(), proto::RESPONSE_DATA);
    reply.answer = std::move(bytes);
    return reply;
}

Reply ackOnly() { return Reply{}; }

// Little-endian field of `size` bytes at `offset`.
uint32_t field(const Bytes& p, size_t offset, size_t size) {
    // There is no bounds check here, so callers compare the payload size first. Bytes 00 44 01
    // give 0x014400.
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i) {
        value |= static_cast<uint32_t>(p[offset + i]) << (8 * i);
    }
    return value;
}

}  // namespace

Loader::Loader(LoaderConfig config, Memory& memory) : config(std::move(config)), memory(memory) {}

// With 260 bytes, a write with a command byte and a three-byte address has room for 256 data
// bytes; 261 allows the same with a four-byte address.
uint32_t Loader::bufferSize(Family family) { return family == Family::Bits16 ? 260 : 261; }

uint32_t Loader::segmentSize(Family family) { return family == Family::Bits16 ? 512 : 4096; }

size_t Loader::defaultPasswordLength(Family family) { return family == Family::Bits16 ? 32 : 256; }

std::optional<uint32_t> Loader::rateOfCode(uint8_t code) {
    for (const RateCode& entry : RATE_CODES) {
        if (entry.code == code) {
            return entry.rate;
        }
    }
    return std::nullopt;
}

Reply Loader::handle(const Bytes& p) {
    // Everything below reads p[0], so an empty payload has to be answered here.
    if (p.empty()) {
        return status(proto::STATUS_UNKNOWN_COMMAND);
    }
    if (p[0] == CHANGE_BAUD_RATE) {
        return changeRate(p);
    }
    return config.family == Family::Bits16 ? handle16(p) : handle32(p);
}

Reply Loader::handle16(const Bytes& p) {
    const size_t size = p.size();
    // A case that finds a wrong length breaks out and ends in the same unknown-command status as a
    // code that is not listed.
    switch (p[0]) {
        case RX_DATA_BLOCK:
            return write(p, 3, true);
        case RX_DATA_BLOCK_FAST:
            // The write is carried out as usual; only its answer is left out.
            return write(p, 3, false);
        case RX_PASSWORD:
            return password(p);
        case ERASE_SEGMENT:
            return eraseSegment(p, 3);
        case TOGGLE_INFO:
            if (size == 1) {
                return status(proto::STATUS_OK);
            }
            break;
        case MASS_ERASE:
            if (size == 1) {
                // Works while locked and leaves the lock as it was.
                memory.massErase();
                return status(proto::STATUS_OK);
            }
            break;
        case CRC_CHECK:
            return crc(p, 3);
        case SET_PC:
            if (size == 4) {
                return ackOnly();
            }
            break;
        case TX_DATA_BLOCK:
            return read(p, 3);
        case TX_BSL_VERSION:
            if (size == 1) {
                return data(Bytes(VERSION_16.begin(), VERSION_16.end()));
            }
            break;
        case TX_BUFFER_SIZE:
            if (size == 1) {
                const uint32_t buffer = bufferSize(Family::Bits16);
                // Low byte first: 260 is 0x0104 and goes out as 04 01.
                return data(
                    {static_cast<uint8_t>(buffer & 0xFF), static_cast<uint8_t>(buffer >> 8)});
            }
            break;
        case REBOOT_RESET:
            if (size == 1) {
                // After a reset the host has to send the password again.
                memoryLocked = true;
                Reply reply;
                reply.reset = true;
                return reply;
            }
            break;
        case RX_DATA_BLOCK_ENCRYPTED:
        case RX_DATA_ENC_KEY:
            return status(proto::STATUS_OK);  // accepted, contents not emulated
        default:
            break;
    }
    return status(proto::STATUS_UNKNOWN_COMMAND);
}

// The tables are separate because codes overlap: 0x30 is a factory reset here but an encrypted
// block in the 16-bit family. Codes known only to the other family get the unknown-command status.
Reply Loader::handle32(const Bytes& p) {
    const size_t size = p.size();
    switch (p[0]) {
        case RX_DATA_BLOCK:
            return write(p, 3, true);
        case RX_DATA_BLOCK_32:
            return write(p, 4, true);
        case RX_PASSWORD_32:
            return password(p);
        case ERASE_SEGMENT:
            return eraseSegment(p, 3);
        case ERASE_SEGMENT_32:
            return eraseSegment(p, 4);
        case MASS_ERASE:
            if (size == 1) {
                memory.massErase();
                return status(proto::STATUS_OK);
            }
            break;
        case CRC_CHECK:
            return crc(p, 3);
        case CRC_CHECK_32:
            return crc(p, 4);
        case SET_PC:
            if (size == 4) {
                return ackOnly();
            }
            break;
        case SET_PC_32:
            if (size == 5) {
                return status(proto::STATUS_OK);
            }
            break;
        case TX_DATA_BLOCK:
            return read(p, 3);
        case TX_DATA_BLOCK_32:
            return read(p, 4);
        case TX_BSL_VERSION:
            if (size == 1) {
                Bytes version;
                // Five words make ten bytes after the response byte; the last one, 0x1234, goes
                // out as 12 34.
                for (uint16_t value : VERSION_32) {
                    version.push_back(
                        static_cast<uint8_t>(value >> 8));  // high byte first, unlike all else
                    version.push_back(static_cast<uint8_t>(value & 0xFF));
                }
                return data(std::move(version));
            }
            break;
        case REBOOT_RESET:
            if (size == 1) {
                memoryLocked = true;
                Reply reply;
                reply.reset = true;
                return reply;
            }
            break;
        case FACTORY_RESET:
            return factoryReset(p);
        default:
            break;
    }
    return status(proto::STATUS_UNKNOWN_COMMAND);
}

Reply Loader::write(const Bytes& p, size_t addressBytes, bool answer) {
    // Only the address is required, so a payload without data passes an empty block to the memory.
    if (p.size() < 1 + addressBytes) {
        return status(proto::STATUS_UNKNOWN_COMMAND);
    }
    uint8_t result = proto::STATUS_LOCKED;
    if (!memoryLocked) {
        const Bytes block(p.begin() + 1 + addressBytes, p.end());
        result = memory.write(field(p, 1, addressBytes), block) ? proto::STATUS_OK
                                                                : proto::STATUS_WRITE_FAILED;
    }
    // Without an answer, a write refused by the lock or by the memory looks to the host just like
    // a good one.
    return answer ? status(result) : ackOnly();
}

Reply Loader::password(const Bytes& p) {
    // Compares length and content together, so a password that is too short or too long is wrong.
    // handle() has made sure that there is a first byte to skip.
    if (Bytes(p.begin() + 1, p.end()) == config.password) {
        memoryLocked = false;
        return status(proto::STATUS_OK);
    }
    // A wrong password also closes a lock that an earlier right one had opened.
    memoryLocked = true;
    return status(proto::STATUS_WRONG_PASSWORD);
}

Reply Loader::eraseSegment(const Bytes& p, size_t addressBytes) {
    if (p.size() != 1 + addressBytes) {
        return status(proto::STATUS_UNKNOWN_COMMAND);
    }
    // Tested after the size, so a malformed payload gets the unknown-command status whether or not
    // the memory is locked; crc() and read() keep the same order.
    if (memoryLocked) {
        return status(proto::STATUS_LOCKED);
    }
    memory.eraseSegment(field(p, 1, addressBytes), segmentSize(config.family));
    return status(proto::STATUS_OK);
}

Reply Loader::crc(const Bytes& p, size_t addressBytes) {
    if (p.size() != 1 + addressBytes + 2) {
        return status(proto::STATUS_UNKNOWN_COMMAND);
    }
    if (memoryLocked) {
        return status(proto::STATUS_LOCKED);
    }
    const uint16_t value =
        Crc16::of(memory.read(field(p, 1, addressBytes), field(p, 1 + addressBytes, 2)));
    return data({static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)});
}

Reply Loader::read(const Bytes& p, size_t addressBytes) {
    if (p.size() != 1 + addressBytes + 2) {
        return status(proto::STATUS_UNKNOWN_COMMAND);
    }
    if (memoryLocked) {
        return status(proto::STATUS_LOCKED);
    }
    const uint32_t length = field(p, 1 + addressBytes, 2);
    // A length of 256 is still served, which makes an answer of 257 bytes with the response byte;
    // 257 is refused.
    if (length > TX_LENGTH_MAX) {
        return status(proto::STATUS_UNKNOWN_COMMAND);
    }
    return data(memory.read(field(p, 1, addressBytes), length));
}

Reply Loader::factoryReset(const Bytes& p) {
    // Four words and the command byte make 17 bytes. A wrong size gets the same status as a wrong
    // word.
    if (p.size() != 1 + 4 * config.factoryWords.size()) {
        return status(proto::STATUS_WRONG_PASSWORD);
    }
    for (size_t i = 0; i < config.factoryWords.size(); ++i) {
        if (field(p, 1 + 4 * i, 4) != config.factoryWords[i]) {
            return status(proto::STATUS_WRONG_PASSWORD);
        }
    }
    // Reached only when all words match, so a mismatch erases nothing. The lock is neither asked
    // for nor changed.
    memory.massErase();
    return status(proto::STATUS_OK);
}

Reply Loader::changeRate(const Bytes& p) {
    Reply reply;
    // A wrong payload size and an unknown code end the same way: the error goes into the
    // acknowledgement and no answer follows. Code 0x06 in a payload of two bytes gives 115200.
    const std::optional<uint32_t> rate = p.size() == 2 ? rateOfCode(p[1]) : std::nullopt;
    if (!rate) {
        reply.ack = proto::ACK_BAD_RATE;
        return reply;
    }
    reply.newRate = rate;
    return reply;
}

}  // namespace sim
