/*
 * Runs journal::append against real files and journal::line against a filled entry. The append
 * tests prepare a path, append to it and, where lines should have arrived, read the file back from
 * disk, so missing line ends or leftover fragments show up. Failures come as std::runtime_error
 * whose text names the path and the system's reason. The entry test parses the finished line
 * again, so it checks what a reader of the journal gets.
 */
#include "util/JournalAppend.h"
#include "util/JournalEntry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/ReadFile.h"
#include "support/SmallTmpfs.h"

namespace {

// The process id keeps two runs of the tests at the same time on different files. No file is
// created here, and a caller removes what it wrote. After a fork the id differs, so the path has
// to be made once, in the parent.
std::string scratchPath(const std::string& name) {
    return ::testing::TempDir() + "journal_" + std::to_string(::getpid()) + "_" + name;
}

}  // namespace

// Four processes appending long lines at once: every line arrives whole, none twice.
TEST(JournalAppend, LinesFromSeveralProcessesNeverInterleave) {
    const std::string path = scratchPath("parallel");
    ::unlink(path.c_str());
    constexpr int WRITERS = 4;
    constexpr int LINES = 50;
    for (int w = 0; w < WRITERS; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child has to end with _exit: returning from here would let it run on through the
        // loop and the remaining tests as a second copy of the test program.
        if (pid == 0) {
            for (int i = 0; i < LINES; ++i) {
                // Each writer fills its lines with a letter of its own, so writer 2 sends
                // "2:17:ccc..." and a stretch of another writer's line inside it would stand out.
                journal::append(path, std::to_string(w) + ":" + std::to_string(i) + ":" +
                                          std::string(20000, static_cast<char>('a' + w)));
            }
            ::_exit(0);
        }
    }
    // Reading starts only after four children have been collected, in whatever order they end;
    // otherwise lines still being written would be missing from the count.
    for (int w = 0; w < WRITERS; ++w) {
        int status = 0;
        ::wait(&status);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::ifstream in(path);
    std::set<std::string> seen;
    std::string line;
    while (std::getline(in, line)) {
        // Turns the writer's digit back into its letter: '2' - '0' + 'a' is 'c'. On an empty line
        // at() throws, so a stray blank line fails the test too.
        const char fill = line.at(0) - '0' + 'a';
        ASSERT_EQ(line.substr(line.rfind(':') + 1), std::string(20000, fill)) << line.substr(0, 8);
        // The key is the text before the last colon, such as "2:17"; insert reports false when
        // that key was already there.
        EXPECT_TRUE(seen.insert(line.substr(0, line.rfind(':'))).second);
    }
    // With 4 * 50 = 200 different keys, no line was lost either.
    EXPECT_EQ(seen.size(), static_cast<size_t>(WRITERS * LINES));
    ::unlink(path.c_str());
}

TEST(JournalAppend, AJournalThatCannotBeWrittenIsNamed) {
    try {
        journal::append("/nonexistent-folder/j.jsonl", "{}");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "[ERROR_MESSAGE]Writing the journal /nonexistent-folder/j.jsonl failed: No "
                     "such file or directory!");
    }
    // This path can be opened, but writing to it reports a full device, so the failure comes from
    // the write and not from the open as above.
    EXPECT_THROW(journal::append("/dev/full", "{}"), std::runtime_error);
}

// A full disk ends the write of a long line short: the fragment is taken back, and the next
// line, once there is room, is a line of its own.
TEST(JournalAppend, AWriteThatEndsShortOnAFullDiskLeavesNothingBehind) {
    support::SmallTmpfs disk;
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const std::string path = disk.file("units.jsonl");
    journal::append(path, R"({"unit":1})");
    // The first line goes in before the disk is filled, so the journal already owns a page with
    // room left in it. Without that the long line could not be written in part, and there would be
    // no fragment to take back.
    ASSERT_TRUE(disk.fill());
    // Longer than what is left of the journal's page, so part of it is written.
    const std::string longLine = R"({"unit":2,"pad":")" + std::string(6000, 'p') + R"("})";
    try {
        journal::append(path, longLine);
        ADD_FAILURE() << "appended to a full disk";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), ("[ERROR_MESSAGE]Writing the journal " + path +
                                " failed: No space left on device!")
                                   .c_str());
    }
    EXPECT_EQ(readFile(path), "{\"unit\":1}\n");
    disk.unfill();
    journal::append(path, R"({"unit":3})");
    EXPECT_EQ(readFile(path), "{\"unit\":1}\n{\"unit\":3}\n");
}

// What a writer of an older build left cut short stays apart from the next line.
TEST(JournalAppend, AFragmentAlreadyThereStaysALineOfItsOwn) {
    const std::string path = scratchPath("fragment");
    // The temporary stream closes at the end of this statement, which puts the fragment on disk
    // before append looks at the file.
    std::ofstream(path, std::ios::trunc) << "{\"unit\":1}\n{\"unit\":2,\"pa";
    journal::append(path, R"({"unit":3})");
    EXPECT_EQ(readFile(path), "{\"unit\":1}\n{\"unit\":2,\"pa\n{\"unit\":3}\n");
    ::unlink(path.c_str());
}

TEST(JournalEntry, ALineHoldsEveryFieldInItsOrderWithNullsForWhatIsNotKnown) {
    journal::Entry entry;
    entry.started = 1798010405;  // 2026-12-23T07:20:05Z
    entry.station = "bench-3";
    entry.device = "/dev/serial/by-path/x";
    entry.resolved = "/dev/ttyUSB0";
    entry.script = "job.txt";
    entry.images = {{"app.hex", "ab12"}, {"/tmp/\xe9t\xe9\\app.hex", "cd34"}};  // Latin-1
    entry.serial = 1000;
    entry.unitData = "0x1800:e8030000";
    entry.result = "failed";
    entry.firstError = "[ACK_ERROR_MESSAGE]Flash \xff write failed";
    entry.errorClass = "target";
    entry.seconds = 1.5;
    entry.log = "//tmp/x.log";
    // The ordered form of the parser keeps the keys as they stand in the line; the plain one would
    // sort them and hide a change of order.
    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(journal::line(entry));
    std::vector<std::string> keys;
    for (const auto& item : json.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "station", "device", "resolved", "script",
                                              "images", "unit_data", "serial", "result",
                                              "first_error", "class", "seconds", "log", "out"}));
    EXPECT_EQ(json["time"], "2026-12-23T07:20:05Z");
    EXPECT_EQ(json["images"][0]["sha256"], "ab12");
    EXPECT_EQ(json["serial"], 1000);
    EXPECT_TRUE(json["out"].is_null());
    EXPECT_EQ(json["log"], "/tmp/x.log");
    // Bytes that are not UTF-8 are kept, escaped, and the rest of the text with them.
    EXPECT_EQ(json["first_error"], "[ACK_ERROR_MESSAGE]Flash \\xff write failed");
    // In a text that needs escaping its own backslash is doubled as well, so the parsed name holds
    // two before app.hex.
    EXPECT_EQ(json["images"][1]["file"], "/tmp/\\xe9t\\xe9\\\\app.hex");
    EXPECT_EQ(journal::line(entry).find('\n'), std::string::npos);
}
