// Memory dumps in both formats, from plain data and from a framed receive buffer.

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "stream/ScripterStream.h"
#include "support/CoutCapture.h"
#include "support/FileSizeLimit.h"
#include "support/ReadFile.h"
#include "util/Util.h"

namespace fs = boost::filesystem;

namespace {

std::string readAll(const fs::path& path) { return readFile(path.string()); }

// A count of zero gives an empty string. In the expected records repeat("F", 32) stands for 16
// bytes of FF.
std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// Values wrap after 0xFF: counting(300) has 0x00 again at index 256, and counting(20, 0xF8) would
// reach 0x00 at index 8.
std::vector<uint8_t> counting(size_t count, unsigned first = 0) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<uint8_t>(first + i));
    }
    return bytes;
}

// Answer packets as they pile up in the receive buffer: header, data, checksum.
std::vector<uint8_t> frame(const std::vector<uint8_t>& data, size_t perPacket, size_t header,
                           size_t checksum) {
    // For 600 bytes in packets of 4 + 256 + 2 the lengths are 262, 262 and 94: the short last
    // packet still has its full header and checksum. Empty data gives an empty buffer with no
    // packet at all.
    std::vector<uint8_t> rx;
    for (size_t pos = 0; pos < data.size(); pos += perPacket) {
        // Header and checksum are plain filler, not computed values. The dump writer has to find
        // them by position, from the sizes given to setBufferProperties.
        rx.insert(rx.end(), header, 0xEE);
        const size_t n = std::min(perPacket, data.size() - pos);
        rx.insert(rx.end(), data.begin() + static_cast<long>(pos),
                  data.begin() + static_cast<long>(pos + n));
        rx.insert(rx.end(), checksum, 0xDD);
    }
    return rx;
}

// Replaces what the file held. The stream closes on return, so the text can be read back at once.
void writeAll(const fs::path& path, const std::string& text) {
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << text;
}

// Offers two ways to the same dump, from plain data and from framed packets, so tests can hold one
// against the other. The files lie in a folder of their own, which lets names() prove that no
// temporary or partial file stays behind.
class StreamDumpTest : public ::testing::Test {
protected:
    // The names in the test folder (temporary dump files included).
    std::set<std::string> names() const {
        std::set<std::string> found;
        // Does not go into subfolders: a folder counts as one name, whatever it holds.
        for (const auto& entry : fs::directory_iterator(dir)) {
            found.insert(entry.path().filename().string());
        }
        return found;
    }

    void SetUp() override {
        ::unsetenv("NO_COLOR");  // these tests compare the colour escapes
        dir = fs::temp_directory_path() / fs::unique_path("trelvo-dump-%%%%-%%%%-%%%%");
        fs::create_directories(dir);
        base = (dir / "script.txt").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // One whole dump through the plain-data writer.
    std::string dumpData(const std::string& name, const std::string& start,
                         const std::vector<uint8_t>& data) {
        ScripterStream stream(&util, false);
        stream.initWriteFile(name, start, base);
        // The format follows from the name given to initWriteFile, so this can be asked only after
        // that call.
        if (stream.isTxtFile()) {
            stream.writeTxtData(data);
        } else {
            stream.writeHexData(data);
        }
        // Counts data bytes, not the characters of the dump.
        EXPECT_EQ(stream.retBytesWritten(), data.size());
        stream.closeWriteFile();
        // Read after the close, because until then the dump is not under its final name.
        return readAll(dir / name);
    }

    // One whole dump through the receive-buffer writer.
    std::string dumpFramed(const std::string& name, const std::string& start,
                           std::vector<uint8_t> rx, uint32_t count, uint16_t perPacket,
                           uint16_t header, uint16_t checksum) {
        ScripterStream stream(&util, false);
        // Must come before the data is written: the writer cuts the receive buffer into packets by
        // these sizes.
        stream.setBufferProperties(perPacket, header, checksum, 512);
        stream.initWriteFile(name, start, base);
        if (stream.isTxtFile()) {
            // The count covers headers and checksums as well as data: 20 data bytes in one packet
            // of 4 + 256 + 2 are passed as 26.
            stream.writeTxtFile(&rx, count);
        } else {
            stream.writeHexFile(&rx, count);
        }
        stream.closeWriteFile();
        return readAll(dir / name);
    }

    Util util;
    fs::path dir;
    std::string base;
    CoutCapture capture;
};

TEST_F(StreamDumpTest, ExactDumps) {
    struct Case {
        std::string title;
        std::string name;
        std::string start;
        std::vector<uint8_t> data;
        std::string dump;
    };
    const std::vector<uint8_t> ff20(20, 0xFF);
    // A text line holds 16 bytes; a full one ends without a blank, a shorter one keeps the blank
    // after its last byte. A hex record ends in the two's complement of its byte sum: 10 + 44 + 16
    // times FF is 0x1134, low byte 34 plus the address byte 00 aside, so sums are taken modulo 256
    // throughout. An upper address record comes first when the start lies above 0xFFFF, even with
    // no data, and again at each new page.
    const std::vector<Case> cases = {
        {"text, 20 bytes from 0x4400", "d.txt", "0x4400", counting(20),
         "@4400\n00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n10 11 12 13 \nq\n"},
        {"text, 16 bytes: no blank before the newline", "d.txt", "4400", counting(16, 0xF0),
         "@4400\nF0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF\nq\n"},
        {"text address in upper case without prefix", "d.TXT", "0xab00", {0x5A}, "@AB00\n5A \nq\n"},
        {"text, no bytes", "d.txt", "0x4400", {}, "@4400\nq\n"},
        {"hex, 20 bytes of FF from 0x4400", "d.hex", "0x4400", ff20,
         ":10440000" + repeat("F", 32) + "BC\n:04441000FFFFFFFFAC\n:00000001FF\n"},
        // the record reaching 0xFFFF ends there; the next page starts at 0000
        {"hex across a page", "d.hex", "0xFFF8", ff20,
         ":08FFF800" + repeat("F", 16) + "09\n:020000040001F9\n:0c000000" + repeat("F", 24) +
             "00\n:00000001FF\n"},
        {"hex start above 0xFFFF",
         "d.hex",
         "0x10000",
         {0xAA},
         ":020000040001F9\n:01000000AA55\n:00000001FF\n"},
        {"hex upper bits 2001", "d.HEX", "0x20010000", {}, ":020000042001D9\n:00000001FF\n"},
        {"hex short start address", "d.hex", "0x200", {0x11}, ":0102000011EC\n:00000001FF\n"},
        {"hex, no bytes", "d.hex", "0x4400", {}, ":00000001FF\n"},
        {"hex page end after an extended start", "d.hex", "0x1FFF0", counting(32),
         ":020000040001F9\n:10FFF000000102030405060708090A0B0C0D0E0F89\n:020000040002F8\n"
         ":10000000101112131415161718191A1B1C1D1E1F78\n:00000001FF\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(dumpData(c.name, c.start, c.data), c.dump);
        // the receive-buffer path gives the same file
        EXPECT_EQ(dumpFramed(c.name, c.start, frame(c.data, 256, 4, 2),
                             static_cast<uint32_t>(frame(c.data, 256, 4, 2).size()), 256, 4, 2),
                  c.dump);
    }
}

TEST_F(StreamDumpTest, StartAddressFormsGiveTheSameDump) {
    for (const std::string name : {"s.txt", "s.hex"}) {
        SCOPED_TRACE(name);
        // Taken into a string first, because the later dumps replace the same file.
        const std::string reference = dumpData(name, "0x4400", counting(40));
        EXPECT_EQ(dumpData(name, "0X4400", counting(40)), reference);
        // Digits without a prefix are read as hexadecimal too.
        EXPECT_EQ(dumpData(name, "4400", counting(40)), reference);
    }
}

TEST_F(StreamDumpTest, FramingNeverReachesTheFile) {
    struct Case {
        std::string title;
        size_t length;
        uint16_t perPacket, header, checksum;
    };
    // The last packet is short in each case: 600 bytes split into 256, 256 and 88, 70 into 32, 32
    // and 6, and 100 into 48, 48 and 4. A checksum size of 0 means that the next header follows
    // the data directly.
    const std::vector<Case> cases = {
        {"UART: 600 bytes in packets of 4 + 256 + 2", 600, 256, 4, 2},
        {"USB: 70 bytes in packets of 3 + 32 + 0", 70, 32, 3, 0},
        {"USB fast text: 100 bytes in packets of 3 + 48 + 0", 100, 48, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const std::vector<uint8_t> data = counting(c.length, 0x30);
        const std::vector<uint8_t> rx = frame(data, c.perPacket, c.header, c.checksum);
        for (const std::string name : {"r.txt", "r.hex"}) {
            SCOPED_TRACE(name);
            // The expected text comes from the plain-data writer, which has never seen a header or
            // checksum.
            EXPECT_EQ(dumpFramed(name, "0x4400", rx, static_cast<uint32_t>(rx.size()), c.perPacket,
                                 c.header, c.checksum),
                      dumpData(name, "0x4400", data));
        }
    }
}

TEST_F(StreamDumpTest, ThreePacketReadOutHoldsExactlyTheData) {
    const std::vector<uint8_t> data = counting(600, 0x10);
    std::vector<uint8_t> rx = frame(data, 256, 4, 2);
    // Fixes the layout of the test's own buffer first: 88 data bytes and 6 of framing make the
    // last packet 94 long.
    ASSERT_EQ(rx.size(), 262u + 262u + 94u);
    const std::string dump =
        dumpFramed("r.txt", "0x4400", rx, static_cast<uint32_t>(rx.size()), 256, 4, 2);
    // Reads the dump back by its tokens instead of comparing text, so the result does not depend
    // on blanks or line breaks.
    std::istringstream tokens(dump);
    std::string token;
    tokens >> token;
    EXPECT_EQ(token, "@4400");
    std::vector<uint8_t> back;
    // Stops at the end mark. If the dump ran out without one, token would still hold the last byte
    // and the check below would fail.
    while (tokens >> token && token != "q") {
        back.push_back(static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
    }
    EXPECT_EQ(token, "q");
    EXPECT_EQ(back, data);
}

TEST_F(StreamDumpTest, OnlyTheReceivedCountIsCut) {
    // A buffer longer than the count, and a last packet cut off inside its header.
    std::vector<uint8_t> rx = frame(counting(256), 256, 4, 2);
    // Two of the four header bytes of a second packet: with the first packet's 262 bytes they make
    // up the count of 264, and they must add no data.
    rx.push_back(0xEE);
    rx.push_back(0xEE);
    const std::vector<uint8_t> spare(10, 0x99);
    // These ten bytes lie past the count, so a writer that went by the size of the vector would
    // put 99 into the dump.
    rx.insert(rx.end(), spare.begin(), spare.end());
    EXPECT_EQ(dumpFramed("c.txt", "0", rx, 264, 256, 4, 2), dumpData("c.txt", "0", counting(256)));
}

TEST_F(StreamDumpTest, SeveralDataWritesContinueOneDump) {
    for (const std::string name : {"p.txt", "p.hex"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> all = counting(40);
        ScripterStream stream(&util, false);
        // From 0xFFF0 the page ends after 16 bytes, so the 40 bytes also cross into the next page
        // during the second write.
        stream.initWriteFile(name, "0xFFF0", base);
        // Seven bytes end in the middle of a line or record. The writer has to hold them and fill
        // up with the next nine, or the dump would get a short line there.
        const std::vector<uint8_t> first(all.begin(), all.begin() + 7);
        const std::vector<uint8_t> second(all.begin() + 7, all.end());
        if (stream.isTxtFile()) {
            stream.writeTxtData(first);
            stream.writeTxtData(second);
        } else {
            stream.writeHexData(first);
            stream.writeHexData(second);
        }
        // The count runs on over both writes, 7 + 33.
        EXPECT_EQ(stream.retBytesWritten(), 40u);
        stream.closeWriteFile();
        EXPECT_EQ(readAll(dir / name), dumpData(name, "0xFFF0", all));
    }
}

TEST_F(StreamDumpTest, OpeningMessagesAndErrors) {
    {
        ScripterStream stream(&util, false);
        capture.take();
        stream.initWriteFile("ok.hex", "0x4400", base);
        // The opening line has the same wording for a hex file.
        EXPECT_EQ(capture.take(), "\e[97m\tWrite Txt File : " + (dir / "ok.hex").string() + "\n");
    }
    struct Case {
        std::string name;
        std::string error;
    };
    // A bare "hex" has no dot and is refused like an unknown type. The last two names are valid,
    // but their folder does not exist.
    const std::vector<Case> cases = {
        {"dump.bin", "File type is not valid for Trelvo!"},
        {"hex", "File type is not valid for Trelvo!"},
        {"missing/dump.txt", "File to write the file could not be created..."},
        {"missing/dump.hex", "File to write the file could not be created..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScripterStream stream(&util, false);
        try {
            stream.initWriteFile(c.name, "0x10000", base);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        EXPECT_NO_THROW(stream.closeWriteFile());  // nothing is open: no effect
    }
    // A failed open must not create the missing folder.
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// A run that ends while a dump is open (an error, an interrupt) leaves no cut-short file
// that looks complete: the dump is dropped and a file of that name stays as it was.
TEST_F(StreamDumpTest, DestructorDiscardsAnOpenDump) {
    // This name has an older file and new.txt has none, so both situations are covered.
    writeAll(dir / "open.hex", "old\n");
    {
        ScripterStream stream(&util, false);
        stream.initWriteFile("open.hex", "0x4400", base);
        // The stream goes out of scope right after this without a close, which leaves the clean-up
        // to its destructor.
        stream.writeHexData({0x01, 0x02});
    }
    {
        ScripterStream stream(&util, false);
        stream.initWriteFile("new.txt", "0x4400", base);
        stream.writeTxtData({0x01, 0x02});
    }
    EXPECT_EQ(readAll(dir / "open.hex"), "old\n");
    // Neither new.txt nor a temporary or .partial file may be left.
    EXPECT_EQ(names(), (std::set<std::string>{"open.hex"}));
}

// A dump grows in a separate file beside the target. A complete close puts it in the target's
// place, an incomplete close keeps it as .partial, and a discard removes it; in the last two cases
// the old file stays.
TEST_F(StreamDumpTest, ExistingFileIsReplacedOnlyByACompleteDump) {
    struct Case {
        std::string title;
        std::function<void(ScripterStream&)> finish;
        std::string content;  // of dump.txt afterwards
        std::string partial;  // of dump.txt.partial afterwards, "" for none
    };
    const std::vector<Case> cases = {
        {"closed complete", [](ScripterStream& s) { s.closeWriteFile(); }, "@4400\n01 02 \nq\n",
         ""},
        {"closed incomplete", [](ScripterStream& s) { s.closeWriteFile(false); }, "old\n",
         "@4400\n01 02 \n"},
        {"marked incomplete",
         [](ScripterStream& s) {
             // The mark outweighs the plain close that follows, which would otherwise finish the
             // dump as complete.
             s.markDumpIncomplete(2, 512);
             s.closeWriteFile();
         },
         "old\n", "@4400\n01 02 \n"},
        {"discarded", [](ScripterStream& s) { s.discardWriteFile(); }, "old\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Each case starts from the old content again, since the first one replaces it.
        writeAll(dir / "dump.txt", "old\n");
        ScripterStream stream(&util, false);
        stream.initWriteFile("dump.txt", "0x4400", base);
        stream.writeTxtData({0x01, 0x02});
        EXPECT_EQ(readAll(dir / "dump.txt"), "old\n");  // untouched while the dump is open
        EXPECT_EQ(names().size(), 2u);                  // beside it, the dump being written
        c.finish(stream);
        EXPECT_EQ(readAll(dir / "dump.txt"), c.content);
        if (c.partial.empty()) {
            EXPECT_EQ(names(), (std::set<std::string>{"dump.txt"}));
        } else {
            EXPECT_EQ(names(), (std::set<std::string>{"dump.txt", "dump.txt.partial"}));
            EXPECT_EQ(readAll(dir / "dump.txt.partial"), c.partial);
            // Removed so that the next case again finds exactly two names while its dump is open.
            fs::remove(dir / "dump.txt.partial");
        }
    }
}

TEST_F(StreamDumpTest, IncompleteDumpHasNoEndAndEveryReaderRefusesIt) {
    struct Case {
        std::string name;
        bool marked;  // through markDumpIncomplete, else closeWriteFile(false)
        std::string dump;
        std::string message;
        std::string readError;
    };
    // The bytes read so far are kept, and just the closing q or 01 record is missing. The hex
    // record is finished properly: 03 + 44 + 00 + 01 + 02 is 4A, which gives the checksum B6. A
    // marked dump can name the expected count, "3 of 256"; closeWriteFile(false) has none and
    // reports "only 3".
    const std::vector<Case> cases = {
        {"cut.txt", true, "@4400\n00 01 02 \n", "3 of 256",
         "[ERROR_MESSAGE]Image file ends without its end mark (q)!"},
        {"cut.hex", true, ":03440000000102B6\n", "3 of 256",
         "[ERROR_MESSAGE]Image file ends without its end-of-file record (01)!"},
        {"short.txt", false, "@4400\n00 01 02 \n", "only 3",
         "[ERROR_MESSAGE]Image file ends without its end mark (q)!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScripterStream stream(&util, false);
        stream.initWriteFile(c.name, "0x4400", base);
        const std::vector<uint8_t> data = counting(3);
        stream.isTxtFile() ? stream.writeTxtData(data) : stream.writeHexData(data);
        // Drops the opening line, so the next take holds the error line alone.
        capture.take();
        if (c.marked) {
            stream.markDumpIncomplete(3, 256);
            stream.closeWriteFile();
        } else {
            stream.closeWriteFile(false);
        }
        const fs::path partial = dir / (c.name + ".partial");
        // The message names the .partial file, where the bytes really are.
        EXPECT_EQ(capture.take(), "\e[0;31m\t[ERROR_MESSAGE]Dump " + partial.string() +
                                      " is incomplete: " + c.message + " bytes were read!\n\e[97m");
        EXPECT_EQ(readAll(partial), c.dump);
        EXPECT_FALSE(fs::exists(dir / c.name));

        // read back under an image's name
        fs::rename(partial, dir / c.name);
        // The same stream that wrote the dump now reads it.
        stream.initReadFile(c.name, base);
        std::string error;
        try {
            DataBlock block;
            // The missing end shows only when the reader gets there, so the blocks have to be
            // drawn until next returns false or throws.
            while (stream.imageReader().next(block)) {}
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.readError);
    }
    // the mark belongs to one dump: the next one closes complete
    ScripterStream stream(&util, false);
    stream.initWriteFile("next.txt", "0x4400", base);
    stream.markDumpIncomplete(0, 1);
    // Discarding has to clear the mark as well, or the empty dump opened next would be closed as
    // incomplete.
    stream.discardWriteFile();
    stream.initWriteFile("next.txt", "0x4400", base);
    capture.take();
    stream.closeWriteFile();
    EXPECT_EQ(readAll(dir / "next.txt"), "@4400\nq\n");
    // No error line, so the second dump was taken as complete.
    EXPECT_EQ(capture.take(), "");
}


TEST_F(StreamDumpTest, WriteThatFailsNamesTheFileAndKeepsTheOldOne) {
    struct Case {
        std::string title;
        std::string name;
        size_t bytes;  // small dumps fail when closed, big ones while the data is written
    };
    const std::vector<Case> cases = {{"text, refused at the close", "full.txt", 2000},
                                     {"hex, refused at the close", "full.hex", 2000},
                                     {"text, refused while writing", "big.txt", 0xFFFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        writeAll(dir / c.name, "old\n");
        ScripterStream stream(&util, false);
        std::string error;
        {
            const support::FileSizeLimit limit(1024);
            try {
                stream.initWriteFile(c.name, "0x4400", base);
                const std::vector<uint8_t> data = counting(c.bytes);
                stream.isTxtFile() ? stream.writeTxtData(data) : stream.writeHexData(data);
                stream.closeWriteFile();
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
        }
        EXPECT_EQ(error,
                  "[ERROR_MESSAGE]Writing " + (dir / c.name).string() + " failed: File too large");
        EXPECT_EQ(readAll(dir / c.name), "old\n");
        EXPECT_EQ(names(), (std::set<std::string>{c.name}));
        EXPECT_NO_THROW(stream.closeWriteFile());  // the failed dump is gone
        fs::remove(dir / c.name);
    }
}

TEST_F(StreamDumpTest, AddressLineIsMadeFromTheNumber) {
    struct Case {
        std::string title;
        std::function<void(ScripterStream&)> open;
        std::string dump;
    };
    // The address is turned into a number and printed anew, so "+4400" loses its sign and 0x1ab00
    // comes out in upper case. The text format does not pad: 0x200 gives @200, while a hex record
    // would carry 0200.
    const std::vector<Case> cases = {
        {"sign before the digits",
         [&](ScripterStream& s) { s.initWriteFile("a.txt", "+4400", base); }, "@4400\nq\n"},
        {"number, digits as they come",
         [&](ScripterStream& s) { s.initWriteFile("a.txt", 0x200u, base); }, "@200\nq\n"},
        {"number above 0xFFFF",
         [&](ScripterStream& s) { s.initWriteFile("a.txt", 0x1ab00u, base); }, "@1AB00\nq\n"},
        {"number, Intel HEX", [&](ScripterStream& s) { s.initWriteFile("a.hex", 0x10000u, base); },
         ":020000040001F9\n:00000001FF\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ScripterStream stream(&util, false);
        c.open(stream);
        stream.closeWriteFile();
        // The stream still knows the format after the close, which tells the test which of the two
        // names was written.
        EXPECT_EQ(readAll(dir / (stream.isTxtFile() ? "a.txt" : "a.hex")), c.dump);
    }
}

TEST_F(StreamDumpTest, OnlyRegularFilesAreReplaced) {
    fs::create_directory(dir / "folder.txt");
    ASSERT_EQ(mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
    for (const std::string name : {"folder.txt", "fifo.txt"}) {
        SCOPED_TRACE(name);
        ScripterStream stream(&util, false);
        try {
            stream.initWriteFile(name, "0x4400", base);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "File to write the file could not be created...");
        }
    }
    EXPECT_TRUE(fs::is_directory(dir / "folder.txt"));
    EXPECT_EQ(fs::status(dir / "fifo.txt").type(), fs::fifo_file);

    // A link at the dump's name, complete or cut short (planted where the next dump will go):
    // the link itself is replaced, what it points to stays as it was.
    writeAll(dir / "real.txt", "old\n");
    for (const bool complete : {true, false}) {
        SCOPED_TRACE(complete ? "complete" : "cut short");
        const fs::path link = dir / (complete ? "link.txt" : "link.txt.partial");
        fs::create_symlink(dir / "real.txt", link);
        fs::create_symlink("/dev/null", dir / "null.txt");
        ScripterStream stream(&util, false);
        stream.initWriteFile("link.txt", "0x4400", base);
        stream.initWriteFile("null.txt", "0x4400", base);  // drops the first
        stream.closeWriteFile();
        stream.initWriteFile("link.txt", "0x4400", base);
        if (!complete) stream.markDumpIncomplete(0, 16);
        stream.closeWriteFile();
        EXPECT_FALSE(fs::is_symlink(link));
        EXPECT_EQ(readAll(link), complete ? "@4400\nq\n" : "@4400\n");
        EXPECT_FALSE(fs::is_symlink(dir / "null.txt"));
        EXPECT_EQ(readAll(dir / "null.txt"), "@4400\nq\n");
        EXPECT_EQ(readAll(dir / "real.txt"), "old\n");
        EXPECT_TRUE(fs::is_other(fs::path("/dev/null")));
        fs::remove(link);
        fs::remove(dir / "null.txt");
    }
}

// closeDumpFile decides between complete and incomplete as closeWriteFile does, but hands the
// message to its caller; an empty string means there was nothing to report.
TEST_F(StreamDumpTest, CloseDumpFileReturnsTheErrorLineInsteadOfWritingIt) {
    ScripterStream stream(&util, false);
    stream.initWriteFile("cut.hex", 0x4400u, base);
    // Takes the format from the opened file, so the caller need not choose between the text and
    // hex writers.
    stream.writeDumpData({0x00, 0x01, 0x02});
    stream.markDumpIncomplete(3, 16);
    capture.take();
    // The returned line has no colour escapes, tab or newline, unlike the printed one.
    EXPECT_EQ(stream.closeDumpFile(), "[ERROR_MESSAGE]Dump " + (dir / "cut.hex").string() +
                                          ".partial is incomplete: 3 of 16 bytes were read!");
    EXPECT_EQ(capture.take(), "");
    // Returning the line does not count as an error line written by the stream.
    EXPECT_EQ(stream.retErrorLineCount(), 0u);
    EXPECT_EQ(readAll(dir / "cut.hex.partial"), ":03440000000102B6\n");

    stream.initWriteFile("whole.txt", 0x4400u, base);
    stream.writeDumpData({0x00});
    EXPECT_EQ(stream.closeDumpFile(), "");
    EXPECT_EQ(readAll(dir / "whole.txt"), "@4400\n00 \nq\n");
    EXPECT_EQ(stream.closeDumpFile(), "");  // nothing open any more
}

// In a gang run each device's dump carries the device's name, as its log does.
TEST_F(StreamDumpTest, LogNameTagGoesIntoEveryDumpsName) {
    fs::create_directory(dir / "sub");
    struct Case {
        std::string tag;
        std::string name;     // as the script names the dump
        std::string written;  // relative to the test folder
    };
    // The tag goes in after an underscore, before the extension: the folder and the case of .HEX
    // stay as they are. An empty tag adds no underscore either.
    const std::vector<Case> cases = {
        {"ttyUSB3", "rb.txt", "rb_ttyUSB3.txt"},
        {"ttyUSB3", "sub/rb.HEX", "sub/rb_ttyUSB3.HEX"},
        {"", "rb.txt", "rb.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag + " " + c.name);
        ScripterStream stream(&util, false);
        // Set before the dump is opened, because initWriteFile makes the final name.
        stream.setLogNameTag(c.tag);
        capture.take();
        stream.initWriteFile(c.name, 0x4400u, base);
        stream.writeDumpData({0x01});
        stream.closeWriteFile();
        // The opening line shows the name with the tag, so the console points to the file that
        // really exists.
        EXPECT_EQ(capture.take(), "\e[97m\tWrite Txt File : " + (dir / c.written).string() + "\n");
        EXPECT_TRUE(fs::is_regular_file(dir / c.written));
        fs::remove(dir / c.written);
    }
    // The tagged files were removed one by one, so a dump written under its untagged name would
    // show up here.
    EXPECT_EQ(names(), (std::set<std::string>{"sub"}));
}

TEST_F(StreamDumpTest, ChecksumFieldThroughTheFront) {
    ScripterStream stream(&util, false);
    // The line is passed with its colon but without a checksum: 03 + 00 + 30 + 00 + 02 + 33 + 7A
    // is E2, and 100 - E2 is 1E in hexadecimal.
    EXPECT_EQ(stream.calcAndConvCheckSumHexLine(":0300300002337A"), "1E");
}

}  // namespace
