#pragma once
// What a write of an image's changed segments does with each segment of the image (each entry
// of its verification image), from what the target's CRC checks found there: the image's
// bytes already (skipped), blank memory (written without an erase) or anything else (erased,
// then written). An erase takes the whole segment of the target that holds it, so an entry the
// target held already is written again when it shares an erased segment with another.

#include <cstdint>
#include <vector>

#include "util/Records.h"

class SegmentPlan {
public:
    // The three CRC-16 of a range that decide: the whole range and its two halves (the first
    // length / 2 bytes and the rest).
    struct Sums {
        uint16_t whole = 0xFFFF;
        uint16_t first = 0xFFFF;
        uint16_t second = 0xFFFF;

        bool operator==(const Sums& other) const {
            return whole == other.whole && first == other.first && second == other.second;
        }
        bool operator!=(const Sums& other) const { return !(*this == other); }
    };
    enum class Found {
        Same,     // the three sums are the image's
        Blank,    // the three sums are those of erased memory (every byte 0xFF)
        Differs,  // anything else
    };

    static Sums imageSums(const ProgrammedMemory::Segment& segment);
    static Sums blankSums(uint32_t length);
    // Whether the halves say anything the whole does not: a range of one byte has none
    // (its halves are no byte and the byte itself), and one CRC-16 tells two bytes apart.
    static bool halvesNeeded(uint32_t length) { return length >= 2; }
    // The sums of a range of one byte whose CRC-16 is `whole`: no byte in its first half.
    static Sums wholeOnly(uint16_t whole) { return {whole, 0xFFFF, whole}; }
    // What sums of the target's mean for `segment`: the image's first, then blank memory.
    static Found judge(const ProgrammedMemory::Segment& segment, const Sums& target);
    // Whether a whole range's sum can still mean the image's bytes or blank memory, so that
    // its halves are asked too.
    static bool worthHalves(const ProgrammedMemory::Segment& segment, uint16_t whole);

    // `found` holds one verdict per entry of `image`; `segmentSize` is the target's erase unit.
    SegmentPlan(const ProgrammedMemory& image, const std::vector<Found>& found,
                uint32_t segmentSize);

    // Per entry of the image: it is written.
    const std::vector<bool>& written() const { return writes; }
    // The start of each segment of the target to erase, ascending, each once.
    const std::vector<uint32_t>& erases() const { return eraseStarts; }
    unsigned skippedCount() const { return skipped; }
    unsigned writtenCount() const { return writtenEntries; }
    // Data bytes the written entries hold.
    uint64_t bytesToWrite() const { return bytes; }

private:
    std::vector<bool> writes;
    std::vector<uint32_t> eraseStarts;
    unsigned skipped = 0;
    unsigned writtenEntries = 0;
    uint64_t bytes = 0;
};
