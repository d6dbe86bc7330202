#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// How far a script's target addresses reach, from the family words of its MODE lines: the
// 16-bit families' packets carry three address bytes, the 32-bit family's four.
class AddressReach {
public:
    struct Reach {
        std::uint32_t last = 0;  // the highest address
        std::string family;      // the family word as the line gives it
        unsigned line = 0;       // the MODE line's number, from 1
    };

    // The narrowest reach of the script's MODE lines; none when no MODE line names a family
    // (the run itself refuses such a script).
    static std::optional<Reach> of(const std::vector<std::string>& scriptLines);
};
