/*
 * Defines the exception's out-of-line members; the message is held by std::runtime_error.
 */
#include "core/StrictStop.h"

StrictStop::StrictStop(const std::string& message) : std::runtime_error(message) {}

StrictStop::~StrictStop() = default;
