// S-record images without files: the records handed out, and every refusal with its message.

#include <cctype>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream/HexRecords.h"
#include "stream/ImageParser.h"
#include "util/Util.h"

namespace {

using hex_records::hex2;

// One S-record of `type` with its count and checksum; `addressBytes` digits pairs of address.
std::string srec(unsigned type, uint32_t address, const std::vector<uint8_t>& bytes,
                 unsigned addressBytes) {
    // The count covers the address, the data and the checksum byte itself: an S1 record with 16
    // data bytes has 2 + 16 + 1 = 19, written as 13 in hexadecimal. The field is one byte wide, so
    // address and data together must stay within 254 bytes.
    const unsigned count = addressBytes + static_cast<unsigned>(bytes.size()) + 1;
    // The count is part of the checksum, while the letter S and the type digit are not.
    unsigned sum = count;
    std::string line = "S" + std::to_string(type) + hex2(count);
    // Address bytes go out highest first: 0x4400 in two bytes gives 44, then 00. Testing before
    // decrementing lets the unsigned index reach 0 without wrapping. Address bits above
    // addressBytes are dropped silently.
    for (unsigned i = addressBytes; i-- > 0;) {
        const unsigned byte = (address >> (8 * i)) & 0xFF;
        line += hex2(byte);
        sum += byte;
    }
    for (uint8_t b : bytes) {
        line += hex2(b);
        sum += b;
    }
    // The checksum is the ones' complement of the sum's low byte. An S9 record without data has
    // count 3 and address 0, so the sum is 3, the checksum FC and the line S9030000FC.
    return line + hex2(~sum & 0xFF) + "\n";
}

std::string s1(uint32_t address, const std::vector<uint8_t>& bytes) {
    return srec(1, address, bytes, 2);
}
std::string s2(uint32_t address, const std::vector<uint8_t>& bytes) {
    return srec(2, address, bytes, 3);
}
std::string s3(uint32_t address, const std::vector<uint8_t>& bytes) {
    return srec(3, address, bytes, 4);
}
// The two letters make the count 5, and 05 + 66 + 77 is E2, so the checksum is 1D. The parser
// hands out no record for this line, but it still counts in the line numbers of messages.
const std::string HEADER = srec(0, 0, {'f', 'w'}, 2);
const std::string S9 = srec(9, 0, {}, 2);

// The record with lower-case digits and a carriage return before its newline.
std::string lowerCrlf(std::string line) {
    // Starting at 1 keeps the start letter S in upper case; only the digits A to F change.
    for (size_t i = 1; i < line.size(); ++i) line[i] = static_cast<char>(std::tolower(line[i]));
    // The line must end with its newline, because the carriage return goes in just before the last
    // character.
    return line.insert(line.size() - 1, "\r");
}

// A record line with its checksum (the last two digits) replaced.
std::string withChecksum(std::string line, unsigned checkSum) {
    // With the newline last, the two checksum digits begin three characters from the end. The rest
    // of the record stays valid, so the checksum is the only thing to refuse.
    return line.replace(line.size() - 3, 2, hex2(checkSum));
}

// A comparable copy of what the parser hands out, so that whole sequences of data and breaks can
// be checked with one EXPECT_EQ.
struct Record {
    bool isBreak;
    uint32_t address;
    std::vector<uint8_t> bytes;
    bool operator==(const Record& other) const {
        return isBreak == other.isBreak && address == other.address && bytes == other.bytes;
    }
};

// GoogleTest uses this to print records when a comparison fails. It shows the number of bytes and
// not their values, so two records that differ only in content print alike.
std::ostream& operator<<(std::ostream& out, const Record& r) {
    char text[64];
    std::snprintf(text, sizeof text, "%s 0x%X (%zu bytes)", r.isBreak ? "break" : "data", r.address,
                  r.bytes.size());
    return out << text;
}

Record data(uint32_t address, std::vector<uint8_t> bytes) { return {false, address, bytes}; }
// A break carries no bytes. In the cases below its address is the start of the 64 KB page that the
// following data lies in.
Record pageBreak(uint32_t address) { return {true, address, {}}; }

class SRecordParserTest : public ::testing::Test {
protected:
    // The records of `text`, and the text of the refusal that ended them.
    std::vector<Record> read(const std::string& text, std::string& error) {
        // The parser owns the stream and knows the image only by the name given here, which is why
        // every expected message with a line number ends in fw.s19.
        std::unique_ptr<ImageParser> parser = ImageParser::create(
            ImageFormat::SRecord, std::make_unique<std::istringstream>(text), "fw.s19", util);
        std::vector<Record> out;
        // One record object is reused for all calls, so its fields are copied into the result
        // before the next call overwrites them.
        ImageRecord record;
        try {
            while (parser->next(record)) {
                out.push_back(
                    {record.kind == ImageRecord::Kind::Break, record.address, record.bytes});
            }
            // The end must be lasting. The call sits inside the try block, so an exception thrown
            // here also shows up in the error text.
            EXPECT_FALSE(parser->next(record)) << "a record after the end";
        } catch (const std::runtime_error& e) {
            // The text is written only on a refusal; callers pass in an empty string and can take
            // an empty one afterwards as success.
            error = e.what();
        }
        // Records collected before a refusal are still returned, which lets the callers check how
        // far the parser got.
        return out;
    }

    Util util;
};

TEST_F(SRecordParserTest, GoodImages) {
    const std::vector<uint8_t> a = hex_records::pattern(16, 1);
    const std::vector<uint8_t> b = hex_records::pattern(8, 2);
    struct Case {
        std::string title;
        std::string image;
        std::vector<Record> records;  // handed out, in order
    };
    // The break cases follow from the upper 16 address bits. 0x12345 lies in page 0x10000, so that
    // break comes first; page 0 is taken as given at the start and needs one only on the way back.
    // Sixteen bytes at 0xFFF8 fill eight up to 0xFFFF, and the other eight follow a break at
    // 0x10000. An S5 or S6 count is compared with the data records read up to that point, so 1
    // holds after the first and 2 after the second.
    const std::vector<Case> cases = {
        {"header, S1 data, S9 end",
         HEADER + s1(0x4400, a) + s1(0x4410, b) + S9,
         {data(0x4400, a), data(0x4410, b)}},
        // converters leave the end record out when the image has no start address
        {"no end record: the file's end ends the image",
         HEADER + s1(0x4400, a) + srec(5, 1, {}, 2),
         {data(0x4400, a)}},
        {"S2 above 64 KB: a break where Intel HEX has its extended address record",
         s2(0x12345, a) + srec(8, 0, {}, 3),
         {pageBreak(0x10000), data(0x12345, a)}},
        {"S3, and back into page 0 with a break of its own",
         s3(0x20000000, a) + s3(0x8000, b) + srec(7, 0, {}, 4),
         {pageBreak(0x20000000), data(0x20000000, a), pageBreak(0), data(0x8000, b)}},
        {"a record across a 64 KB boundary is cut there",
         s2(0xFFF8, a) + srec(8, 0, {}, 3),
         {data(0xFFF8, hex_records::part(a, 0, 8)), pageBreak(0x10000),
          data(0x10000, hex_records::part(a, 8, 8))}},
        {"S5 and S6 counts that hold, checked where they stand",
         s1(0x4400, a) + srec(5, 1, {}, 2) + s1(0x4410, b) + srec(6, 2, {}, 3) + S9,
         {data(0x4400, a), data(0x4410, b)}},
        {"lower-case digits, CRLF line ends, a blank line",
         lowerCrlf(s1(0x4400, a)) + "\r\n" + lowerCrlf(S9),
         {data(0x4400, a)}},
        {"nothing after the end record is read",
         s1(0x4400, b) + S9 + "garbage\n",
         {data(0x4400, b)}},
        {"an S1 record that ends at 0xFFFF", s1(0xFFF8, b) + S9, {data(0xFFF8, b)}},
        {"a data record without data adds nothing",
         s1(0x4400, {}) + s1(0x4400, a) + S9,
         {data(0x4400, a)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::string error;
        EXPECT_EQ(read(c.image, error), c.records);
        EXPECT_EQ(error, "");
    }
}

TEST_F(SRecordParserTest, BadRecordsAreRefusedWithFileAndLine) {
    const std::vector<uint8_t> a = hex_records::pattern(16, 3);
    const std::string good = s1(0x4400, a);
    // Five characters go: the newline, the checksum and the last data byte. The count still
    // promises 19 bytes, but only 17 follow it.
    const std::string cut = good.substr(0, good.size() - 5) + "\n";
    struct Case {
        std::string title;
        std::string image;
        size_t recordsBefore;  // handed out before the refusal
        std::string error;
    };
    // Each image is meant to break one rule. S2030000FC has a matching checksum, but its count of
    // 3 leaves no room for three address bytes plus the checksum. Sixteen bytes at 0xFFF8 would
    // end at 0x10007, beyond what S1 can address. For S5 and S6 the number under test is passed to
    // srec as the address, since these records carry their count in that field.
    const std::vector<Case> cases = {
        {"checksum", good + withChecksum(s1(0x4410, a), 0x00), 1,
         "[ERROR_MESSAGE]Invalid check sum on the S-record at line 2 of fw.s19!"},
        {"S5 count too high", good + srec(5, 2, {}, 2), 1,
         "[ERROR_MESSAGE]S5 record counts 2 data records where 1 were read at line 2 of fw.s19!"},
        {"S6 count too low", good + s1(0x4410, a) + srec(6, 1, {}, 3), 2,
         "[ERROR_MESSAGE]S6 record counts 1 data records where 2 were read at line 3 of fw.s19!"},
        {"S1 past 0xFFFF", s1(0xFFF8, a), 0,
         "[ERROR_MESSAGE]S1 record runs past the end of its 16-bit addresses at line 1 of "
         "fw.s19!"},
        {"S2 past 0xFFFFFF", HEADER + s2(0xFFFFF8, a), 0,
         "[ERROR_MESSAGE]S2 record runs past the end of its 24-bit addresses at line 2 of "
         "fw.s19!"},
        {"S3 past 32 bits", s3(0xFFFFFFF8, a), 0,
         "[ERROR_MESSAGE]S3 record runs past the end of its 32-bit addresses at line 1 of "
         "fw.s19!"},
        {"truncated file: the last record cut short", good + cut, 1,
         "[ERROR_MESSAGE]S-record is shorter than its byte count at line 2 of fw.s19!"},
        {"truncated file: cut inside the first record", "S11", 0,
         "[ERROR_MESSAGE]S-record is cut short at line 1 of fw.s19!"},
        {"empty file", "", 0, "[ERROR_MESSAGE]No S-record in fw.s19!"},
        {"reserved S4", srec(4, 0x4400, a, 2), 0,
         "[ERROR_MESSAGE]Record type S4 is not valid for the Scripter at line 1 of fw.s19!"},
        {"an Intel HEX line", good + hex_records::END, 1,
         "[ERROR_MESSAGE]Start code S of the S-record is not present at line 2 of fw.s19!"},
        {"a digit that is not hexadecimal", "S1130000G00102030405060708090A0B0C0D0E0F78\n", 0,
         "[ERROR_MESSAGE]Wrong hexadecimal input in the S-record at line 1 of fw.s19!"},
        {"text after the checksum", good.substr(0, good.size() - 1) + "00\n", 0,
         "[ERROR_MESSAGE]Unexpected characters after the check sum on the S-record at line 1 of "
         "fw.s19!"},
        {"count too small for the address", "S2030000FC\n", 0,
         "[ERROR_MESSAGE]Byte count of the S-record is too small for its address at line 1 of "
         "fw.s19!"},
        {"data in an end record", good + srec(9, 0, {1}, 2), 1,
         "[ERROR_MESSAGE]S9 record must hold no data bytes at line 2 of fw.s19!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::string error;
        // Only the number of records is compared here; their content is covered by the good
        // images.
        EXPECT_EQ(read(c.image, error).size(), c.recordsBefore);
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
