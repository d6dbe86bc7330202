#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PgLink.h"

// The line's shared record in PostgreSQL: the serial ranges that the stations of a line share,
// each unit's reservation (with its holder and a lease the holder renews while the unit runs)
// and each unit's record, written in the same transaction as its number's commit or release.
// A reservation whose lease ran out is void: its number is never handed out again. The
// schema is made on first use; a schema newer than this program's is refused, never altered.
class LineLedger {
public:
    static constexpr int SCHEMA_VERSION = 1;

    struct Range {
        std::string name;
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        std::string format;  // as --serial-format names it
    };
    struct Settings {
        std::string conninfo;  // libpq connection string or URI
        std::string station;
        std::optional<Range> range;  // with serial numbers
        double leaseSeconds = 60;
    };
    // A unit's place in the ledger, made before its run starts.
    struct Reservation {
        std::string unitId;                   // a UUID
        std::optional<std::uint64_t> serial;  // with a range
    };

    // Connects, makes or checks the schema, makes or joins the range. Throws PgLink::Unreachable
    // when the server cannot be reached, std::runtime_error with the user's message otherwise.
    static std::unique_ptr<LineLedger> open(const Settings& settings);
    // For looking only: checks the schema's version when there is one, makes nothing.
    static std::unique_ptr<LineLedger> look(const std::string& conninfo);

    // A unit id and, with a range, the lowest free number, held for this process until the
    // lease runs out. Throws PgLink::Unreachable (nothing may start) or std::runtime_error.
    Reservation reserve();
    // The unit's end: `record` is its journal line (JSON) with the ledger's fields; a programmed
    // unit's number is committed, another's released, and the record written, at once. Sending
    // the same unit again changes nothing. Throws PgLink::Unreachable or std::runtime_error.
    void finish(const std::string& unitId, const std::string& record);
    // Renews the leases of these units' reservations (those still held).
    void renew(const std::vector<std::string>& unitIds);
    struct PendingSent {
        unsigned sent = 0;
        std::vector<std::string> refused;  // the ledger's message for each record it refused
    };
    // Sends the journal's lines marked "ledger":"pending" whose units the ledger has no record
    // of. A journal that is not there has none. Throws PgLink::Unreachable.
    PendingSent sendPending(const std::string& journalPath);

    struct RangeState {
        Range range;
        std::string createdBy;
        std::optional<std::uint64_t> next;  // none when the range is used up
        unsigned long committed = 0, released = 0, voided = 0;
    };
    struct Holder {
        std::string station;
        long pid = 0;
        std::string unitId;
        std::string since;  // UTC, ISO 8601
        std::string range;  // "" without a number
        std::optional<std::uint64_t> serial;
        bool voided = false;  // the lease ran out
    };
    struct StationTotals {
        std::string station;
        unsigned long programmed = 0, failed = 0, stopped = 0;
        // Programmed of programmed and failed; none when neither.
        std::optional<double> yield() const;
    };
    struct UnitLine {
        std::string time, station, device, range, result, unitId;
        std::optional<std::uint64_t> serial;
    };
    // false when the database has no ledger yet.
    bool exists() const { return schemaFound; }
    std::vector<RangeState> ranges();
    // Reservations held now and, after them, the void ones.
    std::vector<Holder> holders();
    // Units of today (the session's time zone) per station.
    std::vector<StationTotals> stationTotalsToday();
    std::vector<UnitLine> lastUnits(unsigned count);

    const std::string& shown() const { return link.shown(); }
    // Units get their serial numbers from the ledger's range.
    bool numbered() const { return settings.range.has_value(); }
    std::string rangeName() const { return settings.range ? settings.range->name : ""; }
    unsigned long roundTrips() const { return link.roundTrips(); }
    static std::string defaultJournal(const std::string& script);
    // The script's base name without .txt: the default range.
    static std::string defaultRange(const std::string& script);

    LineLedger(std::string conninfo, Settings settings);

private:
    void prepare(bool make);
    void joinRange();
    // Runs `exchange`, and once more on a new connection when an open one turned out broken.
    PgLink::Rows again(const std::function<PgLink::Rows()>& exchange);

    Settings settings;
    PgLink link;
    bool schemaFound = false;
    long pid;
    std::string processStart;  // seconds since the epoch, "" when unknown
};
