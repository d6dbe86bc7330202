/*
 * Passes view calls on to the first view, then to the second, on the caller's thread. It is a
 * GangView itself, so one can be nested in another to reach a third view. It owns neither view;
 * both must outlive it.
 */
#pragma once

#include "GangView.h"

// Hands every call to two views, the console's and the event stream's.
class TwoViews : public GangView {
public:
    TwoViews(GangView& first, GangView& second) : first(first), second(second) {}
    void started(const RunRecord& run) override {
        first.started(run);
        second.started(run);
    }
    void finished(const RunRecord& run) override {
        first.finished(run);
        second.finished(run);
    }
    void refresh(const std::vector<RunRecord>& runs) override {
        first.refresh(runs);
        second.refresh(runs);
    }
    void close(const std::vector<RunRecord>& runs) override {
        first.close(runs);
        second.close(runs);
    }
    void message(const std::string& line) override {
        first.message(line);
        second.message(line);
    }

private:
    GangView& first;
    GangView& second;
};
