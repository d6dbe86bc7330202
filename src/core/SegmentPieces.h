#pragma once
// Cuts an image's blocks, as its reader hands them out, to the entries of its verification image
// that are to be written, and checks on the way that the image is still the one the entries were
// made of. Both read the same bytes in the same order, so the entries divide the image's bytes
// in turn: entry k holds the next `length` bytes, from its start address on.

#include <cstdint>
#include <string>
#include <vector>

#include "util/Crc16.h"
#include "util/Records.h"

class SegmentPieces {
public:
    // `wanted` holds one flag per entry of `image`; `name` names the image in the refusal.
    SegmentPieces(const ProgrammedMemory& image, std::vector<bool> wanted, std::string name);

    // Appends to `out` the parts of `block`, the image's next block, that lie in wanted
    // entries, each with its own address. Throws std::runtime_error when the block is not where
    // the entries put the image's next bytes, or an entry's bytes do not give its CRC sums.
    void take(const DataBlock& block, std::vector<DataBlock>& out);
    // After the image's last block: throws as take() does unless every entry came whole.
    void finish();

private:
    void enterNonEmpty();
    void closeEntry();
    [[noreturn]] void changed() const;

    const ProgrammedMemory& image;
    std::vector<bool> wanted;
    std::string name;
    size_t entry = 0;     // the entry the next byte belongs to
    uint32_t offset = 0;  // of the next byte in it
    Crc16 whole;
    Crc16 firstHalf;
    Crc16 secondHalf;
};
