// The verification image through the front: from a file, by the buffer properties' segment
// size, built again the same, and never half built.

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "stream/HexRecords.h"
#include "stream/ScripterStream.h"
#include "support/CoutCapture.h"
#include "util/Util.h"

namespace fs = boost::filesystem;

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

class StreamVerificationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // `unique_path` puts a random hex digit in place of each `%`, so test runs at the same
        // time do not share a folder.
        dir = fs::temp_directory_path() / fs::unique_path("trelvo-verify-%%%%-%%%%-%%%%");
        fs::create_directories(dir);
        base = (dir / "script.txt").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // Builds the image of `text` in `stream` the way command-line mode does.
    Lists build(ScripterStream& stream, const std::string& name, const std::string& text,
                std::string* error = nullptr) {
        {
            std::ofstream out((dir / name).string(), std::ios::binary | std::ios::trunc);
            out << text;
        }
        try {
            stream.initReadFile(name, base);
            stream.getDataOfProgrammedMemory();
        } catch (const std::runtime_error& e) {
            if (error == nullptr) {
                ADD_FAILURE() << e.what();
            } else {
                *error = e.what();
            }
        }
        stream.closeReadFile();
        return listsOf(*stream.retProgrammedMemory());
    }

    Util util;
    fs::path dir;
    std::string base;
    CoutCapture capture;
};

TEST_F(StreamVerificationTest, SegmentSizeIsTheOneOfTheBufferProperties) {
    const std::vector<uint8_t> b20 = pattern(20, 6);
    ScripterStream stream(&util, false);
    stream.setBufferProperties(256, 4, 2, 16);
    const Lists got = build(stream, "c.txt", "@4400\n" + txtBytes(b20) + "q\n");
    EXPECT_EQ(got.starts, (std::vector<std::string>{"4400", "4410"}));
    EXPECT_EQ(got.lengths, (std::vector<std::string>{"10", "4"}));
    EXPECT_EQ(got.crcs,
              (std::vector<std::string>{crcOf(part(b20, 0, 16)), crcOf(part(b20, 16, 4))}));
}

TEST_F(StreamVerificationTest, BuildingTwiceGivesTheSameLists) {
    const std::vector<uint8_t> bytes = pattern(700, 7);
    const std::vector<std::pair<std::string, std::string>> images = {
        {"twice.hex", hexRecords(0x4400, bytes, 20) + END},
        {"twice.txt", "@4400\n" + txtBytes(bytes) + "q\n"},
    };
    for (const auto& image : images) {
        SCOPED_TRACE(image.first);
        // One stream serves both builds, so entries left over from the first would show in the
        // second.
        ScripterStream stream(&util, false);
        const Lists first = build(stream, image.first, image.second);
        // Two empty results would compare equal and prove nothing.
        ASSERT_FALSE(first.starts.empty());
        const Lists second = build(stream, image.first, image.second);
        EXPECT_EQ(second.starts, first.starts);
        EXPECT_EQ(second.lengths, first.lengths);
        EXPECT_EQ(second.crcs, first.crcs);
    }
}

TEST_F(StreamVerificationTest, BadImageBuildsNoListsAtAll) {
    std::string badSum = record(0, 0x4410, {0x11, 0x22});
    // Changes the last checksum digit whatever it was: the bytes sum to 0x89, so the checksum 77
    // becomes 70.
    badSum[badSum.size() - 2] = badSum[badSum.size() - 2] == '0' ? '1' : '0';
    const std::string good = record(0, 0x4400, pattern(16, 8));
    struct Case {
        std::string title;
        std::string name;
        std::string image;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"data record with a wrong checksum", "a.hex", good + badSum + END,
         "[ERROR_MESSAGE]Invalid check sum on the hex line!"},
        {"text without its end mark", "f.txt", "@4400 01 02\n",
         "[ERROR_MESSAGE]Image file ends without its end mark (q)!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ScripterStream stream(&util, false);
        // Fills the lists first, so finding them empty later shows that the refusal cleared them.
        ASSERT_FALSE(build(stream, "good.hex", good + END).starts.empty());
        std::string error;
        const Lists got = build(stream, c.name, c.image, &error);
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(got.starts.empty() && got.lengths.empty() && got.crcs.empty());
    }
}

}  // namespace
