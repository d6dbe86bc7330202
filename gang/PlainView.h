#pragma once

#include <ostream>

#include "GangView.h"

// For output that is not a terminal: one line when a run starts and one when it ends.
class PlainView : public GangView {
public:
    explicit PlainView(std::ostream& out) : out(out) {}
    void started(const RunRecord& run) override;
    void finished(const RunRecord& run) override;
    void refresh(const std::vector<RunRecord>&) override {}
    void close(const std::vector<RunRecord>&) override {}
    void message(const std::string& line) override { out << line << std::endl; }

private:
    std::ostream& out;
};
