#pragma once
// S-records, one a line: "S", the type digit, the byte count, the address, the data and the
// checksum (the ones' complement of the sum of the count, address and data bytes). S0 is a
// header and passed over; S1, S2 and S3 are data with 16-, 24- and 32-bit addresses; S5 and
// S6 count the data records before them; S7, S8 and S9 end the image. An image may also end
// with the file, as converters write it when they have no start address. Every record's
// checksum is verified before any of its fields is used; a refusal names the file and line.

#include <cstdint>
#include <string>
#include <vector>

#include "stream/ImageParser.h"
#include "stream/LineSource.h"
#include "stream/PagedRecords.h"

class SRecordParser : public ImageParser {
public:
    // One record line, decoded.
    struct Line {
        unsigned type = 0;  // the digit after "S"
        uint32_t address = 0;
        std::vector<uint8_t> bytes;  // the data field
    };
    // Decodes `text` (a carriage return at its end is allowed) into `line`; throws the
    // message without its place (the caller adds the file and line): no "S", a type other
    // than 0, 1, 2, 3, 5 to 9, a field that is not hexadecimal, a record shorter or longer
    // than its byte count, a byte count too small for its address, a wrong checksum, data
    // in a count or end record, data running past its address field's range.
    static void parseLine(const std::string& text, Line& line);

    explicit SRecordParser(LineSource lines);

    bool next(ImageRecord& record) override;
    ImageFormat format() const override;
    uint64_t bytesConsumed() const override;
    void close() override;

private:
    [[noreturn]] void refuse(const std::string& what) const;

    LineSource lines;
    PagedRecords pending;
    uint64_t lineNumber = 0;
    uint32_t dataRecords = 0;  // S1, S2 and S3 records read so far
    bool anyRecord = false;
    bool ended = false;
    std::string text;
    Line line;
};
