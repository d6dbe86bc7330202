/*
 * Scans a script for MODE lines, turns each one's family word into the highest address that family
 * can be sent, and keeps the lowest limit with the word and line it came from.
 */
#include "AddressReach.h"

#include "util/FamilyWords.h"
#include "util/ScriptTokens.h"

namespace {

constexpr std::uint32_t LAST_16BIT_ADDRESS = 0xFFFFFF;
constexpr std::uint32_t LAST_32BIT_ADDRESS = 0xFFFFFFFF;

}  // namespace

std::optional<AddressReach::Reach> AddressReach::of(const std::vector<std::string>& scriptLines) {
    // The program's own tokens and family words, so both read a MODE line alike.
    std::optional<Reach> narrowest;
    for (size_t i = 0; i < scriptLines.size(); ++i) {
        if (ScriptTokens::isUnexecuted(scriptLines[i])) continue;
        const std::vector<std::string> tokens = ScriptTokens::commandTokens(scriptLines[i]);
        if (tokens.empty() || !ScriptTokens::sameWord(tokens[0], "MODE")) continue;
        std::optional<Family> family;
        std::string word, cryptoWord;
        for (size_t t = 1; t < tokens.size(); ++t) {
            const std::optional<Family> known = FamilyWords::familyOf(tokens[t]);
            if (!known) continue;
            const Family found = *known;
            // CRYPTO names the crypto family only when no other family word is given.
            if (found == Family::Crypto) {
                cryptoWord = tokens[t];
            } else {
                // A later family word on the same line replaces an earlier one, and word is set
                // with it so the two stay paired.
                family = found;
                word = tokens[t];
            }
        }
        if (!family && !cryptoWord.empty()) {
            family = Family::Crypto;
            word = cryptoWord;
        }
        if (!family) continue;
        // Any family that does not generalize to R7xx gets the 24-bit limit.
        const std::uint32_t last = FamilyWords::generalize(*family) == Family::R7xx
                                       ? LAST_32BIT_ADDRESS
                                       : LAST_16BIT_ADDRESS;
        if (!narrowest || last < narrowest->last)
            narrowest = Reach{last, word, static_cast<unsigned>(i + 1)};
    }
    return narrowest;
}
