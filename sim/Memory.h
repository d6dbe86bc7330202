#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "Protocol.h"

namespace sim {

enum class MemoryKind { Flash, Fram };

// The target's memory, stored sparsely; every byte never written reads as erased (0xFF).
class Memory {
public:
    static constexpr uint8_t ERASED = 0xFF;

    explicit Memory(MemoryKind kind) : memoryKind(kind) {}

    MemoryKind kind() const { return memoryKind; }

    // A write as the loader performs it. Flash can only clear bits: when any byte would need a bit
    // set, nothing of the block is stored and the result is false. FRAM always stores.
    bool write(uint32_t address, const Bytes& data);

    // Stores unconditionally (image loading). Addresses wrap at 2^32.
    void store(uint32_t address, const Bytes& data);

    uint8_t at(uint32_t address) const;
    Bytes read(uint32_t address, size_t length) const;

    // Erases the aligned segment of segmentSize bytes (a power of two) that holds the address.
    void eraseSegment(uint32_t address, uint32_t segmentSize);
    void massErase() { pages.clear(); }

    // Stretches of bytes that are not erased, in address order.
    struct Run {
        uint32_t address;
        Bytes data;
    };
    std::vector<Run> runs() const;

private:
    static constexpr uint32_t PAGE_SIZE = 4096;
    using Page = std::array<uint8_t, PAGE_SIZE>;

    void set(uint32_t address, uint8_t value);

    MemoryKind memoryKind;
    std::map<uint32_t, Page> pages;  // key: address / PAGE_SIZE
};

}  // namespace sim
