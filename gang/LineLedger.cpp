#include "LineLedger.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "LedgerUrl.h"

namespace {

constexpr auto LEDGER_ANSWER_TIMEOUT = std::chrono::seconds(10);
// Taken while the schema is looked at or made, so stations starting together make it once.
constexpr long long SCHEMA_LOCK_KEY = 0x7472656c766f;
const std::string SCRIPT_ENDING = ".txt";
// Raised by trelvo_reserve when no number of the range is left.
const std::string RANGE_USED_UP = "TV001";

// Version 1 of the ledger, made in one transaction. The man page shows the same tables.
const char* const SCHEMA = R"SQL(
CREATE TABLE trelvo_schema (
    version integer NOT NULL,
    created timestamptz NOT NULL DEFAULT now()
);
INSERT INTO trelvo_schema (version) VALUES (1);

CREATE TABLE trelvo_range (
    name text PRIMARY KEY,
    first_number numeric(20) NOT NULL,
    last_number numeric(20) NOT NULL,
    format text NOT NULL,
    next_number numeric(20) NOT NULL,  -- the lowest number never handed out
    created timestamptz NOT NULL DEFAULT now(),
    created_by text NOT NULL
);

CREATE TABLE trelvo_reservation (
    unit_id uuid PRIMARY KEY,
    range_name text REFERENCES trelvo_range (name),
    number numeric(20),
    station text NOT NULL,
    pid integer NOT NULL,
    process_start timestamptz,
    since timestamptz NOT NULL DEFAULT now(),
    lease_until timestamptz NOT NULL,
    state text NOT NULL CHECK (state IN ('held', 'committed', 'released', 'void')),
    ended timestamptz,
    CHECK ((range_name IS NULL) = (number IS NULL))
);
-- A number is held, committed or void for one unit at most: a committed or void number is
-- never handed out again.
CREATE UNIQUE INDEX trelvo_number_once ON trelvo_reservation (range_name, number)
    WHERE state <> 'released';
CREATE INDEX trelvo_reservation_state ON trelvo_reservation (state, range_name, number);

CREATE TABLE trelvo_unit (
    unit_id uuid PRIMARY KEY REFERENCES trelvo_reservation (unit_id),
    time timestamptz NOT NULL,
    station text NOT NULL,
    device text NOT NULL,
    resolved text,
    script text,
    images jsonb NOT NULL,
    unit_data text,
    range_name text,
    serial numeric(20),
    result text NOT NULL CHECK (result IN ('programmed', 'failed', 'stopped')),
    first_error text,
    class text,
    seconds double precision,
    log text,
    out text,
    recorded timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX trelvo_unit_programmed_once ON trelvo_unit (range_name, serial)
    WHERE result = 'programmed';
CREATE INDEX trelvo_unit_time ON trelvo_unit (time);
CREATE INDEX trelvo_unit_serial ON trelvo_unit (serial);

-- A unit id and, with a range, the lowest free number, held until the lease runs out. Asked
-- again for the same unit (its answer was lost), it gives the same reservation.
CREATE FUNCTION trelvo_reserve(p_unit uuid, p_range text, p_station text, p_pid integer,
                               p_start timestamptz, p_lease double precision)
RETURNS numeric LANGUAGE plpgsql AS $$
DECLARE
    r trelvo_range%ROWTYPE;
    chosen numeric(20);
BEGIN
    SELECT number INTO chosen FROM trelvo_reservation WHERE unit_id = p_unit;
    IF FOUND THEN
        RETURN chosen;
    END IF;
    IF p_range IS NOT NULL THEN
        SELECT * INTO r FROM trelvo_range WHERE name = p_range FOR UPDATE;
        IF NOT FOUND THEN
            RAISE EXCEPTION 'The serial range % is not in the ledger', p_range;
        END IF;
        UPDATE trelvo_reservation SET state = 'void'
         WHERE range_name = p_range AND state = 'held' AND lease_until < now();
        SELECT f.number INTO chosen FROM trelvo_reservation f
         WHERE f.range_name = p_range AND f.state = 'released'
           AND NOT EXISTS (SELECT 1 FROM trelvo_reservation t
                            WHERE t.range_name = p_range AND t.number = f.number
                              AND t.state <> 'released')
         ORDER BY f.number LIMIT 1;
        IF chosen IS NULL THEN
            IF r.next_number > r.last_number THEN
                RAISE EXCEPTION 'No serial number from % to % is left in the range %',
                    r.first_number, r.last_number, p_range USING ERRCODE = 'TV001';
            END IF;
            chosen := r.next_number;
            UPDATE trelvo_range SET next_number = next_number + 1 WHERE name = p_range;
        END IF;
    END IF;
    INSERT INTO trelvo_reservation (unit_id, range_name, number, station, pid, process_start,
                                    lease_until, state)
    VALUES (p_unit, p_range, chosen, p_station, p_pid, p_start,
            now() + make_interval(secs => p_lease), 'held');
    RETURN chosen;
END $$;

-- The unit's end: its record written and its number committed (programmed) or released, in
-- one transaction. A reservation whose lease ran out is void and stays so, unless its own unit
-- was programmed: then the board holds the number and the number is committed to it. A unit
-- recorded before is left as it is.
CREATE FUNCTION trelvo_finish(p_unit uuid, p_record jsonb)
RETURNS text LANGUAGE plpgsql AS $$
DECLARE
    held trelvo_reservation%ROWTYPE;
    outcome text := p_record->>'result';
BEGIN
    SELECT * INTO held FROM trelvo_reservation WHERE unit_id = p_unit FOR UPDATE;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'The unit % has no reservation in the ledger', p_unit;
    END IF;
    IF EXISTS (SELECT 1 FROM trelvo_unit WHERE unit_id = p_unit) THEN
        RETURN 'recorded before';
    END IF;
    IF held.state = 'held' AND held.lease_until < now() THEN
        held.state := 'void';
    END IF;
    IF outcome = 'programmed' THEN
        IF held.state = 'released' THEN
            RAISE EXCEPTION 'The number of unit % was released', p_unit;
        END IF;
        held.state := 'committed';
    ELSIF held.state = 'held' THEN
        held.state := 'released';
    END IF;
    UPDATE trelvo_reservation SET state = held.state, ended = now() WHERE unit_id = p_unit;
    INSERT INTO trelvo_unit (unit_id, time, station, device, resolved, script, images, unit_data,
                             range_name, serial, result, first_error, class, seconds, log, out)
    VALUES (p_unit, (p_record->>'time')::timestamptz, p_record->>'station',
            p_record->>'device', p_record->>'resolved', p_record->>'script',
            COALESCE(p_record->'images', '[]'::jsonb), p_record->>'unit_data',
            held.range_name, held.number, outcome, p_record->>'first_error',
            p_record->>'class', (p_record->>'seconds')::double precision, p_record->>'log',
            p_record->>'out');
    RETURN held.state;
END $$;
)SQL";

std::string number(std::uint64_t value) { return std::to_string(value); }

std::uint64_t toNumber(const std::optional<std::string>& text) {
    return text ? std::strtoull(text->c_str(), nullptr, 10) : 0;
}

std::optional<std::uint64_t> maybeNumber(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return toNumber(text);
}

std::string textOf(const std::optional<std::string>& text) { return text ? *text : ""; }

// Random (version 4) UUID.
std::string newUnitId() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            throw std::runtime_error(std::string("[ERROR_MESSAGE]No random bytes for a unit id: ") +
                                     std::strerror(errno));
        }
        got += static_cast<size_t>(n);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// When this process started, in seconds since the epoch: boot time plus its start in ticks.
std::string processStartTime() {
    std::ifstream statFile("/proc/self/stat");
    std::string stat;
    std::getline(statFile, stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return "";
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i < 22) continue;
        std::ifstream bootFile("/proc/stat");
        for (std::string key; bootFile >> key;) {
            long long boot = 0;
            if (key == "btime" && bootFile >> boot) {
                const double ticks = std::strtod(field.c_str(), nullptr);
                char text[32];
                std::snprintf(text, sizeof text, "%.2f",
                              static_cast<double>(boot) + ticks / ::sysconf(_SC_CLK_TCK));
                return text;
            }
        }
    }
    return "";
}

std::string utc(const std::string& column) {
    return "to_char(" + column + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')";
}

// {a,b}: a text array literal of UUIDs, which hold no character that needs quoting.
std::string uuidArray(const std::vector<std::string>& ids) {
    std::string text = "{";
    for (size_t i = 0; i < ids.size(); ++i) text += (i ? "," : "") + ids[i];
    return text + "}";
}

}  // namespace

LineLedger::LineLedger(std::string conninfo, Settings settingsIn)
    : settings(std::move(settingsIn)),
      link(conninfo, LedgerUrl::masked(conninfo), LEDGER_ANSWER_TIMEOUT),
      pid(static_cast<long>(::getpid())),
      processStart(processStartTime()) {}

std::unique_ptr<LineLedger> LineLedger::open(const Settings& settings) {
    auto ledger = std::make_unique<LineLedger>(settings.conninfo, settings);
    ledger->prepare(true);
    if (settings.range) ledger->joinRange();
    return ledger;
}

std::unique_ptr<LineLedger> LineLedger::look(const std::string& conninfo) {
    Settings settings;
    settings.conninfo = conninfo;
    auto ledger = std::make_unique<LineLedger>(conninfo, settings);
    ledger->prepare(false);
    return ledger;
}

void LineLedger::prepare(bool make) {
    try {
        link.script("BEGIN");
        link.exec("SELECT pg_advisory_xact_lock($1)", {std::to_string(SCHEMA_LOCK_KEY)});
        const auto found = link.exec("SELECT to_regclass('trelvo_schema') IS NOT NULL");
        schemaFound = !found.empty() && found[0][0] == std::string("t");
        if (schemaFound) {
            const auto version = link.exec("SELECT max(version) FROM trelvo_schema");
            const long have = version.empty() ? 0 : std::atol(textOf(version[0][0]).c_str());
            if (have != SCHEMA_VERSION) {
                throw std::runtime_error(
                    "[ERROR_MESSAGE]The ledger " + link.shown() + " has schema version " +
                    std::to_string(have) + "; this trelvo-gang knows version " +
                    std::to_string(SCHEMA_VERSION) + " and leaves the ledger as it is");
            }
        } else if (make) {
            link.script(SCHEMA);
            schemaFound = true;
        }
        link.script("COMMIT");
    } catch (const PgLink::Unreachable&) {
        throw;
    } catch (...) {
        link.drop();  // the transaction ends with the connection, nothing made
        throw;
    }
}

void LineLedger::joinRange() {
    const Range& range = *settings.range;
    // Apart, so the look sees a range that another station made meanwhile.
    link.exec(
        "INSERT INTO trelvo_range (name, first_number, last_number, format, next_number, "
        "created_by) VALUES ($1, $2, $3, $4, $2, $5) ON CONFLICT (name) DO NOTHING",
        {range.name, number(range.first), number(range.last), range.format, settings.station});
    const auto rows = link.exec(
        "SELECT first_number::text, format, created_by FROM trelvo_range WHERE name = $1",
        {range.name});
    if (rows.empty()) {
        throw std::runtime_error("[ERROR_MESSAGE]The serial range " + range.name +
                                 " is not in the ledger " + link.shown());
    }
    const std::string first = textOf(rows[0][0]), format = textOf(rows[0][1]),
                      creator = textOf(rows[0][2]);
    if (first != number(range.first) || format != range.format) {
        throw std::runtime_error("[ERROR_MESSAGE]The serial range " + range.name +
                                 " was made by station " + creator + " with --serial " + first +
                                 " --serial-format " + format + "; station " + settings.station +
                                 " asks for --serial " + number(range.first) +
                                 " --serial-format " + range.format);
    }
}

PgLink::Rows LineLedger::again(const std::function<PgLink::Rows()>& exchange) {
    const bool wasOpen = link.connected();
    try {
        return exchange();
    } catch (const PgLink::Unreachable&) {
        // A server that restarted leaves the old connection broken: one more try on a new one.
        if (!wasOpen) throw;
        return exchange();
    }
}

LineLedger::Reservation LineLedger::reserve() {
    Reservation reservation;
    // Made here, so a second try after a lost answer gets the reservation the first one made.
    reservation.unitId = newUnitId();
    const std::optional<std::string> range =
        settings.range ? std::optional<std::string>(settings.range->name) : std::nullopt;
    const std::vector<std::optional<std::string>> params = {
        reservation.unitId, range, settings.station, std::to_string(pid),
        processStart.empty() ? std::nullopt : std::optional<std::string>(processStart),
        std::to_string(settings.leaseSeconds)};
    const std::string sql =
        "SELECT trelvo_reserve($1, $2, $3, $4, to_timestamp($5::double precision), $6)::text";
    PgLink::Rows rows;
    try {
        rows = again([&] { return link.exec(sql, params); });
    } catch (const PgLink::Refused& refused) {
        if (refused.sqlState == RANGE_USED_UP)
            throw std::runtime_error("[ERROR_MESSAGE]" + refused.serverText);
        throw;
    }
    if (settings.range) {
        if (rows.empty() || !rows[0][0])
            throw std::runtime_error("[ERROR_MESSAGE]The ledger " + link.shown() + " gave no number");
        reservation.serial = toNumber(rows[0][0]);
    }
    return reservation;
}

void LineLedger::finish(const std::string& unitId, const std::string& record) {
    const std::string sql = "SELECT trelvo_finish($1, $2::jsonb)";
    again([&] { return link.exec(sql, {unitId, record}); });  // sent again, it changes nothing
}

void LineLedger::renew(const std::vector<std::string>& unitIds) {
    if (unitIds.empty()) return;
    link.exec(
        "UPDATE trelvo_reservation SET lease_until = now() + make_interval(secs => $2) "
        "WHERE unit_id = ANY($1::uuid[]) AND state = 'held' AND lease_until >= now()",
        {uuidArray(unitIds), std::to_string(settings.leaseSeconds)});
}

LineLedger::PendingSent LineLedger::sendPending(const std::string& journalPath) {
    std::ifstream in(journalPath);
    std::vector<std::pair<std::string, std::string>> pending;  // unit id, record
    for (std::string line; std::getline(in, line);) {
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (!entry.is_object() || entry.value("ledger", nlohmann::json()) != "pending") continue;
        const auto id = entry.find("unit_id");
        if (id == entry.end() || !id->is_string()) continue;
        entry.erase("ledger");
        pending.emplace_back(id->get<std::string>(), entry.dump());
    }
    PendingSent outcome;
    if (pending.empty()) return outcome;
    std::vector<std::string> ids;
    for (const auto& p : pending) ids.push_back(p.first);
    const auto recorded = link.exec(
        "SELECT unit_id::text FROM trelvo_unit WHERE unit_id = ANY($1::uuid[])", {uuidArray(ids)});
    for (const auto& [id, record] : pending) {
        bool known = false;
        for (const auto& row : recorded) known |= row[0] == id;
        if (known) continue;
        try {
            finish(id, record);
            ++outcome.sent;
        } catch (const PgLink::Refused& e) {
            // Another ledger's unit, say: it stays pending in the journal, the rest goes on.
            outcome.refused.push_back("[ERROR_MESSAGE]The pending record of unit " + id + " in " +
                                      journalPath + " was not taken: " + e.serverText);
        }
    }
    return outcome;
}

std::vector<LineLedger::RangeState> LineLedger::ranges() {
    std::vector<RangeState> states;
    if (!schemaFound) return states;
    const auto rows = link.exec(
        "SELECT r.name, r.first_number::text, r.last_number::text, r.format, r.created_by, "
        "(SELECT min(f.number) FROM trelvo_reservation f WHERE f.range_name = r.name AND "
        " f.state = 'released' AND NOT EXISTS (SELECT 1 FROM trelvo_reservation t WHERE "
        " t.range_name = r.name AND t.number = f.number AND t.state <> 'released'))::text, "
        "r.next_number::text, r.last_number >= r.next_number, "
        "(SELECT count(*) FROM trelvo_reservation t WHERE t.range_name = r.name AND "
        " t.state = 'committed'), "
        "(SELECT count(DISTINCT f.number) FROM trelvo_reservation f WHERE f.range_name = r.name "
        " AND f.state = 'released' AND NOT EXISTS (SELECT 1 FROM trelvo_reservation t WHERE "
        " t.range_name = r.name AND t.number = f.number AND t.state <> 'released')), "
        "(SELECT count(*) FROM trelvo_reservation t WHERE t.range_name = r.name AND "
        " (t.state = 'void' OR (t.state = 'held' AND t.lease_until < now()))) "
        "FROM trelvo_range r ORDER BY r.name");
    for (const auto& row : rows) {
        RangeState state;
        state.range = {textOf(row[0]), toNumber(row[1]), toNumber(row[2]), textOf(row[3])};
        state.createdBy = textOf(row[4]);
        if (row[5]) {
            state.next = toNumber(row[5]);
        } else if (row[7] == std::string("t")) {
            state.next = toNumber(row[6]);
        }
        state.committed = toNumber(row[8]);
        state.released = toNumber(row[9]);
        state.voided = toNumber(row[10]);
        states.push_back(state);
    }
    return states;
}

std::vector<LineLedger::Holder> LineLedger::holders() {
    std::vector<Holder> list;
    if (!schemaFound) return list;
    const auto rows = link.exec(
        "SELECT station, pid, unit_id::text, " + utc("since") +
        ", range_name, number::text, state = 'void' OR lease_until < now() AS voided "
        "FROM trelvo_reservation WHERE state IN ('held', 'void') ORDER BY voided, since");
    for (const auto& row : rows) {
        Holder holder;
        holder.station = textOf(row[0]);
        holder.pid = std::atol(textOf(row[1]).c_str());
        holder.unitId = textOf(row[2]);
        holder.since = textOf(row[3]);
        holder.range = textOf(row[4]);
        holder.serial = maybeNumber(row[5]);
        holder.voided = row[6] == std::string("t");
        list.push_back(holder);
    }
    return list;
}

std::optional<double> LineLedger::StationTotals::yield() const {
    if (programmed + failed == 0) return std::nullopt;
    return static_cast<double>(programmed) / static_cast<double>(programmed + failed);
}

std::vector<LineLedger::StationTotals> LineLedger::stationTotalsToday() {
    std::vector<StationTotals> totals;
    if (!schemaFound) return totals;
    const auto rows = link.exec(
        "SELECT station, count(*) FILTER (WHERE result = 'programmed'), "
        "count(*) FILTER (WHERE result = 'failed'), count(*) FILTER (WHERE result = 'stopped') "
        "FROM trelvo_unit WHERE time >= date_trunc('day', now()) GROUP BY station "
        "ORDER BY station");
    for (const auto& row : rows)
        totals.push_back({textOf(row[0]), toNumber(row[1]), toNumber(row[2]), toNumber(row[3])});
    return totals;
}

std::vector<LineLedger::UnitLine> LineLedger::lastUnits(unsigned count) {
    std::vector<UnitLine> units;
    if (!schemaFound) return units;
    const auto rows = link.exec("SELECT " + utc("time") +
                                    ", station, device, range_name, serial::text, result, "
                                    "unit_id::text FROM trelvo_unit ORDER BY recorded DESC, time "
                                    "DESC LIMIT $1",
                                {std::to_string(count)});
    for (const auto& row : rows) {
        UnitLine unit{textOf(row[0]), textOf(row[1]), textOf(row[2]), textOf(row[3]),
                      textOf(row[5]), textOf(row[6]), maybeNumber(row[4])};
        units.push_back(unit);
    }
    return units;
}

std::string LineLedger::defaultRange(const std::string& script) {
    const size_t slash = script.find_last_of('/');
    std::string base = slash == std::string::npos ? script : script.substr(slash + 1);
    if (base.size() > SCRIPT_ENDING.size() &&
        base.compare(base.size() - SCRIPT_ENDING.size(), SCRIPT_ENDING.size(), SCRIPT_ENDING) == 0)
        base.resize(base.size() - SCRIPT_ENDING.size());
    return base;
}

std::string LineLedger::defaultJournal(const std::string& script) {
    const size_t slash = script.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : script.substr(0, slash + 1);
    return folder + defaultRange(script) + ".jsonl";
}
