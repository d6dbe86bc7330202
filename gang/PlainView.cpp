/*
 * Builds a run's closing line from ResultTable's wording, adding serial and detail only when
 * present, and flushes each line at once.
 */
#include "PlainView.h"

#include "ResultTable.h"

void PlainView::started(const RunRecord& run) { out << run.name << ": started" << std::endl; }

void PlainView::finished(const RunRecord& run) {
    out << run.name << ": " << ResultTable::shownResult(run) << " (" << ResultTable::seconds(run.seconds)
        << ")" << (run.serial ? ", serial " + std::to_string(*run.serial) : "")
        << (run.detail.empty() ? "" : ": " + run.detail) << std::endl;
}
