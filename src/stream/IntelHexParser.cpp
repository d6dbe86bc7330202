/*
 * Turns the text lines of an Intel HEX image into records of absolute addresses and bytes, pulled
 * one at a time by the caller. parseLine checks and decodes a single line without touching any
 * object state, so it also serves a caller that holds just a line. next keeps the state between
 * lines: 02 and 04 records set the base and come out as breaks, data records go through takeData,
 * which adds that base, and the end record closes the source. A data record that wraps in its
 * segment leaves a second part behind, which the following call hands out before it reads another
 * line.
 */
#include "stream/IntelHexParser.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "util/HexDigits.h"
#include "util/QuotedInputError.h"

namespace {

const std::string WRONG_HEX = "[ERROR_MESSAGE]Wrong hexadecimal input:";
const std::string LINE_TOO_SHORT = "[ERROR_MESSAGE]Hex line is too short for its fields: ";
const std::string END_MISSING =
    "[ERROR_MESSAGE]Image file ends without its end-of-file record (01)!";

constexpr size_t MIN_LINE = 11;         // ":", count, address, type, checksum
constexpr size_t DATA_POS = 9;          // first character of the data field
constexpr uint32_t EXTENDED_COUNT = 2;  // bytes of an extended address
constexpr uint32_t START_COUNT = 4;     // bytes of a start address
constexpr uint32_t SEGMENT_BYTES = 0x10000;                // an address field's reach
constexpr uint64_t ADDRESS_END = uint64_t{1} << 32;        // first address beyond 32 bits

[[noreturn]] void refuseField(const std::string& line, size_t pos, size_t len) {
    throw QuotedInputError(WRONG_HEX, line.substr(pos, len));
}

// A fixed-width field of `len` digits at `pos`: hexadecimal digits only, no sign, no blanks.
// The caller has made sure the line holds it.
uint32_t hexField(const std::string& line, size_t pos, size_t len) {
    // Each digit moves the earlier ones up four bits: "1A2B" builds 0x1, 0x1A, 0x1A2, 0x1A2B. More
    // than eight digits would push the first ones out of the 32 bits.
    uint32_t value = 0;
    for (size_t i = 0; i < len; ++i) {
        const uint8_t digit = hex_digits::value(line[pos + i]);
        if (digit == hex_digits::NOT_A_DIGIT) {
            refuseField(line, pos, len);
        }
        value = (value << 4) | digit;
    }
    return value;
}

// Both characters at `pos` must lie within the line, as hexField asks too: the pointer handed on
// carries no length.
inline uint8_t hexByte(const std::string& line, size_t pos) {
    uint8_t byte = 0;
    if (!hex_digits::pair(line.data() + pos, byte)) {
        refuseField(line, pos, 2);
    }
    return byte;
}

// For lines quoted in a message, where a carriage return would send a terminal's cursor back to
// the start of the line.
std::string withoutTrailingCr(std::string line) {
    while (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

}  // namespace

void IntelHexParser::parseLine(const std::string& text, Line& line) {
    if (text.empty() || text[0] != ':') {
        throw std::runtime_error("[ERROR_MESSAGE]Start code of the Hex file is not present!");
    }
    if (text.size() < MIN_LINE) {
        throw QuotedInputError(LINE_TOO_SHORT, withoutTrailingCr(text));
    }
    // The length check above makes these fixed places readable: count at 1 and 2, address at 3 to
    // 6, type at 7 and 8.
    const uint32_t count = hexByte(text, 1);
    const uint32_t address = hexField(text, 3, 4);
    // As written: "00" to "05" only, so "0x" or " 1" is no type either.
    if (text[7] != '0' || text[8] < '0' || text[8] > '5') {
        throw std::runtime_error("[ERROR_MESSAGE]Record type is not valid for the Scripter!");
    }
    // The count decides where the checksum stands: 16 data bytes put it at 9 + 32 = 41, so that
    // line needs at least 43 characters.
    const size_t checkSumPos = DATA_POS + 2u * count;
    if (text.size() < checkSumPos + 2) {
        throw QuotedInputError(LINE_TOO_SHORT, withoutTrailingCr(text));
    }
    if (text.find_first_not_of("\r\n", checkSumPos + 2) != std::string::npos) {
        throw std::runtime_error(
            "[ERROR_MESSAGE]Unexpected characters after the check sum on the hex line!");
    }
    // The checksum is verified before any field is used, so a record whose type or count
    // was corrupted is refused rather than taken for another kind.
    line.type = static_cast<uint8_t>(text[8] - '0');
    line.address = static_cast<uint16_t>(address);
    // The address counts as two separate bytes. For ":0300300002337A1E" the sum is 03 + 00 + 30 +
    // 00 + 02 + 33 + 7A = 0xE2, and the checksum 0x1E brings it to 0x100, whose low byte is 0 as
    // required.
    uint32_t sum = count + (address >> 8) + (address & 0xFF) + line.type;
    // From here on `line` is overwritten, so after a throw below it holds a partly decoded or
    // refused record and must not be used.
    line.bytes.resize(count);
    const char* digits = text.data() + DATA_POS;
    uint8_t* bytes = line.bytes.data();
    for (size_t i = 0; i < count; ++i, digits += 2) {
        const uint8_t high = hex_digits::value(digits[0]);
        const uint8_t low = hex_digits::value(digits[1]);
        // One test covers both digits: a hexadecimal digit is at most 0x0F, so a bit in the upper
        // half means that one of the two was none. It relies on NOT_A_DIGIT having such a bit.
        if (((high | low) & 0xF0) != 0) {
            refuseField(text, DATA_POS + 2 * i, 2);
        }
        bytes[i] = static_cast<uint8_t>((high << 4) | low);
        sum += bytes[i];
    }
    if (((sum + hexByte(text, checkSumPos)) & 0xFF) != 0) {
        throw std::runtime_error("[ERROR_MESSAGE]Invalid check sum on the hex line!");
    }
    // next() reads bytes[0] and bytes[1] of an address record without a check of its own, so it
    // depends on this test and the one for 02 below.
    if (line.type == EXTENDED_LINEAR_ADDRESS_RECORD && count != EXTENDED_COUNT) {
        throw std::runtime_error(
            "[ERROR_MESSAGE]Extended linear address record (04) must have a byte count of 02!");
    }
    if (line.type == EXTENDED_SEGMENT_ADDRESS_RECORD && count != EXTENDED_COUNT) {
        throw std::runtime_error(
            "[ERROR_MESSAGE]Extended segment address record (02) must have a byte count of 02!");
    }
    if ((line.type == START_SEGMENT_ADDRESS_RECORD || line.type == START_LINEAR_ADDRESS_RECORD) &&
        count != START_COUNT) {
        throw std::runtime_error("[ERROR_MESSAGE]Start address record (0" +
                                 std::to_string(line.type) + ") must have a byte count of 04!");
    }
    if (line.type == END_OF_FILE_RECORD && count != 0) {
        throw std::runtime_error(
            "[ERROR_MESSAGE]End-of-file record (01) must have a byte count of 00!");
    }
    // Every reader of an image (its blocks, its verification entries) takes one rule.
    if (line.type == DATA_RECORD && count == 0) {
        throw std::runtime_error("[ERROR_MESSAGE]Invalid number of bytes in Hex Line!");
    }
}

IntelHexParser::IntelHexParser(LineSource lines) : lines(std::move(lines)) {}

bool IntelHexParser::next(ImageRecord& record) {
    // The wrapped part belongs to the record returned last, so it goes out before another line is
    // read, and also before `ended` is looked at.
    if (wrapHeld) {
        wrapHeld = false;
        std::swap(record, wrapped);
        return true;
    }
    // The end record closed the source, so without this test a further call would find no line and
    // throw END_MISSING instead of returning false again.
    if (ended) {
        return false;
    }
    for (;;) {
        if (!lines.next(text)) {
            throw std::runtime_error(END_MISSING);
        }
        parseLine(text, line);
        switch (line.type) {
            case EXTENDED_SEGMENT_ADDRESS_RECORD:
            case EXTENDED_LINEAR_ADDRESS_RECORD: {
                // Big-endian: bytes 12 34 give 0x1234, which becomes base 0x12340 for a segment
                // record and 0x12340000 for a linear one. The later record replaces the earlier
                // base and its wrapping rule.
                const uint32_t value = (static_cast<uint32_t>(line.bytes[0]) << 8) | line.bytes[1];
                segmented = line.type == EXTENDED_SEGMENT_ADDRESS_RECORD;
                base = segmented ? value << 4 : value << 16;
                record.kind = ImageRecord::Kind::Break;
                record.address = base;
                record.bytes.clear();
                record.addressText.clear();
                return true;
            }
            case START_SEGMENT_ADDRESS_RECORD:
            case START_LINEAR_ADDRESS_RECORD:
                continue;  // checked, and nothing to write
            case END_OF_FILE_RECORD:
                ended = true;
                lines.close();  // nothing after the end record is read
                return false;
            default:
                takeData(record);
                return true;
        }
    }
}

// Hands the bytes over by swapping buffers, so `line.bytes` holds the caller's old bytes
// afterwards and means nothing until the next parseLine.
void IntelHexParser::takeData(ImageRecord& record) {
    const size_t count = line.bytes.size();
    record.kind = ImageRecord::Kind::Data;
    // This sum fits 32 bits: the largest linear base gives 0xFFFF0000 + 0xFFFF = 0xFFFFFFFF, and a
    // segment base stays far below. It is the bytes after the first that can run over.
    record.address = base + line.address;
    record.addressText.clear();
    // Summed in 64 bits, as 32 would wrap to a small number and pass. With base 0xFFFF0000 and
    // address 0xFFF0, 16 bytes end exactly at ADDRESS_END and are taken; 17 are refused.
    if (!segmented && uint64_t{base} + line.address + count > ADDRESS_END) {
        throw std::runtime_error(
            "[ERROR_MESSAGE]Data record runs past address 0xFFFFFFFF at line " +
            std::to_string(lines.lineNumber()) + " of " + lines.name() + "!");
    }
    // At address 0xFFF8 a 16-byte record has 8 bytes left in its segment, and the other 8 go to
    // the base. At least one byte fits, and with at most 255 bytes a record wraps once at most.
    const size_t inSegment = std::min<size_t>(count, SEGMENT_BYTES - line.address);
    if (segmented && inSegment < count) {
        // The rest goes to the segment's start, a place of its own.
        wrapped.kind = ImageRecord::Kind::Data;
        wrapped.address = base;
        wrapped.addressText.clear();
        wrapped.bytes.assign(line.bytes.begin() + static_cast<std::ptrdiff_t>(inSegment),
                             line.bytes.end());
        wrapHeld = true;
        // Shortened after the tail was copied out above; the other way round the tail would be
        // lost.
        line.bytes.resize(inSegment);
    }
    record.bytes.swap(line.bytes);
}

ImageFormat IntelHexParser::format() const { return ImageFormat::IntelHex; }

uint64_t IntelHexParser::bytesConsumed() const { return lines.consumed(); }

void IntelHexParser::close() { lines.close(); }
