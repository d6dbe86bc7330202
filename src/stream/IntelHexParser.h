#pragma once
// Intel HEX, one record a line: data ("00"), end of file ("01"), extended segment address
// ("02", the base is the value times 16) and extended linear address ("04", the value times
// 65536) records; start addresses ("03", "05") are checked and passed over, since a loader is
// not started from an image. Every record's checksum is verified before any field is used.
// Under a segment base a record's offset wraps inside its 64 KB segment, as the format has it;
// under a linear base nothing may run past address 0xFFFFFFFF. A data record holds at least
// one byte.

#include <cstdint>
#include <string>
#include <vector>

#include "stream/ImageParser.h"
#include "stream/LineSource.h"

class IntelHexParser : public ImageParser {
public:
    static constexpr uint8_t DATA_RECORD = 0x00;
    static constexpr uint8_t END_OF_FILE_RECORD = 0x01;
    static constexpr uint8_t EXTENDED_SEGMENT_ADDRESS_RECORD = 0x02;
    static constexpr uint8_t START_SEGMENT_ADDRESS_RECORD = 0x03;
    static constexpr uint8_t EXTENDED_LINEAR_ADDRESS_RECORD = 0x04;
    static constexpr uint8_t START_LINEAR_ADDRESS_RECORD = 0x05;

    // One record line, decoded.
    struct Line {
        uint8_t type = DATA_RECORD;
        uint16_t address = 0;        // the address field
        std::vector<uint8_t> bytes;  // the data field
    };
    // Decodes `text` (a carriage return at its end is allowed) into `line`. Throws with the
    // message for the user: no start code, a line too short for its fields, a field that is
    // not hexadecimal, a record type other than 00 to 05, text after the checksum, a wrong
    // checksum, an end record with data, an extended address of other than 2 bytes, a start
    // address of other than 4 bytes, a data record without data.
    static void parseLine(const std::string& text, Line& line);

    explicit IntelHexParser(LineSource lines);

    bool next(ImageRecord& record) override;
    ImageFormat format() const override;
    uint64_t bytesConsumed() const override;
    void close() override;

private:
    // The data record just parsed, at its place; throws for one past 0xFFFFFFFF.
    void takeData(ImageRecord& record);

    LineSource lines;
    uint32_t base = 0;  // added to the data records' addresses, from the last 02 or 04 record
    bool segmented = false;  // the base is a segment's (02): offsets wrap at 0xFFFF
    ImageRecord wrapped;     // the bytes of a record that wrapped to its segment's start
    bool wrapHeld = false;
    bool ended = false;
    std::string text;
    Line line;
};
