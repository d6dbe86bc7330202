// Verification image without files: segments of an image with their start, length and CRC-16.

#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream/HexRecords.h"
#include "stream/ImageParser.h"
#include "stream/VerificationImage.h"
#include "util/Util.h"

namespace {

using hex_records::crcOf;
using hex_records::hexRecords;
using hex_records::part;
using hex_records::pattern;
using hex_records::txtBytes;

using hex_records::END;
using hex_records::hex2;
using hex_records::record;

using hex_records::Lists;
using hex_records::listsOf;

// Each test gets its own fixture, but within a test every call to build works on the same image
// object. What one build leaves behind is therefore there when the next begins, and both table
// tests depend on that.
class VerificationImageTest : public ::testing::Test {
protected:
    // Builds the image of `text`; a refusal's text goes to `error` (or fails the test).
    Lists build(ImageFormat format, const std::string& text, uint32_t segmentSize,
                std::string* error = nullptr) {
        // The parser owns a stream over the text, so no file is opened. Reading uses the stream
        // up, which is why each call makes a new parser.
        std::unique_ptr<ImageParser> records =
            ImageParser::create(format, std::make_unique<std::istringstream>(text), "image", util);
        // Just std::runtime_error counts as a refusal; an exception of another type leaves build
        // and fails the test through GoogleTest.
        try {
            image.build(*records, segmentSize);
        } catch (const std::runtime_error& e) {
            // A caller that passes no error string expects success, so a refusal is reported as a
            // failure, with its text, without ending the test.
            if (error == nullptr) {
                ADD_FAILURE() << e.what();
            } else {
                *error = e.what();
            }
        }
        // The lists are read after a refusal too, which is how the bad-image test sees what a
        // failed build leaves.
        return listsOf(image.lists());
    }

    Util util;
    VerificationImage image;
};

constexpr ImageFormat HEX = ImageFormat::IntelHex;
constexpr ImageFormat TXT = ImageFormat::TextImage;

// Each case gives an image text, a segment size and the three lists expected from it. Entry i of
// starts, lengths and crcs describes the same segment, written in lower-case hexadecimal without
// leading zeros. A segment without bytes has the CRC ffff, the value the calculation begins with.
TEST_F(VerificationImageTest, SegmentsOfTextAndHexImages) {
    const std::vector<uint8_t> k512 = pattern(512, 1);
    const std::vector<uint8_t> b100 = pattern(100, 2);
    const std::vector<uint8_t> b600 = pattern(600, 3);
    const std::vector<uint8_t> b1024 = pattern(1024, 4);
    const std::vector<uint8_t> b40 = pattern(40, 5);
    const std::vector<uint8_t> b20 = pattern(20, 6);
    // 1365 records of 48 bytes make 65520 (0xFFF0) bytes; one more would make 65568, past 0xFFFF,
    // so the last record has to stand alone in a second segment.
    const std::vector<uint8_t> b48x1366 = pattern(48 * 1366, 7);  // 0x10020 bytes
    // 257 records of 255 bytes make exactly 65535 (0xFFFF), the largest length allowed, and the
    // 258th record opens the next segment.
    const std::vector<uint8_t> b255x258 = pattern(255 * 258, 8);  // 0xFFFF + 0xFF bytes
    struct Case {
        std::string title;
        ImageFormat format;
        uint32_t segmentSize;
        std::string image;
        Lists expected;
    };
    // Text images are cut at the exact byte: 20 bytes with size 16 give lengths 10 and 4. Hex
    // images are cut only between records: with 20-byte records, 25 make 500 and 26 make 520, so
    // 512 is stepped over and all 600 bytes (258) stay together. With 16-byte records, 32 of them
    // meet 512 exactly and the segment closes there, without an empty one after the last.
    const std::vector<Case> cases = {
        // a full segment opens the next one at once: it ends with length 0 at the end mark
        {"text: 512 bytes, then q",
         TXT,
         512,
         "@4400\n" + txtBytes(k512) + "q\n",
         {{"4400", "4600"}, {"200", "0"}, {crcOf(k512), "ffff"}}},
        {"text: only q", TXT, 512, "q\n", {}},
        {"text: an address with its prefix, a second address closes the first segment",
         TXT,
         512,
         "@0x4400 " + txtBytes(part(b40, 0, 20)) + "@8000\n" + txtBytes(part(b40, 20, 20)) + "q",
         {{"4400", "8000"},
          {"14", "14"},
          {crcOf(part(b40, 0, 20)), crcOf(part(b40, 20, 20))}}},
        {"text: segments of 16 continue across lines",
         TXT,
         16,
         "@4400\n" + txtBytes(b20) + "q\n",
         {{"4400", "4410"}, {"10", "4"}, {crcOf(part(b20, 0, 16)), crcOf(part(b20, 16, 4))}}},
        // an address closes the open segment even when it holds nothing
        {"text: two addresses in a row",
         TXT,
         512,
         "@4400 @4500 01 q",
         {{"4400", "4500"}, {"0", "1"}, {"ffff", crcOf({0x01})}}},
        {"hex: 100 bytes at 0x4400",
         HEX,
         512,
         hexRecords(0x4400, b100, 16) + END,
         {{"4400"}, {"64"}, {crcOf(b100)}}},
        {"hex: 16-byte records close at exactly 512",
         HEX,
         512,
         hexRecords(0x4400, b1024, 16) + END,
         {{"4400", "4600"},
          {"200", "200"},
          {crcOf(part(b1024, 0, 512)), crcOf(part(b1024, 512, 512))}}},
        // 20-byte records pass 512 without meeting it: the segment runs on to the jump, the
        // next one to the extended address record, the last one to the end record
        {"hex: 20-byte records run on to a jump, an 04 record and the end",
         HEX,
         512,
         hexRecords(0x4400, b600, 20) + hexRecords(0x8000, b40, 20) + record(4, 0, {0x00, 0x01}) +
             hexRecords(0x10000, b20, 20) + END,
         {{"4400", "8000", "10000"}, {"258", "28", "14"}, {crcOf(b600), crcOf(b40), crcOf(b20)}}},
        // 48-byte records never meet 4096; one CRC check covers at most 0xFFFF bytes, so the
        // record that would pass it opens the next segment
        {"hex: 48-byte records split before 0xFFFF",
         HEX,
         4096,
         hexRecords(0x0000, b48x1366, 48) + END,
         {{"0", "fff0"},
          {"fff0", "30"},
          {crcOf(part(b48x1366, 0, 0xFFF0)), crcOf(part(b48x1366, 0xFFF0, 48))}}},
        {"hex: a segment of exactly 0xFFFF bytes stays whole",
         HEX,
         4096,
         hexRecords(0x0000, b255x258, 255) + END,
         {{"0", "ffff"},
          {"ffff", "ff"},
          {crcOf(part(b255x258, 0, 0xFFFF)), crcOf(part(b255x258, 0xFFFF, 255))}}},
        {"hex: an 04 record between contiguous records ends the segment",
         HEX,
         512,
         hexRecords(0x4400, part(b40, 0, 20), 20) + record(4, 0, {0, 0}) +
             hexRecords(0x4414, part(b40, 20, 20), 20) + END,
         {{"4400", "4414"}, {"14", "14"}, {crcOf(part(b40, 0, 20)), crcOf(part(b40, 20, 20))}}},
        // a segment never lists empty
        {"hex: 04 records without data between",
         HEX,
         512,
         record(4, 0, {0, 0}) + record(4, 0, {0, 1}) + hexRecords(0x10000, b20, 20) + END,
         {{"10000"}, {"14"}, {crcOf(b20)}}},
        {"hex: only the end record", HEX, 512, END, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // The cases share one image, so segments left over from an earlier case would show here:
        // "only q" expects empty lists straight after a case that filled them.
        const Lists got = build(c.format, c.image, c.segmentSize);
        EXPECT_EQ(got.starts, c.expected.starts);
        EXPECT_EQ(got.lengths, c.expected.lengths);
        EXPECT_EQ(got.crcs, c.expected.crcs);
    }
}

// Except for the text that has data before its address, each case puts valid data ahead of the
// fault. The refusal thus comes when a segment has already been started, and no part of it may
// remain in the lists.
TEST_F(VerificationImageTest, BadImageBuildsNoListsAtAll) {
    std::string badSum = record(0, 0x4410, {0x11, 0x22});
    // Changes the last checksum digit, just before the newline, to 0, or to 1 if it was 0 already,
    // so the result differs whatever the digit was. Here the sum 77 becomes 70.
    badSum[badSum.size() - 2] = badSum[badSum.size() - 2] == '0' ? '1' : '0';
    // Sixteen bytes from 0x4400 end at 0x4410, where the faulty data records begin, so the address
    // gives no reason for a refusal.
    const std::string good = record(0, 0x4400, pattern(16, 8));
    struct Case {
        std::string title;
        ImageFormat format;
        std::string image;
        std::string error;
    };
    // Each line has one fault only. The 04 record ends in F8 where its bytes call for F9, while
    // the 06 record carries its correct sum E8, so that it is refused for its type and not for its
    // checksum.
    const std::vector<Case> cases = {
        {"data record with a wrong checksum", HEX, good + badSum + END,
         "[ERROR_MESSAGE]Invalid check sum on the hex line!"},
        {"extended address with a wrong checksum", HEX, good + ":020000040001F8\n" + good + END,
         "[ERROR_MESSAGE]Invalid check sum on the hex line!"},
        {"empty data record", HEX, good + record(0, 0x4410, {}) + END,
         "[ERROR_MESSAGE]Invalid number of bytes in Hex Line!"},
        {"no end record", HEX, good,
         "[ERROR_MESSAGE]Image file ends without its end-of-file record (01)!"},
        {"record type 06", HEX, good + ":020000061000E8\n" + END,
         "[ERROR_MESSAGE]Record type is not valid for the Scripter!"},
        {"text without its end mark", TXT, "@4400 01 02\n",
         "[ERROR_MESSAGE]Image file ends without its end mark (q)!"},
        {"text data before an address", TXT, "01 @4400 02 q\n",
         "[ERROR_MESSAGE]Data byte before the first address in the image file!"},
        {"text address without a number", TXT, "@4400 01 @zz 02 q\n",
         "[ERROR_MESSAGE]Address token without a hexadecimal number: @zz"},
        {"text byte not hexadecimal", TXT, "@4400 01 GG q\n",
         "[ERROR_MESSAGE]Wrong hexadecimal input:GG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // a good image first, so that a refusal is seen to replace its lists
        build(HEX, good + END, 512);
        // Without lists to lose, the check for empty ones below would prove nothing. ASSERT ends
        // the whole test here, not just this case.
        ASSERT_FALSE(image.lists().segments.empty());
        // Fresh for each case: if nothing is refused it stays empty and the comparison with the
        // expected message fails.
        std::string error;
        const Lists got = build(c.format, c.image, 512, &error);
        // The whole message is compared, prefix included, so a change of wording in the parser
        // must be made here as well.
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(got.starts.empty() && got.lengths.empty() && got.crcs.empty());
    }
}

// The comparison is between texts, so it also fixes the lower-case form that the expected lists
// use.
TEST_F(VerificationImageTest, CrcOfTheTestItselfIsTheStandardOne) {
    // the check value of CRC-16/CCITT-FALSE, so the expected lists above are not circular
    EXPECT_EQ(crcOf({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), "29b1");
}

}  // namespace
