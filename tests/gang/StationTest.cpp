// trelvo-gang as a production station against simulated targets: serial numbers written into
// each unit, the journal's lines, the devices it lists, and a slot looping over boards.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "GangScratch.h"
#include "SerialStore.h"
#include "e2e/ImageFiles.h"
#include "support/Process.h"
#include "support/ReadFile.h"
#include "support/SimLauncher.h"

namespace {

using e2e::Memory;
using support::SimLauncher;

// Applied separately to each wait, so finish() can take up to twice this long: once while reading
// the output and once more for the exit.
constexpr int TIMEOUT_SECONDS = 180;
// Has to agree with the literal "0x1800" that the tests pass to --serial-at. It lies well below
// the image at 0x4400, so image bytes cannot be mistaken for a serial number.
constexpr std::uint32_t UNIT_AT = 0x1800;

struct Ran {
    std::string output;
    // Stays -1 unless the process exited by itself, so a gang that was killed or that hung matches
    // neither the 0 nor the 1 the tests expect.
    int status = -1;
};

support::Process::Options gangOptions(const std::vector<std::string>& args) {
    support::Process::Options options;
    options.command = {TRELVO_GANG_BIN};
    options.command.insert(options.command.end(), args.begin(), args.end());
    options.out = support::Process::Sink::pipe();
    // Errors share the pipe with normal output, so one string holds both and a failed expectation
    // can print all that the gang said.
    options.err = support::Process::Sink::out();
    return options;
}

// Reads to the end of output before waiting for the exit. The other order could hang, because a
// child that has filled the pipe blocks in its write and does not exit. A gang that runs out of
// time is killed and then reported with status -1.
Ran finish(support::Process& gang) {
    Ran ran;
    if (gang.readToEnd(std::chrono::seconds(TIMEOUT_SECONDS)) ==
        support::Process::ReadEnd::TimedOut)
        gang.signal(SIGKILL);
    ran.output = gang.out();
    const auto ended = gang.wait(std::chrono::seconds(TIMEOUT_SECONDS));
    ran.status = ended && ended->exited() ? ended->code : -1;
    return ran;
}

Ran runGang(const std::vector<std::string>& args) {
    support::Process gang(gangOptions(args));
    return finish(gang);
}

// Splits the text at newlines and parses each piece. Parsing runs with exceptions off, so a broken
// line becomes a discarded value, which is no object and fails the check with the line's text
// instead of ending the test.
std::vector<nlohmann::json> jsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(nlohmann::json::parse(text.substr(start, end - start), nullptr, false));
        EXPECT_TRUE(lines.back().is_object()) << text.substr(start, end - start);
    }
    // After the last newline `start` equals the text's size. A smaller value means that a cut-off
    // line follows, such as one still being written when the gang ended.
    EXPECT_EQ(start, text.size()) << "the last line ends with a newline";
    return lines;
}

// Simulated targets that save their memory, and the station's script.
class Station : public ::testing::Test {
protected:
    // `faults` holds a trelvo-sim --fault for each target that has one ("" for none).
    void startTargets(size_t count, const std::vector<std::string>& faults = {}) {
        for (size_t i = 0; i < count; ++i) {
            std::vector<std::string> args{"--save", savePath(sims.size())};
            if (i < faults.size() && !faults[i].empty()) {
                args.push_back("--fault");
                args.push_back(faults[i]);
            }
            sims.push_back(std::make_unique<SimLauncher>("16", args));
        }
    }
    // Links of the targets from `from` up to but not including `to`, which is cut to the number of
    // targets. With six targets, links(0, 3) and links(3, 6) split them in halves.
    std::vector<std::string> links(size_t from = 0, size_t to = SIZE_MAX) const {
        std::vector<std::string> names;
        for (size_t i = from; i < std::min(to, sims.size()); ++i) names.push_back(sims[i]->link());
        return names;
    }
    std::string savePath(size_t i) const { return dir.file("target" + std::to_string(i) + ".hex"); }
    Memory saved(size_t i) {
        // The simulator is stopped before its file is read, so this ends the target's use: a test
        // calls it after the gang has finished with that unit. The link's name can still be asked
        // for afterwards.
        sims[i]->stop();
        return e2e::parseHex(dir.read("target" + std::to_string(i) + ".hex"));
    }
    // What a target holds at UNIT_AT, `size` bytes.
    std::vector<std::uint8_t> unitBytes(size_t i, size_t size) {
        const Memory memory = saved(i);
        std::vector<std::uint8_t> bytes;
        for (size_t k = 0; k < size; ++k) {
            const auto at = memory.find(UNIT_AT + static_cast<std::uint32_t>(k));
            // An address missing from the saved file counts as 0xFF, the erased value, so a unit
            // that got no number compares equal to a row of 0xFF.
            bytes.push_back(at == memory.end() ? 0xFF : at->second);
        }
        return bytes;
    }
    // Writes the image as well as the script, since RX_DATA_BLOCK names img.hex. RX_UNIT_DATA
    // comes after MASS_ERASE, which would otherwise wipe the number again.
    std::string script(const std::string& name = "job.txt") {
        dir.write("img.hex", e2e::makeHex(e2e::pattern(0x4400, 0x100, 5)));
        return dir.write(name,
                         "MODE 2xx UART 115200 /dev/ttyPLACEHOLDER\nRX_PASSWORD\nMASS_ERASE\n"
                         "RX_DATA_BLOCK img.hex\nRX_UNIT_DATA\n");
    }
    // Keeps the order of the command line: options first, then the script, then the devices.
    std::vector<std::string> gangArgs(const std::vector<std::string>& options,
                                      const std::string& scriptPath,
                                      const std::vector<std::string>& devices) {
        std::vector<std::string> args = options;
        args.push_back(scriptPath);
        args.insert(args.end(), devices.begin(), devices.end());
        return args;
    }

    // Declared before the simulators, so it is destroyed after them and their save paths stay
    // valid while they shut down.
    GangScratch dir;
    std::vector<std::unique_ptr<SimLauncher>> sims;
};

// Each case counts up from `first` over three targets. 1000 is 0x3E8, hence e8 03 in little-endian
// order; 1299 in BCD is 12 99 and carries into the next byte as 13 00. Five ASCII digits end at
// 99999, so starting at 99998 leaves numbers for two targets, and the third has to fail.
TEST_F(Station, EachOfThreeTargetsHoldsItsOwnNumberInTheChosenFormat) {
    struct Case {
        std::string format;  // --serial-format
        std::uint64_t first;
        std::vector<std::vector<std::uint8_t>> held;  // what the three targets may hold
    };
    const Case cases[] = {
        {"le32", 1000, {{0xe8, 0x03, 0, 0}, {0xe9, 0x03, 0, 0}, {0xea, 0x03, 0, 0}}},
        {"ascii:5", 99998, {{'9', '9', '9', '9', '8'}, {'9', '9', '9', '9', '9'}}},
        {"bcd:2", 1299, {{0x12, 0x99}, {0x13, 0x00}, {0x13, 0x01}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        // Drops the simulators of the case before, so that links() names just the three new ones
        // and the save files start again at target0.
        sims.clear();
        startTargets(3);
        const std::string job = script();
        const std::string store = dir.file("job-" + c.format.substr(0, 4) + ".serial");
        const Ran ran = runGang(gangArgs(
            {"--serial", std::to_string(c.first), "--serial-at", "0x1800", "--serial-format",
             c.format, "--serial-store", store, "--journal", dir.file("units.jsonl")},
            job, links()));
        // A case that lists fewer than three values says by this that the format runs out of
        // numbers, which turns the expected exit status into 1.
        const bool roomForAll = c.held.size() == 3;
        EXPECT_EQ(ran.status, roomForAll ? 0 : 1) << ran.output;
        // Which target got which number depends on who asked first; the set does not.
        std::multiset<std::vector<std::uint8_t>> held;
        const size_t size = c.held.front().size();
        for (size_t i = 0; i < 3; ++i) held.insert(unitBytes(i, size));
        std::multiset<std::vector<std::uint8_t>> expected(c.held.begin(), c.held.end());
        // The unit left without a number has to hold erased bytes, not a wrapped or shortened
        // number.
        if (!roomForAll) expected.insert(std::vector<std::uint8_t>(size, 0xFF));
        EXPECT_EQ(held, expected) << ran.output;
        if (!roomForAll) {
            EXPECT_NE(ran.output.find("[ERROR_MESSAGE]No serial number from 99998 to 99999 is "
                                      "left in " +
                                      store),
                      std::string::npos)
                << ran.output;
        }
        // The journal's name is the same for each case, so it is removed to let the next one start
        // empty.
        unlink(dir.file("units.jsonl").c_str());
        unlink(store.c_str());
    }
}

TEST_F(Station, TheJournalHasOneWholeLinePerUnitOfParallelRuns) {
    // The fault hits the second 0x10 packet with status 0x01. The image goes out in the first one,
    // so the failure comes at the unit data, when the unit already has its number.
    startTargets(4, {"", "", "cmd=0x10#2:status=0x01", ""});  // the third refuses its unit data
    const std::string job = script();
    const Ran ran = runGang(gangArgs({"--serial", "5", "--serial-at", "0x1800", "--journal",
                                      dir.file("units.jsonl"), "--events", dir.file("gang.events")},
                                     job, links()));
    EXPECT_EQ(ran.status, 1) << ran.output;
    const auto lines = jsonLines(dir.read("units.jsonl"));
    ASSERT_EQ(lines.size(), 4u) << dir.read("units.jsonl");
    std::set<std::string> devices;
    std::set<std::uint64_t> committed;
    for (const auto& line : lines) {
        SCOPED_TRACE(line.dump());
        const std::string device = line.value("device", "");
        devices.insert(device);
        // Everything checked for a line depends on whether its device is the faulty third target.
        // The order of the lines is left open, since the four units run in parallel.
        const bool bad = device == sims[2]->link();
        EXPECT_EQ(line["result"], bad ? "failed" : "programmed");
        // A class is present exactly when the unit failed: for a bad unit is_null() has to be
        // false, for a good one true.
        EXPECT_EQ(line["class"].is_null(), !bad);
        EXPECT_EQ(line["first_error"].is_string(), bad);
        EXPECT_EQ(line["script"], job);
        EXPECT_EQ(line["resolved"].get<std::string>().rfind("/dev/pts/", 0), 0u)
            << "the link's pseudo-terminal";
        ASSERT_EQ(line["images"].size(), 1u);
        EXPECT_NE(line["images"][0]["file"].get<std::string>().find("img.hex"), std::string::npos);
        EXPECT_EQ(line["images"][0]["sha256"].get<std::string>().size(), 64u);
        ASSERT_TRUE(line["serial"].is_number_unsigned());
        const std::uint64_t serial = line["serial"];
        // The expected text below fills in just the lowest byte and writes the other three as
        // zeros, so it holds for numbers under 256. Number 5 gives "0x1800:05000000".
        ASSERT_LT(serial, 256u);
        char unitData[32];
        std::snprintf(unitData, sizeof unitData, "0x1800:%02x000000",
                      static_cast<unsigned>(serial));
        EXPECT_EQ(line["unit_data"], unitData);
        if (!bad) {
            // Failed units are left out here, because a number that was handed back may turn up
            // again on a later line.
            EXPECT_TRUE(committed.insert(serial).second) << "numbers are distinct";
        }
        ASSERT_TRUE(line["out"].is_string());
        EXPECT_EQ(access(line["out"].get<std::string>().c_str(), F_OK), 0);
    }
    EXPECT_EQ(devices.size(), 4u);
    // The failed unit's number is free again; the programmed ones are 5, 6, 7 or a later one.
    EXPECT_EQ(committed.size(), 3u);
    // Four units ask for at most four numbers, 5 to 8. If the failing unit holds 5 while the
    // others ask, they get 6, 7 and 8; if it asks last, they hold 5, 6 and 7.
    EXPECT_GE(*committed.begin(), 5u);
    EXPECT_LE(*committed.rbegin(), 8u);
}

// With -j 1 the units run one after another, which makes the numbers predictable. The first takes
// 41, the second is given 42 and fails, and the third gets 42 again.
TEST_F(Station, AFailedUnitsNumberGoesToTheNextUnit) {
    startTargets(3, {"", "cmd=0x10#2:status=0x01", ""});
    const std::string job = script();
    const Ran ran = runGang(
        gangArgs({"-j", "1", "--serial", "41", "--serial-at", "0x1800", "--serial-format", "be16"},
                 job, links()));
    EXPECT_EQ(ran.status, 1) << ran.output;
    EXPECT_EQ(unitBytes(0, 2), std::vector<std::uint8_t>({0x00, 41}));
    EXPECT_EQ(unitBytes(1, 2), std::vector<std::uint8_t>({0xFF, 0xFF})) << "refused";
    EXPECT_EQ(unitBytes(2, 2), std::vector<std::uint8_t>({0x00, 42}));
    // Searches just the closing table, so that progress lines cannot satisfy the checks. Without a
    // table find() gives npos and substr() throws, which fails the test.
    const std::string table = ran.output.substr(ran.output.find("\nDevice"));
    // The table shows the device without its leading "/dev/", which is five characters long.
    EXPECT_NE(table.find(sims[0]->link().substr(5) + "  programmed      41"), std::string::npos)
        << table;
    EXPECT_NE(table.find(sims[2]->link().substr(5) + "  programmed      42"), std::string::npos)
        << table;
}

TEST_F(Station, TwoGangsSharingAStoreNeverGiveANumberTwice) {
    startTargets(6);
    const std::string job = script();
    const std::vector<std::string> options{
        "--serial", "1", "--serial-at", "0x1800", "--serial-store", dir.file("shared.serial")};
    // Both gangs are started before either is waited for, so they draw from the one store at the
    // same time.
    support::Process first(gangOptions(gangArgs(options, job, links(0, 3))));
    support::Process second(gangOptions(gangArgs(options, job, links(3, 6))));
    const Ran a = finish(first), b = finish(second);
    EXPECT_EQ(a.status, 0) << a.output;
    EXPECT_EQ(b.status, 0) << b.output;
    std::set<std::vector<std::uint8_t>> held;
    // A set swallows duplicates: if two units held the same number, fewer than six entries would
    // remain and the comparison would fail.
    for (size_t i = 0; i < 6; ++i) held.insert(unitBytes(i, 4));
    std::set<std::vector<std::uint8_t>> expected;
    for (std::uint8_t n = 1; n <= 6; ++n) expected.insert({n, 0, 0, 0});
    EXPECT_EQ(held, expected);
}

// The good script loads copy.txt, which the run itself writes first, so its absence at the start
// must not count as a missing input. The bad script names a missing file after its erase and unit
// data, and it has to be refused before even the erase is sent.
TEST_F(Station, InputsAreReadBeforeAnyTargetIsTouched) {
    startTargets(3);
    dir.write("img.hex", e2e::makeHex(e2e::pattern(0x4400, 0x40, 9)));
    struct Case {
        std::string name, lines;  // after MODE and RX_PASSWORD
        bool good;
    };
    const Case cases[] = {
        // Each run reads back the dump it wrote, under its own device's name.
        {"readback.txt",
         "MASS_ERASE\nRX_DATA_BLOCK img.hex\nTX_DATA_BLOCK 0x4400 0x40 copy.txt\nMASS_ERASE\n"
         "RX_DATA_BLOCK copy.txt\nRX_UNIT_DATA\n",
         true},
        {"late.txt", "MASS_ERASE\nRX_UNIT_DATA\nRX_DATA_BLOCK missing.hex\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same simulators serve both cases and their records keep growing, so the frames
        // already there are counted first and just the difference is judged.
        std::vector<size_t> framesBefore;
        for (const auto& sim : sims) {
            size_t frames = 0;
            // The comparison gives true or false, which adds 1 for a line that begins with "frame
            // " and 0 for another.
            for (const auto& line : sim->record()) frames += line.rfind("frame ", 0) == 0;
            framesBefore.push_back(frames);
        }
        const std::string job =
            dir.write(c.name, "MODE 2xx UART 115200 /dev/ttyPLACEHOLDER\nRX_PASSWORD\n" + c.lines);
        const std::string journal = dir.file(c.name + ".jsonl");
        const Ran ran =
            runGang(gangArgs({"--serial", "1", "--serial-at", "0x1800", "--serial-store",
                              dir.file("pre.serial"), "--journal", journal},
                             job, links()));
        EXPECT_EQ(ran.status, c.good ? 0 : 1) << ran.output;
        const auto lines = jsonLines(dir.read(c.name + ".jsonl"));
        ASSERT_EQ(lines.size(), 3u);
        for (const auto& line : lines) {
            EXPECT_EQ(line["result"], c.good ? "programmed" : "failed") << line;
            EXPECT_EQ(line["class"], c.good ? nlohmann::json(nullptr) : nlohmann::json("input"))
                << line;
        }
        for (size_t i = 0; i < sims.size(); ++i) {
            size_t frames = 0;
            for (const auto& line : sims[i]->record()) frames += line.rfind("frame ", 0) == 0;
            if (c.good) {
                EXPECT_GT(frames, framesBefore[i]);
                const std::string tag = sims[i]->link().substr(5);  // after /dev/
                EXPECT_EQ(dir.list("copy_" + tag, ".txt").size(), 1u) << tag;
            } else {
                EXPECT_EQ(frames, framesBefore[i]) << "nothing reaches the target";
            }
        }
    }
    // The refused runs handed their numbers back.
    EXPECT_EQ(SerialStore::open(dir.file("pre.serial"), 1, 100)->committed(),
              std::vector<std::uint64_t>({1, 2, 3}));
}

// The process `pid` has ended: no such process, or one that only waits to be reaped.
bool gone(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// Polls `done` every 50 ms for up to the test's time-out.
template <typename Done>
bool eventually(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(TIMEOUT_SECONDS);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        usleep(50000);
    }
    return true;
}

TEST_F(Station, AGangKilledAfterTheUnitDataLeavesTheNumberVoidAndItsRunDiesWithIt) {
    startTargets(2);
    const std::string job = script();
    const std::string killed = dir.write(
        "held.txt",
        "MODE 2xx UART 115200 /dev/ttyPLACEHOLDER\nRX_PASSWORD\nMASS_ERASE\n"
        "RX_DATA_BLOCK img.hex\nRX_UNIT_DATA\nDELAY 600000\n");
    const std::string store = dir.file("line.serial"), journal = dir.file("units.jsonl");
    const std::vector<std::string> station{"--serial", "1000", "--serial-at", "0x1800",
                                           "--serial-store", store, "--journal", journal};
    support::Process first(gangOptions(gangArgs(station, killed, links(0, 1))));
    // The run echoes the line after RX_UNIT_DATA once the unit data's CRC check has passed.
    const std::string tag = sims[0]->link().substr(5);
    ASSERT_TRUE(eventually([&] {
        const auto outs = dir.list("held_" + tag, ".out");
        return outs.size() == 1 && dir.read(outs[0]).find("DELAY 600000") != std::string::npos;
    })) << first.out();
    const std::string out = dir.read(dir.list("held_" + tag, ".out")[0]);
    ASSERT_NE(out.find("CRC check match!"), std::string::npos) << out;
    const std::string gangPid = std::to_string(first.pid());
    std::istringstream children(readFile("/proc/" + gangPid + "/task/" + gangPid + "/children"));
    pid_t run = 0;
    ASSERT_TRUE(children >> run) << "the gang's run";
    first.signal(SIGKILL);
    ASSERT_TRUE(first.wait(std::chrono::seconds(TIMEOUT_SECONDS)));
    if (!eventually([&] { return gone(run); })) {
        ADD_FAILURE() << "the run outlived its gang";
        kill(run, SIGKILL);
    }
    EXPECT_EQ(unitBytes(0, 4), std::vector<std::uint8_t>({0xe8, 0x03, 0, 0})) << "1000 is on it";

    const Ran next = runGang(gangArgs(station, job, links(1, 2)));
    EXPECT_EQ(next.status, 0) << next.output;
    EXPECT_EQ(unitBytes(1, 4), std::vector<std::uint8_t>({0xe9, 0x03, 0, 0})) << next.output;
    EXPECT_NE(next.output.find("\nVoid serial numbers in " + store +
                               " (their units may hold them; never handed out again): 1000\n"),
              std::string::npos)
        << next.output;
    const auto numbers = SerialStore::open(store, 1000, 2000);
    EXPECT_EQ(numbers->voided(), std::vector<std::uint64_t>({1000}));
    EXPECT_EQ(numbers->committed(), std::vector<std::uint64_t>({1001}));
    const auto lines = jsonLines(dir.read("units.jsonl"));
    ASSERT_EQ(lines.size(), 1u) << "the killed gang wrote no line";
    EXPECT_EQ(lines[0]["serial"], 1001);
}

TEST_F(Station, ListShowsTheSimulatorsLinks) {
    startTargets(2);
    const Ran ran = runGang({"--list"});
    EXPECT_EQ(ran.status, 0) << ran.output;
    for (const auto& link : links()) {
        char target[256] = {};
        // readlink() adds no terminating zero. The buffer starts out zeroed and one byte is held
        // back, so `target` is a proper string. Failure gives -1, which this check catches too.
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        // The newlines at both ends make this match a whole line of the list and not a part of a
        // longer one.
        EXPECT_NE(ran.output.find("\n" + link + "  pseudo-terminal " + target + "\n"),
                  std::string::npos)
            << ran.output;
    }
}

TEST_F(Station, ALoopSlotProgramsEachBoardAsItIsPlacedAndTakenOff) {
    const std::string job = script();
    // The slot's stable name; each board is another simulator behind it.
    const std::string slot = dir.file("slot1");
    support::Process gang(gangOptions(gangArgs(
        {"--loop", "--serial", "70", "--serial-at", "0x1800", "--journal", dir.file("units.jsonl")},
        job, {slot})));
    const std::string& output = gang.out();
    constexpr size_t BOARDS = 3;
    for (size_t board = 0; board < BOARDS; ++board) {
        SCOPED_TRACE(board);
        startTargets(1);
        const std::string staged = dir.file("slot1.new");
        ASSERT_EQ(symlink(sims.back()->link().c_str(), staged.c_str()), 0);
        ASSERT_EQ(rename(staged.c_str(), slot.c_str()), 0);
        const std::string done = "slot1: programmed";
        ASSERT_EQ(gang.readUntil(
                      [&] {
                          size_t found = 0;
                          for (size_t at = 0; (at = output.find(done, at)) != std::string::npos;
                               ++at)
                              ++found;
                          return found > board;
                      },
                      std::chrono::seconds(TIMEOUT_SECONDS)),
                  support::Process::ReadEnd::Enough)
            << output;
        EXPECT_EQ(unitBytes(sims.size() - 1, 4),
                  std::vector<std::uint8_t>({static_cast<std::uint8_t>(70 + board), 0, 0, 0}));
        usleep(1000000);  // the board is off: its simulator has stopped and its link is gone
    }
    gang.signal(SIGTERM);
    const Ran ran = finish(gang);
    EXPECT_EQ(ran.status, 143) << ran.output;
    EXPECT_NE(
        ran.output.find(
            "\nDevice  Programmed  Failed  Stopped\nslot1            3       0        0\n"
                  "3 programmed, 0 failed, 0 stopped\n"),
        std::string::npos)
        << ran.output;
    EXPECT_EQ(dir.list("job_slot1-", ".out").size(), BOARDS);
    const auto lines = jsonLines(dir.read("units.jsonl"));
    ASSERT_EQ(lines.size(), BOARDS);
    for (size_t i = 0; i < BOARDS; ++i) {
        EXPECT_EQ(lines[i]["serial"], 70 + i);
        EXPECT_EQ(lines[i]["device"], slot);
        EXPECT_EQ(lines[i]["result"], "programmed");
    }
}

}  // namespace
