#pragma once

#include <string>

#include "LineLedger.h"

// What --ledger-status prints: the ranges, the reservations held now and the void ones with
// their holders, today's units per station with their yield, and the last units.
class LedgerStatus {
public:
    static constexpr unsigned LAST_UNITS = 10;
    // Throws PgLink::Unreachable or std::runtime_error.
    static std::string report(LineLedger& ledger);
};
