#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LineLedger.h"

// The line's totals per station today, as the ledger counts them, for the operator page.
// Fetched on a thread and a connection of its own, every `every` and soon after each unit's
// record, so neither a slot nor a request of the page ever waits for the ledger; the page
// reads the last answer. When the ledger cannot be reached, the last figures stay and say
// since when.
class LineTotals {
public:
    static constexpr std::chrono::seconds REFRESH_EVERY{5};
    // Records that end close together are counted by one fetch.
    static constexpr std::chrono::milliseconds SOONEST_AFTER_FETCH{1000};

    struct Figures {
        std::vector<LineLedger::StationTotals> stations;  // as of `asOf`
        std::optional<std::time_t> asOf;                  // none before the first answer
        std::optional<std::time_t> unreachableSince;      // none while the ledger answers
        std::string reason;  // why it does not (the error's message); "" while it does
    };

    // Starts fetching at once. `conninfo` is the ledger's libpq connection string or URI.
    LineTotals(std::string conninfo, std::chrono::milliseconds every = REFRESH_EVERY);
    ~LineTotals();  // waits for a fetch under way, which the ledger's deadline bounds
    LineTotals(const LineTotals&) = delete;
    LineTotals& operator=(const LineTotals&) = delete;

    // A unit's record went to the ledger: fetch again soon.
    void soon();
    Figures figures() const;

private:
    using Clock = std::chrono::steady_clock;
    void loop();
    void fetch();

    const std::string conninfo;
    const std::chrono::milliseconds every;
    std::unique_ptr<LineLedger> ledger;  // the thread's own
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool asked = false;
    bool stopping = false;
    Figures last;
    std::thread thread;
};
