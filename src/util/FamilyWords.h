#pragma once
// The words a MODE line names a target's family by, and the general group each belongs to:
// the program reads a MODE line by them, and the gang runner reads a script's reach.

#include <optional>
#include <string>
#include <vector>

#include "util/Records.h"

class FamilyWords {
public:
    // In the order of Family.
    static const std::vector<std::string>& words();
    // The family `word` names, letter case aside.
    static std::optional<Family> familyOf(const std::string& word);
    // R7xx, G871x, Flash, Fram or Crypto.
    static Family generalize(Family family);
};
