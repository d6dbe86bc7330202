/*
 * Compares the text made from run records with the exact strings expected, for the table at the
 * end of a gang run and for the two views that report progress. A helper fills in a record's
 * common fields and the tests set the rest. The table's functions and LiveView::line turn records
 * straight into strings, while the views write to a string stream. LiveView carries state between
 * calls, namely how many lines it has drawn, so the tests of redrawing depend on the order of
 * refresh, message and close.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "LiveView.h"
#include "PlainView.h"
#include "ResultTable.h"

namespace {

// `started` false marks a run that was stopped before it began; the formatters then show no time
// for it. Fields not set here, such as the serial number and the step counts, keep the record's
// own defaults until a test sets them.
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
        record("ttyS2", State::Stopped, 0, "not started", false),
        record("ttyS3", State::Stopped, 2.0),
    };
    EXPECT_EQ(ResultTable::format(runs),
              "Device    Result         Time  Error\n"
              "ttyUSB0   programmed   12.3 s\n"
              "ttyUSB10  failed        4.0 s  [ACK_ERROR_MESSAGE]Flash write check failed!\n"
              "ttyS1     programmed  123.5 s\n"
              "ttyS2     stopped           -  not started\n"
              "ttyS3     stopped       2.0 s\n"
              "2 of 5 programmed\n");
}

// The name is one character long, so the heading "Device" sets the column's width of 6.
TEST(ResultTable, ShortNamesKeepTheHeadingsWidth) {
    EXPECT_EQ(ResultTable::format({record("a", State::Programmed, 1)}),
              "Device  Result       Time  Error\n"
              "a       programmed  1.0 s\n"
              "1 of 1 programmed\n");
}

// The column appears when runs have numbers, and a run without one gets a dash.
TEST(ResultTable, SerialNumbersHaveAColumnOfTheirOwn) {
    std::vector<RunRecord> runs = {
        record("ttyUSB0", State::Programmed, 1.5),
        record("ttyUSB1", State::Failed, 2.0, "no answer"),
        record("ttyUSB2", State::Stopped, 0, "not started", false),
    };
    // The largest 64-bit value, 20 digits, sets the width of the column, and the 7 below it is
    // aligned to its right end.
    runs[0].serial = 18446744073709551615ull;
    runs[1].serial = 7;
    EXPECT_EQ(ResultTable::format(runs),
              "Device   Result                    Serial   Time  Error\n"
              "ttyUSB0  programmed  18446744073709551615  1.5 s\n"
              "ttyUSB1  failed                         7  2.0 s  no answer\n"
              "ttyUSB2  stopped                        -      -  not started\n"
              "1 of 3 programmed\n");
}

// Neighbouring numbers are joined: 7, 8, 9 become "7-9" and 13, 14 become "13-14", while 11 stands
// alone. The last number is the 64-bit maximum, where adding 1 to look for a neighbour would wrap
// to 0. An empty list gives an empty string, not a heading without numbers.
TEST(ResultTable, VoidSerialNumbersFollowTheTableAsRuns) {
    struct Case {
        std::vector<std::uint64_t> numbers;
        std::string list;  // "" for no line at all
    };
    const Case cases[] = {
        {{}, ""},
        {{1000}, "1000"},
        {{7, 8, 9, 11, 13, 14, 18446744073709551615ull}, "7-9, 11, 13-14, 18446744073709551615"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(ResultTable::voidSerials("job.serial", c.numbers),
                  c.list.empty() ? ""
                                 : "Void serial numbers in job.serial (their units may hold "
                                   "them; never handed out again): " +
                                       c.list + "\n");
    }
}

// The last line sums the slots, 12 + 3 = 15 programmed. A slot that never started keeps its zeros
// and has the reason after them.
TEST(ResultTable, LoopSlotsCountTheirUnitsStoppedOnesAmongThem) {
    std::vector<RunRecord> runs = {record("ttyUSB0", State::Waiting, 0),
                                   record("by-path-port2", State::Stopped, 4.0),
                                   record("ttyUSB9", State::Stopped, 0, "not started", false)};
    runs[0].programmedUnits = 12;
    runs[0].failedUnits = 1;
    runs[1].programmedUnits = 3;
    runs[1].stoppedUnits = 1;
    EXPECT_EQ(ResultTable::loopFormat(runs),
              "Device         Programmed  Failed  Stopped\n"
              "ttyUSB0                12       1        0\n"
              "by-path-port2           3       0        1\n"
              "ttyUSB9                 0       0        0  stopped not started\n"
              "15 programmed, 1 failed, 1 stopped\n");
    // The slot that never started a unit says so in the live view in the same words.
    runs[2].loop = true;
    // The `loop` flag is what makes LiveView::line show counts; loopFormat was called before it
    // was set. The 7 is the width to which names are padded.
    EXPECT_EQ(LiveView::line(runs[2], 7), "ttyUSB9  0 programmed, 0 failed  stopped not started");
}

// Neither form shows a time of 0.0 s: the live line leaves the time out and the table has a dash.
TEST(LiveView, ARunStoppedBeforeItStartedIsShownAsInTheTable) {
    const RunRecord never = record("ttyS2", State::Stopped, 0, "not started", false);
    EXPECT_EQ(LiveView::line(never, 5), "ttyS2  stopped not started");
    EXPECT_NE(ResultTable::format({never}).find("ttyS2   stopped     -  not started\n"),
              std::string::npos)
        << ResultTable::format({never});
}

// A device in a MODE line is replaced by the run's own, whatever its letter case and whether
// blanks or commas separate the fields. Without a device the run's own is appended, and leading
// blanks survive. Other commands stay untouched even if they contain a /dev/ path.
TEST(LiveView, AModeLineNamesTheRunsOwnDevice) {
    const std::string own = "/dev/serial/by-path/pci-0:1.1-port0";
    struct Case {
        const char* line;
        std::string shown;
    } cases[] = {
        {"MODE 2xx UART 115200 /dev/ttyUSB0", "MODE 2xx UART 115200 " + own},
        {"mode,2xx,UART,/DEV/TTYS0,9600", "mode,2xx,UART," + own + ",9600"},
        {"  MODE 2xx UART 115200", "  MODE 2xx UART 115200 " + own},  // named by the run alone
        {"MODEX /dev/ttyUSB0", "MODEX /dev/ttyUSB0"},                  // not a MODE line
        {"RX_DATA_BLOCK /dev/ttyUSB0.hex", "RX_DATA_BLOCK /dev/ttyUSB0.hex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(LiveView::withOwnDevice(c.line, own), c.shown);
    }
}

TEST(LiveView, ALoopSlotShowsItsCountsAndTheUnitsNumber) {
    struct Case {
        State state;
        std::optional<std::uint64_t> serial;
        std::string line;
    };
    const Case cases[] = {
        {State::Waiting, std::nullopt, "ttyA  2 programmed, 1 failed  waiting for a board"},
        {State::Waiting, 41, "ttyA  2 programmed, 1 failed  waiting for a board"},
        {State::Running, 42, "ttyA  2 programmed, 1 failed  #42 [0/3] starting (0.0 s)"},
        {State::Programmed, 42, "ttyA  2 programmed, 1 failed  #42 programmed (3.0 s)"},
        {State::Failed, std::nullopt, "ttyA  2 programmed, 1 failed  failed (3.0 s) no answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        RunRecord run = record("ttyA", c.state, 3.0, c.state == State::Failed ? "no answer" : "");
        run.loop = true;
        run.serial = c.serial;
        run.steps = 3;
        run.programmedUnits = 2;
        run.failedUnits = 1;
        EXPECT_EQ(LiveView::line(run, 4), c.line);
    }
}

// The calls to refresh and close add nothing to the output. The second run is finished without
// having been announced as started, and still gets its one line.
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

// A line is cut to one column less than the width, 39 of 40. One that wrapped would take two rows,
// and moving the cursor up by the number of lines would then land in the wrong place.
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
    // Empties the stream but not the view, which still knows that it has drawn two lines.
    out.str("");
    a.state = State::Failed;
    a.seconds = 3;
    a.detail = "gone";
    b.state = State::Programmed;
    b.seconds = 9.96;
    // Closing moves up over the two lines, erases and rewrites each, and ends with an empty line.
    // 9.96 s is rounded to 10.0.
    view.close({a, b});
    EXPECT_EQ(out.str(),
              "\x1b[2A"
              "\r\x1b[2KttyA     failed (3.0 s) gone\n"
              "\r\x1b[2KttyLONG  programmed (10.0 s)\n"
              "\n");
    // A width smaller than the name doesn't cut the name.
    EXPECT_EQ(LiveView::line(b, 0), "ttyLONG  programmed (10.0 s)");
}

// The message first goes up over the drawn lines and erases to the end of the screen. After it the
// view counts no lines as drawn, so the next refresh starts where the cursor is, without moving
// up.
TEST(LiveView, AMessageGoesAboveTheLinesWhichAreDrawnAgainBelowIt) {
    std::ostringstream out;
    LiveView view(out, 40);
    const RunRecord a = record("ttyA", State::Waiting, 0), b = record("ttyB", State::Waiting, 0);
    view.refresh({a, b});
    out.str("");
    view.message("[ERROR_MESSAGE]Writing the events to e failed!");
    view.refresh({a, b});
    EXPECT_EQ(out.str(),
              "\x1b[2A\r\x1b[J[ERROR_MESSAGE]Writing the events to e failed!\n"
              "\r\x1b[2KttyA  waiting\n"
              "\r\x1b[2KttyB  waiting\n");
    view.close({a, b});
    out.str("");
    // After close there are no lines to go back over either, so the output has no cursor movement
    // upwards and the final state isn't erased.
    view.message("after the end");
    EXPECT_EQ(out.str(), "\r\x1b[Jafter the end\n") << "the last lines stay";
}

TEST(LiveView, ARunningTransferShowsHowFarItHasCome) {
    RunRecord run = record("ttyA", State::Running, 1.0);
    run.currentLine = "RX_DATA_BLOCK img.hex";
    run.step = 2;
    run.steps = 3;
    run.lineSeconds = 0.5;
    struct Case {
        std::uint64_t done, total;  // bytes of the transfer
        std::string tail;           // after the line's time
    };
    // A total of 0 gives no percentage at all. 1023 of 2048 is 49.95 percent and shown as 49. In
    // the last case done times 100 would not fit into 64 bits.
    for (const Case& c :
         {Case{0, 0, ""}, Case{0, 2048, " 0%"}, Case{1023, 2048, " 49%"}, Case{2048, 2048, " 100%"},
          Case{UINT64_MAX / 2, UINT64_MAX, " 50%"}}) {  // no overflow
        SCOPED_TRACE(std::to_string(c.done) + "/" + std::to_string(c.total));
        run.done = c.done;
        run.total = c.total;
        EXPECT_EQ(LiveView::line(run, 4), "ttyA  [2/3] RX_DATA_BLOCK img.hex (0.5 s)" + c.tail);
    }
    // The byte counts of the last case are still set. A run that has ended shows neither them nor
    // its step, and the time is now the whole run's 1.0 s, not the line's 0.5 s.
    run.state = State::Stopped;
    EXPECT_EQ(LiveView::line(run, 4), "ttyA  stopped (1.0 s)");
}

}  // namespace
