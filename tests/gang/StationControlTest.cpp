// The operator's controls acting on the gang's loop: a paused slot starts no unit until it is
// resumed, and a stop ends the station once the units running have ended. /bin/sh plays
// trelvo; the devices are plain files, there as long as the test keeps them.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Gang.h"
#include "GangScratch.h"
#include "ResultTable.h"
#include "StationControl.h"

namespace {

using State = RunRecord::State;

const std::string OK_RUN =
    R"(ev() { printf '%s\n' "$1" >> "$TRELVO_EVENTS"; }; )"
    R"(ev '{"event":"run_begin","t":0,"v":1}'; )"
    R"(ev '{"event":"run_end","t":1,"result":"ok","exit":0,"first_error":null,"log":null}')";
const std::string FAILED_RUN =
    R"(ev() { printf '%s\n' "$1" >> "$TRELVO_EVENTS"; }; )"
    R"(ev '{"event":"run_begin","t":0,"v":1}'; )"
    R"(ev '{"event":"run_end","result":"failed","exit":1,"first_error":"no","class":"link","log":null}')";

// Calls `onEnd` with each unit's end and `onRefresh` at every refresh; keeps the ends' order.
class Operator : public GangView {
public:
    void started(const RunRecord&) override {}
    void finished(const RunRecord& run) override {
        ended.push_back(run.name + " " + ResultTable::result(run));
        if (onEnd) onEnd(run);
    }
    void refresh(const std::vector<RunRecord>&) override {
        ++refreshes;
        if (onRefresh) onRefresh();
    }
    void close(const std::vector<RunRecord>&) override {}

    std::function<void(const RunRecord&)> onEnd;
    std::function<void()> onRefresh;
    std::vector<std::string> ended;
    unsigned refreshes = 0;
};

struct Ran {
    int status = -1;
    std::vector<RunRecord> runs;
};

Ran runStation(const GangScratch& dir, const std::string& body, size_t slots, bool loop,
               StationControl& control, Operator& view, unsigned jobs = 0) {
    Gang::Settings settings;
    settings.command = {"/bin/sh", "-c", body, "sh"};
    settings.environment = {"PATH=/usr/bin:/bin"};
    settings.script = dir.write("job.txt", "MODE 2xx UART 115200 /dev/ttyX\nMASS_ERASE\n");
    for (size_t i = 0; i < slots; ++i)
        settings.devices.push_back(dir.write("slot" + std::to_string(i), ""));
    settings.loop = loop;
    settings.jobs = jobs;
    settings.tickMs = 20;
    settings.control = &control;
    Gang gang(settings, view);
    Ran ran;
    ran.status = gang.run();
    ran.runs = gang.runs();
    return ran;
}

TEST(StationControl, APausedSlotStartsNothingUntilResumed) {
    GangScratch dir;
    StationControl control(2);
    ASSERT_TRUE(control.pause(0));
    EXPECT_FALSE(control.pause(2));
    Operator view;
    unsigned resumeAt = 0;
    view.onEnd = [&](const RunRecord& run) {
        if (run.name == "slot1") resumeAt = view.refreshes + 10;  // slot0 still waits meanwhile
        if (run.name == "slot0") control.stopAfterRunning();
    };
    view.onRefresh = [&] {
        if (resumeAt != 0 && view.refreshes == resumeAt) control.resume(0);
    };
    const Ran ran = runStation(dir, OK_RUN, 2, true, control, view);
    EXPECT_EQ(view.ended, (std::vector<std::string>{"slot1 programmed", "slot0 programmed"}));
    EXPECT_EQ(ran.runs[0].unit, 1u);
    EXPECT_EQ(ran.runs[1].unit, 1u) << "its board stayed on: no second unit";
    EXPECT_EQ(ran.status, 0);
}

TEST(StationControl, AStopEndsTheStationOnceTheRunningUnitsHaveEnded) {
    struct Case {
        const char* name;
        bool loop;
        unsigned jobs;
        std::string body;
        int status;
        std::vector<std::string> ended;  // units that ran, in their order
    };
    const Case cases[] = {
        {"loop, all passed", true, 0, OK_RUN, 0, {"slot0 programmed"}},
        {"loop, one failed", true, 0, FAILED_RUN, 1, {"slot0 failed"}},
        {"one run per device", false, 1, OK_RUN, 1, {"slot0 programmed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GangScratch dir;
        StationControl control(3);
        if (c.loop) {
            control.pause(1);
            control.pause(2);
        }
        Operator view;
        view.onEnd = [&](const RunRecord&) { control.stopAfterRunning(); };
        const Ran ran = runStation(dir, c.body, 3, c.loop, control, view, c.jobs);
        EXPECT_EQ(ran.status, c.status);
        EXPECT_EQ(view.ended, c.ended);
        for (size_t i = 1; i < ran.runs.size(); ++i) {
            EXPECT_EQ(ran.runs[i].state, State::Stopped) << ran.runs[i].name;
            EXPECT_EQ(ran.runs[i].detail, "not started");
        }
    }
}

}  // namespace
