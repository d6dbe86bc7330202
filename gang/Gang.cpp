/*
 * Runs the script as a child process for each device, or in a loop for one board after another in
 * each slot. run() drives everything from a single loop: start() reserves the unit's number,
 * creates its output and pipe and launches the child, follow() reads its events, and end() judges
 * the result. settle() then closes the serial number and writes the journal, with sendRecord()
 * trying the ledger until it answers or time runs out; concluded() counts the unit and tells the
 * view. `records` holds what is shown and `active` the running parts, both by the same slot index.
 */
#include "Gang.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "AddressReach.h"
#include "LiveView.h"
#include "RunFiles.h"
#include "StopSignals.h"
#include "util/EnvironmentNames.h"
#include "util/JournalAppend.h"
#include "util/JournalEntry.h"
#include "util/MessagePrefix.h"
#include "util/ScriptTokens.h"
#include "util/UnitDataText.h"

namespace {

constexpr size_t READ_CHUNK_BYTES = 16384;
// The gang's exit status when a unit was not programmed; a stop by signal has a status of its own.
constexpr int FAILED_STATUS = 1;

const std::string DEVICE_VARIABLE = environment_names::DEVICE;
const std::string STRICT_VARIABLE = environment_names::STRICT;
const std::string EVENTS_VARIABLE = environment_names::EVENTS;
const std::string UNIT_DATA_VARIABLE = environment_names::UNIT_DATA;
const std::string JOURNAL_VARIABLE = environment_names::JOURNAL;
const std::string LEDGER_VARIABLE = "TRELVO_LEDGER";  // the gang's own; may hold a password
// The shortest pause between two tries to send one unit's record to a ledger that cannot be
// reached.
constexpr auto RECORD_RETRY_INTERVAL = std::chrono::seconds(1);
// With a lease of 60 seconds, run() renews every 15, so a single missed renewal does not lose it.
constexpr double LEASE_RENEWALS = 4;  // a lease is renewed this often within its length
const std::string LOG_ENDING = ".log";
constexpr unsigned MAX_UNIT_FILES = 1000000;  // numbered outputs tried before giving up

using message_prefix::withoutError;

// The unit failed: `why` after what its detail says already.
void failUnit(RunRecord& record, const std::string& why) {
    // Only the front of the joined text keeps its prefix: "A" and a prefixed "B" become "A; B".
    record.state = RunRecord::State::Failed;
    record.detail = record.detail.empty() ? why : record.detail + "; " + withoutError(why);
}

// A device that is there: its name leads to something, through any links.
bool present(const std::string& device) { return ::access(device.c_str(), F_OK) == 0; }

// A line whose command is RX_UNIT_DATA, in any letter case, as the program reads its lines.
bool writesUnitData(const std::vector<std::string>& lines) {
    static const std::string WORD = "RX_UNIT_DATA";
    for (const auto& line : lines) {
        if (ScriptTokens::isUnexecuted(line)) continue;
        std::vector<std::string> tokens;
        try {
            tokens = ScriptTokens::commandTokens(line);
        } catch (const std::exception&) {
            continue;  // a line the run refuses writes nothing
        }
        if (!tokens.empty() && ScriptTokens::sameWord(tokens[0], WORD)) return true;
    }
    return false;
}

// Falls back to the name as given, so a device that has vanished still leaves a name in the
// record.
std::string realPath(const std::string& device) {
    char* resolved = ::realpath(device.c_str(), nullptr);
    if (!resolved) return device;
    std::string path = resolved;
    std::free(resolved);
    return path;
}

double secondsSince(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// strsignal may return null on some systems, hence the number as a substitute.
std::string signalName(int sig) {
    const char* name = strsignal(sig);
    return name ? name : "signal " + std::to_string(sig);
}

// How the process ended, for a run that gave no result of its own.
std::string howItEnded(int status) {
    if (WIFSIGNALED(status)) return "killed by " + signalName(WTERMSIG(status));
    return "exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// Made from the slot's index, because a device path has slashes and could not be a file name.
std::string pipeName(size_t index) { return std::to_string(index) + ".events"; }

}  // namespace

// The script is read and the numbering checked here, so a bad setup throws before a number is
// reserved or a child started.
Gang::Gang(Settings settingsIn, GangView& viewIn)
    : settings(std::move(settingsIn)),
      view(viewIn),
      scriptLines(RunStream::readScript(settings.script)) {
    // Numbers come either from the local serials or from a ledger that hands them out; both need
    // the script to write them.
    const bool numbered = settings.serials || (settings.ledger && settings.ledger->numbered());
    if (numbered && !writesUnitData(scriptLines)) {
        // Each unit would be recorded with a number it does not hold.
        throw std::runtime_error(
            "[ERROR_MESSAGE]--serial needs a script with an RX_UNIT_DATA line; " + settings.script +
            " has none");
    }
    if (settings.serials) checkSerialFits();
    // Parses the script just to learn its number of steps, which is the same for every device.
    const RunStream counter(scriptLines);
    for (const auto& device : settings.devices) {
        RunRecord record;
        record.device = device;
        record.name = RunFiles::deviceName(device);
        record.steps = counter.steps();
        record.loop = settings.loop;
        records.push_back(record);
    }
    // One entry for each record, at the same index; the methods below rely on the two staying the
    // same size.
    active.resize(records.size());
}

Gang::~Gang() = default;  // a run still going is killed by its ChildProcess

// Inherited entries that the gang sets itself are dropped before its own are appended, so the
// child does not see two values for one name. The comparison includes the "=", so a variable whose
// name merely begins the same way is kept.
std::vector<std::string> Gang::childEnvironment(const std::string& device,
                                                const std::string& events,
                                                const std::string& unit) const {
    std::vector<std::string> env;
    for (const auto& entry : settings.environment) {
        bool ours = false;
        for (const auto* name : {&DEVICE_VARIABLE, &STRICT_VARIABLE, &EVENTS_VARIABLE})
            ours |= entry.rfind(*name + "=", 0) == 0;
        // The gang writes the unit's line itself and hands out its data.
        if (!settings.journal.empty()) ours |= entry.rfind(JOURNAL_VARIABLE + "=", 0) == 0;
        // Without numbering by the gang, unit data from the caller's environment passes through to
        // the run unchanged.
        if (settings.serials || settings.ledger)
            ours |= entry.rfind(UNIT_DATA_VARIABLE + "=", 0) == 0;
        ours |= entry.rfind(LEDGER_VARIABLE + "=", 0) == 0;
        if (!ours) env.push_back(entry);
    }
    // `unit` is empty when the unit has no number; the variable is then not set here.
    if (!unit.empty()) env.push_back(UNIT_DATA_VARIABLE + "=" + unit);
    env.push_back(DEVICE_VARIABLE + "=" + device);
    env.push_back(STRICT_VARIABLE + "=1");
    env.push_back(EVENTS_VARIABLE + "=" + events);
    return env;
}

// A slot keeps its child object after the process has ended, so the pointer alone does not mean a
// run.
size_t Gang::runningCount() const {
    size_t n = 0;
    for (const auto& a : active) n += a.child && a.child->running();
    return n;
}

void Gang::signalAll(int sig) {
    for (const auto& a : active) {
        if (a.child) a.child->signal(sig);
    }
}

// Throws when the number's last byte lies past the family's last address. When the script does not
// reveal that address, nothing is checked here.
void Gang::checkSerialFits() const {
    const auto reach = AddressReach::of(scriptLines);
    // Held in 64 bits so the end cannot wrap: 8 bytes at 0xFFFFFFFC end at 0x100000003, where 32
    // bits would give 3 and pass.
    const std::uint64_t size = settings.serialFormat.size();
    // Every unit would be erased and flashed before its run refused the number's place.
    if (reach && std::uint64_t{settings.serialAt} + size - 1 > reach->last) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "--serial-at 0x%X: its %u bytes (%s) end beyond 0x%X, the last address of "
                      "the family ",
                      static_cast<unsigned>(settings.serialAt), static_cast<unsigned>(size),
                      settings.serialFormat.name().c_str(), static_cast<unsigned>(reach->last));
        throw std::runtime_error("[ERROR_MESSAGE]" + std::string(text) + reach->family + " (" +
                                 settings.script + " line " + std::to_string(reach->line) + ")");
    }
}

// Prepares and launches one unit. The order matters: number first, then the output file, then the
// pipe, then the child that uses them. A failure in any of these goes through `fail` to settle(),
// so it is journalled and counted like a failed run.
void Gang::start(size_t index, const sigset_t& childMask) {
    RunRecord& record = records[index];
    Active& run = active[index];
    if (settings.loop) {
        // The slot's next unit: a record of its own, the slot's counts kept.
        RunRecord next;
        next.device = record.device;
        next.name = record.name;
        next.steps = record.steps;
        next.loop = true;
        next.unit = record.unit;
        next.programmedUnits = record.programmedUnits;
        next.failedUnits = record.failedUnits;
        next.stoppedUnits = record.stoppedUnits;
        // What was not copied falls back to its default, so the last unit's detail, serial, images
        // and paths do not leak into this one.
        record = next;
        run.progress.reset();
        run.moves = 0;
    }
    // Set again only by end(); a unit that fails before its child exists must not have its number
    // voided.
    run.endUnknown = false;
    // Counts from 1. run() takes a unit of 0 as the sign of a slot that never began.
    ++record.unit;
    run.start = Clock::now();
    run.lineStart = run.start;
    record.started = true;
    record.state = RunRecord::State::Running;
    record.startedAt = std::time(nullptr);
    record.resolved = realPath(record.device);
    // In a loop the path is chosen further down, since the unit number in it may still go up.
    if (!settings.loop)
        record.outPath = RunFiles::outPath(settings.script, record.device, record.startedAt);
    view.started(record);

    // Ends a unit that has no running child: closes and removes its pipe, then settles it. Callers
    // return right after it.
    const auto fail = [&](const std::string& why) {
        record.state = RunRecord::State::Failed;
        record.detail = why;
        record.seconds = secondsSince(run.start);
        run.events.reset();
        if (folder) folder->remove(pipeName(index));
        settle(index);
    };
    // Cleared before reserving, because settle() takes a unit id as proof of a reservation; a
    // leftover one would send this unit's failure under the previous unit's id.
    run.unitId.clear();
    record.notRecorded = false;
    if (settings.ledger) {
        try {
            const LineLedger::Reservation reservation = settings.ledger->reserve();
            run.unitId = reservation.unitId;
            record.serial = reservation.serial;
        } catch (const std::runtime_error& e) {
            // Nothing reaches the target without its reservation.
            record.errorClass = "ledger";
            fail(e.what());
            return;
        }
    }
    // A number from the ledger takes precedence; the local serials are asked only when it gave
    // none.
    if (settings.serials || record.serial) {
        try {
            if (!record.serial) record.serial = settings.serials->reserve();
            record.unitData =
                UnitDataText::format(settings.serialAt, settings.serialFormat.bytes(*record.serial));
        } catch (const std::runtime_error& e) {
            fail(e.what());
            return;
        }
    }
    UniqueFd output;
    if (settings.loop) {
        record.outPath = loopOutPath(index);
        // Numbered from the slot's last unit on, never over a file an earlier gang left.
        for (unsigned tries = 0; tries < MAX_UNIT_FILES; ++tries) {
            // O_EXCL refuses an existing file instead of emptying it. If -0001 to -0003 are there,
            // the first unit of this gang becomes number 4, and later units count on from it.
            // Another error ends the search and is reported below.
            output.reset(
                ::open(record.outPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            if (output.valid() || errno != EEXIST) break;
            ++record.unit;
            record.outPath = loopOutPath(index);
        }
    } else {
        output = RunFiles::createNew(record.outPath);
    }
    if (!output.valid()) {
        fail("[ERROR_MESSAGE]Cannot create " + record.outPath + ": " + std::strerror(errno));
        return;
    }
    // The pipe has to be open for reading before the child starts, and follow() needs the progress
    // object as soon as the child runs.
    try {
        run.events = folder->openPipe(pipeName(index));
        run.progress = std::make_unique<RunStream>(scriptLines);
        std::vector<std::string> argv = settings.command;
        // The script is the last argument, after whatever the configured command already has.
        argv.push_back(settings.script);
        run.child = std::make_unique<ChildProcess>(
            argv, childEnvironment(record.device, folder->path(pipeName(index)), record.unitData),
            output.get(), childMask);
    } catch (const std::runtime_error& e) {
        fail(e.what());
    }
}

// Takes in the events that have arrived and copies the progress into the record. The pipe does not
// block, so the reading stops as soon as it is empty and the main loop is not held up by a quiet
// run.
void Gang::follow(size_t index) {
    RunRecord& record = records[index];
    Active& run = active[index];
    if (!run.events.valid() || !run.progress) return;
    std::array<char, READ_CHUNK_BYTES> chunk;
    for (ssize_t n; (n = ::read(run.events.get(), chunk.data(), chunk.size())) > 0;) {
        run.progress->feed(std::string(chunk.data(), static_cast<size_t>(n)));
    }
    // The line's clock restarts only when the stream has moved on; until then lineSeconds keeps
    // growing, which shows a line that hangs.
    if (run.progress->moves() != run.moves) {
        run.moves = run.progress->moves();
        run.lineStart = Clock::now();
    }
    record.currentLine = LiveView::withOwnDevice(run.progress->currentLine(), record.device);
    record.step = run.progress->step();
    record.done = run.progress->done();
    record.total = run.progress->total();
    record.seconds = secondsSince(run.start);
    record.lineSeconds = secondsSince(run.lineStart);
}

// Records the log named in the run's closing event and, outside a loop, renames the console output
// to match: a log "a/run.log" gives "a/run.out".
void Gang::takeLog(size_t index) {
    RunRecord& record = records[index];
    record.logPath = journal::plainPath(active[index].progress->end().log);
    const std::string& log = record.logPath;
    // A slot's outputs keep their unit numbers; the journal pairs each with its log.
    if (settings.loop) return;
    // A name that is nothing but ".log" has no stem to build on and is left alone too.
    if (log.size() <= LOG_ENDING.size() ||
        log.compare(log.size() - LOG_ENDING.size(), LOG_ENDING.size(), LOG_ENDING) != 0)
        return;
    // The console output goes beside the log, under the same name.
    const std::string named = log.substr(0, log.size() - LOG_ENDING.size()) + ".out";
    // The path in the record changes only after the rename worked, so it keeps naming the file
    // that exists.
    if (named != record.outPath && RunFiles::renameNew(record.outPath, named))
        record.outPath = named;
}

// Judges a run whose process has ended. The checks go from the least to the most specific: a stop,
// no result, a wrong stream version, then the result itself, compared with the exit status.
void Gang::end(size_t index, const ChildProcess::Ended& ended) {
    RunRecord& record = records[index];
    Active& run = active[index];
    // A last read, for events written between the previous tick and the exit; without it the
    // closing event could be missed.
    follow(index);
    run.progress->finish();
    run.events.reset();
    folder->remove(pipeName(index));
    record.seconds = secondsSince(run.start);
    record.maxRssKilobytes = ended.usage.ru_maxrss;

    const int status = ended.status;
    const RunStream::End& result = run.progress->end();
    const bool signalled = WIFSIGNALED(status);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A run that handles the signal itself exits with 130 for SIGINT or 143 for SIGTERM, by the
    // shell's convention.
    const bool stopCode = code == 128 + SIGINT || code == 128 + SIGTERM;
    if (result.seen) takeLog(index);
    // Failed unless a branch below finds a stop or a confirmed success.
    record.state = RunRecord::State::Failed;
    // These endings count as stopped only once the gang was asked to stop; before that, a killed
    // run is a failure.
    if (stopSignal != 0 && (signalled || stopCode || result.result == "interrupted")) {
        record.state = RunRecord::State::Stopped;
    } else if (!result.seen) {
        record.detail =
            "[ERROR_MESSAGE]The run ended without its result (" + howItEnded(status) + ")";
        // Makes settle() void the serial number instead of returning it for another unit.
        run.endUnknown = true;
    } else if (run.progress->version() <= 0) {
        record.detail = "[ERROR_MESSAGE]The run's event stream gave no version";
    } else if (run.progress->version() != RunStream::STREAM_VERSION) {
        record.detail = "[ERROR_MESSAGE]The run's event stream is of version " +
                        std::to_string(run.progress->version()) + ", not " +
                        std::to_string(RunStream::STREAM_VERSION);
    } else if (result.result == "ok") {
        // Both must agree: an "ok" event followed by exit status 1 is still a failure.
        if (!signalled && code == 0) {
            record.state = RunRecord::State::Programmed;
        } else {
            record.detail =
                "[ERROR_MESSAGE]The run reported success but ended with " + howItEnded(status);
        }
    } else {
        record.errorClass = result.errorClass;
        record.detail = result.firstError;
        // Without an error text, one is built from the result: "aborted" with status 2 gives "The
        // run aborted (exit status 2)".
        if (record.detail.empty()) {
            record.detail = "[ERROR_MESSAGE]The run " +
                            (result.result.empty() ? std::string("failed") : result.result) + " (" +
                            howItEnded(status) + ")";
        }
    }
    // Filled in before settling, as the journal entry lists the images.
    record.images = run.progress->images();
    settle(index);
}

// Unit 7 gives the ending "-0007.out". The number is padded to four digits but may grow longer;
// the largest unsigned value still fits the buffer.
std::string Gang::loopOutPath(size_t index) const {
    char number[16];
    std::snprintf(number, sizeof number, "-%04u", records[index].unit);
    return RunFiles::stem(settings.script, records[index].device) + number + ".out";
}

// Closes the books on a unit, whether its run ended or never began. The serial number comes first,
// because a failure there turns the unit into a failed one and the journal entry must say so. A
// unit in the ledger is concluded later by sendRecord(), others at the end of this method.
void Gang::settle(size_t index) {
    RunRecord& record = records[index];
    Active& run = active[index];
    const auto fail = [&record](const std::string& why) { failUnit(record, why); };
    if (settings.serials && record.serial) {
        try {
            if (record.state == RunRecord::State::Programmed) {
                // If the commit throws, a unit that was programmed well still becomes a failed
                // one.
                settings.serials->commit(*record.serial);
            } else if (active[index].endUnknown) {
                // Nobody knows how far it came: the number may be on the unit already.
                settings.serials->markVoid(*record.serial);
                fail("serial number " + std::to_string(*record.serial) +
                     " is void: the unit may hold it");
            } else {
                settings.serials->release(*record.serial);
            }
        } catch (const std::runtime_error& e) {
            fail(e.what());
        }
    }
    // A unit whose reservation failed has no id, so it goes to the local journal only, if there is
    // one.
    const bool inLedger = settings.ledger && !run.unitId.empty();
    if (!settings.journal.empty() || inLedger) {
        journal::Entry entry;
        entry.started = record.startedAt;
        entry.station = settings.station;
        entry.device = record.device;
        entry.resolved = record.resolved;
        entry.script = settings.script;
        for (const auto& [file, sha256] : record.images) entry.images.push_back({file, sha256});
        if (!record.unitData.empty()) entry.unitData = record.unitData;
        if (record.serial) entry.serial = *record.serial;
        // Read after the serial number was handled, so it reflects a failure from that step.
        const std::string result = record.state == RunRecord::State::Programmed ? "programmed"
                                   : record.state == RunRecord::State::Stopped  ? "stopped"
                                                                                : "failed";
        entry.result = result;
        if (record.state == RunRecord::State::Failed) {
            if (!record.detail.empty()) entry.firstError = withoutError(record.detail);
            if (!record.errorClass.empty()) entry.errorClass = record.errorClass;
        }
        entry.seconds = record.seconds;
        if (!record.logPath.empty()) entry.log = record.logPath;
        if (!record.outPath.empty()) entry.out = record.outPath;
        if (inLedger) {
            nlohmann::ordered_json line = journal::json(entry);
            // The range is null when the ledger only records the unit and gave it no number.
            line["range"] = record.serial ? nlohmann::ordered_json(settings.ledger->rangeName())
                                          : nlohmann::ordered_json(nullptr);
            line["unit_id"] = run.unitId;
            run.record = std::move(line);
            // Keeps the slot busy although its child is gone: no new unit starts in it and run()
            // does not leave its loop.
            run.recording = true;
            // Sets the deadline for an unreachable ledger. With a wait of 30 seconds and a retry
            // each second, the record becomes pending after about 30 seconds.
            run.recordUntil = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(
                                                     settings.ledgerWaitSeconds));
            // The first try is made at once; later ones come from the main loop.
            sendRecord(index, false);
            return;
        }
        try {
            journal::append(settings.journal, journal::line(entry));
        } catch (const std::runtime_error& e) {
            fail(e.what());  // a unit without its record is not a finished unit
        }
    }
    concluded(index);
}

// Tries once to hand the unit's record to the ledger. If the ledger cannot be reached, it returns
// with the unit still recording, unless `giveUp` is set or the deadline has passed. Otherwise it
// writes the journal line, marked recorded, pending or refused, and concludes the unit.
void Gang::sendRecord(size_t index, bool giveUp) {
    RunRecord& unit = records[index];
    Active& run = active[index];
    std::string mark = "recorded";
    try {
        settings.ledger->finish(run.unitId, journal::line(run.record));
    } catch (const PgLink::Unreachable& e) {
        if (!giveUp && Clock::now() < run.recordUntil) {
            // The lease is still renewed meanwhile, so the number stays this unit's.
            run.nextRecordTry = Clock::now() + RECORD_RETRY_INTERVAL;
            // The reason is put in the record while the slot waits, and is cleared once the
            // outcome is known.
            unit.recording = withoutError(e.what());
            return;
        }
        mark = "pending";  // sent by the next start with this journal and ledger
        // The unit keeps its result, but exitStatus() will not report full success with a record
        // still unsent.
        unit.notRecorded = true;
    } catch (const std::runtime_error& e) {
        mark = "refused";
        // A refusal is final, so even a unit that was programmed counts as failed.
        failUnit(unit, e.what());
    }
    run.recording = false;
    unit.recording.clear();
    // The mark goes on a copy; what is sent to the ledger does not carry it.
    nlohmann::ordered_json line = run.record;
    line["ledger"] = mark;
    try {
        // Written only now, so the journal gets a single line for the unit that already says how
        // the ledger took it.
        journal::append(settings.journal, journal::line(line));
    } catch (const std::runtime_error& e) {
        failUnit(unit, e.what());
    }
    concluded(index);
}

// The last step for each unit, reached once from settle() or sendRecord(). The view is told only
// here, when serial number, journal and ledger can no longer change the result.
void Gang::concluded(size_t index) {
    RunRecord& record = records[index];
    record.programmedUnits += record.state == RunRecord::State::Programmed;
    record.failedUnits += record.state == RunRecord::State::Failed;
    record.stoppedUnits += record.state == RunRecord::State::Stopped;
    // Matters in a loop, where the board just handled must not be started again while it is still
    // in place.
    active[index].awaitingRemoval = true;
    view.finished(record);
}

size_t Gang::recordingCount() const {
    size_t n = 0;
    for (const auto& a : active) n += a.recording;
    return n;
}

// Extends the reservations still in use. run() calls it only when a ledger is set.
void Gang::renewLeases() {
    std::vector<std::string> ids;
    for (const auto& a : active) {
        // A finished slot keeps its old id until the next start, so the id alone does not show
        // that the lease is still needed.
        if (!a.unitId.empty() && ((a.child && a.child->running()) || a.recording))
            ids.push_back(a.unitId);
    }
    try {
        settings.ledger->renew(ids);
    } catch (const std::runtime_error&) {
        // Tried again at the next renewal; a lease that runs out meanwhile voids the number,
        // which is never handed out again.
    }
}

// Starts a unit in each free slot that has a board. After a unit the device must be seen missing
// once before the slot is free again, so one board gets one run however long it stays connected.
void Gang::startPresent(const sigset_t& childMask, size_t limit) {
    for (size_t i = 0; i < records.size(); ++i) {
        Active& slot = active[i];
        if ((slot.child && slot.child->running()) || slot.recording) continue;
        if (slot.awaitingRemoval) {
            if (present(records[i].device)) continue;
            slot.awaitingRemoval = false;  // the board was taken off
            records[i].state = RunRecord::State::Waiting;
        }
        // The count is taken anew for each slot because start() raises it: with a limit of 2 and
        // three boards, the third waits until a run ends.
        if (runningCount() < limit && !paused(i) && present(records[i].device)) start(i, childMask);
    }
}

// The main loop. Each round starts what may start, waits a tick, handles signals and leases,
// collects ended runs, retries waiting records and refreshes the view. It ends when nothing runs
// or records and nothing more will start.
int Gang::run() {
    StopSignals signals;  // before the first child, so no stop request is lost
    folder = std::make_unique<EventFolder>();
    // Zero jobs means no limit beyond the number of devices.
    const size_t limit = settings.jobs == 0 ? records.size() : settings.jobs;
    size_t next = 0;
    Clock::time_point stopAt;
    bool killed = false;
    const auto renewEvery = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(settings.leaseSeconds / LEASE_RENEWALS));
    Clock::time_point renewAt = Clock::now() + renewEvery;

    for (;;) {
        // A record still on its way to the ledger keeps the gang going just as a running child
        // does.
        const auto idle = [this] { return runningCount() == 0 && recordingCount() == 0; };
        if (settings.loop) {
            if (stopSignal == 0 && !stopAsked()) startPresent(signals.childMask(), limit);
            if (idle() && (stopSignal != 0 || stopAsked())) break;
        } else {
            // Devices are started in their given order, so a paused one also holds back those
            // after it. A start that fails leaves its place free, and the next device follows at
            // once.
            while (stopSignal == 0 && !stopAsked() && next < records.size() &&
                   runningCount() < limit && !paused(next))
                start(next++, signals.childMask());
            if (idle() && (stopSignal != 0 || stopAsked() || next == records.size())) break;
        }

        // The pause of the loop: at most tickMs, but cut short when a signal arrives. The event
        // pipes are not watched, so progress is read once a round.
        pollfd watch{signals.fd(), POLLIN, 0};
        ::poll(&watch, 1, settings.tickMs);
        for (const int sig : signals.take()) {
            if (sig != SIGINT && sig != SIGTERM) continue;
            // The children get SIGTERM whichever of the two signals came, while the original one
            // is kept for the exit status.
            if (stopSignal == 0) {
                stopSignal = sig;
                stopAt = Clock::now();
                signalAll(SIGTERM);
            } else if (!killed) {
                killed = true;  // asked twice: do not wait any longer
                signalAll(SIGKILL);
            }
        }
        // Goes on after a stop request too, since runs may still be ending and records still
        // waiting.
        if (settings.ledger && Clock::now() >= renewAt) {
            renewLeases();
            renewAt = Clock::now() + renewEvery;
        }
        // With a grace of 5000 ms, runs still alive five seconds after the first request are
        // killed.
        if (stopSignal != 0 && !killed &&
            Clock::now() - stopAt > std::chrono::milliseconds(settings.stopGraceMs)) {
            killed = true;
            signalAll(SIGKILL);
        }
        for (size_t i = 0; i < active.size(); ++i) {
            if (!active[i].child || !active[i].child->running()) continue;
            // An exit is noticed here once; from then on running() is false and the slot is
            // skipped above.
            const auto ended = active[i].child->poll();
            if (ended.ended) {
                end(i, ended);
            } else {
                follow(i);
            }
        }
        for (size_t i = 0; i < active.size(); ++i) {
            // Once the runs are killed (asked twice, or the grace ran out), a record not sent
            // waits in the journal for the next start.
            if (active[i].recording && (killed || Clock::now() >= active[i].nextRecordTry))
                sendRecord(i, killed);
        }
        view.refresh(records);
    }
    // Devices that a stop kept from starting are marked as stopped, so that the view can list them
    // when it closes.
    for (auto& record : records) {
        if (!record.started && record.unit == 0) {
            record.state = RunRecord::State::Stopped;
            record.detail = "not started";
        }
    }
    folder.reset();
    view.close(records);
    // A slot's record shows only its latest unit, so the counts decide: one failure followed by a
    // good unit still gives 1.
    if (settings.loop && stopSignal == 0) {
        // Stopped from the operator page once its units had ended: 1 when any of them failed.
        for (const auto& record : records) {
            if (record.failedUnits > 0) return FAILED_STATUS;
        }
        return 0;
    }
    return exitStatus(records, stopSignal);
}

// A stop takes precedence over the results: SIGINT gives 130 and SIGTERM 143 even when each unit
// was programmed. Otherwise 0 needs each run programmed and its record delivered.
int Gang::exitStatus(const std::vector<RunRecord>& runs, int stopSignal) {
    if (stopSignal != 0) return 128 + stopSignal;
    for (const auto& run : runs) {
        if (run.state != RunRecord::State::Programmed || run.notRecorded) return FAILED_STATUS;
    }
    return 0;
}
