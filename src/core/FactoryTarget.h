#pragma once

#include <memory>

#include "target/TargetInterface.h"
#include "util/Records.h"

class Util;

// Creates the command builder of the family chosen by MODE.
class FactoryTarget {
public:
    std::unique_ptr<TargetInterface> set(ModeParams* mode, Util* util) const;
};
