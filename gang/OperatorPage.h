#pragma once

#include <string>

// The operator page's files, built into the program from gang/page/ so the page needs nothing
// from outside.
class OperatorPage {
public:
    static const std::string& html();
    static const std::string& css();
    static const std::string& script();
};
