#include "core/RunEnvironment.h"

#include <cstdlib>

RunEnvironment RunEnvironment::fromProcess() {
    RunEnvironment environment;
    const char* strict = std::getenv("TRELVO_STRICT");
    environment.strict = strict != nullptr && std::string(strict) == "1";
    if (const char* device = std::getenv("TRELVO_DEVICE")) environment.device = device;
    return environment;
}
