// Soak of the line ledger: three stations (trelvo-gang processes, four simulated targets each)
// program N units from one range on a PostgreSQL server of their own, while some gangs are
// killed with SIGKILL at random moments and the server is restarted once. Ends with one line:
// units, committed, released, void, duplicates (must be 0), lost records (must be 0).

#include <chrono>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/E2eHarness.h"
#include "e2e/ImageFiles.h"
#include "support/PgServer.h"
#include "support/Process.h"

using namespace e2e;

namespace {

constexpr size_t STATIONS = 3;
constexpr size_t SLOTS = 4;
constexpr int KILL_ONE_IN = 8;        // gang runs killed at a random moment
constexpr int KILL_WITHIN_MS = 1500;  // how late into its run
constexpr auto RUN_TIMEOUT = std::chrono::seconds(300);
// The closing runs, which send what was left pending; their own units are not counted.
const std::string CLOSING = "closing-";
const std::string COUNTED = " AND station NOT LIKE 'closing-%'";

std::string one(const support::PgServer& server, const std::string& sql) {
    const auto rows = server.query(sql);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned long wanted = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    support::PgServer server;
    TempDir dir;
    std::vector<std::unique_ptr<SimTarget>> sims;
    for (size_t i = 0; i < STATIONS * SLOTS; ++i) sims.push_back(std::make_unique<SimTarget>("16"));

    std::mutex lock;
    unsigned long started = 0;  // units asked for: every device of every gang run
    unsigned long kills = 0;
    bool restarted = false;
    std::vector<std::string> journals;
    std::vector<std::thread> stations;
    for (size_t s = 0; s < STATIONS; ++s) {
        const std::string folder = dir.file("s" + std::to_string(s));
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/img.hex") << makeHex(pattern(0x4400, 0x100, 5));
        std::ofstream(folder + "/job.txt") << "MODE 2xx UART 115200 /dev/ttyPLACEHOLDER\n"
                                              "RX_PASSWORD\nMASS_ERASE\nRX_DATA_BLOCK img.hex\n"
                                              "RX_UNIT_DATA\n";
        journals.push_back(folder + "/job.jsonl");
        stations.emplace_back([&, s, folder] {
            std::mt19937 random(static_cast<unsigned>(s * 7919 + 17));
            for (;;) {
                {
                    std::lock_guard<std::mutex> guard(lock);
                    if (started >= wanted) return;
                    started += SLOTS;
                }
                support::Process::Options options;
                options.command = {TRELVO_GANG_BIN, "--ledger",       server.conninfo(),
                                   "--station",     "s" + std::to_string(s), "--serial",
                                   "1000",          "--serial-at",    "0x1800",
                                   "--serial-range", "soak",          "--ledger-lease",
                                   "3",             folder + "/job.txt"};
                for (size_t k = 0; k < SLOTS; ++k) options.command.push_back(sims[s * SLOTS + k]->link());
                options.out = getenv("SOAK_DEBUG") ? support::Process::Sink::inherit() : support::Process::Sink::null();
                options.err = support::Process::Sink::out();
                support::Process gang(options);
                if (static_cast<int>(random() % KILL_ONE_IN) == 0) {
                    std::this_thread::sleep_for(
                        std::chrono::milliseconds(random() % KILL_WITHIN_MS));
                    gang.signal(SIGKILL);
                    std::lock_guard<std::mutex> guard(lock);
                    ++kills;
                }
                gang.wait(RUN_TIMEOUT);
            }
        });
    }
    // One restart of the server, about halfway.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard<std::mutex> guard(lock);
        if (started >= wanted / 2) break;
    }
    server.stop();
    server.start();
    restarted = true;
    for (auto& t : stations) t.join();

    // What a later start of each station sends: every record left pending.
    for (size_t s = 0; s < STATIONS; ++s) {
        support::Process::Options options;
        options.command = {TRELVO_GANG_BIN, "--ledger", server.conninfo(), "--station",
                           CLOSING + std::to_string(s), "--serial", "1000", "--serial-at", "0x1800",
                           "--serial-range", "soak", dir.file("s" + std::to_string(s)) + "/job.txt",
                           sims[s * SLOTS]->link()};
        options.out = support::Process::Sink::null();
        options.err = support::Process::Sink::null();
        support::Process(options).wait(RUN_TIMEOUT);
    }

    // A unit that a journal names with a unit id, or whose number was committed, has a record.
    std::set<std::string> journaled;
    for (const auto& journal : journals) {
        std::ifstream in(journal);
        for (std::string line; std::getline(in, line);) {
            const auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry.contains("unit_id") && entry["unit_id"].is_string())
                journaled.insert(entry["unit_id"].get<std::string>());
        }
    }
    std::set<std::string> recorded;
    for (const auto& row : server.query("SELECT unit_id::text FROM trelvo_unit")) recorded.insert(row[0]);
    unsigned long lost = 0;
    for (const auto& id : journaled) lost += recorded.count(id) == 0;
    lost += std::stoul(one(server,
                           "SELECT count(*) FROM trelvo_reservation r WHERE state = 'committed' AND "
                           "NOT EXISTS (SELECT 1 FROM trelvo_unit u WHERE u.unit_id = r.unit_id)"));
    const std::string duplicates = one(
        server,
        "SELECT count(*) FROM (SELECT serial FROM trelvo_unit WHERE result = 'programmed' GROUP BY "
        "serial HAVING count(*) > 1 UNION ALL SELECT number FROM trelvo_reservation WHERE state "
        "<> 'released' GROUP BY number HAVING count(*) > 1) d");
    const std::string units = one(server, "SELECT count(*) FROM trelvo_reservation WHERE true" + COUNTED);
    const std::string committed =
        one(server, "SELECT count(*) FROM trelvo_reservation WHERE state = 'committed'" + COUNTED);
    const std::string released =
        one(server, "SELECT count(*) FROM trelvo_reservation WHERE state = 'released'" + COUNTED);
    const std::string voided = one(server,
                                   "SELECT count(*) FROM trelvo_reservation WHERE (state = 'void' "
                                   "OR (state = 'held' AND lease_until < now()))" + COUNTED);
    std::printf("(%lu gang runs killed, server restarted %s)\n", kills, restarted ? "once" : "never");
    std::printf("units %s, committed %s, released %s, void %s, duplicates %s, lost records %lu\n",
                units.c_str(), committed.c_str(), released.c_str(), voided.c_str(),
                duplicates.c_str(), lost);
    return duplicates == "0" && lost == 0 ? 0 : 1;
}
