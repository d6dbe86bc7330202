// trelvo-gang against several simulated targets at once: one trelvo per device, each given
// its device through TRELVO_DEVICE, stopped at its first error by TRELVO_STRICT and reporting
// to the gang through TRELVO_EVENTS.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/E2eHarness.h"
#include "e2e/ImageFiles.h"
#include "e2e/ScriptRun.h"

using namespace e2e;

namespace {

// Each test starts its simulated targets with startTargets, has writeScript write one image and
// one script for all of them, and hands that script and the device names to runGang. The checks
// draw on the gang's exit status and output, the files left in the fixture's directory, and the
// memory the targets saved. Index i ties a target, its device name and its save file together
// across sims, devices and saved. Because saved stops the target, it is called only after the gang
// has finished.
constexpr int GANG_TIMEOUT_SECONDS = 240;
// writeScript and the first test spell these two numbers out as text, so 0x4400 and 0x800 have to
// change there too.
constexpr uint32_t IMAGE_START = 0x4400;
constexpr uint32_t IMAGE_LENGTH = 0x800;

// CRC-16/CCITT-FALSE as the target computes it for CRC_CHECK.
uint16_t crcOf(const Memory& memory) {
    uint16_t crc = 0xFFFF;
    // Addresses play no part in the sum: the values are taken in ascending order, so the result
    // fits an address range only while the image has no gaps.
    for (const auto& [address, value] : memory) {
        // The byte enters at the top because bits leave from bit 15. A lone 0xFF turns 0xFFFF into
        // 0x00FF, and eight shifts without the polynomial then give 0xFF00.
        crc ^= static_cast<uint16_t>(value << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

RunResult runGang(const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment = {}) {
    return runProgram(TRELVO_GANG_BIN, arguments, "", GANG_TIMEOUT_SECONDS, environment);
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned;
// /dev/pts/5 gives 5.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The gang learns each run's result from its event stream; a trelvo that writes none fails
// every run, so these tests wait for one that does.
bool trelvoWritesEvents() {
    TempDir probe;
    const std::string script = probe.write("probe.txt", "// nothing to do\n");
    runTrelvo({script}, "", 30, {"TRELVO_EVENTS=" + probe.file("probe.events")});
    return probe.exists("probe.events") &&
           probe.read("probe.events").find("\"run_end\"") != std::string::npos;
}

// Several simulated targets of the 16-bit family, each saving its memory to a file of its own,
// and the script that programs and verifies the image on them.
class GangE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (!trelvoWritesEvents())
            GTEST_SKIP() << "this build's trelvo writes no event stream through TRELVO_EVENTS";
    }

    // SIZE_MAX equals no index, so by default no target is faulty. Numbering starts at 0 on each
    // call, so a second call in one test would reuse the save file names.
    void startTargets(size_t count, size_t faulty = SIZE_MAX) {
        for (size_t i = 0; i < count; ++i) {
            std::vector<std::string> args{"--save",
                                          dir.file("target" + std::to_string(i) + ".hex")};
            if (i == faulty) {
                args.push_back("--fault");
                args.push_back("cmd=0x10#3:status=0x01");  // refuses the third write
            }
            sims.push_back(std::make_unique<SimTarget>("16", args));
            devices.push_back(sims.back()->link());
        }
    }

    // The device in the MODE line is only a placeholder, replaced for each run through
    // TRELVO_DEVICE. The name flash.txt matters: the first test looks for logs that begin with
    // flash_.
    std::string writeScript() {
        dir.write("img.hex", makeHex(image, 16));
        char crc[16];
        std::snprintf(crc, sizeof crc, "0x%04x", crcOf(image));
        return dir.write("flash.txt",
                         "LOG\n"
                         "MODE 2xx UART 115200 /dev/ttyPLACEHOLDER\n"
                         "RX_PASSWORD\n"
                         "MASS_ERASE\n"
                         "RX_DATA_BLOCK img.hex\n"
                         "CRC_CHECK 0x4400 0x800 " +
                             std::string(crc) + "\n");
    }

    Memory saved(size_t i) {
        sims[i]->stop();
        return parseHex(dir.read("target" + std::to_string(i) + ".hex"));
    }

    // The row of the closing table for a device.
    std::string row(const std::string& output, const std::string& device) {
        const std::string text = plain(output);
        // Starting at the heading skips the progress output, which names the devices too. The
        // space after the name keeps device 5 from matching the row of 51.
        const size_t table = text.find("\nDevice ");
        if (table == std::string::npos) return "";
        const size_t at = text.find("\n" + baseName(device) + " ", table);
        if (at == std::string::npos) return "";
        return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    }

    TempDir dir;
    const Memory image = pattern(IMAGE_START, IMAGE_LENGTH, 7);
    // Members are destroyed in reverse order, so no target outlives the directory object that
    // holds its save file.
    std::vector<std::unique_ptr<SimTarget>> sims;
    std::vector<std::string> devices;
};

TEST_F(GangE2e, FourTargetsProgrammedAndVerifiedAtOnce) {
    startTargets(4);
    std::vector<std::string> args{"--events", dir.file("gang.events"), writeScript()};
    args.insert(args.end(), devices.begin(), devices.end());
    const auto run = runGang(args);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    const std::string events = dir.read("gang.events");
    EXPECT_NE(events.find(R"({"event":"gang_end")"), std::string::npos) << events;
    EXPECT_NE(events.find(R"("programmed":4)"), std::string::npos) << events;

    // All started before the first one ended.
    const size_t firstEnd = run.output.find(": programmed (");
    for (const auto& device : devices) {
        SCOPED_TRACE(device);
        const size_t started = run.output.find(baseName(device) + ": started\n");
        ASSERT_NE(started, std::string::npos) << run.output;
        // A gang that ran fewer than four at a time would start the last device only after some
        // run had ended.
        EXPECT_LT(started, firstEnd);
        EXPECT_TRUE(std::regex_match(row(run.output, device),
                                     std::regex(baseName(device) + R"( +programmed +\d+\.\d s)")))
            << row(run.output, device);
    }
    EXPECT_NE(run.output.find("\n4 of 4 programmed\n"), std::string::npos) << run.output;

    for (size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE(devices[i]);
        EXPECT_TRUE(holdsExactly(saved(i), image));
        // The log beside the script is named after the device, and the console output like it.
        const std::string stem = "flash_" + baseName(devices[i]) + "_";
        // The closing underscore of the stem keeps flash_5_ from covering the files of device 51.
        // The count is asserted because logs[0] and logs[1] are read below.
        const auto logs = dir.list(stem);
        ASSERT_EQ(logs.size(), 2u) << ::testing::PrintToString(dir.list());
        const std::regex named(stem + R"(\d{4}[A-Z][a-z]{2}\d{2}_\d{6}\.(log|out))");
        for (const auto& name : logs) EXPECT_TRUE(std::regex_match(name, named)) << name;
        const std::string log = logs[0].substr(logs[0].size() - 4) == ".log" ? logs[0] : logs[1];
        const std::string out = log.substr(0, log.size() - 4) + ".out";
        EXPECT_TRUE(dir.exists(out)) << out;
        // The gang's own events name the same two files.
        EXPECT_NE(events.find("/" + log + "\""), std::string::npos) << events;
        EXPECT_NE(events.find("/" + out + "\""), std::string::npos) << events;
        EXPECT_NE(dir.read(log).find("\tCRC check match!\n"), std::string::npos) << dir.read(log);
        const std::string console = plain(dir.read(out));
        EXPECT_NE(console.find("\nCRC_CHECK 0x4400 0x800 "), std::string::npos) << console;
        EXPECT_NE(console.find("\n\tCRC check match!\n"), std::string::npos) << console;
    }
}

TEST_F(GangE2e, AFaultyTargetFailsAloneWithItsErrorInTheTable) {
    startTargets(4, 2);
    std::vector<std::string> args{writeScript()};
    args.insert(args.end(), devices.begin(), devices.end());
    const auto run = runGang(args);
    EXPECT_EQ(run.exitStatus, 1) << run.output;
    for (size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE(devices[i]);
        if (i == 2) {
            // The whole row must match, so the error text has to stand right after the time, while
            // the rows of the other targets must end at the time.
            EXPECT_TRUE(
                std::regex_match(row(run.output, devices[i]),
                                 std::regex(baseName(devices[i]) +
                                            R"( +failed +\d+\.\d s  Flash write check failed!)")))
                << run.output;
            EXPECT_NE(run.output.find(baseName(devices[i]) + ": failed ("), std::string::npos);
            // Two blocks of 256 bytes landed before the refusal; nothing after it.
            EXPECT_TRUE(holdsExactly(
                saved(i), Memory(image.begin(), image.lower_bound(IMAGE_START + 0x200))));
        } else {
            EXPECT_TRUE(
                std::regex_match(row(run.output, devices[i]),
                                 std::regex(baseName(devices[i]) + R"( +programmed +\d+\.\d s)")))
                << run.output;
            EXPECT_TRUE(holdsExactly(saved(i), image));
        }
    }
    EXPECT_NE(run.output.find("\n3 of 4 programmed\n"), std::string::npos) << run.output;
}

TEST_F(GangE2e, OneJobProgramsTheTargetsOneAfterAnother) {
    startTargets(3);
    std::vector<std::string> args{"--jobs", "1", writeScript()};
    args.insert(args.end(), devices.begin(), devices.end());
    const auto run = runGang(args);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    // Carried across both loops: each search starts at the previous hit, so the six lines must
    // come as started, programmed, started and so on. With overlapping runs the next start would
    // lie behind the search position and not be found.
    size_t at = 0;
    for (const auto& device : devices) {
        for (const std::string event : {": started\n", ": programmed ("}) {
            const size_t found = run.output.find(baseName(device) + event, at);
            ASSERT_NE(found, std::string::npos)
                << "out of order: " << baseName(device) << event << "\n"
                << run.output;
            at = found;
        }
    }
    for (size_t i = 0; i < devices.size(); ++i)
        EXPECT_TRUE(holdsExactly(saved(i), image)) << devices[i];
}

}  // namespace

// The runs take the gang's environment: a TRELVO_SETTLE_MS they refuse fails each of them with
// a usage error, and one they take shortens every unit by the pauses (2 s by default).
TEST_F(GangE2e, TheRunsTakeTheSettlingPausesOfTheGangsEnvironment) {
    startTargets(2);
    std::vector<std::string> args{writeScript()};
    args.insert(args.end(), devices.begin(), devices.end());
    const auto refused = runGang(args, {"TRELVO_SETTLE_MS=soon"});
    EXPECT_EQ(refused.exitStatus, 1) << refused.output;
    const auto shortened = runGang(args, {"TRELVO_SETTLE_MS=0"});
    EXPECT_EQ(shortened.exitStatus, 0) << shortened.output;
    for (const auto& device : devices) {
        SCOPED_TRACE(device);
        EXPECT_NE(row(refused.output, device).find("(exit status 2)"), std::string::npos)
            << refused.output;
        // The unit's console output says why.
        bool named = false;
        for (const auto& name : dir.list("flash_" + baseName(device) + "_")) {
            named |= dir.read(name).find(
                         "TRELVO_SETTLE_MS must be a whole number of "
                         "milliseconds from 0 to 60000: soon") != std::string::npos;
        }
        EXPECT_TRUE(named) << ::testing::PrintToString(dir.list());
        std::smatch time;
        const std::string line = row(shortened.output, device);
        ASSERT_TRUE(std::regex_match(line, time,
                                     std::regex(baseName(device) + R"( +programmed +(\d+\.\d) s)")))
            << line;
        EXPECT_LT(std::stod(time[1]), 1.5);
    }
    for (size_t i = 0; i < devices.size(); ++i) EXPECT_TRUE(holdsExactly(saved(i), image));
}
