/*
 * Folds the gang's run records into counters, one record per slot and a short history, and renders
 * them as one JSON object. finished() counts an ended unit once and keeps a copy of it; refresh()
 * replaces the slots' records wholesale and counts nothing. json() reads both, so a tile's live
 * fields follow the latest record while its last unit and the totals come from finished(). Nothing
 * here takes a lock, so use from more than one thread needs one outside.
 */
#include "StationState.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ResultTable.h"
#include "RunFiles.h"
#include "StationControl.h"
#include "util/JournalEntry.h"
#include "util/MessagePrefix.h"

namespace {

using Json = nlohmann::ordered_json;
constexpr double SECONDS_PER_HOUR = 3600;
constexpr double RATE_AFTER_SECONDS = 60;  // before, a rate per hour says little

Json textOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// The page shows an error as the user reads it, without the console's prefix.
std::string withoutPrefix(const std::string& text) {
    // rfind with position 0 tests only the start of the text, so a prefix that turns up later in
    // it is kept.
    const std::string& prefix = message_prefix::ERROR;
    return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
}

// Tests whether there is a value, not what it is: a serial of 0 goes out as 0, not as null.
template <typename T>
Json valueOrNull(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// "log" and "output" go out as flags, not as paths; the page asks for a file by the unit's id.
Json unitJson(const StationState::Unit& unit) {
    return {{"id", unit.id},
            {"time", journal::isoTime(unit.startedAt)},
            {"slot", unit.slot},
            {"slot_name", unit.slotName},
            {"serial", valueOrNull(unit.serial)},
            {"result", unit.result},
            {"seconds", unit.seconds},
            {"first_error", textOrNull(unit.firstError)},
            {"class", textOrNull(unit.errorClass)},
            {"log", unit.log},
            {"output", unit.output},
            {"ledger", unit.notRecorded ? Json("pending") : Json(nullptr)}};
}

Json timeOrNull(const std::optional<std::time_t>& when) {
    return when ? Json(journal::isoTime(*when)) : Json(nullptr);
}

// The line's totals per station today. Once the ledger has answered, this station is among
// them, with none while it has no unit today.
Json lineJson(const LineTotals::Figures& figures, const std::string& station) {
    std::vector<LineLedger::StationTotals> rows = figures.stations;
    const auto named = [&](const auto& row) { return row.station == station; };
    // While asOf is empty no row is made up, so zeros cannot be mistaken for an answer of the
    // ledger.
    if (figures.asOf && std::none_of(rows.begin(), rows.end(), named)) {
        LineLedger::StationTotals none;
        none.station = station;
        // In name order, as the ledger's own rows are (whatever its collation, a place).
        const auto after = std::find_if(rows.begin(), rows.end(),
                                        [&](const auto& row) { return station < row.station; });
        // With rows A and D, station C goes in before D; a name behind all the others finds end()
        // and is appended.
        rows.insert(after, none);
    }
    // An explicit array, so that no rows give [] where a default Json would give null.
    Json stations = Json::array();
    for (const auto& row : rows) {
        stations.push_back({{"station", row.station},
                            {"programmed", row.programmed},
                            {"failed", row.failed},
                            {"stopped", row.stopped},
                            {"yield", valueOrNull(row.yield())},
                            {"this_station", row.station == station}});
    }
    // The reason goes out only together with unreachable_since, so text still held after the
    // ledger is back is not shown.
    return {{"stations", stations},
            {"as_of", timeOrNull(figures.asOf)},
            {"unreachable_since", timeOrNull(figures.unreachableSince)},
            {"reason", figures.unreachableSince ? textOrNull(withoutPrefix(figures.reason))
                                                : Json(nullptr)}};
}

}  // namespace

// lastUnit and removedUnit run parallel to slots, one element per device. refresh() has to be
// given as many records, since json() indexes lastUnit by slot.
StationState::StationState(const std::vector<std::string>& devices, std::string stationIn,
                           std::string scriptIn, bool loopIn, std::time_t startedIn)
    : station(std::move(stationIn)),
      script(std::move(scriptIn)),
      loop(loopIn),
      started(startedIn),
      lastUnit(devices.size()),
      removedUnit(devices.size(), 0) {
    // These first records give json() a named tile per device before any refresh().
    for (const auto& device : devices) {
        RunRecord record;
        record.device = device;
        record.name = RunFiles::deviceName(device);
        record.loop = loop;
        slots.push_back(record);
    }
}

// The reference returned points into recent. Adding at the end of a deque leaves references to its
// other elements valid, so this one holds until the unit itself is dropped, RECENT_UNITS finished
// units later.
const StationState::Unit& StationState::finished(const RunRecord& run, bool boardGone) {
    // Compares slot + 1 so that an empty list is never read: slot stays 0 and the size checks
    // below skip the per-slot writes. The last slot is taken without a comparison, so the run must
    // be of one of the station's devices.
    size_t slot = 0;
    while (slot + 1 < slots.size() && slots[slot].device != run.device) ++slot;
    Unit unit;
    // Counts over all slots and goes on when old units leave recent, so an id is not used twice;
    // run.unit is the slot's own count.
    unit.id = ++units;
    unit.startedAt = run.startedAt;
    unit.slot = slot;
    unit.slotName = run.name;
    unit.serial = run.serial;
    unit.seconds = run.seconds;
    unit.log = !run.logPath.empty();
    unit.output = !run.outPath.empty();
    unit.notRecorded = run.notRecorded;
    // The result decides before boardGone does: a board taken away after its unit was programmed
    // still counts as programmed.
    unit.result = ResultTable::result(run);
    if (unit.result == "programmed") {
        ++programmed;
    } else if (unit.result == "stopped") {
        ++stopped;
    } else {
        // A removed unit adds to the failed total too, and so lowers the yield.
        unit.result = boardGone ? "removed" : "failed";
        unit.firstError = withoutPrefix(run.detail);
        unit.errorClass = run.errorClass;
        ++failed;
        // Kept by unit number because refresh() overwrites the slot's record. The mark lapses by
        // itself: with 3 stored here, a record of unit 4 no longer matches in slotState().
        if (boardGone && slot < removedUnit.size()) removedUnit[slot] = run.unit;
    }
    // Puts the ended run on its tile at once, without waiting for the next refresh().
    if (slot < slots.size()) {
        slots[slot] = run;
        lastUnit[slot] = unit;
    }
    recent.push_front(unit);
    if (recent.size() > RECENT_UNITS) recent.pop_back();
    return recent.front();
}

std::string StationState::slotState(size_t slot) const {
    const RunRecord& run = slots[slot];
    const std::string result = ResultTable::result(run);
    if (result == "programmed") return "passed";  // a tile says how its unit went
    const bool removed =
        run.unit != 0 && slot < removedUnit.size() && removedUnit[slot] == run.unit;
    // Only a failure is renamed, so any other result shows as it is even while the unit number
    // matches.
    return result == "failed" && removed ? "removed" : result;
}

std::string StationState::json(const StationControl* control, double upSeconds) const {
    Json tiles = Json::array();
    for (size_t i = 0; i < slots.size(); ++i) {
        const RunRecord& run = slots[i];
        const std::string state = slotState(i);
        const bool running = state == "running";
        // A stopped or passed unit is over but not ended in this sense: its tile can show a ledger
        // mark, but no error.
        const bool ended = state == "failed" || state == "removed";
        const bool over = state != "waiting" && state != "running";
        // Its unit has ended, and its record is not in the ledger yet.
        Json ledger = nullptr;
        // A record waiting in the journal shows as pending even if recording still has text;
        // ledger_error below looks at recording alone, so a pending tile can carry it as well.
        if (over && run.notRecorded) {
            ledger = "pending";
        } else if (over && !run.recording.empty()) {
            ledger = "recording";
        }
        // Progress fields are blanked unless the unit is running, so figures left in the record of
        // an ended run do not show. The rate needs a total and a time above zero, which also keeps
        // the division defined: 4096 done in 2 seconds gives 2048.
        Json tile = {
            {"index", i},
            {"name", run.name},
            {"device", run.device},
            {"state", state},
            {"paused", control != nullptr && control->paused(i)},
            {"step", run.step},
            {"steps", run.steps},
            {"command", running ? textOrNull(run.currentLine) : Json(nullptr)},
            {"done", running ? run.done : 0},
            {"total", running ? run.total : 0},
            {"rate", running && run.total > 0 && run.lineSeconds > 0
                         ? Json(static_cast<double>(run.done) / run.lineSeconds)
                         : Json(nullptr)},
            {"serial", state == "waiting" ? Json(nullptr) : valueOrNull(run.serial)},
            {"seconds", state == "waiting" ? 0.0 : run.seconds},
            {"first_error", ended ? textOrNull(withoutPrefix(run.detail)) : Json(nullptr)},
            {"class", ended ? textOrNull(run.errorClass) : Json(nullptr)},
            {"units", run.unit},
            {"programmed", run.programmedUnits},
            {"failed", run.failedUnits},
            {"ledger", ledger},
            {"ledger_error", over && !run.recording.empty() ? Json(withoutPrefix(run.recording))
                                                             : Json(nullptr)},
            {"last", lastUnit[i] ? unitJson(*lastUnit[i]) : Json(nullptr)},
        };
        tiles.push_back(tile);
    }
    Json units = Json::array();
    for (const auto& unit : recent) units.push_back(unitJson(unit));
    const unsigned judged = programmed + failed;
    // Stopped units stay out of the yield: 9 programmed, 1 failed and 5 stopped give 0.9, and with
    // none judged it is null. 30 programmed in 1800 seconds give 30 * 3600 / 1800 = 60 units per
    // hour.
    const Json totals = {
        {"programmed", programmed},
        {"failed", failed},
        {"stopped", stopped},
        {"yield", judged > 0 ? Json(static_cast<double>(programmed) / judged) : Json(nullptr)},
        {"units_per_hour", upSeconds >= RATE_AFTER_SECONDS
                               ? Json(programmed * SECONDS_PER_HOUR / upSeconds)
                               : Json(nullptr)},
        {"seconds", upSeconds},
    };
    Json state = {
        {"station", station},
        {"script", script},
        {"loop", loop},
        {"started", journal::isoTime(started)},
        {"stopping", control != nullptr && control->stopRequested()},
        {"slots", tiles},
        {"totals", totals},
        {"units", units},
    };
    // Without a ledger the key is absent, not null.
    if (lineFigures) state["line"] = lineJson(*lineFigures, station);
    // Bytes that are not valid UTF-8, as a device's error text or a file name may hold, are
    // replaced; the default handler would throw and the page would get no state at all.
    return state.dump(-1, ' ', false, Json::error_handler_t::replace);
}
