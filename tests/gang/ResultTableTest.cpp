#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "LiveView.h"
#include "PlainView.h"
#include "ResultTable.h"

namespace {

RunRecord record(const std::string& name, RunRecord::State state, double seconds,
                 const std::string& detail = "", bool started = true) {
    RunRecord r;
    r.device = "/dev/" + name;
    r.name = name;
    r.state = state;
    r.seconds = seconds;
    r.detail = detail;
    r.started = started;
    return r;
}

using State = RunRecord::State;

TEST(ResultTable, ColumnsLineUpAndOnlyFailuresHaveAnError) {
    const std::vector<RunRecord> runs = {
        record("ttyUSB0", State::Programmed, 12.34),
        record("ttyUSB10", State::Failed, 4.04, "[ACK_ERROR_MESSAGE]Flash write check failed!"),
        record("ttyS1", State::Programmed, 123.46),
        record("ttyS2", State::Failed, 0, "not started", false),
    };
    EXPECT_EQ(ResultTable::format(runs),
              "Device    Result         Time  Error\n"
              "ttyUSB0   programmed   12.3 s\n"
              "ttyUSB10  failed        4.0 s  [ACK_ERROR_MESSAGE]Flash write check failed!\n"
              "ttyS1     programmed  123.5 s\n"
              "ttyS2     failed            -  not started\n"
              "2 of 4 programmed\n");
}

TEST(ResultTable, ShortNamesKeepTheHeadingsWidth) {
    EXPECT_EQ(ResultTable::format({record("a", State::Programmed, 1)}),
              "Device  Result       Time  Error\n"
              "a       programmed  1.0 s\n"
              "1 of 1 programmed\n");
}

TEST(PlainView, OneLineAtStartAndAtEnd) {
    std::ostringstream out;
    PlainView view(out);
    RunRecord run = record("ttyUSB3", State::Running, 0);
    view.started(run);
    view.refresh({run});
    run.state = State::Programmed;
    run.seconds = 12.31;
    view.finished(run);
    RunRecord bad =
        record("ttyUSB4", State::Failed, 4.12, "[ERROR_MESSAGE]CRC check does not match");
    view.finished(bad);
    view.close({run, bad});
    EXPECT_EQ(out.str(),
              "ttyUSB3: started\n"
              "ttyUSB3: programmed (12.3 s)\n"
              "ttyUSB4: failed (4.1 s): [ERROR_MESSAGE]CRC check does not match\n");
}

TEST(LiveView, RedrawsItsLinesInPlaceCutToTheWidth) {
    std::ostringstream out;
    LiveView view(out, 40);
    RunRecord a = record("ttyA", State::Waiting, 0);
    RunRecord b = record("ttyLONG", State::Running, 1.0);
    b.currentLine = "RX_DATA_BLOCK a_very_long_image_name_that_does_not_fit.hex";
    b.step = 4;
    b.steps = 6;
    b.lineSeconds = 2.5;
    view.refresh({a, b});
    EXPECT_EQ(out.str(),
              "\r\x1b[2KttyA     waiting\n"
              "\r\x1b[2KttyLONG  [4/6] RX_DATA_BLOCK a_very_lon\n");  // 39 columns
    out.str("");
    a.state = State::Failed;
    a.seconds = 3;
    a.detail = "gone";
    b.state = State::Programmed;
    b.seconds = 9.96;
    view.close({a, b});
    EXPECT_EQ(out.str(),
              "\x1b[2A"
              "\r\x1b[2KttyA     failed (3.0 s) gone\n"
              "\r\x1b[2KttyLONG  programmed (10.0 s)\n"
              "\n");
    EXPECT_EQ(LiveView::line(b, 0), "ttyLONG  programmed (10.0 s)");
}

}  // namespace
