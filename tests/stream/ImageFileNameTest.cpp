// Image names as both modes give them: the format by the ending, a binary's load address.

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream/ImageFileName.h"

namespace {

// Checks how an image name splits into a file, a format and a load address. The ending picks the
// format, in upper or lower case; only a binary carries an address, in hexadecimal after its last
// @. One table holds accepted and refused names: a row with an empty error expects the three
// values, while a row with a text expects the constructor to throw it, so its other fields are not
// compared.
const std::string NOT_VALID = "File type is not valid for Trelvo!";

TEST(ImageFileName, FormatsAddressesAndRefusals) {
    struct Case {
        std::string name;    // as written in a script line or after -w
        std::string file;    // the file opened
        ImageFormat format;  // its format
        uint32_t address;    // a binary's load address
        std::string error;   // empty: accepted
    };
    const ImageFormat HEX = ImageFormat::IntelHex;
    const ImageFormat SREC = ImageFormat::SRecord;
    const ImageFormat ELF = ImageFormat::Elf;
    const ImageFormat BIN = ImageFormat::Binary;
    // FFFFFFFF is the largest address of 32 bits and 100000000 the first beyond it. Address 0
    // given as @0 is accepted, while a missing address is an error and not a default of 0.
    const std::vector<Case> cases = {
        {"fw.hex", "fw.hex", HEX, 0, ""},
        {"data.TXT", "data.TXT", ImageFormat::TextImage, 0, ""},
        {"fw.s19", "fw.s19", SREC, 0, ""},
        {"fw.S28", "fw.S28", SREC, 0, ""},
        {"fw.s37", "fw.s37", SREC, 0, ""},
        {"fw.Srec", "fw.Srec", SREC, 0, ""},
        {"fw.MOT", "fw.MOT", SREC, 0, ""},
        {"fw.elf", "fw.elf", ELF, 0, ""},
        {"a.OUT", "a.OUT", ELF, 0, ""},
        {"fw.bin@4400", "fw.bin", BIN, 0x4400, ""},
        {"dir/fw.BIN@0x1fF80", "dir/fw.BIN", BIN, 0x1FF80, ""},
        {"fw.bin@0XFFFFFFFF", "fw.bin", BIN, 0xFFFFFFFF, ""},
        {"at@home/fw.bin@0", "at@home/fw.bin", BIN, 0, ""},
        // an "@" in a name of another format is part of the name
        {"at@home/fw.hex", "at@home/fw.hex", HEX, 0, ""},
        {"odd.bin@x.hex", "odd.bin@x.hex", HEX, 0, ""},
        {"fw.hex@4400", "", HEX, 0, NOT_VALID},
        {"fw.s18", "", HEX, 0, NOT_VALID},
        {"fw.elf.gz", "", HEX, 0, NOT_VALID},
        {"fw.bin", "", HEX, 0,
         "[ERROR_MESSAGE]The binary image fw.bin has no load address: give its load address as "
         "name.bin@ADDR (hexadecimal), as in fw.bin@0x4400!"},
        {"fw.bin@", "", HEX, 0,
         "[ERROR_MESSAGE]Load address of the binary image fw.bin is not a hexadecimal number of "
         "at most 32 bits: ; give it as name.bin@ADDR!"},
        {"fw.bin@0x", "", HEX, 0,
         "[ERROR_MESSAGE]Load address of the binary image fw.bin is not a hexadecimal number of "
         "at most 32 bits: 0x; give it as name.bin@ADDR!"},
        {"fw.bin@44g0", "", HEX, 0,
         "[ERROR_MESSAGE]Load address of the binary image fw.bin is not a hexadecimal number of "
         "at most 32 bits: 44g0; give it as name.bin@ADDR!"},
        {"fw.bin@100000000", "", HEX, 0,
         "[ERROR_MESSAGE]Load address of the binary image fw.bin is not a hexadecimal number of "
         "at most 32 bits: 100000000; give it as name.bin@ADDR!"},
        {"fw.bin@-1", "", HEX, 0,
         "[ERROR_MESSAGE]Load address of the binary image fw.bin is not a hexadecimal number of "
         "at most 32 bits: -1; give it as name.bin@ADDR!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The checking happens in the constructor, so a refused name never yields an object to
            // ask.
            const ImageFileName name(c.name);
            // Reached only for an accepted name, so a row that expects a refusal fails here and
            // shows the message that did not come.
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(name.file(), c.file);
            EXPECT_EQ(name.format(), c.format);
            EXPECT_EQ(name.loadAddress(), c.address);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

}  // namespace
