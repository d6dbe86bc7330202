#include "util/FamilyWords.h"

#include <iterator>

#include "util/ScriptTokens.h"

namespace {

// Enumerator names, but three matched by a shorter word.
const char* const FAMILY_WORDS[] = {
    "R7xx", "QV32R7xx", "QV16G871x", "G871x", "871x_family", "QV16H2xx", "2xx",
    "3xx",  "QV16H3xx", "Flash",     "Fram",  "KNxx",        "QV16KNxx", "Crypto",
};

}  // namespace

const std::vector<std::string>& FamilyWords::words() {
    static const std::vector<std::string> table(std::begin(FAMILY_WORDS), std::end(FAMILY_WORDS));
    return table;
}

std::optional<Family> FamilyWords::familyOf(const std::string& word) {
    const std::vector<std::string>& table = words();
    for (size_t i = 0; i < table.size(); ++i) {
        if (ScriptTokens::sameWord(word, table[i])) return static_cast<Family>(i);
    }
    return std::nullopt;
}

Family FamilyWords::generalize(Family family) {
    const auto value = static_cast<uint32_t>(family);
    if (value <= 1) return Family::R7xx;
    if (value <= 4) return Family::G871x;
    if (value <= 9) return Family::Flash;
    if (value <= 12) return Family::Fram;
    return Family::Crypto;
}
