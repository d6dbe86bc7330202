// Gang benchmark: eight simulated targets with the line's timing emulated, programmed with a
// 64 KB image at once, against one target alone. Prints figures only; asserts nothing.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Gang.h"
#include "PlainView.h"
#include "ResultTable.h"
#include "SerialStore.h"
#include "e2e/E2eHarness.h"
#include "e2e/ImageFiles.h"

extern char** environ;

using namespace e2e;

namespace {

constexpr size_t GANG_SIZE = 8;
constexpr uint32_t IMAGE_START = 0x10000;
constexpr uint32_t IMAGE_LENGTH = 0x10000;
// The goals are only printed beside the measured ratios; nothing compares them, so a missed goal
// changes neither the output's form nor the exit code.
constexpr double RATIO_GOAL = 1.15;
constexpr double STATION_RATIO_GOAL = 1.05;
constexpr std::uint64_t FIRST_SERIAL = 1000;
// Lies below IMAGE_START, so the serial number and the image, which covers 0x10000 to 0x1FFFF, do
// not overlap.
constexpr std::uint32_t SERIAL_AT = 0x1800;

// What one gang run leaves behind: the wall time of the whole run and one record per unit with its
// own time, memory and result.
struct Figures {
    double seconds = 0;
    std::vector<RunRecord> runs;
};

// trelvo from the build, unless TRELVO_BIN names another.
std::string trelvoPath() {
    const char* chosen = std::getenv("TRELVO_BIN");
    // A variable that is set but empty counts as not set, so the built-in path is used then.
    return chosen && *chosen ? chosen : TRELVO_BIN;
}

// With `station`, every unit gets a serial number from a store and a journal line.
Figures programOnce(const TempDir& dir, const std::string& script, size_t targets,
                    bool station = false) {
    // The simulators and the store are declared before the gang and so outlive it: settings hold
    // only a raw pointer to the store and the link names of the simulators.
    std::vector<std::unique_ptr<SimTarget>> sims;
    Gang::Settings settings;
    std::unique_ptr<SerialStore> store;
    if (station) {
        // Both station runs pass the same directory, so the second one opens the serial file the
        // first one left there.
        store = SerialStore::open(dir.file("station.serial"), FIRST_SERIAL, 0xFFFFFFFF);
        settings.serials = store.get();
        settings.serialAt = SERIAL_AT;
        settings.journal = dir.file("station.jsonl");
        settings.station = "bench";
    }
    settings.command = {trelvoPath()};
    // The environment is a null-terminated array; each entry is copied as "NAME=value".
    for (char** entry = environ; entry && *entry; ++entry)
        settings.environment.emplace_back(*entry);
    settings.script = dir.file(script);
    for (size_t i = 0; i < targets; ++i) {
        sims.push_back(
            std::make_unique<SimTarget>("16", std::vector<std::string>{"--line-timing"}));
        settings.devices.push_back(sims.back()->link());
    }
    std::ostringstream console;
    PlainView view(console);
    Gang gang(settings, view);
    // The clock starts once the simulators and the gang are constructed, so their set-up is not
    // counted and one target compares fairly with eight.
    const auto start = std::chrono::steady_clock::now();
    gang.run();
    Figures figures;
    figures.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.runs = gang.runs();
    return figures;
}

void printRuns(const Figures& figures) {
    long most = 0;
    for (const auto& run : figures.runs) {
        // Starts from 0, so an empty list of runs prints 0 KB as its highest peak.
        most = std::max(most, run.maxRssKilobytes);
        const std::string serial = run.serial ? "serial " + std::to_string(*run.serial) : "";
        std::printf("  %-20s %-10s %8.3f s  peak memory %6ld KB  %s%s\n", run.name.c_str(),
                    ResultTable::result(run).c_str(), run.seconds, run.maxRssKilobytes,
                    serial.c_str(), run.detail.c_str());
    }
    std::printf("  highest peak memory of one trelvo run: %ld KB\n", most);
}

// True for an empty list as well, since it only looks for a run that ended in another state.
bool allProgrammed(const Figures& figures) {
    for (const auto& run : figures.runs) {
        if (run.state != RunRecord::State::Programmed) return false;
    }
    return true;
}

}  // namespace

int main() {
    std::printf(
        "Trelvo gang benchmark (%zu trelvo-sim targets, --line-timing, 115200, 64 KB image)\n",
        GANG_SIZE);
    std::printf("trelvo: %s\n\n", trelvoPath().c_str());
    TempDir dir;
    dir.write("image.hex", makeHex(pattern(IMAGE_START, IMAGE_LENGTH, 3)));
    // The port here is a placeholder; the simulators' links reach the gang through
    // settings.devices, which lets one script serve one target or eight.
    dir.write("flash.txt",
              "MODE 2xx UART 115200 /dev/ttyPLACEHOLDER\nRX_PASSWORD\nMASS_ERASE\nRX_DATA_BLOCK "
              "image.hex\n");

    const Figures alone = programOnce(dir, "flash.txt", 1);
    std::printf("one target alone: %8.3f s\n", alone.seconds);
    printRuns(alone);
    const Figures gang = programOnce(dir, "flash.txt", GANG_SIZE);
    std::printf("%zu targets at once: %8.3f s\n", GANG_SIZE, gang.seconds);
    printRuns(gang);

    // With 10.0 s alone and 10.5 s for the gang this gives 1.05; a ratio near 1 means the targets
    // barely slow each other down. A zero time prints 0 instead of dividing by it.
    const double ratio = alone.seconds > 0 ? gang.seconds / alone.seconds : 0.0;
    std::printf("\ngang time / one target's time: %.3f (goal: at most %.2f)\n", ratio, RATIO_GOAL);

    // A station: the same, with a serial number written and checked and a journal line per unit.
    dir.write("station.txt",
              "MODE 2xx UART 115200 /dev/ttyPLACEHOLDER\nRX_PASSWORD\nMASS_ERASE\nRX_DATA_BLOCK "
              "image.hex\nRX_UNIT_DATA\n");
    const Figures slot = programOnce(dir, "station.txt", 1, true);
    std::printf("\nstation, one slot alone: %8.3f s\n", slot.seconds);
    printRuns(slot);
    const Figures slots = programOnce(dir, "station.txt", GANG_SIZE, true);
    std::printf("station, %zu slots at once: %8.3f s\n", GANG_SIZE, slots.seconds);
    printRuns(slots);
    // Measured against one station slot and not the plain run, so the cost of the serial number
    // and journal is on both sides.
    const double stationRatio = slot.seconds > 0 ? slots.seconds / slot.seconds : 0.0;
    std::printf("\nstation: %zu slots / one slot: %.3f (goal: at most %.2f)\n", GANG_SIZE,
                stationRatio, STATION_RATIO_GOAL);
    // A run that failed early would make its time look good, so the figures carry a warning; the
    // exit code stays 0.
    if (!allProgrammed(alone) || !allProgrammed(gang) || !allProgrammed(slot) ||
        !allProgrammed(slots)) {
        std::printf(
            "note: not every run programmed its target; the figures do not measure programming\n");
    }
    return 0;
}
