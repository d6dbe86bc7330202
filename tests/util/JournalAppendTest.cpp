#include "util/JournalAppend.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <string>

namespace {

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
        if (pid == 0) {
            for (int i = 0; i < LINES; ++i) {
                journal::append(path, std::to_string(w) + ":" + std::to_string(i) + ":" +
                                          std::string(20000, static_cast<char>('a' + w)));
            }
            ::_exit(0);
        }
    }
    for (int w = 0; w < WRITERS; ++w) {
        int status = 0;
        ::wait(&status);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::ifstream in(path);
    std::set<std::string> seen;
    std::string line;
    while (std::getline(in, line)) {
        const char fill = line.at(0) - '0' + 'a';
        ASSERT_EQ(line.substr(line.rfind(':') + 1), std::string(20000, fill)) << line.substr(0, 8);
        EXPECT_TRUE(seen.insert(line.substr(0, line.rfind(':'))).second);
    }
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
    EXPECT_THROW(journal::append("/dev/full", "{}"), std::runtime_error);
}
