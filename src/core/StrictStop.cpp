#include "core/StrictStop.h"

StrictStop::StrictStop(const std::string& message, ErrorClass errorClass)
    : ClassedError(errorClass, message) {}

StrictStop::~StrictStop() = default;
