// The line ledger against a PostgreSQL server of the test's own: the schema made once and a
// newer one left alone, ranges joined only with the same first number and format, numbers
// reserved, committed, released and voided by lease, records sent once, what it shows of a
// connection string, and the line's totals on the operator page.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "GangScratch.h"
#include "LedgerStatus.h"
#include "LedgerUrl.h"
#include "LineLedger.h"
#include "LineTotals.h"
#include "StationState.h"
#include "support/PgServer.h"

namespace {

constexpr auto LEASE_WAIT = std::chrono::seconds(60);
constexpr auto FIGURES_WAIT = std::chrono::seconds(60);  // generous: the machine may be loaded

class Ledger : public ::testing::Test {
protected:
    LineLedger::Settings settings(const std::string& station, std::uint64_t first = 100,
                                  const std::string& format = "le32", double lease = 60) {
        LineLedger::Settings s;
        s.conninfo = server.conninfo();
        s.station = station;
        s.range = LineLedger::Range{"job", first, 0xFFFFFFFF, format};
        s.leaseSeconds = lease;
        return s;
    }
    std::string one(const std::string& sql) {
        const auto rows = server.query(sql);
        return rows.empty() || rows[0].empty() ? "" : rows[0][0];
    }
    static std::string utc(std::time_t when) {
        char time[32];
        std::tm parts{};
        gmtime_r(&when, &parts);
        std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%SZ", &parts);
        return time;
    }
    // A journal line of a unit as the gang writes it.
    static std::string record(const std::string& unitId, const std::string& result,
                              std::uint64_t serial, const std::string& station = "s1",
                              std::time_t when = std::time(nullptr)) {
        return R"({"time":")" + utc(when) + R"(","station":")" + station + R"(","device":"/dev/ttyX","resolved":"/dev/pts/1","script":"job.txt","images":[],"unit_data":null,"serial":)" +
               std::to_string(serial) + R"(,"result":")" + result +
               R"(","first_error":null,"class":null,"seconds":1.5,"log":null,"out":null,"range":"job","unit_id":")" +
               unitId + "\"}";
    }

    support::PgServer server;
};

TEST_F(Ledger, TheSchemaIsMadeOnceAndANewerOneIsLeftAsItIs) {
    std::vector<std::thread> stations;
    std::vector<std::string> errors(3);
    for (int i = 0; i < 3; ++i) {
        stations.emplace_back([&, i] {
            try {
                LineLedger::open(settings("s" + std::to_string(i)));
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    }
    for (auto& t : stations) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    EXPECT_EQ(one("SELECT count(*) || ':' || max(version) FROM trelvo_schema"), "1:1");
    EXPECT_EQ(one("SELECT count(*) FROM trelvo_range"), "1");

    server.query("UPDATE trelvo_schema SET version = 2");
    const std::string tablesBefore =
        one("SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE "
            "schemaname = 'public'");
    for (const bool looking : {false, true}) {
        SCOPED_TRACE(looking);
        try {
            if (looking) {
                LineLedger::look(server.conninfo());
            } else {
                LineLedger::open(settings("s9", 500, "be16"));
            }
            ADD_FAILURE() << "a newer schema was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("has schema version 2; this trelvo-gang knows "
                                                 "version 1 and leaves the ledger as it is"),
                      std::string::npos)
                << e.what();
        }
    }
    EXPECT_EQ(one("SELECT count(*) FROM trelvo_range"), "1") << "no range made";
    EXPECT_EQ(one("SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE "
                  "schemaname = 'public'"),
              tablesBefore);
}

TEST_F(Ledger, ARangeIsJoinedOnlyWithItsFirstNumberAndFormat) {
    LineLedger::open(settings("east", 1000, "le32"));
    struct Case {
        std::uint64_t first;
        std::string format;
        bool joins;
    };
    const Case cases[] = {{1000, "le32", true}, {2000, "le32", false}, {1000, "bcd:4", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format + " " + std::to_string(c.first));
        try {
            LineLedger::open(settings("west", c.first, c.format));
            EXPECT_TRUE(c.joins);
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.joins) << e.what();
            EXPECT_EQ(std::string(e.what()),
                      "[ERROR_MESSAGE]The serial range job was made by station east with "
                      "--serial 1000 --serial-format le32; station west asks for --serial " +
                          std::to_string(c.first) + " --serial-format " + c.format);
        }
    }
}

TEST_F(Ledger, NumbersAreReservedCommittedReleasedAndVoidedByLease) {
    auto a = LineLedger::open(settings("a"));
    auto shortLease = LineLedger::open(settings("b", 100, "le32", 1));
    const auto first = a->reserve(), second = a->reserve();
    EXPECT_EQ(first.serial, 100u);
    EXPECT_EQ(second.serial, 101u);
    EXPECT_NE(first.unitId, second.unitId);
    a->finish(first.unitId, record(first.unitId, "failed", 100));
    a->finish(second.unitId, record(second.unitId, "programmed", 101));
    const auto again = a->reserve();
    EXPECT_EQ(again.serial, 100u) << "a released number is handed out again";

    const auto lapsing = shortLease->reserve();  // 102, its holder never renews it
    EXPECT_EQ(lapsing.serial, 102u);
    const auto until = std::chrono::steady_clock::now() + LEASE_WAIT;
    while (one("SELECT count(*) FROM trelvo_reservation WHERE lease_until < now()") != "1" &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    a->renew({again.unitId});
    EXPECT_EQ(a->reserve().serial, 103u) << "a void number is never handed out again";
    const std::string status = LedgerStatus::report(*LineLedger::look(server.conninfo()));
    EXPECT_NE(status.find("Void reservations"), std::string::npos);
    const std::string voidPart = status.substr(status.find("Void reservations"));
    EXPECT_NE(voidPart.find("  b  "), std::string::npos) << status;
    EXPECT_NE(voidPart.find(lapsing.unitId), std::string::npos) << status;

    // The cut-off holder finished its board after all: the number is its board's.
    shortLease->finish(lapsing.unitId, record(lapsing.unitId, "programmed", 102));
    EXPECT_EQ(one("SELECT state FROM trelvo_reservation WHERE number = 102"), "committed");
    // The database itself refuses a committed number to anyone else.
    EXPECT_THROW(server.query("INSERT INTO trelvo_reservation (unit_id, range_name, number, "
                              "station, pid, lease_until, state) VALUES "
                              "(gen_random_uuid(), 'job', 101, 'x', 1, now(), 'held')"),
                 std::runtime_error);
    EXPECT_EQ(one("SELECT string_agg(serial::text || ':' || result, ',' ORDER BY serial) FROM "
                  "trelvo_unit"),
              "100:failed,101:programmed,102:programmed");
}

TEST_F(Ledger, ARecordIsKeptOnceHoweverOftenItIsSent) {
    auto ledger = LineLedger::open(settings("a"));
    const auto unit = ledger->reserve();
    const std::string line = record(unit.unitId, "programmed", *unit.serial);
    GangScratch dir;
    std::string journal;
    journal += R"({"result":"programmed","ledger":"recorded","unit_id":"00000000-0000-4000-8000-000000000000"})" "\n";
    journal += line.substr(0, line.size() - 1) + R"(,"ledger":"pending"})" + "\n";
    journal += "not a line of ours\n";
    const std::string stranger = "11111111-1111-4111-8111-111111111111";  // another ledger's
    const std::string strangeLine = record(stranger, "failed", 5);
    journal += strangeLine.substr(0, strangeLine.size() - 1) + R"(,"ledger":"pending"})" + "\n";
    dir.write("job.jsonl", journal);
    const auto first = ledger->sendPending(dir.file("job.jsonl"));
    EXPECT_EQ(first.sent, 1u);
    ASSERT_EQ(first.refused.size(), 1u);
    EXPECT_EQ(first.refused[0], "[ERROR_MESSAGE]The pending record of unit " + stranger + " in " +
                                    dir.file("job.jsonl") + " was not taken: The unit " + stranger +
                                    " has no reservation in the ledger");
    EXPECT_EQ(ledger->sendPending(dir.file("job.jsonl")).sent, 0u) << "sent once";
    ledger->finish(unit.unitId, line);  // a second send changes nothing
    EXPECT_EQ(one("SELECT count(*) FROM trelvo_unit"), "1");
    EXPECT_EQ(one("SELECT state FROM trelvo_reservation"), "committed");
    EXPECT_EQ(ledger->sendPending(dir.file("missing.jsonl")).sent, 0u);
}

TEST_F(Ledger, UnitsWithoutNumbersAreRecordedToo) {
    LineLedger::Settings plain = settings("a");
    plain.range.reset();
    auto ledger = LineLedger::open(plain);
    const auto unit = ledger->reserve();
    EXPECT_FALSE(unit.serial);
    ledger->finish(unit.unitId, record(unit.unitId, "failed", 0));
    EXPECT_EQ(one("SELECT r.state || ' ' || (u.serial IS NULL) || ' ' || u.result FROM "
                  "trelvo_unit u JOIN trelvo_reservation r USING (unit_id)"),
              "released true failed");
    EXPECT_EQ(one("SELECT count(*) FROM trelvo_range"), "0");
}

TEST_F(Ledger, TodaysTotalsPerStation) {
    auto ledger = LineLedger::open(settings("a"));
    const std::time_t now = std::time(nullptr);
    const struct {
        std::string station, result;
        std::time_t when;
    } units[] = {
        {"east", "programmed", now}, {"east", "programmed", now}, {"east", "failed", now},
        {"east", "stopped", now},    {"west", "stopped", now},    {"west", "programmed", now - 3 * 86400},
    };
    for (const auto& u : units) {
        const auto unit = ledger->reserve();
        ledger->finish(unit.unitId, record(unit.unitId, u.result, *unit.serial, u.station, u.when));
    }
    const auto totals = ledger->stationTotalsToday();
    ASSERT_EQ(totals.size(), 2u);
    EXPECT_EQ(totals[0].station, "east");
    EXPECT_EQ(totals[0].programmed, 2u);
    EXPECT_EQ(totals[0].failed, 1u);
    EXPECT_EQ(totals[0].stopped, 1u);
    EXPECT_DOUBLE_EQ(totals[0].yield().value_or(-1), 2.0 / 3.0) << "stopped units do not count";
    EXPECT_EQ(totals[1].station, "west");
    EXPECT_EQ(totals[1].programmed, 0u) << "three days ago is not today";
    EXPECT_FALSE(totals[1].yield());
}

TEST_F(Ledger, AServerThatIsNotThereIsUnreachableWithLibpqsReason) {
    LineLedger::Settings s = settings("a");
    s.conninfo = "postgresql://trelvo:Secret99@/postgres?host=" + server.socketDir() +
                 "/none&port=1";
    try {
        LineLedger::open(s);
        ADD_FAILURE() << "opened";
    } catch (const PgLink::Unreachable& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("[ERROR_MESSAGE]The ledger postgresql://trelvo:****@/postgres?host=", 0),
                  0u)
            << text;
        EXPECT_NE(text.find("cannot be reached: "), std::string::npos) << text;
        EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
        EXPECT_EQ(text.find("Secret99"), std::string::npos) << text;
    }
}

TEST_F(Ledger, TheManualPagesQueriesRunOnTheLedger) {
    LineLedger::Settings example = settings("a", 1000);
    example.range->name = "station";  // as the page's example names it
    auto ledger = LineLedger::open(example);
    const auto unit = ledger->reserve();
    ledger->finish(unit.unitId, record(unit.unitId, "programmed", *unit.serial));
    ledger->reserve();
    std::ifstream page(TRELVO_SOURCE_DIR "/docs/trelvo-gang.1");
    const std::string text((std::istreambuf_iterator<char>(page)), {});
    unsigned queries = 0;
    for (size_t at = 0; (at = text.find(".RS 2\nSELECT", at)) != std::string::npos; ++at) {
        std::string sql = text.substr(at + 6, text.find("\n.RE", at) - at - 6);
        for (size_t dash; (dash = sql.find("\\-")) != std::string::npos;) sql.erase(dash, 1);
        sql = "SELECT * FROM (" + sql.substr(0, sql.rfind(';')) + ") q";
        SCOPED_TRACE(sql);
        EXPECT_FALSE(server.query(sql).empty()) << "each finds the unit or its reservation";
        ++queries;
    }
    EXPECT_EQ(queries, 3u) << "yield, holders, a unit by serial";
}

// The first figures that `ready` takes, or a failure after the wait.
LineTotals::Figures awaitFigures(const LineTotals& totals,
                                 const std::function<bool(const LineTotals::Figures&)>& ready) {
    const auto until = std::chrono::steady_clock::now() + FIGURES_WAIT;
    for (;;) {
        LineTotals::Figures figures = totals.figures();
        if (ready(figures)) return figures;
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "no such figures in time; the last: " << figures.reason;
            return figures;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// station, programmed, failed, stopped, yield (-1 for none), this station
using LineRow = std::tuple<std::string, unsigned, unsigned, unsigned, double, bool>;

std::vector<LineRow> lineRows(const nlohmann::json& line) {
    std::vector<LineRow> rows;
    for (const auto& s : line.at("stations")) {
        rows.emplace_back(s.at("station").get<std::string>(), s.at("programmed").get<unsigned>(),
                          s.at("failed").get<unsigned>(), s.at("stopped").get<unsigned>(),
                          s.at("yield").is_null() ? -1.0 : s.at("yield").get<double>(),
                          s.at("this_station").get<bool>());
    }
    return rows;
}

TEST_F(Ledger, ThePageShowsTheLinesTotalsTodayAndKeepsThemWhileTheLedgerIsAway) {
    auto east = LineLedger::open(settings("east"));
    auto west = LineLedger::open(settings("west"));
    const auto unit = [](LineLedger& ledger, const std::string& station, const std::string& result,
                         std::time_t when = std::time(nullptr)) {
        const auto held = ledger.reserve();
        ledger.finish(held.unitId, record(held.unitId, result, *held.serial, station, when));
    };
    unit(*east, "east", "programmed");
    unit(*east, "east", "programmed");
    unit(*east, "east", "failed");
    unit(*west, "west", "stopped");
    unit(*west, "west", "programmed");
    unit(*west, "north", "programmed", std::time(nullptr) - 3 * 86400);  // not today

    // Only the first fetch and the ones asked for come within the test.
    LineTotals totals(server.conninfo(), std::chrono::hours(1));
    LineTotals::Figures first = awaitFigures(totals, [](const auto& f) { return f.asOf.has_value(); });
    const struct {
        std::string station;
        std::vector<LineRow> rows;
    } pages[] = {
        {"east", {{"east", 2, 1, 0, 2.0 / 3, true}, {"west", 1, 0, 1, 1.0, false}}},
        // A station without units today is shown among the others, with none.
        {"south",
         {{"east", 2, 1, 0, 2.0 / 3, false}, {"south", 0, 0, 0, -1, true}, {"west", 1, 0, 1, 1.0, false}}},
    };
    for (const auto& page : pages) {
        SCOPED_TRACE(page.station);
        StationState state({"/dev/ttyA"}, page.station, "job.txt", true, 0);
        EXPECT_FALSE(nlohmann::json::parse(state.json(nullptr, 1)).contains("line"))
            << "no line before its figures are given";
        state.line(first);
        const auto line = nlohmann::json::parse(state.json(nullptr, 1)).at("line");
        EXPECT_EQ(lineRows(line), page.rows);
        EXPECT_EQ(line.at("as_of"), utc(*first.asOf));
        EXPECT_TRUE(line.at("unreachable_since").is_null());
        EXPECT_TRUE(line.at("reason").is_null());
    }

    // A unit's record: fetched again when asked, not an hour later.
    unit(*west, "west", "failed");
    totals.soon();
    const auto after = awaitFigures(totals, [](const auto& f) {
        return f.stations.size() == 2 && f.stations[1].failed == 1;
    });
    StationState state({"/dev/ttyA"}, "east", "job.txt", true, 0);
    state.line(after);
    EXPECT_EQ(lineRows(nlohmann::json::parse(state.json(nullptr, 1)).at("line"))[1],
              LineRow("west", 1, 1, 1, 0.5, false));

    // The ledger goes away: the last figures stay, and say since when and why.
    server.stop();
    totals.soon();
    const auto away = awaitFigures(totals, [](const auto& f) { return f.unreachableSince.has_value(); });
    EXPECT_EQ(away.asOf, after.asOf);
    state.line(away);
    const auto line = nlohmann::json::parse(state.json(nullptr, 1)).at("line");
    EXPECT_EQ(lineRows(line)[1], LineRow("west", 1, 1, 1, 0.5, false));
    EXPECT_EQ(line.at("unreachable_since"), utc(*away.unreachableSince));
    const std::string reason = line.at("reason");
    EXPECT_EQ(reason.rfind("The ledger host=", 0), 0u) << "without the console's prefix: " << reason;
    EXPECT_NE(reason.find(" cannot be reached: "), std::string::npos) << reason;

    totals.soon();  // still away: since when stays the first failure's time
    std::this_thread::sleep_for(LineTotals::SOONEST_AFTER_FETCH * 2);
    EXPECT_EQ(awaitFigures(totals, [](const auto&) { return true; }).unreachableSince,
              away.unreachableSince);

    server.start();
    totals.soon();
    const auto back = awaitFigures(totals, [](const auto& f) { return !f.unreachableSince; });
    EXPECT_TRUE(back.reason.empty());
    ASSERT_TRUE(back.asOf);
    EXPECT_GE(*back.asOf, *away.unreachableSince);
}

TEST(LedgerUrl, APasswordIsMaskedAndTheRestKept) {
    struct Case {
        std::string given, shown;
    };
    const Case cases[] = {
        {"postgresql://station@db.line/line", "postgresql://station@db.line/line"},
        {"postgresql://station:pw@db.line:5433/line", "postgresql://station:****@db.line:5433/line"},
        {"postgres://u:p%40ss@h1,h2/db?sslmode=require&password=x&user=u",
         "postgres://u:****@h1,h2/db?sslmode=require&password=****&user=u"},
        {"postgresql:///line?host=/run/pg&password=abc", "postgresql:///line?host=/run/pg&password=****"},
        {"host=db user=station password=top dbname=line", "host=db user=station password=**** dbname=line"},
        {"host=db password = 'it\\'s secret' sslpassword=k", "host=db password = **** sslpassword=****"},
        {"dbname=line", "dbname=line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(LedgerUrl::masked(c.given), c.shown);
    }
}

}  // namespace
