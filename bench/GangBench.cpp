// Gang benchmark: eight simulated targets with the line's timing emulated, programmed with a
// 64 KB image at once, against one target alone. Prints figures only; asserts nothing.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Gang.h"
#include "OperatorStation.h"
#include "PlainView.h"
#include "ResultTable.h"
#include "LineLedger.h"
#include "SerialStore.h"
#include "TwoViews.h"
#include "support/PgServer.h"
#include "e2e/E2eHarness.h"
#include "e2e/ImageFiles.h"
#include "support/Process.h"

// Measures by building new simulators and a new Gang for each measurement, timing only the gang's
// run, and comparing pairs of such times as ratios. programOnce does one measurement and returns
// its Figures; main pairs one target with eight, one station slot with eight, a station without
// and with its page open, and the file store with the ledger. All measurements share one temporary
// folder, and main writes the image and each script there before the runs that name them. A unit
// that was not programmed leads to a printed note and leaves the exit status at 0.
extern char** environ;

using namespace e2e;

namespace {

constexpr size_t GANG_SIZE = 8;
// The image covers 0x10000 to 0x1FFFF (0x10000 + 0x10000 - 1), so the serial number at SERIAL_AT,
// 0x1800, lies outside it and neither overwrites the other.
constexpr uint32_t IMAGE_START = 0x10000;
constexpr uint32_t IMAGE_LENGTH = 0x10000;
// The goals are only printed beside the measured ratios. At 1.15, a single target that takes 10 s
// would allow the eight together 11.5 s.
constexpr double RATIO_GOAL = 1.15;
constexpr double STATION_RATIO_GOAL = 1.05;
constexpr std::uint64_t FIRST_SERIAL = 1000;
constexpr std::uint32_t SERIAL_AT = 0x1800;
constexpr double PAGE_RATIO_GOAL = 1.02;
constexpr int PAGE_ROUNDS = 3;  // each way, taken in turns; the medians are compared
// An upper limit, not a fixed wait: programOnce goes on as soon as the page has a stream, and
// after this time it goes on without one.
constexpr auto BROWSER_READY = std::chrono::seconds(60);

// What one call of programOnce measured. The round trips stay 0 when the call had no ledger.
struct Figures {
    double seconds = 0;
    std::vector<RunRecord> runs;
    unsigned long ledgerRoundTrips = 0;  // during the run
};

// trelvo from the build, unless TRELVO_BIN names another.
std::string trelvoPath() {
    const char* chosen = std::getenv("TRELVO_BIN");
    // A variable that is set but empty counts as unset, so the path built in is used then too.
    return chosen && *chosen ? chosen : TRELVO_BIN;
}

// A headless Chromium with `url` open, until destroyed.
std::unique_ptr<support::Process> openBrowser(const TempDir& dir, const std::string& url) {
    support::Process::Options options;
    options.command = {"/usr/bin/chromium",
                       "--headless",
                       "--disable-gpu",
                       "--disable-quic",
                       "--no-first-run",
                       "--disable-background-networking",
                       "--disable-component-update",
                       "--disable-sync",
                       "--user-data-dir=" + dir.file("browser-profile")};
    // Chromium refuses to start as root with its sandbox on, so the switch is added for root only;
    // other users keep the sandbox.
    if (geteuid() == 0) options.command.push_back("--no-sandbox");
    options.command.push_back(url);
    options.out = support::Process::Sink::null();
    options.err = support::Process::Sink::null();
    return std::make_unique<support::Process>(options);
}

// With `station`, every unit gets a serial number from a store and a journal line; with
// `ledgerAt` (a connection string) from the line's ledger instead, which records it too; with
// `page`, the operator page is served and open in a browser.
Figures programOnce(const TempDir& dir, const std::string& script, size_t targets,
                    bool station = false, bool page = false, const std::string& ledgerAt = "") {
    // Declared first and so destroyed last: the simulators outlive the gang and the page that use
    // their links. The store and the ledger likewise come before the gang, because settings holds
    // bare pointers to them.
    std::vector<std::unique_ptr<SimTarget>> sims;
    Gang::Settings settings;
    std::unique_ptr<SerialStore> store;
    std::unique_ptr<LineLedger> ledger;
    // The ledger takes precedence: with a connection string given, `station` is not looked at and
    // no file store is opened.
    if (!ledgerAt.empty()) {
        LineLedger::Settings line;
        line.conninfo = ledgerAt;
        line.station = "bench";
        line.range = LineLedger::Range{"bench", FIRST_SERIAL, 0xFFFFFFFF, "le32"};
        ledger = LineLedger::open(line);
        settings.ledger = ledger.get();
        settings.serialAt = SERIAL_AT;
        settings.journal = dir.file("ledger.jsonl");
        settings.station = "bench";
    } else if (station) {
        // main passes the same folder each time, so all runs with the file store open this one
        // path, one after another.
        store = SerialStore::open(dir.file("station.serial"), FIRST_SERIAL, 0xFFFFFFFF);
        settings.serials = store.get();
        settings.serialAt = SERIAL_AT;
        settings.journal = dir.file("station.jsonl");
        settings.station = "bench";
    }
    settings.command = {trelvoPath()};
    // Hands the gang a copy of this process's whole environment, entry by entry up to the null
    // pointer that ends the list.
    for (char** entry = environ; entry && *entry; ++entry)
        settings.environment.emplace_back(*entry);
    settings.script = dir.file(script);
    for (size_t i = 0; i < targets; ++i) {
        sims.push_back(
            std::make_unique<SimTarget>("16", std::vector<std::string>{"--line-timing"}));
        // Devices are in the order of the simulators. The list must be complete before the
        // operator page and the gang are made below, as both are given it.
        settings.devices.push_back(sims.back()->link());
    }
    std::ostringstream console;
    PlainView plain(console);
    // The gang reports to a single view: the plain one, or with a page the pair that joins the
    // plain view and the page's.
    GangView* view = &plain;
    std::unique_ptr<OperatorStation> operatorPage;
    std::unique_ptr<TwoViews> both;
    std::unique_ptr<support::Process> browser;
    // The view and the control have to be in place before the gang is constructed. Port 0 lets the
    // system pick a free port, so the address for the browser can be put together only after
    // start().
    if (page) {
        operatorPage = std::make_unique<OperatorStation>(
            OperatorStation::Settings{HttpEndpoint::parse("127.0.0.1:0"), "", settings.script,
                                      settings.devices, false, "bench", ""},
            console);
        both = std::make_unique<TwoViews>(plain, operatorPage->view());
        view = both.get();
        settings.control = &operatorPage->control();
        operatorPage->start();
        browser = openBrowser(
            dir, "http://127.0.0.1:" + std::to_string(operatorPage->http().port()) + "/");
        const auto until = std::chrono::steady_clock::now() + BROWSER_READY;
        // Looks every 10 ms for the browser's stream, so that its start-up is over before the
        // clock starts. If none comes, the run is still timed and the note tells the reader what
        // the figure lacks.
        while (operatorPage->http().streams() == 0 && std::chrono::steady_clock::now() < until)
            usleep(10000);
        if (operatorPage->http().streams() == 0)
            std::printf("note: the browser did not open the page; the figure is without one\n");
    }
    Gang gang(settings, *view);
    // Started only here, so launching simulators, opening the store or ledger and loading the page
    // do not count towards the time.
    const auto start = std::chrono::steady_clock::now();
    // The ledger has been open since before this point. Subtracting the count so far leaves the
    // round trips of the run itself: 12 before and 52 after give 40.
    const unsigned long tripsBefore = ledger ? ledger->roundTrips() : 0;
    gang.run();
    Figures figures;
    if (ledger) figures.ledgerRoundTrips = ledger->roundTrips() - tripsBefore;
    figures.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.runs = gang.runs();
    return figures;
}

void printRuns(const Figures& figures) {
    long most = 0;
    for (const auto& run : figures.runs) {
        most = std::max(most, run.maxRssKilobytes);
        const std::string serial = run.serial ? "serial " + std::to_string(*run.serial) : "";
        std::printf("  %-20s %-10s %8.3f s  peak memory %6ld KB  %s%s\n", run.name.c_str(),
                    ResultTable::result(run).c_str(), run.seconds, run.maxRssKilobytes,
                    serial.c_str(), run.detail.c_str());
    }
    std::printf("  highest peak memory of one trelvo run: %ld KB\n", most);
}

// One run in any other state makes this false; a Figures without runs gives true.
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
    dir.write("flash.txt",
              "MODE 2xx UART 115200 /dev/ttyPLACEHOLDER\nRX_PASSWORD\nMASS_ERASE\nRX_DATA_BLOCK "
              "image.hex\n");

    const Figures alone = programOnce(dir, "flash.txt", 1);
    std::printf("one target alone: %8.3f s\n", alone.seconds);
    printRuns(alone);
    const Figures gang = programOnce(dir, "flash.txt", GANG_SIZE);
    std::printf("%zu targets at once: %8.3f s\n", GANG_SIZE, gang.seconds);
    printRuns(gang);

    // A time of zero would divide by zero, so the ratio is then printed as 0.000, which means not
    // measured rather than fast. The ratios below do the same.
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
    const double stationRatio = slot.seconds > 0 ? slots.seconds / slot.seconds : 0.0;
    std::printf("\nstation: %zu slots / one slot: %.3f (goal: at most %.2f)\n", GANG_SIZE,
                stationRatio, STATION_RATIO_GOAL);

    // The same station with its operator page open in a browser, in turns with one without.
    std::vector<double> without, with;
    // Gathered over the rounds, since the Figures of each round are gone when it ends; one failure
    // in any round keeps it false.
    bool pageRunsProgrammed = true;
    for (int round = 0; round < PAGE_ROUNDS; ++round) {
        // Both ways run within each round, so a slow change in the machine's load falls on both
        // rather than on one side of the comparison.
        const Figures plainRun = programOnce(dir, "station.txt", GANG_SIZE, true);
        const Figures pageRun = programOnce(dir, "station.txt", GANG_SIZE, true, true);
        without.push_back(plainRun.seconds);
        with.push_back(pageRun.seconds);
        pageRunsProgrammed =
            pageRunsProgrammed && allProgrammed(plainRun) && allProgrammed(pageRun);
        std::printf(
            "station, %zu slots, round %d: without the page %8.3f s, with it open in a "
            "browser %8.3f s\n",
            GANG_SIZE, round + 1, plainRun.seconds, pageRun.seconds);
    }
    // Takes its own copy, so sorting leaves the caller's list in order. Three rounds give index 3
    // / 2 = 1, the middle value; an even count would give the upper of the two middle ones.
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const double pageRatio = median(without) > 0 ? median(with) / median(without) : 0.0;
    std::printf(
        "station with the operator page open / without (medians of %d): %.3f (goal: at "
        "most %.2f)\n",
        PAGE_ROUNDS, pageRatio, PAGE_RATIO_GOAL);

    // The same eight slots with the line's ledger (a PostgreSQL server of the benchmark's own,
    // on a Unix socket) instead of the file store; each the better of two tries.
    support::PgServer server;
    // The tries alternate between file store and ledger, so that neither gets both of the earlier
    // turns.
    Figures files = programOnce(dir, "station.txt", GANG_SIZE, true);
    Figures ledgered = programOnce(dir, "station.txt", GANG_SIZE, true, false, server.conninfo());
    const Figures files2 = programOnce(dir, "station.txt", GANG_SIZE, true);
    const Figures ledgered2 = programOnce(dir, "station.txt", GANG_SIZE, true, false, server.conninfo());
    // The whole Figures is replaced, not just the time, so the runs and round trips printed below
    // belong to the same try as the seconds.
    if (files2.seconds < files.seconds) files = files2;
    if (ledgered2.seconds < ledgered.seconds) ledgered = ledgered2;
    std::printf("\nstation, %zu slots, file store:  %8.3f s\n", GANG_SIZE, files.seconds);
    std::printf("station, %zu slots, line ledger: %8.3f s\n", GANG_SIZE, ledgered.seconds);
    printRuns(ledgered);
    const double ledgerRatio = files.seconds > 0 ? ledgered.seconds / files.seconds : 0.0;
    std::printf("\nstation: ledger / file store: %.3f (goal: at most %.2f)\n", ledgerRatio,
                STATION_RATIO_GOAL);
    // The cast keeps the fraction: 42 round trips for 8 units print as 5.25, where whole-number
    // division would give 5.
    std::printf("ledger round trips per unit: %.2f (%lu for %zu units, lease renewals included)\n",
                static_cast<double>(ledgered.ledgerRoundTrips) / GANG_SIZE,
                ledgered.ledgerRoundTrips, GANG_SIZE);
    if (!allProgrammed(alone) || !allProgrammed(gang) || !allProgrammed(slot) ||
        !allProgrammed(slots) || !pageRunsProgrammed || !allProgrammed(files) ||
        !allProgrammed(ledgered)) {
        std::printf(
            "note: not every run programmed its target; the figures do not measure programming\n");
    }
    return 0;
}
