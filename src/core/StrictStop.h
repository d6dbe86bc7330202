#pragma once
// Thrown by the run controller in strict mode once an error line has been written; what()
// is that line. The entry ends the run without printing it again.

#include <stdexcept>
#include <string>

class StrictStop : public std::runtime_error {
public:
    explicit StrictStop(const std::string& message);
    ~StrictStop() override;
};
