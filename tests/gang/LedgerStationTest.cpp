// Stations that share the line's ledger, run as trelvo-gang processes against simulated
// targets and a PostgreSQL server of the test's own: one range over three stations, a station
// killed in the middle of a unit, a server that goes away and comes back, connections cut in
// the middle of a reservation and of a commit, and the refusals.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "GangScratch.h"
#include "LineLedger.h"
#include "e2e/ImageFiles.h"
#include "support/PgServer.h"
#include "support/Process.h"
#include "support/ReadFile.h"
#include "support/SimLauncher.h"
#include "support/TcpRelay.h"

namespace {

using support::Process;
using support::SimLauncher;

constexpr auto RUN_TIMEOUT = std::chrono::seconds(240);
constexpr auto EVENT_TIMEOUT = std::chrono::seconds(120);
constexpr std::uint32_t UNIT_AT = 0x1800;
constexpr std::uint32_t IMAGE_AT = 0x4400;

struct Ran {
    std::string output;
    int status = -1;
};

std::vector<nlohmann::json> jsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(nlohmann::json::parse(line, nullptr, false));
        EXPECT_TRUE(lines.back().is_object()) << line;
    }
    return lines;
}

// Waits for `done` with a generous time-out; false when it never held.
template <typename Condition>
bool eventually(Condition done, std::chrono::seconds timeout = EVENT_TIMEOUT) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// Processes whose command line holds `text`.
std::vector<pid_t> processesWith(const std::string& text) {
    std::vector<pid_t> found;
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) return found;
    while (dirent* e = readdir(proc.get())) {
        const std::string name = e->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and the read; it is then "" here.
        if (readFile("/proc/" + name + "/cmdline").find(text) != std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

class LedgerStation : public ::testing::Test {
protected:
    void startTargets(size_t count, const std::vector<std::string>& extra = {}) {
        for (size_t i = 0; i < count; ++i) {
            std::vector<std::string> args{"--save", savePath(sims.size())};
            args.insert(args.end(), extra.begin(), extra.end());
            sims.push_back(std::make_unique<SimLauncher>("16", args));
        }
    }
    std::vector<std::string> links(size_t from, size_t to) const {
        std::vector<std::string> names;
        for (size_t i = from; i < std::min(to, sims.size()); ++i) names.push_back(sims[i]->link());
        return names;
    }
    std::string savePath(size_t i) const { return dir.file("target" + std::to_string(i) + ".hex"); }
    // The number target `i` holds (le32 at UNIT_AT); none when it holds none.
    std::optional<std::uint64_t> heldNumber(size_t i) {
        sims[i]->stop();
        const e2e::Memory memory = e2e::parseHex(dir.read("target" + std::to_string(i) + ".hex"));
        std::uint64_t value = 0;
        for (std::uint32_t k = 0; k < 4; ++k) {
            const auto at = memory.find(UNIT_AT + k);
            if (at == memory.end()) return std::nullopt;
            value |= static_cast<std::uint64_t>(at->second) << (8 * k);
        }
        return value;
    }
    size_t frames(size_t i) const {
        size_t n = 0;
        for (const auto& line : sims[i]->record()) n += line.rfind("frame ", 0) == 0;
        return n;
    }
    // The station's script; `imageBytes` of firmware, then the unit's number.
    std::string script(std::uint32_t imageBytes = 0x100) {
        dir.write("img.hex", e2e::makeHex(e2e::pattern(IMAGE_AT, imageBytes, 5)));
        return dir.write("job.txt",
                         "MODE 2xx UART 115200 /dev/ttyPLACEHOLDER\nRX_PASSWORD\nMASS_ERASE\n"
                         "RX_DATA_BLOCK img.hex\nRX_UNIT_DATA\n");
    }
    Process::Options gangOptions(const std::vector<std::string>& args,
                                 const std::vector<std::string>& environment = {}) {
        Process::Options options;
        options.command = {TRELVO_GANG_BIN};
        options.command.insert(options.command.end(), args.begin(), args.end());
        options.environment = environment;
        options.out = Process::Sink::pipe();
        options.err = Process::Sink::out();
        return options;
    }
    // A station's command line: the ledger, its name, numbers from 1000, then the devices.
    std::vector<std::string> station(const std::string& ledger, const std::string& name,
                                     const std::vector<std::string>& devices,
                                     const std::vector<std::string>& more = {},
                                     const std::string& scriptName = "job.txt") {
        std::vector<std::string> args{"--ledger",  ledger,   "--station",  name,
                                      "--serial",  "1000",   "--serial-at", "0x1800"};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(dir.file(scriptName));
        args.insert(args.end(), devices.begin(), devices.end());
        return args;
    }
    static Ran finish(Process& gang) {
        Ran ran;
        if (gang.readToEnd(RUN_TIMEOUT) == Process::ReadEnd::TimedOut) gang.signal(SIGKILL);
        ran.output = gang.out();
        const auto ended = gang.wait(RUN_TIMEOUT);
        ran.status = ended && ended->exited() ? ended->code : -1;
        return ran;
    }
    Ran run(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
        Process gang(gangOptions(args, environment));
        return finish(gang);
    }
    std::string one(const std::string& sql) {
        const auto rows = server.query(sql);
        return rows.empty() || rows[0].empty() ? "" : rows[0][0];
    }
    // Committed numbers that two programmed records or two reservations share.
    std::string duplicates() {
        return one(
            "SELECT count(*) FROM (SELECT serial FROM trelvo_unit WHERE result = 'programmed' "
            "GROUP BY serial HAVING count(*) > 1 UNION ALL SELECT number FROM trelvo_reservation "
            "WHERE state <> 'released' GROUP BY number HAVING count(*) > 1) d");
    }

    support::PgServer server;
    GangScratch dir;
    std::vector<std::unique_ptr<SimLauncher>> sims;
};

TEST_F(LedgerStation, ThreeStationsShareOneRange) {
    startTargets(12);
    script();
    std::vector<std::unique_ptr<Process>> gangs;
    for (size_t s = 0; s < 3; ++s) {
        gangs.push_back(std::make_unique<Process>(gangOptions(
            station(server.conninfo(), "s" + std::to_string(s), links(4 * s, 4 * s + 4)))));
    }
    for (auto& gang : gangs) {
        const Ran ran = finish(*gang);
        EXPECT_EQ(ran.status, 0) << ran.output;
    }
    std::multiset<std::uint64_t> held;
    for (size_t i = 0; i < sims.size(); ++i) {
        const auto number = heldNumber(i);
        ASSERT_TRUE(number) << "target " << i;
        held.insert(*number);
    }
    std::multiset<std::uint64_t> committed;
    for (const auto& row : server.query("SELECT number FROM trelvo_reservation WHERE state = "
                                        "'committed'"))
        committed.insert(std::stoull(row[0]));
    EXPECT_EQ(held, committed) << "each committed number in exactly one target";
    EXPECT_EQ(std::set<std::uint64_t>(held.begin(), held.end()).size(), 12u);
    EXPECT_EQ(*held.begin(), 1000u);
    EXPECT_EQ(*held.rbegin(), 1011u);
    // Each unit one record, beside its line in the journal of the host.
    EXPECT_EQ(one("SELECT count(*) || '/' || count(DISTINCT device) || '/' || count(DISTINCT "
                  "unit_id) FROM trelvo_unit WHERE result = 'programmed'"),
              "12/12/12");
    const auto lines = jsonLines(dir.read("job.jsonl"));
    ASSERT_EQ(lines.size(), 12u);
    for (const auto& line : lines) {
        EXPECT_EQ(line["ledger"], "recorded");
        EXPECT_EQ(line["range"], "job");
        EXPECT_EQ(one("SELECT station || ' ' || serial FROM trelvo_unit WHERE unit_id = '" +
                      line["unit_id"].get<std::string>() + "'"),
                  line["station"].get<std::string>() + " " + std::to_string(line["serial"].get<int>()));
    }
    Process status(gangOptions({"--ledger", server.conninfo(), "--ledger-status"}));
    const Ran shown = finish(status);
    EXPECT_EQ(shown.status, 0) << shown.output;
    const std::string today = shown.output.substr(shown.output.find("Today per station"));
    for (const std::string name : {"s0", "s1", "s2"}) {
        std::istringstream row(today.substr(today.find("\n  " + name + " ") + 1));
        std::vector<std::string> cells(5);
        for (auto& cell : cells) row >> cell;
        EXPECT_EQ(cells, std::vector<std::string>({name, "4", "0", "0", "100.0%"})) << shown.output;
    }
    EXPECT_NE(shown.output.find("  job    1000   4294967295  le32    1012  12         0         0"),
              std::string::npos)
        << shown.output;
}

TEST_F(LedgerStation, AStationKilledInTheMiddleOfAUnitLeavesItsNumberVoid) {
    startTargets(3, {"--line-timing"});
    const std::string job = script(0x8000);  // a few seconds on the line
    // Its own copy of the script, so its runs are known by their command line.
    const std::string doomedJob = dir.write("doomed.txt", dir.read("job.txt"));
    Process doomed(gangOptions(station(server.conninfo(), "doomed", links(0, 1),
                                       {"--ledger-lease", "2", "--serial-range", "job"},
                                       "doomed.txt")));
    Process other(gangOptions(station(server.conninfo(), "other", links(1, 3))));
    ASSERT_TRUE(eventually([&] { return frames(0) >= 3; })) << "the unit is under way";
    ASSERT_EQ(processesWith(doomedJob).size(), 2u) << "the gang and its run";
    doomed.signal(SIGKILL);
    ASSERT_TRUE(doomed.wait(RUN_TIMEOUT));
    EXPECT_TRUE(eventually([&] { return processesWith(doomedJob).empty(); }))
        << "its run died with it";
    const Ran went = finish(other);
    EXPECT_EQ(went.status, 0) << went.output << " the other station goes on";
    ASSERT_TRUE(eventually([&] {
        return one("SELECT count(*) FROM trelvo_reservation WHERE station = 'doomed' AND "
                   "(state = 'void' OR lease_until < now())") == "1";
    })) << "void after the lease";
    EXPECT_FALSE(heldNumber(0)) << "the run ended in its image, before the number";
    const std::string voided =
        one("SELECT number FROM trelvo_reservation WHERE station = 'doomed'");

    startTargets(2);
    const Ran later = run(station(server.conninfo(), "later", links(3, 5)));
    EXPECT_EQ(later.status, 0) << later.output;
    for (size_t i = 3; i < 5; ++i) {
        const auto number = heldNumber(i);
        ASSERT_TRUE(number);
        EXPECT_NE(std::to_string(*number), voided) << "a void number is never handed out again";
    }
    EXPECT_EQ(duplicates(), "0");
    EXPECT_EQ(one("SELECT count(*) FROM trelvo_unit WHERE result = 'programmed'"), "4");
    const Ran status = run({"--ledger", server.conninfo(), "--ledger-status"});
    const std::string voidPart = status.output.substr(status.output.find("Void reservations"));
    EXPECT_NE(voidPart.find("  doomed  "), std::string::npos) << status.output;
    EXPECT_NE(voidPart.find("  " + voided + "\n"), std::string::npos) << status.output;
}

TEST_F(LedgerStation, AConnectionCutInAReservationOrACommitLosesNoRecordAndDoublesNone) {
    support::TcpRelay relay(server.socketPath());
    const std::string ledger =
        "host=127.0.0.1 port=" + std::to_string(relay.port()) + " user=trelvo dbname=postgres";
    script();
    struct Case {
        std::string marker;  // what the connection carries when it is cut
        support::TcpRelay::Cut when;
    };
    const Case cases[] = {
        {"SELECT trelvo_reserve(", support::TcpRelay::Cut::BeforeServer},
        {"SELECT trelvo_reserve(", support::TcpRelay::Cut::AfterServer},
        {"SELECT trelvo_finish(", support::TcpRelay::Cut::BeforeServer},
        {"SELECT trelvo_finish(", support::TcpRelay::Cut::AfterServer},
    };
    unsigned cuts = 0;
    for (size_t c = 0; c < std::size(cases); ++c) {
        const std::string name = "cut" + std::to_string(c);
        SCOPED_TRACE(name + " " + cases[c].marker);
        const size_t from = sims.size();
        startTargets(2);
        relay.cutOn(cases[c].marker, cases[c].when);
        const Ran ran = run(station(ledger, name, links(from, from + 2), {"-j", "1"}));
        EXPECT_EQ(ran.status, 0) << ran.output;
        EXPECT_EQ(relay.markerCuts(), ++cuts);
        EXPECT_EQ(one("SELECT count(*) || ' ' || count(DISTINCT unit_id) FROM trelvo_unit WHERE "
                      "station = '" + name + "' AND result = 'programmed'"),
                  "2 2");
        EXPECT_EQ(one("SELECT count(*) FROM trelvo_reservation WHERE station = '" + name +
                      "' AND state <> 'committed'"),
                  "0")
            << "no reservation lost with its answer";
        for (size_t i = from; i < from + 2; ++i) {
            const auto number = heldNumber(i);
            ASSERT_TRUE(number);
            EXPECT_EQ(one("SELECT station FROM trelvo_unit WHERE serial = " +
                          std::to_string(*number)),
                      name);
        }
    }
    EXPECT_EQ(duplicates(), "0");
}

TEST_F(LedgerStation, AServerStoppedDuringARunGetsThePendingRecordsOnTheNextStart) {
    startTargets(2, {"--line-timing"});
    script(0x4000);
    Process gang(gangOptions(station(server.conninfo(), "s1", links(0, 2), {"--ledger-wait", "1"})));
    ASSERT_TRUE(eventually([&] { return frames(0) >= 3 && frames(1) >= 3; }));
    server.stop();
    const Ran stopped = finish(gang);
    EXPECT_EQ(stopped.status, 1) << stopped.output;
    const std::string table = stopped.output.substr(stopped.output.find("\nDevice"));
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_NE(table.find(sims[i]->link().substr(5) + "  programmed, not recorded  "),
                  std::string::npos)
            << table;
    }
    const auto lines = jsonLines(dir.read("job.jsonl"));
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line["ledger"], "pending");
        EXPECT_EQ(line["result"], "programmed");
    }

    server.start();
    startTargets(2);
    const Ran next = run(station(server.conninfo(), "s1", links(2, 3)));
    EXPECT_EQ(next.status, 0) << next.output;
    EXPECT_NE(next.output.find("Sent 2 pending records of " + dir.file("job.jsonl") +
                               " to the ledger host="),
              std::string::npos)
        << next.output;
    const Ran again = run(station(server.conninfo(), "s1", links(3, 4)));
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(again.output.find("pending record"), std::string::npos) << "sent once";
    EXPECT_EQ(one("SELECT count(*) || ' ' || count(DISTINCT serial) FROM trelvo_unit"), "4 4");
    std::map<std::uint64_t, std::string> pendingUnits;  // serial, unit id
    for (const auto& line : lines) pendingUnits[line["serial"]] = line["unit_id"];
    for (size_t i = 0; i < 2; ++i) {
        const auto held = heldNumber(i);
        ASSERT_TRUE(held);
        ASSERT_EQ(pendingUnits.count(*held), 1u);
        EXPECT_EQ(one("SELECT r.state || ' ' || u.unit_id FROM trelvo_unit u JOIN "
                      "trelvo_reservation r USING (unit_id) WHERE u.serial = " +
                      std::to_string(*held)),
                  "committed " + pendingUnits[*held]);
    }
    EXPECT_EQ(duplicates(), "0");
}

TEST_F(LedgerStation, AServerRestartedWithinTheWaitMissesNothing) {
    startTargets(3, {"--line-timing"});
    script(0x4000);
    // The third unit starts only after the restart, on a connection the restart broke.
    Process gang(gangOptions(station(server.conninfo(), "s1", links(0, 3), {"-j", "2"})));
    ASSERT_TRUE(eventually([&] { return frames(0) >= 3 && frames(1) >= 3; }));
    server.stop();
    server.start();
    const Ran ran = finish(gang);
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_EQ(ran.output.find("not recorded"), std::string::npos) << ran.output;
    for (const auto& line : jsonLines(dir.read("job.jsonl"))) EXPECT_EQ(line["ledger"], "recorded");
    EXPECT_EQ(one("SELECT count(*) || ' ' || count(DISTINCT serial) FROM trelvo_unit WHERE "
                  "result = 'programmed'"),
              "3 3");
    EXPECT_EQ(one("SELECT count(*) FROM trelvo_reservation WHERE state <> 'committed'"), "0");
    EXPECT_EQ(duplicates(), "0");
}

TEST_F(LedgerStation, AUnitThatCannotReachTheLedgerDoesNotStartAndThePasswordIsNeverShown) {
    support::TcpRelay relay(server.socketPath());
    const std::string secret = "Hunter2Secret";
    const std::string ledger = "postgresql://trelvo:" + secret + "@127.0.0.1:" +
                               std::to_string(relay.port()) + "/postgres";
    script();
    const std::string slot = dir.file("slot");
    Process gang(gangOptions({"--loop", "--station", "s1", "--serial", "1000", "--serial-at",
                              "0x1800", "--events", dir.file("gang.events"),
                              dir.file("job.txt"), slot},
                             {"TRELVO_LEDGER=" + ledger}));
    const std::string& output = gang.out();
    ASSERT_TRUE(eventually([&] {
        return one("SELECT to_regclass('trelvo_range') IS NOT NULL") == "t" &&
               one("SELECT count(*) FROM trelvo_range") == "1";
    })) << "the station has joined its range";
    relay.refuse(true);
    startTargets(1);
    ASSERT_EQ(symlink(sims[0]->link().c_str(), slot.c_str()), 0);
    ASSERT_EQ(gang.readUntil([&] { return output.find("slot: failed") != std::string::npos; },
                             RUN_TIMEOUT),
              Process::ReadEnd::Enough)
        << output;
    EXPECT_EQ(frames(0), 0u) << "nothing reached the target";
    relay.refuse(false);
    ASSERT_EQ(unlink(slot.c_str()), 0);  // the board is taken off and placed again
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the slot sees it gone
    ASSERT_EQ(symlink(sims[0]->link().c_str(), slot.c_str()), 0);
    ASSERT_EQ(gang.readUntil([&] { return output.find("slot: programmed") != std::string::npos; },
                             RUN_TIMEOUT),
              Process::ReadEnd::Enough)
        << output;
    gang.signal(SIGTERM);
    const Ran ran = finish(gang);
    EXPECT_EQ(ran.status, 143) << ran.output;
    EXPECT_NE(ran.output.find("slot: failed (0.0 s): [ERROR_MESSAGE]The ledger "
                              "postgresql://trelvo:****@127.0.0.1:"),
              std::string::npos)
        << ran.output;
    const auto events = jsonLines(dir.read("gang.events"));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0]["class"], "ledger");
    EXPECT_EQ(events[1]["result"], "programmed");
    const auto lines = jsonLines(dir.read("job.jsonl"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["class"], "ledger");
    EXPECT_FALSE(lines[0].contains("unit_id")) << "never in the ledger";
    EXPECT_EQ(lines[1]["ledger"], "recorded");
    const Ran status = run({"--ledger-status"}, {"TRELVO_LEDGER=" + ledger});
    EXPECT_EQ(status.status, 0) << status.output;
    EXPECT_NE(status.output.find("Ledger postgresql://trelvo:****@127.0.0.1:"), std::string::npos)
        << status.output;
    for (const auto& name : dir.list()) {
        if (name == "slot") continue;  // the board's terminal
        SCOPED_TRACE(name);
        EXPECT_EQ(dir.read(name).find(secret), std::string::npos);
    }
    EXPECT_EQ(ran.output.find(secret), std::string::npos);
    EXPECT_EQ(status.output.find(secret), std::string::npos);
}

TEST_F(LedgerStation, RefusalsComeBeforeAnyTargetIsTouched) {
    startTargets(1);
    script();
    {
        LineLedger::Settings made;
        made.conninfo = server.conninfo("other");
        server.query("CREATE DATABASE other");
        server.query("CREATE DATABASE newer");
        made.station = "east";
        made.range = LineLedger::Range{"job", 5000, 0xFFFFFFFF, "le32"};
        LineLedger::open(made);
        made.conninfo = server.conninfo("newer");
        LineLedger::open(made);
        server.query("UPDATE trelvo_schema SET version = 7", "newer");
    }
    const std::string gone = "postgresql://trelvo:Hunter2Secret@/postgres?host=" +
                             server.socketDir() + "/gone";
    struct Case {
        std::string name, ledger, message;
        int status;
    };
    const Case cases[] = {
        {"newer schema", server.conninfo("newer"),
         "has schema version 7; this trelvo-gang knows version 1 and leaves the ledger as it is",
         2},
        {"another first number", server.conninfo("other"),
         "[ERROR_MESSAGE]The serial range job was made by station east with --serial 5000 "
         "--serial-format le32; station west asks for --serial 1000 --serial-format le32",
         2},
        {"no server", gone,
         "[ERROR_MESSAGE]The ledger postgresql://trelvo:****@/postgres?host=" + server.socketDir() +
             "/gone cannot be reached: ",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran ran = run(station(c.ledger, "west", links(0, 1)));
        EXPECT_EQ(ran.status, c.status);
        EXPECT_NE(ran.output.find(c.message), std::string::npos) << ran.output;
        EXPECT_EQ(ran.output.find("Hunter2Secret"), std::string::npos) << ran.output;
    }
    EXPECT_EQ(frames(0), 0u);
    EXPECT_EQ(server.query("SELECT max(version) FROM trelvo_schema", "newer")[0][0], "7");
    EXPECT_EQ(server.query("SELECT count(*) FROM trelvo_reservation", "newer")[0][0], "0");
    const Ran status = run({"--ledger", gone, "--ledger-status"});
    EXPECT_EQ(status.status, 1) << status.output;
    EXPECT_NE(status.output.find("cannot be reached: "), std::string::npos) << status.output;
    EXPECT_EQ(status.output.find("Hunter2Secret"), std::string::npos) << status.output;
}

}  // namespace
