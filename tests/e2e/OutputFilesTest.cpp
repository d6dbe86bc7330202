// What a run writes where others can plant things or read along: links at the names of its
// logs and dumps are never followed, names with control characters reach no terminal raw, and
// names that are not UTF-8 keep their bytes in the events and the journal.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "e2e/ImageFiles.h"
#include "e2e/ScriptRun.h"

using namespace e2e;

namespace {

bool isLink(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Links named <base>_<date>_<time>.log for every second from a little before now to well
// after it, all pointing at `victim`: whenever the run starts, its log's first name is taken.
std::vector<std::string> plantLogLinks(const TempDir& dir, const std::string& base,
                                       const std::string& victim) {
    std::vector<std::string> links;
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now - 2; t <= now + 60; ++t) {
        std::tm parts{};
        ::localtime_r(&t, &parts);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%b%d_%H%M%S", &parts);
        links.push_back(dir.file(base + "_" + stamp + ".log"));
        EXPECT_EQ(::symlink(victim.c_str(), links.back().c_str()), 0) << links.back();
    }
    return links;
}

// The one regular file in `dir` whose name ends in ".log".
std::string theLogWritten(const TempDir& dir) {
    std::string found;
    for (const auto& name : dir.list()) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0 &&
            !isLink(dir.file(name))) {
            EXPECT_EQ(found, "") << "two logs";
            found = name;
        }
    }
    return found;
}

}  // namespace

TEST(OutputFiles, LinksPlantedAtTheNamesOfLogsAndDumpsAreNeverFollowed) {
    for (bool cli : {false, true}) {
        SCOPED_TRACE(cli ? "command line" : "script");
        TempDir dir;
        const std::string victim = dir.write("victim", "precious\n");
        SimTarget sim("16");
        const auto links = plantLogLinks(dir, cli ? "cli_log" : "s", victim);
        ASSERT_EQ(::symlink(victim.c_str(), dir.file("d.txt").c_str()), 0);
        RunResult run;
        if (cli) {
            char* here = getcwd(nullptr, 0);
            ASSERT_EQ(chdir(dir.path().c_str()), 0);
            run = runTrelvo({"-n", "Flash", "-i", "[UART,115200," + sim.link() + "]", "-b", "-r",
                             "[d.txt,0x4400,0x4410]"});
            ASSERT_EQ(chdir(here), 0);
            std::free(here);
        } else {
            run = runTrelvo({dir.write("s.txt", "LOG\n" + modeLine(sim) +
                                                    "RX_PASSWORD\nTX_DATA_BLOCK 0x4400 0x10 d.txt\n")});
        }
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(plain(run.output).find("ERROR"), std::string::npos) << run.output;
        EXPECT_EQ(dir.read("victim"), "precious\n");
        for (const auto& link : links) EXPECT_TRUE(isLink(link)) << link;
        // The log went to the next free name, the dump replaced the link at its own.
        const std::string log = theLogWritten(dir);
        EXPECT_EQ(log.size() > 6 ? log.substr(log.size() - 6) : log, "_2.log");
        EXPECT_NE(dir.read(log).find("Trelvo 3.2.1"), std::string::npos);
        EXPECT_FALSE(isLink(dir.file("d.txt")));
        EXPECT_EQ(parseTxt(dir.read("d.txt")).size(), 0x10u);
    }
}

TEST(OutputFiles, AFileNameWithControlCharactersIsShownEscaped) {
    TempDir dir;
    SimTarget sim("16");
    // Clears the screen and rings the bell, were it written as it is.
    const std::string name = "a\x1b[2J\a.txt";
    dir.write(name, "@4400\n01 02\nq\n");
    const auto run = runTrelvo(
        {dir.write("s.txt", "LOG\n" + modeLine(sim) + "RX_PASSWORD\nRX_DATA_BLOCK " + name + "\n")});
    EXPECT_EQ(run.exitStatus, 0);
    const std::string log = dir.read(theLogWritten(dir));
    const std::string shown = "a\\x1b[2J\\x07.txt";
    for (const std::string& text : {run.output, log}) {
        EXPECT_EQ(text.find("\x1b[2J"), std::string::npos) << text;
        EXPECT_EQ(text.find('\a'), std::string::npos) << text;
        EXPECT_NE(text.find("RX_DATA_BLOCK " + shown + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\tRead Txt File  : " + dir.file(shown) + "\n"), std::string::npos);
    }
    EXPECT_NE(plain(run.output).find("Time elapsed of writing 2 bytes"), std::string::npos);
}

TEST(OutputFiles, ANameThatIsNotUtf8KeepsItsBytesInTheEventsAndTheJournal) {
    TempDir dir;
    SimTarget sim("16");
    const std::string name = "caf\xe9.txt";  // Latin-1, not UTF-8
    dir.write(name, "@4400\n01 02\nq\n");
    const auto run = runTrelvo(
        {dir.write("s.txt", modeLine(sim) + "RX_PASSWORD\nRX_DATA_BLOCK " + name + "\n")}, "", 180,
        {"TRELVO_EVENTS=" + dir.file("events.jsonl"), "TRELVO_JOURNAL=" + dir.file("j.jsonl")});
    EXPECT_EQ(run.exitStatus, 0);
    // Read back, \xe9 stands where the byte was (a backslash would stand doubled).
    const std::string escaped = dir.file("caf\\xe9.txt");
    bool imageSeen = false, stepSeen = false;
    std::istringstream events(dir.read("events.jsonl"));
    for (std::string line; std::getline(events, line);) {
        const auto event = nlohmann::json::parse(line);
        if (event.at("event") == "image") {
            imageSeen = true;
            EXPECT_EQ(event.at("file"), escaped);
        }
        if (event.at("event") == "step_begin" && event.at("index") == 3) {
            stepSeen = true;
            EXPECT_EQ(event.at("text"), "RX_DATA_BLOCK caf\\xe9.txt");
        }
    }
    EXPECT_TRUE(imageSeen && stepSeen) << dir.read("events.jsonl");
    const auto journal = nlohmann::json::parse(dir.read("j.jsonl"));
    EXPECT_EQ(journal.at("images").at(0).at("file"), escaped);
    EXPECT_EQ(journal.at("result"), "programmed");
}
