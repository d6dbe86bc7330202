#pragma once
// Something the program cannot take from its caller: a setting, an argument, no script name.
// The run ends before anything is touched, with status 2.

#include <stdexcept>

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
