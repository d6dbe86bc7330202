#pragma once
// Thrown by the message routine in strict mode right after it has printed and logged an
// error line; what() is that line. The entry ends the run without printing it again.

#include <stdexcept>
#include <string>

class StrictStop : public std::runtime_error {
public:
    explicit StrictStop(const std::string& message);
    ~StrictStop() override;
};
