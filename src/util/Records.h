#pragma once
// Plain records and word-table indices shared by every layer.

#include <cstdint>
#include <string>
#include <vector>

// Index into the family word table; after MODE only the general groups
// R7xx (0), G871x (3), Flash (9), Fram (10) and Crypto (13) remain.
enum class Family : uint32_t {
    R7xx = 0,
    QV32R7xx = 1,
    QV16G871x = 2,
    G871x = 3,
    G871xfamily = 4,
    QV16H2xx = 5,
    H2xx = 6,
    H3xx = 7,
    QV16H3xx = 8,
    Flash = 9,
    Fram = 10,
    KNxx = 11,
    QV16KNxx = 12,
    Crypto = 13,
};

enum class Protocol : uint32_t { Uart = 0, I2c = 1, Spi = 2, Usb = 3 };

// Index into the command word table; the script word is spelled as the enumerator.
enum class Command : uint32_t {
    LOG = 0,
    MODE = 1,
    RX_DATA_BLOCK = 2,
    RX_PASSWORD = 3,
    ERASE_SEGMENT = 4,
    TOGGLE_INFO = 5,
    ERASE_BLOCK = 6,
    MASS_ERASE = 7,
    CRC_CHECK = 8,
    SET_PC = 9,
    TX_DATA_BLOCK = 10,
    TX_BSL_VERSION = 11,
    TX_BUFFER_SIZE = 12,
    RX_DATA_BLOCK_FAST = 13,
    RX_DATA_BLOCK_32 = 14,
    RX_PASSWORD_32 = 15,
    ERASE_SEGMENT_32 = 16,
    REBOOT_RESET = 17,
    CRC_CHECK_32 = 18,
    SET_PC_32 = 19,
    TX_DATA_BLOCK_32 = 20,
    TX_BSL_VERSION_32 = 21,
    RX_SECURE_DATA_BLOCK = 22,
    CHANGE_BAUD_RATE = 23,
    FACTORY_RESET = 24,
    JTAG_LOCK = 25,
    JTAG_PASSWORD = 26,
    VERBOSE = 27,
    DELAY = 28,
    CUSTOM_COMMAND = 29,
    RX_UNIT_DATA = 30,  // the run's unit data (TRELVO_UNIT_DATA), written and checked
    RX_DATA_BLOCK_CHANGED = 31,  // an image's segments that the target does not hold already
};

// One parsed script line (or command-line step): the command and its parameter texts.
struct CommandParams {
    Command command = Command::LOG;
    std::vector<std::string> params;

    CommandParams() = default;
    CommandParams(const CommandParams& other) = default;
    CommandParams& operator=(const CommandParams& other) = default;
};

// The connection chosen by the last MODE command.
struct ModeParams {
    Family family = Family::R7xx;
    Protocol protocol = Protocol::Uart;
    uint32_t baudRate = 0;
    std::string comPort;
    bool crypto = false;
    bool parity = false;
    // Serial links: each of the two pauses after setting the line rate at the start, for the
    // bridge and the target to take the new rate (TRELVO_SETTLE_MS).
    static constexpr uint32_t DEFAULT_SETTLE_MS = 1000;
    uint32_t settleMs = DEFAULT_SETTLE_MS;
};

// Bytes bound for consecutive target addresses.
struct DataBlock {
    std::vector<uint8_t> data;
    uint32_t startAddress = 0;
};

// Verification image: one entry per contiguous segment of an image, in the image's order.
struct ProgrammedMemory {
    struct Segment {
        uint32_t start = 0;
        uint32_t length = 0;
        uint16_t crc = 0xFFFF;  // CRC-16 of the segment's bytes
        // The same of its first length / 2 bytes and of the rest.
        uint16_t firstHalfCrc = 0xFFFF;
        uint16_t secondHalfCrc = 0xFFFF;

        bool operator==(const Segment& other) const {
            return start == other.start && length == other.length && crc == other.crc &&
                   firstHalfCrc == other.firstHalfCrc && secondHalfCrc == other.secondHalfCrc;
        }
    };
    std::vector<Segment> segments;
};

// Where one transport puts the parts of a packet and of its answer; each transport
// states its own, so nothing above it decides by protocol.
struct AnswerLayout {
    uint16_t packetOffset = 3;     // bytes in front of the packet in what goes out
    uint16_t codeOffset = 3;       // position of the response code in the receive buffer
    uint16_t checksumBytes = 2;    // behind each answer
    uint16_t dataPerPacket = 256;  // data bytes per block and per read chunk
    bool acknowledged = true;      // an acknowledgement byte precedes each answer
    bool countsDataBytes = false;  // receiveBuffer takes the data byte count, not a frame count
    bool hasLineRate = true;       // the host side has a line rate to change
    uint16_t readChunkHex = 0;     // memory-read chunk for an Intel HEX dump; 0 keeps the size
    uint16_t readChunkTxt = 0;     // the same for a text dump
    bool answersChecked = true;    // each answer carries a checksum the transport verifies

    uint16_t dataOffset() const { return static_cast<uint16_t>(codeOffset + 1); }
};

// What one exchange waits for once its packet is out.
struct Expected {
    enum class Wait {
        Nothing,          // the packet alone
        Acknowledgement,  // the acknowledgement alone, on a link that has one
        Answer,           // an answer of `dataBytes` data bytes
    };
    Wait wait = Wait::Answer;
    uint32_t dataBytes = 0;

    static Expected nothing() { return {Wait::Nothing, 0}; }
    static Expected acknowledgement() { return {Wait::Acknowledgement, 0}; }
    static Expected answer(uint32_t dataBytes) { return {Wait::Answer, dataBytes}; }
};

// One exchange as the transport made it: what went out, and the answer it took off the link.
// When no whole answer came, code and data are what the receive buffer holds where the answer
// belongs.
struct Answer {
    uint8_t ack = 0xFF;         // acknowledgement byte, links that have one; 0xFF: none came
    uint8_t reportId = 0;       // first byte of the report, links without acknowledgement (0x3F)
    bool whole = false;         // a whole answer frame/report arrived (code and data are valid)
    uint8_t code = 0;           // response code: 0x3A data answer, 0x3B message answer
    std::vector<uint8_t> data;  // the bytes after the code (a message answer: its status byte)
    std::string fault;          // the transport's verdict when the exchange failed on the link
                                //   (no answer, bad checksum, cut report...), else empty
    bool silent = false;        // not one byte came within the time-out
    std::vector<uint8_t> sent;      // the frame or report as it went out, for the trace
    std::vector<uint8_t> received;  // the bytes that came behind the acknowledgement
    uint32_t written = 0;           // data bytes of the packet sent
    uint32_t read = 0;              // data bytes of the answer taken
};

// How an answer was judged: the acknowledgement (or report id) first, then the status.
enum class Verdict { Good, AckError, StatusError };
