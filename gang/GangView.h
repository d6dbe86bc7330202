#pragma once

#include <string>
#include <vector>

#include "RunRecord.h"

// What the console shows while the runs go on.
class GangView {
public:
    virtual ~GangView() = default;
    virtual void started(const RunRecord& run) = 0;
    virtual void finished(const RunRecord& run) = 0;
    // Called often while runs go on, with every run's present state.
    virtual void refresh(const std::vector<RunRecord>& runs) = 0;
    // The last call, before the closing table.
    virtual void close(const std::vector<RunRecord>& runs) = 0;
    // A line of the gang's own (an error line) for the operator; views that show none drop it.
    virtual void message(const std::string&) {}
};
