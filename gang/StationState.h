#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "LineTotals.h"
#include "RunRecord.h"

class StationControl;

// What the operator's page shows, folded from the gang's view calls: a tile per slot, the
// station's totals and its last units. Its JSON is the page's state and GET /api/state.
class StationState {
public:
    static constexpr size_t RECENT_UNITS = 20;

    struct Unit {
        unsigned id = 0;  // numbers the station's units from 1, for their files on the page
        std::time_t startedAt = 0;
        size_t slot = 0;
        std::string slotName;
        std::optional<std::uint64_t> serial;
        std::string result;  // "programmed", "failed", "removed" or "stopped"
        double seconds = 0;
        std::string firstError;
        std::string errorClass;
        bool log = false;
        bool output = false;
        bool notRecorded = false;  // its record waits in the local journal for the ledger
    };

    StationState(const std::vector<std::string>& devices, std::string station, std::string script,
                 bool loop, std::time_t started);

    // A unit has ended; `boardGone` when its device was no longer there at its end.
    const Unit& finished(const RunRecord& run, bool boardGone);
    void refresh(const std::vector<RunRecord>& runs) { slots = runs; }
    // With the line's ledger: its last totals per station, shown beside the station's own.
    void line(LineTotals::Figures figures) { lineFigures = std::move(figures); }

    // The page's state; `control` adds what the operator asked (none when null), `upSeconds`
    // is how long the station has been running.
    std::string json(const StationControl* control, double upSeconds) const;

private:
    std::string slotState(size_t slot) const;

    std::string station;
    std::string script;
    bool loop;
    std::time_t started;
    std::vector<RunRecord> slots;
    std::vector<std::optional<Unit>> lastUnit;  // per slot
    std::vector<unsigned> removedUnit;          // per slot: its unit that ended as its board went
    std::deque<Unit> recent;                    // newest first
    unsigned units = 0;
    unsigned programmed = 0;
    unsigned failed = 0;
    unsigned stopped = 0;
    std::optional<LineTotals::Figures> lineFigures;  // none without the ledger
};
