#include "core/ClassedError.h"

#include <boost/system/system_error.hpp>
#include <utility>

ClassedError::ClassedError(ErrorClass errorClass, const std::string& message,
                           std::vector<std::string> details)
    : DetailedError(message, std::move(details)), cls(errorClass) {}

ClassedError::~ClassedError() = default;

ErrorClass ClassedError::errorClass() const { return cls; }

ErrorClass ClassedError::of(const std::exception& error) {
    if (const auto* classed = dynamic_cast<const ClassedError*>(&error)) return classed->cls;
    if (dynamic_cast<const RunInterrupted*>(&error) != nullptr) return ErrorClass::None;
    if (dynamic_cast<const boost::system::system_error*>(&error) != nullptr) {
        return ErrorClass::Link;  // the port could not be opened or set up
    }
    return ErrorClass::Usage;
}
