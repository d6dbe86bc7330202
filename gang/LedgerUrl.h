#pragma once

#include <string>

// The ledger's libpq connection string or URI as it may be shown: a password written into it
// (the URI's user:password@ or password=, a key/value string's password or sslpassword) is
// replaced by MASK, the rest kept as written.
class LedgerUrl {
public:
    static constexpr const char* MASK = "****";
    static std::string masked(const std::string& conninfo);
};
