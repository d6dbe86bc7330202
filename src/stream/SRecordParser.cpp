/*
 * Turns S-record lines into image records. parseLine() checks and decodes one line without knowing
 * its place; next() feeds it from the line source, adds the line number and file name to a
 * refusal, and passes data through the paged queue, from which the caller is served. Count records
 * are compared with the data records read so far, and an end record or the end of the input stops
 * the reading.
 */
#include "stream/SRecordParser.h"

#include <stdexcept>

#include "util/HexDigits.h"

namespace {

constexpr size_t COUNT_POS = 2;    // first digit of the byte count
constexpr size_t ADDRESS_POS = 4;  // first digit of the address
constexpr size_t MIN_LINE = 4;     // "S", the type and the count

// Address bytes of each record type, 0 for a type that is refused.
constexpr unsigned ADDRESS_BYTES[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

bool isData(unsigned type) { return type >= 1 && type <= 3; }
bool isCount(unsigned type) { return type == 5 || type == 6; }
// Relies on parseLine() having refused types above 9.
bool isEnd(unsigned type) { return type >= 7; }

// Does not check the length itself: the caller must have made sure that two characters stand at
// pos.
uint8_t byteAt(const std::string& text, size_t pos) {
    uint8_t byte = 0;
    if (!hex_digits::pair(text.c_str() + pos, byte)) {
        throw std::runtime_error("Wrong hexadecimal input in the S-record");
    }
    return byte;
}

}  // namespace

void SRecordParser::parseLine(const std::string& raw, Line& line) {
    std::string text = raw;
    while (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    if (text.empty() || text[0] != 'S') {
        throw std::runtime_error("Start code S of the S-record is not present");
    }
    if (text.size() < MIN_LINE) {
        throw std::runtime_error("S-record is cut short");
    }
    const uint8_t typeDigit = hex_digits::value(text[1]);
    // The comparison with 9 comes first, as the digit indexes a table of ten entries.
    if (typeDigit > 9 || ADDRESS_BYTES[typeDigit] == 0) {
        throw std::runtime_error(std::string("Record type S") + text[1] +
                                 " is not valid for the Scripter");
    }
    line.type = typeDigit;
    const unsigned addressBytes = ADDRESS_BYTES[typeDigit];
    const uint8_t count = byteAt(text, COUNT_POS);
    const size_t expected = ADDRESS_POS + 2u * count;
    if (text.size() < expected) {
        throw std::runtime_error("S-record is shorter than its byte count");
    }
    if (text.size() > expected) {
        throw std::runtime_error("Unexpected characters after the check sum on the S-record");
    }
    // Without this the unsigned subtraction for dataBytes below would wrap to a huge size.
    if (count < addressBytes + 1) {
        throw std::runtime_error("Byte count of the S-record is too small for its address");
    }
    // Everything is summed before any field is used, so a record whose type or count was
    // corrupted is refused rather than taken for another kind.
    unsigned sum = count;
    line.address = 0;
    for (unsigned i = 0; i < addressBytes; ++i) {
        const uint8_t byte = byteAt(text, ADDRESS_POS + 2 * i);
        line.address = (line.address << 8) | byte;
        sum += byte;
    }
    const size_t dataPos = ADDRESS_POS + 2u * addressBytes;
    const size_t dataBytes = count - addressBytes - 1u;
    line.bytes.resize(dataBytes);
    for (size_t i = 0; i < dataBytes; ++i) {
        line.bytes[i] = byteAt(text, dataPos + 2 * i);
        sum += line.bytes[i];
    }
    const uint8_t checkSum = byteAt(text, dataPos + 2 * dataBytes);
    // The low byte of the whole sum must be FF. "S9030000FC" gives 03 + 00 + 00 + FC = FF and
    // passes.
    if (((sum + checkSum) & 0xFF) != 0xFF) {
        throw std::runtime_error("Invalid check sum on the S-record");
    }
    if ((isCount(line.type) || isEnd(line.type)) && dataBytes != 0) {
        throw std::runtime_error("S" + std::to_string(line.type) +
                                 " record must hold no data bytes");
    }
    // Kept in 64 bits, since 1 << 32 for an S3 address does not fit in 32. An S1 record of 0x10
    // bytes at 0xFFF0 ends exactly at 0x10000 and is accepted; one byte more is refused.
    const uint64_t addressEnd = uint64_t{1} << (8 * addressBytes);
    if (isData(line.type) && line.address + uint64_t{dataBytes} > addressEnd) {
        throw std::runtime_error("S" + std::to_string(line.type) +
                                 " record runs past the end of its " +
                                 std::to_string(8 * addressBytes) + "-bit addresses");
    }
}

SRecordParser::SRecordParser(LineSource lines) : lines(std::move(lines)) {}

void SRecordParser::refuse(const std::string& what) const {
    throw std::runtime_error("[ERROR_MESSAGE]" + what + " at line " + std::to_string(lineNumber) +
                             " of " + lines.name() + "!");
}

bool SRecordParser::next(ImageRecord& record) {
    for (;;) {
        // The queue is emptied before another line is read, so it holds the pieces of one data
        // record at most. A data record without bytes queues nothing and the loop simply reads on.
        if (pending.pop(record)) {
            return true;
        }
        if (ended) {
            return false;
        }
        if (!lines.next(text)) {
            // Set before the throw, so a call after the refusal returns false instead of reading
            // again.
            ended = true;
            if (!anyRecord) {
                throw std::runtime_error("[ERROR_MESSAGE]No S-record in " + lines.name() + "!");
            }
            return false;  // converters leave the end record out when there is no start address
        }
        // Blank lines are counted too, so the number in a message matches the line in the file.
        ++lineNumber;
        if (text.find_first_not_of("\r") == std::string::npos) {
            continue;  // a blank line holds no record
        }
        try {
            parseLine(text, line);
        } catch (const std::runtime_error& error) {
            refuse(error.what());
        }
        anyRecord = true;
        if (isData(line.type)) {
            ++dataRecords;
            pending.push(line.address, line.bytes.data(), line.bytes.size());
        } else if (isCount(line.type)) {
            // A count record carries its number in the address field.
            if (line.address != dataRecords) {
                refuse("S" + std::to_string(line.type) + " record counts " +
                       std::to_string(line.address) + " data records where " +
                       std::to_string(dataRecords) + " were read");
            }
        } else if (isEnd(line.type)) {
            // The loop goes round once more, finds the queue empty and returns false through this
            // flag.
            ended = true;
            lines.close();  // nothing after the end record is read
        }
        // S0: a header, nothing to write
    }
}

ImageFormat SRecordParser::format() const { return ImageFormat::SRecord; }

uint64_t SRecordParser::bytesConsumed() const { return lines.consumed(); }

void SRecordParser::close() { lines.close(); }
