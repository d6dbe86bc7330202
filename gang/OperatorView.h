#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "GangView.h"
#include "StationState.h"

class LineTotals;
class OperatorServer;
class StationControl;
class UnitFiles;

// Feeds the operator page from the gang's own view calls: folds each into the station's state
// and hands the server every state that differs from the last. A failure of the server is
// shown on the console, and the station goes on. With the line's ledger, the state carries
// the line's last totals, fetched again after each unit.
class OperatorView : public GangView {
public:
    // `line` is null without the ledger.
    OperatorView(StationState state, OperatorServer& server, const StationControl& control,
                 UnitFiles& files, std::ostream& console, LineTotals* line = nullptr);

    void started(const RunRecord&) override {}
    void finished(const RunRecord& run) override;
    void refresh(const std::vector<RunRecord>& runs) override;
    void close(const std::vector<RunRecord>& runs) override { refresh(runs); }

private:
    void publish();

    StationState state;
    OperatorServer& server;
    const StationControl& control;
    UnitFiles& files;
    std::ostream& console;
    LineTotals* line;
    std::chrono::steady_clock::time_point begin = std::chrono::steady_clock::now();
    std::string published;
};
