#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "EventFolder.h"
#include "GangView.h"
#include "LineLedger.h"
#include "RunRecord.h"
#include "RunStream.h"
#include "SerialFormat.h"
#include "SerialStore.h"
#include "StationControl.h"
#include "util/UniqueFd.h"

// Runs one script once per device, each run a child process of its own, at most `jobs` at
// once; follows each run's event stream for the view and its result, and stops them all on
// SIGINT or SIGTERM.
class Gang {
public:
    struct Settings {
        std::vector<std::string> command;  // program path and leading arguments; the script follows
        std::vector<std::string> environment;  // "NAME=value", handed to every run
        std::string script;
        std::vector<std::string> devices;
        unsigned jobs = 0;               // 0: all at once
        int tickMs = 200;                // how often the view is redrawn
        int stopGraceMs = 10000;         // after a stop request, then the runs are killed
        SerialStore* serials = nullptr;  // hands each unit its serial number; none when null
        SerialFormat serialFormat;
        std::uint32_t serialAt = 0;
        std::string journal;  // one line per unit; "" for none
        std::string station;  // the journal's host name
        bool loop = false;    // each slot runs for every board placed on it until stopped
        // The operator page's pause and stop; none when null.
        const StationControl* control = nullptr;
        // The line's ledger: each unit's number (instead of `serials`) and its record, also
        // kept in the local journal; none when null.
        LineLedger* ledger = nullptr;
        double ledgerWaitSeconds = 30;  // how long a unit's record is retried
        double leaseSeconds = 60;       // the ledger's lease, renewed well before it runs out
    };

    // Reads the script (for the view's progress); throws std::runtime_error when it cannot.
    Gang(Settings settings, GangView& view);
    ~Gang();
    Gang(const Gang&) = delete;
    Gang& operator=(const Gang&) = delete;

    // Runs every device to its end (or until stopped) and returns the exit status.
    int run();
    const std::vector<RunRecord>& runs() const { return records; }
    bool stopped() const { return stopSignal != 0; }

    // 0 when every device was programmed, 1 when any was not, 128 + the signal that stopped
    // the gang (0 for none).
    static int exitStatus(const std::vector<RunRecord>& runs, int stopSignal);

private:
    using Clock = std::chrono::steady_clock;
    struct Active {
        std::unique_ptr<ChildProcess> child;
        UniqueFd events;  // read side of the run's event pipe
        std::unique_ptr<RunStream> progress;
        Clock::time_point start;
        Clock::time_point lineStart;
        unsigned moves = 0;
        bool awaitingRemoval = false;  // the slot's unit has ended; the board is still on
        bool endUnknown = false;       // the run ended without its result (killed, crashed)
        std::string unitId;            // the ledger's id of the unit
        bool recording = false;        // the unit has ended; its record is not in the ledger yet
        nlohmann::ordered_json record;  // what goes to the ledger: the journal line and its fields
        Clock::time_point recordUntil;
        Clock::time_point nextRecordTry;
    };

    // Throws std::runtime_error, naming --serial-at, when the number's bytes do not all lie
    // within the addresses of the script's family.
    void checkSerialFits() const;
    void start(size_t index, const sigset_t& childMask);
    void follow(size_t index);
    void end(size_t index, const ChildProcess::Ended& ended);
    void takeLog(size_t index);
    // The unit's end: its serial number kept or freed, its journal line, the view.
    void settle(size_t index);
    // Sends the unit's record to the ledger; once it is there, or after the wait (`giveUp`
    // at once), the unit's journal line and its end.
    void sendRecord(size_t index, bool giveUp);
    void concluded(size_t index);
    void renewLeases();
    size_t recordingCount() const;
    void startPresent(const sigset_t& childMask, size_t limit);
    bool paused(size_t index) const { return settings.control && settings.control->paused(index); }
    bool stopAsked() const { return settings.control && settings.control->stopRequested(); }
    std::string loopOutPath(size_t index) const;
    void signalAll(int sig);
    size_t runningCount() const;
    // `unit` is the unit's TRELVO_UNIT_DATA, "" for none.
    std::vector<std::string> childEnvironment(const std::string& device, const std::string& events,
                                              const std::string& unit) const;

    Settings settings;
    GangView& view;
    std::vector<std::string> scriptLines;
    std::vector<RunRecord> records;
    std::vector<Active> active;
    std::unique_ptr<EventFolder> folder;
    int stopSignal = 0;  // the first stop request
};
