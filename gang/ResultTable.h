#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "RunRecord.h"

// The closing table: device, result, time, and why a run failed.
class ResultTable {
public:
    static std::string format(const std::vector<RunRecord>& runs);
    // For slots that ran unit after unit: each slot's units programmed and failed.
    static std::string loopFormat(const std::vector<RunRecord>& runs);
    // The serial store's void numbers, runs of them as ranges, on a line of their own after
    // the table; "" when there are none.
    static std::string voidSerials(const std::string& store,
                                   const std::vector<std::uint64_t>& numbers);
    // 12.3 s
    static std::string seconds(double value);
    // "programmed", "failed", "stopped", "waiting" or "running".
    static std::string result(const RunRecord& run);
    // As the console shows it: "programmed, not recorded" for a unit whose record waits in
    // the journal for the ledger.
    static std::string shownResult(const RunRecord& run);
};
