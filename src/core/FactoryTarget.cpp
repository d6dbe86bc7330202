#include "core/FactoryTarget.h"

#include "target/Family16bit.h"
#include "target/Family32bit.h"

std::unique_ptr<TargetInterface> FactoryTarget::set(ModeParams* mode, Util* util) const {
    // MODE has already reduced the family to its general group.
    if (mode->family == Family::R7xx) {
        return std::make_unique<Family32bit>(util);
    }
    return std::make_unique<Family16bit>(mode->crypto, mode->family == Family::G871x, util);
}
