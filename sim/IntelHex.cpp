/*
 * Converts between Intel HEX text and the simulated memory. Reading goes line by line: digits
 * become bytes, length and checksum are checked, then the record stores data, moves the base that
 * later data records are added to, or ends the image. Writing walks the memory's runs and sends
 * every record through one formatter that appends the checksum. The file variants open the stream,
 * hand over to the stream variants and turn failures into errors that name the path. Data is
 * stored as it is parsed, so an image that fails halfway leaves its earlier records in memory.
 */
#include "IntelHex.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace sim {

namespace {

constexpr size_t RECORD_DATA_MAX = 16;  // data bytes per record written

constexpr uint8_t TYPE_DATA = 0x00;
constexpr uint8_t TYPE_END = 0x01;
constexpr uint8_t TYPE_SEGMENT_BASE = 0x02;  // base = value * 16
constexpr uint8_t TYPE_START_SEGMENT = 0x03;
constexpr uint8_t TYPE_LINEAR_BASE = 0x04;  // base = value << 16
constexpr uint8_t TYPE_START_LINEAR = 0x05;

// Returns -1 for a non-digit, which the caller must test before combining two digits into a byte.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

std::runtime_error lineError(size_t number, const std::string& what) {
    return std::runtime_error("line " + std::to_string(number) + ": " + what);
}

// The length field is one byte, so size must not exceed 255. With size 0, data may be null.
void putRecord(std::ostream& out, uint8_t type, uint16_t address, const uint8_t* data,
               size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::vector<uint8_t> bytes{static_cast<uint8_t>(size), static_cast<uint8_t>(address >> 8),
                               static_cast<uint8_t>(address & 0xFF), type};
    bytes.insert(bytes.end(), data, data + size);
    uint8_t sum = 0;
    for (uint8_t b : bytes) {
        sum = static_cast<uint8_t>(sum + b);
    }
    // The negated sum makes all bytes of the record add up to 0 modulo 256. The end record's 00 00
    // 00 01 sums to 1, so its checksum is FF.
    bytes.push_back(static_cast<uint8_t>(-sum));
    out << ':';
    for (uint8_t b : bytes) {
        out << digits[b >> 4] << digits[b & 0x0F];
    }
    out << '\n';
}

}  // namespace

void IntelHex::read(std::istream& in, Memory& memory) {
    std::string text;
    size_t number = 0;
    uint32_t base = 0;
    bool segmented = false;  // a segment base (02): offsets wrap inside the 64 KB segment
    while (std::getline(in, text)) {
        // Counted before blank lines are skipped, so errors give the line's true position in the
        // input.
        ++number;
        // getline removes only the newline; a carriage return left from CRLF text would upset the
        // digit count below.
        while (!text.empty() &&
               (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
            text.pop_back();
        }
        if (text.empty()) {
            continue;
        }
        if (text[0] != ':') {
            throw lineError(number, "record does not start with ':'");
        }
        // A colon plus digit pairs is always an odd length, and the shortest record has five
        // bytes, hence 11 characters. This keeps text[i + 1] and bytes[0] to bytes[3] in range.
        if (text.size() % 2 != 1 || text.size() < 11) {
            throw lineError(number, "record has a wrong number of digits");
        }
        std::vector<uint8_t> bytes;
        for (size_t i = 1; i < text.size(); i += 2) {
            const int high = hexDigit(text[i]);
            const int low = hexDigit(text[i + 1]);
            if (high < 0 || low < 0) {
                throw lineError(number, "record holds a character that is not a hex digit");
            }
            bytes.push_back(static_cast<uint8_t>(high * 16 + low));
        }
        const size_t count = bytes[0];
        // The 5 covers the count itself, two address bytes, the type and the checksum.
        if (bytes.size() != count + 5) {
            throw lineError(number, "byte count does not match the record's length");
        }
        uint8_t sum = 0;
        for (uint8_t b : bytes) {
            sum = static_cast<uint8_t>(sum + b);
        }
        if (sum != 0) {
            throw lineError(number, "checksum wrong");
        }
        const uint16_t address = static_cast<uint16_t>((bytes[1] << 8) | bytes[2]);
        const uint8_t type = bytes[3];
        const std::vector<uint8_t> data(bytes.begin() + 4, bytes.end() - 1);
        switch (type) {
            case TYPE_DATA: {
                // With address 0xFFF8 and 16 data bytes, 8 fit: under a segment base the other 8
                // go to the start of the segment, otherwise they run on past the 64 KB boundary.
                const size_t inSegment = std::min<size_t>(data.size(), 0x10000 - address);
                if (segmented && inSegment < data.size()) {
                    memory.store(base + address, Bytes(data.begin(), data.begin() + inSegment));
                    memory.store(base, Bytes(data.begin() + inSegment, data.end()));
                } else {
                    memory.store(base + address, data);
                }
                break;
            }
            case TYPE_END:
                // The only successful way out; lines after the end record are not looked at.
                return;
            case TYPE_SEGMENT_BASE:
            case TYPE_LINEAR_BASE: {
                if (data.size() != 2) {
                    throw lineError(number, "address record needs 2 data bytes");
                }
                const uint32_t value = (data[0] << 8) | data[1];
                segmented = type == TYPE_SEGMENT_BASE;
                // The value 0x1234 gives base 0x12340 for a segment record and 0x12340000 for a
                // linear one.
                base = segmented ? value << 4 : value << 16;
                break;
            }
            case TYPE_START_SEGMENT:
            case TYPE_START_LINEAR:
                break;  // a start address means nothing to the loader's memory
            default:
                throw lineError(number, "unknown record type " + std::to_string(type));
        }
    }
    throw std::runtime_error("no end record (:00000001FF)");
}

void IntelHex::write(std::ostream& out, const Memory& memory) {
    // Matches the base of 0 that read() starts with, so data below 64 KB needs no address record.
    uint32_t upper = 0;  // upper 16 address bits in force
    for (const Memory::Run& run : memory.runs()) {
        size_t offset = 0;
        while (offset < run.data.size()) {
            const uint32_t address = static_cast<uint32_t>(run.address + offset);
            // A record never crosses a 64 KiB boundary, since its address has only 16 bits.
            const size_t room = 0x10000 - (address & 0xFFFF);
            // At address 0xFFFA with 40 bytes left, room is 6, so 6 bytes go out; the next record
            // starts at 0x10000 and first triggers a new base record.
            const size_t size = std::min({RECORD_DATA_MAX, run.data.size() - offset, room});
            if ((address >> 16) != upper) {
                upper = address >> 16;
                const uint8_t value[2] = {static_cast<uint8_t>(upper >> 8),
                                          static_cast<uint8_t>(upper & 0xFF)};
                putRecord(out, TYPE_LINEAR_BASE, 0, value, 2);
            }
            putRecord(out, TYPE_DATA, static_cast<uint16_t>(address & 0xFFFF),
                      run.data.data() + offset, size);
            offset += size;
        }
    }
    putRecord(out, TYPE_END, 0, nullptr, 0);
}

void IntelHex::readFile(const std::string& path, Memory& memory) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    }
    // Checked before opening, since opening a FIFO could block and a directory can open yet fail
    // on reading.
    if (!S_ISREG(info.st_mode)) {
        throw std::runtime_error("cannot read " + path + ": not a regular file");
    }
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    }
    try {
        read(in, memory);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

void IntelHex::writeFile(const std::string& path, const Memory& memory) {
    std::ofstream out(path, std::ios::trunc);
    if (!out) {
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
    write(out, memory);
    // Pushes buffered text out now, so that a full disk shows in the stream state; the destructor
    // would drop that error silently.
    out.flush();
    if (!out) {
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
}

}  // namespace sim
