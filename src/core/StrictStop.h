#pragma once
// Thrown by the script loop and the command-line steps in strict mode once an error line has
// been written; what() is that line and the class what it was about. The entry ends the run
// without printing it again.

#include <string>

#include "core/ClassedError.h"

class StrictStop : public ClassedError {
public:
    StrictStop(const std::string& message, ErrorClass errorClass);
    ~StrictStop() override;
};
