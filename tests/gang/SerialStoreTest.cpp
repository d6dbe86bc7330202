#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "GangScratch.h"
#include "SerialStore.h"
#include "support/ReadFile.h"
#include "support/SmallTmpfs.h"

namespace {

using Numbers = std::vector<std::uint64_t>;

// Runs `work` in a child process and waits for it; true when it exited with 0.
template <typename Work>
bool inChild(Work work) {
    const pid_t child = fork();
    if (child == 0) {
        int status = 0;
        try {
            status = work();
        } catch (...) {
            // An exception must not leave the child's branch, or the child would go on running the
            // test program beside its parent.
            status = 3;
        }
        // _exit ends the child without unwinding the test's frame, so its copy of GangScratch does
        // not delete the folder the parent still uses.
        _exit(status);
    }
    int status = 0;
    // The test for a failed fork comes first, because waitpid with -1 would wait for any child.
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

TEST(SerialStore, ReservedNumbersAreDistinctAndReleasedOnesComeBack) {
    GangScratch dir;
    const auto store = SerialStore::open(dir.file("job.serial"), 100, 1000);
    // The declarators are evaluated from left to right, so a, b and c get their numbers in that
    // order.
    const std::uint64_t a = store->reserve(), b = store->reserve(), c = store->reserve();
    EXPECT_EQ(Numbers({a, b, c}), Numbers({100, 101, 102}));
    store->commit(a);
    store->release(b);  // its run failed: the next unit takes it
    EXPECT_EQ(store->reserve(), 101u);
    store->commit(101);
    store->commit(c);
    EXPECT_EQ(store->reserve(), 103u);
    EXPECT_EQ(store->committed(), Numbers({100, 101, 102}));

    // A later gang on the same store never hands out what is committed.
    const auto later = SerialStore::open(dir.file("job.serial"), 100, 1000);
    EXPECT_EQ(later->committed(), Numbers({100, 101, 102}));
    EXPECT_EQ(later->reserve(), 104u) << "103 is still reserved by a live process";
    later->release(104);
    // A smaller first number fills the gap below, never a committed one.
    const auto lower = SerialStore::open(dir.file("job.serial"), 98, 1000);
    EXPECT_EQ(lower->reserve(), 98u);
    EXPECT_EQ(lower->reserve(), 99u);
    // 100 to 102 are committed and 103 is still reserved through the first store, so the next free
    // number after 99 is 104, which was released above.
    EXPECT_EQ(lower->reserve(), 104u);
}

TEST(SerialStore, AReservationWhoseHolderDiedIsVoidForGood) {
    GangScratch dir;
    const std::string path = dir.file("job.serial");
    // The child reserves three numbers, commits one, releases one and dies holding the third:
    // its unit may hold that number.
    ASSERT_TRUE(inChild([&] {
        const auto store = SerialStore::open(path, 1, 50);
        const std::uint64_t kept = store->reserve(), freed = store->reserve();
        store->reserve();
        store->commit(kept);
        store->release(freed);
        return 0;
    }));
    {
        const auto store = SerialStore::open(path, 1, 50);
        EXPECT_EQ(store->reserve(), 2u) << "a released number comes back";
        EXPECT_EQ(store->reserve(), 4u) << "a void one does not\n" << dir.read("job.serial");
        EXPECT_EQ(store->voided(), Numbers({3}));
        EXPECT_EQ(store->committed(), Numbers({1}));
        // A number this process gives up on is void as well.
        store->markVoid(4);
        EXPECT_EQ(store->reserve(), 5u);
        EXPECT_EQ(store->voided(), Numbers({3, 4}));
    }
    // Kept in the store as such, marked once however often it is read.
    std::ifstream in(path);
    Numbers marked;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("void ", 0) == 0) marked.push_back(std::stoull(line.substr(5)));
    EXPECT_EQ(marked, Numbers({3, 4})) << dir.read("job.serial");
    const auto later = SerialStore::open(path, 1, 50);
    EXPECT_EQ(later->voided(), Numbers({3, 4}));
    // Its unit reported after all: committed; a late release does not free it.
    later->commit(3);
    later->release(4);
    EXPECT_EQ(later->committed(), Numbers({1, 3}));
    EXPECT_EQ(later->voided(), Numbers({4}));
    EXPECT_EQ(later->reserve(), 6u) << "2 and 5 are still this process's";
}

// A full disk ends the write of a line short: the store is left as it was, so no later replay
// meets half a line, and it takes the line once there is room.
TEST(SerialStore, AWriteThatFailsOnAFullDiskIsTakenBack) {
    support::SmallTmpfs disk;
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const std::string path = disk.file("job.serial");
    std::string lines;
    for (unsigned n = 1000; lines.size() < 4080; ++n) lines += "committed " + std::to_string(n) + "\n";
    ASSERT_EQ(lines.size(), 4080u) << "16 bytes of the page left: less than a reservation's line";
    std::ofstream(path) << lines;
    const auto store = SerialStore::open(path, 1000, 2000);
    ASSERT_TRUE(disk.fill());
    try {
        store->reserve();
        ADD_FAILURE() << "reserved on a full disk";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "[ERROR_MESSAGE]Writing the serial store " + path +
                                             " failed: No space left on device!");
    }
    EXPECT_EQ(readFile(path), lines);
    disk.unfill();
    EXPECT_EQ(store->reserve(), 1272u);
    EXPECT_EQ(SerialStore::open(path, 1000, 2000)->reserve(), 1273u);
}

TEST(SerialStore, ALineCutShortByACrashIsDroppedAndTheRestKept) {
    GangScratch dir;
    const std::string path = dir.file("job.serial");
    {
        // The block closes this store before the file is changed behind its back.
        const auto store = SerialStore::open(path, 7, 50);
        store->commit(store->reserve());
    }
    std::ofstream(path, std::ios::app) << "committed 8";  // no newline: the writer died in it
    const auto store = SerialStore::open(path, 7, 50);
    // Had the fragment counted as a commit, the next number would be 9.
    EXPECT_EQ(store->reserve(), 8u);
    store->commit(8);
    EXPECT_EQ(store->committed(), Numbers({7, 8}));
    const std::string text = dir.read("job.serial");
    // Four lines fit a reservation and a commit for each of 7 and 8. The fragment must be gone, or
    // the next line would have been joined to it.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
    EXPECT_EQ(text.back(), '\n');
}

TEST(SerialStore, ProcessesSharingTheStoreNeverGetTheSameNumber) {
    GangScratch dir;
    const std::string path = dir.file("job.serial");
    constexpr int PROCESSES = 4;
    constexpr int UNITS = 25;
    std::vector<pid_t> children;
    // All the children are started before the first wait, so that they can compete for the file.
    for (int p = 0; p < PROCESSES; ++p) {
        const pid_t child = fork();
        if (child == 0) {
            int status = 0;
            try {
                const auto store = SerialStore::open(path, 1, 100000);
                for (int i = 0; i < UNITS; ++i) {
                    const std::uint64_t n = store->reserve();
                    // Each child releases at i = 1, 6, 11, 16 and 21. The last unit, i = 24,
                    // commits, so a reservation follows every release and can fill the gap.
                    if (i % 5 == 1)
                        store->release(n);  // a failed unit now and then, never the last
                    else store->commit(n);
                }
            } catch (...) {
                status = 3;
            }
            _exit(status);
        }
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto store = SerialStore::open(path, 1, 100000);
    const Numbers committed = store->committed();
    EXPECT_EQ(std::set<std::uint64_t>(committed.begin(), committed.end()).size(), committed.size());
    // Every committed line names a number reserved once, by one process, before it.
    std::ifstream in(path);
    std::set<std::uint64_t> seen;
    Numbers fromLines;
    for (std::string word, line; std::getline(in, line);) {
        std::uint64_t n = 0;
        std::istringstream(line) >> word >> n;
        if (word == "committed") fromLines.push_back(n);
    }
    std::sort(fromLines.begin(), fromLines.end());
    EXPECT_EQ(fromLines, committed) << "no number committed twice";
    // 4 processes with 25 units make 100, of which four fifths, 80, are committed.
    EXPECT_EQ(committed.size(), static_cast<size_t>(PROCESSES * UNITS * 4 / 5));
    // Released numbers were taken by later units: the committed ones have no gap.
    EXPECT_EQ(committed.back(), committed.size());
}

TEST(SerialStore, RefusalsNameTheStore) {
    GangScratch dir;
    struct Case {
        std::string content;  // of the store before it is opened
        std::uint64_t first, last;
        std::string message;
    };
    const std::string path = dir.file("job.serial");
    // One foreign line spoils the whole store, and the message gives its number counted from 1. A
    // reserved line with nothing but a number is foreign too. In the last case the file is valid,
    // but both numbers from 5 to 6 are committed.
    const Case cases[] = {
        {"committed 5\nsomething else\n", 5, 9,
         "[ERROR_MESSAGE]The serial store " + path +
             " cannot be read: line 2 is not one of its own"},
        {"committed x\n", 5, 9, "line 1 is not one of its own"},
        {"reserved 5\n", 5, 9, "line 1 is not one of its own"},
        {"committed 5 6\n", 5, 9, "line 1 is not one of its own"},
        {"committed 5\ncommitted 6\n", 5, 6,
         "[ERROR_MESSAGE]No serial number from 5 to 6 is left in " + path},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        dir.write("job.serial", c.content);
        try {
            // Opening and reserving share one try block, so a case passes whichever of the two
            // throws.
            SerialStore::open(path, c.first, c.last)->reserve();
            ADD_FAILURE() << "reserved";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(dir.read("job.serial"), c.content) << "a refused store is left as it was";
    }
    try {
        // The missing folder is not created; the system's own error text ends the message.
        SerialStore::open(dir.file("no/such/job.serial"), 1, 2);
        ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "[ERROR_MESSAGE]Cannot open the serial store " +
                                             dir.file("no/such/job.serial") +
                                             ": No such file or directory");
    }
}

TEST(SerialStore, TheDefaultStoreIsBesideTheScript) {
    struct Case {
        std::string script, store;
    };
    // A lower-case .txt at the end of the file name is replaced, and otherwise .serial is added.
    // The .txt inside a folder's name stays, and a file called just .txt keeps its name.
    const Case cases[] = {
        {"/st/job.txt", "/st/job.serial"},
        {"job.txt", "job.serial"},
        {"/st/a.txt.d/job.TXT", "/st/a.txt.d/job.TXT.serial"},
        {"/st/.txt", "/st/.txt.serial"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SerialStore::defaultPath(c.script), c.store) << c.script;
    }
}

}  // namespace
