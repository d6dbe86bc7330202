#pragma once
// Intel HEX, one record a line: data ("00"), end of file ("01") and extended linear address
// ("04") records; every record's checksum is verified before any of its fields is used.

#include <cstdint>
#include <string>
#include <vector>

#include "stream/ImageParser.h"
#include "stream/LineSource.h"

class IntelHexParser : public ImageParser {
public:
    static constexpr uint8_t DATA_RECORD = 0x00;
    static constexpr uint8_t END_OF_FILE_RECORD = 0x01;
    static constexpr uint8_t EXTENDED_LINEAR_ADDRESS_RECORD = 0x04;

    // One record line, decoded.
    struct Line {
        uint8_t type = DATA_RECORD;
        uint16_t address = 0;        // the address field
        std::vector<uint8_t> bytes;  // the data field
    };
    // Decodes `text` (a carriage return at its end is allowed) into `line`. Throws with the
    // message for the user: no start code, a line too short for its fields, a field that is
    // not hexadecimal, a record type other than 00, 01 and 04, text after the checksum, a
    // wrong checksum, an end record with data, an extended address of other than 2 bytes.
    static void parseLine(const std::string& text, Line& line);

    explicit IntelHexParser(LineSource lines);

    bool next(ImageRecord& record) override;
    ImageFormat format() const override;
    uint64_t bytesConsumed() const override;
    void close() override;

private:
    LineSource lines;
    uint32_t extendedAddress = 0;  // upper 16 bits, from the last 04 record
    bool ended = false;
    std::string text;
    Line line;
};
