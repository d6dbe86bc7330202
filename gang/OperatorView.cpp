#include "OperatorView.h"

#include <unistd.h>

#include <cmath>

#include "LineTotals.h"
#include "OperatorServer.h"
#include "UnitFiles.h"
#include "util/MessagePrefix.h"

OperatorView::OperatorView(StationState stateIn, OperatorServer& serverIn,
                           const StationControl& controlIn, UnitFiles& filesIn,
                           std::ostream& consoleIn, LineTotals* lineIn)
    : state(std::move(stateIn)),
      server(serverIn),
      control(controlIn),
      files(filesIn),
      console(consoleIn),
      line(lineIn) {
    publish();
}

void OperatorView::finished(const RunRecord& run) {
    // A failure with the device gone is a board taken off during its unit.
    const bool gone = ::access(run.device.c_str(), F_OK) != 0;
    const StationState::Unit& unit = state.finished(run, gone);
    files.add(unit.id, run.logPath, run.outPath);
    if (line) line->soon();  // its record is in the ledger now, or waits in the journal
    publish();
}

void OperatorView::refresh(const std::vector<RunRecord>& runs) {
    state.refresh(runs);
    publish();
}

void OperatorView::publish() {
    // In whole seconds, so a station with nothing going on sends a state once a second.
    const double up =
        std::floor(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    if (line) state.line(line->figures());
    std::string next = state.json(&control, up);
    if (next != published) {
        server.publish(next);
        published = std::move(next);
    }
    const std::string failure = server.takeFailure();
    if (!failure.empty()) {
        console << message_prefix::ERROR << "The operator page: " << failure
                << "; the station goes on" << std::endl;
    }
}
