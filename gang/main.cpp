/*
 * Turns the command line into settings, then builds what the gang needs and runs it. The first try
 * block answers the options that only print something and returns; the second sets up the views,
 * the operator's page and one source of serial numbers, runs the gang and prints its results. The
 * gang gets plain pointers and references to objects local to main, so these are declared before
 * it and outlive it. Once the gang has run, its own status is the program's.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "DeviceList.h"
#include "EventsView.h"
#include "Gang.h"
#include "GangOptions.h"
#include "LedgerStatus.h"
#include "LineLedger.h"
#include "LiveView.h"
#include "OperatorStation.h"
#include "PlainView.h"
#include "ResultTable.h"
#include "SerialStore.h"
#include "TwoViews.h"
#include "util/JournalEntry.h"

extern char** environ;

namespace {

// Also the status when the second try block in main fails, not only for a bad command line.
constexpr int USAGE_STATUS = 2;
constexpr unsigned DEFAULT_COLUMNS = 80;

// trelvo beside this program, unless TRELVO_BIN names another.
std::string trelvoPath() {
    // A variable that is set but empty counts as unset.
    const char* chosen = std::getenv("TRELVO_BIN");
    if (chosen && *chosen) return chosen;
    char self[PATH_MAX];
    // Linux links this path to the running program, whatever the current folder or PATH. readlink
    // adds no terminating zero, so the string is built from the length it returns.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) throw std::runtime_error("[ERROR_MESSAGE]Cannot find the folder of trelvo-gang");
    const std::string path(self, static_cast<size_t>(n));
    // Keeps the slash: "/opt/bin/trelvo-gang" is cut to "/opt/bin/" and gives "/opt/bin/trelvo".
    return path.substr(0, path.find_last_of('/') + 1) + "trelvo";
}

// Lines redrawn in place on a terminal that has room for all of them; plain lines otherwise.
std::unique_ptr<GangView> makeView(size_t devices) {
    if (isatty(STDOUT_FILENO)) {
        winsize size{};
        // A terminal may report a width of 0. The size then counts as unknown, and the live view
        // is used at the default width without checking the rows.
        const bool known = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0;
        if (!known) return std::make_unique<LiveView>(std::cout, DEFAULT_COLUMNS);
        // Strictly less, so one row stays free: 24 rows take up to 23 devices, and 24 devices get
        // plain lines.
        if (devices < size.ws_row) return std::make_unique<LiveView>(std::cout, size.ws_col);
    }
    return std::make_unique<PlainView>(std::cout);
}

}  // namespace

int main(int argc, char** argv) {
    GangOptions options;
    Gang::Settings settings;
    try {
        // May be null when unset, which must not reach a std::string; parse() gets an empty one
        // instead.
        const char* ledgerVariable = std::getenv("TRELVO_LEDGER");
        options = GangOptions::parse(std::vector<std::string>(argv + 1, argv + argc),
                                     ledgerVariable ? ledgerVariable : "");
        if (options.help) {
            std::cout << GangOptions::usage();
            return 0;
        }
        if (options.version) {
            std::cout << "trelvo-gang " TRELVO_VERSION "\n";
            return 0;
        }
        if (options.list) {
            std::cout << DeviceList::report(DeviceList::serial(), DeviceList::usb()) << std::flush;
            return 0;
        }
        if (options.ledgerStatus) {
            // Has its own catch so that a ledger that cannot be read gives status 1 without the
            // hint at --help, apart from the 2 of a usage error.
            try {
                std::cout << LedgerStatus::report(*LineLedger::look(options.ledger)) << std::flush;
                return 0;
            } catch (const std::exception& e) {
                std::cerr << e.what() << std::endl;
                return 1;
            }
        }
        const std::string trelvo = trelvoPath();
        // Checked once here, so a missing program ends in one message before any view is opened or
        // serial number reserved.
        if (access(trelvo.c_str(), X_OK) != 0) {
            throw std::runtime_error("[ERROR_MESSAGE]Cannot run " + trelvo +
                                     ": not an executable file");
        }
        settings.command = {trelvo};
        // Copies this process's environment for the runs; the list ends with a null pointer.
        for (char** entry = environ; entry && *entry; ++entry)
            settings.environment.emplace_back(*entry);
        settings.script = options.script;
        settings.devices = options.devices;
        settings.jobs = options.jobs;
        settings.loop = options.loop;
        settings.journal = options.journal;
        settings.station = options.station.empty() ? journal::hostName() : options.station;
        // The journal gets a default only when there is a ledger; it must be settled here because
        // sendPending() reads it below.
        if (!options.ledger.empty() && settings.journal.empty())
            settings.journal = LineLedger::defaultJournal(options.script);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\nTry 'trelvo-gang --help'.\n";
        return USAGE_STATUS;
    }
    try {
        // A reader of --events that goes away must not end the gang.
        signal(SIGPIPE, SIG_IGN);
        const auto console = makeView(settings.devices.size());
        std::unique_ptr<GangView> events;
        std::unique_ptr<GangView> both;
        // view is the outermost view so far: the console, then console and events, then those and
        // the page. Each wrapper refers to the one before it, and this order of declaration
        // destroys a wrapper before what it wraps.
        GangView* view = console.get();
        if (!options.events.empty()) {
            // Messages about the event stream go straight to the console, not through view, so
            // they do not come back into the stream. The reference is to the console object, which
            // outlives this block.
            GangView& shown = *console;
            events = EventsView::open(options.events,
                                      [&shown](const std::string& line) { shown.message(line); });
            both = std::make_unique<TwoViews>(*console, *events);
            view = both.get();
        }
        std::unique_ptr<OperatorStation> page;
        std::unique_ptr<GangView> withPage;
        if (options.http) {
            page = std::make_unique<OperatorStation>(
                OperatorStation::Settings{*options.http, options.httpToken, options.script,
                                          options.devices, options.loop, settings.station,
                                          options.ledger},
                std::cerr);
            // Wraps whatever view is by now, so the page works with or without an event stream.
            withPage = std::make_unique<TwoViews>(*view, page->view());
            view = withPage.get();
            // Lets the gang's loop see the pauses and the stop asked for on the page; without a
            // page this pointer is not set here.
            settings.control = &page->control();
            std::cout << page->banner() << std::endl;
            page->start();
        }
        std::unique_ptr<SerialStore> serials;
        std::unique_ptr<LineLedger> ledger;
        // The ledger takes precedence: with one, numbers come from its range and the store file is
        // not opened, even if one was named. Without --serial the ledger is still opened, but with
        // no range.
        if (!options.ledger.empty()) {
            LineLedger::Settings line;
            line.conninfo = options.ledger;
            line.station = settings.station;
            line.leaseSeconds = options.leaseSeconds;
            if (options.serial) {
                line.range = LineLedger::Range{options.serialRange.empty()
                                                   ? LineLedger::defaultRange(options.script)
                                                   : options.serialRange,
                                               *options.serial, options.serialFormat.largest(),
                                               options.serialFormat.name()};
            }
            ledger = LineLedger::open(line);
            // The records an earlier gang could not send go first.
            const auto pending = ledger->sendPending(settings.journal);
            // Records the ledger refuses are reported and do not keep the gang from starting.
            for (const auto& refused : pending.refused) std::cerr << refused << std::endl;
            const unsigned sent = pending.sent;
            if (sent > 0) {
                std::cout << "Sent " << sent << " pending record" << (sent == 1 ? "" : "s")
                          << " of " << settings.journal << " to the ledger " << ledger->shown()
                          << std::endl;
            }
            settings.ledger = ledger.get();
            settings.ledgerWaitSeconds = options.ledgerWaitSeconds;
            settings.leaseSeconds = options.leaseSeconds;
            settings.serialFormat = options.serialFormat;
            settings.serialAt = options.serialAt;
        } else if (options.serial) {
            const std::string store = options.serialStore.empty()
                                          ? SerialStore::defaultPath(options.script)
                                          : options.serialStore;
            // Numbers run from the one given up to the largest the format can hold, so reserve()
            // fails rather than hand out one that does not fit.
            serials = SerialStore::open(store, *options.serial, options.serialFormat.largest());
            settings.serials = serials.get();
            settings.serialFormat = options.serialFormat;
            settings.serialAt = options.serialAt;
        }
        Gang gang(settings, *view);
        // The tables below read gang.runs(), so they come after run() has returned.
        const int status = gang.run();
        std::cout << (options.loop ? ResultTable::loopFormat(gang.runs())
                                   : ResultTable::format(gang.runs()))
                  << std::flush;
        // The store keeps void numbers of earlier gangs too, so the list can name some this run
        // never touched. voided() reads the file again and may throw; caught here, that does not
        // turn the gang's status into the 2 of the outer catch.
        if (serials) {
            try {
                std::cout << ResultTable::voidSerials(serials->path(), serials->voided())
                          << std::flush;
            } catch (const std::runtime_error& e) {
                std::cout << e.what() << std::endl;  // the runs' own status still holds
            }
        }
        return status;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return USAGE_STATUS;
    }
}
