/*
 * Keeps a 32-bit address space as a map of 4096-byte pages, each created when a block or byte
 * other than 0xFF arrives for it. Block reads and writes go through forEachPiece, which cuts a
 * range at page borders so that one look-up serves a whole piece. Flash writes first test the full
 * block against the stored bytes and then share the copying step with image loading. An absent
 * page and a page full of 0xFF read the same.
 */
#include "Memory.h"

#include <algorithm>

namespace sim {

void Memory::set(uint32_t address, uint8_t value) {
    auto found = pages.find(address / PAGE_SIZE);
    if (found == pages.end()) {
        if (value == ERASED) {
            return;
        }
        Page page;
        page.fill(ERASED);
        found = pages.emplace(address / PAGE_SIZE, page).first;
    }
    found->second[address % PAGE_SIZE] = value;
}

uint8_t Memory::at(uint32_t address) const {
    const auto found = pages.find(address / PAGE_SIZE);
    return found == pages.end() ? ERASED : found->second[address % PAGE_SIZE];
}

namespace {

// The pieces of `length` bytes from `address` that lie within one page each, in order:
// `visit(page number, offset in the page, offset in the run, count)`. Addresses wrap at 32 bits.
template <typename Visit>
void forEachPiece(uint32_t address, size_t length, uint32_t pageSize, Visit visit) {
    // With 4096-byte pages, 10 bytes from address 4090 become 6 bytes at offset 4090 of page 0 and
    // 4 bytes at offset 0 of page 1. The 32-bit sum does the wrapping, and since the page size
    // divides 2^32, no piece runs across the wrap itself. A length of 0 visits nothing.
    for (size_t done = 0; done < length;) {
        const uint32_t at = address + static_cast<uint32_t>(done);
        const uint32_t offset = at % pageSize;
        const size_t count = std::min<size_t>(pageSize - offset, length - done);
        visit(at / pageSize, offset, done, count);
        done += count;
    }
}

}  // namespace

void Memory::store(uint32_t address, const Bytes& data) {
    // A page by page copy: one look-up per page rather than one per byte.
    forEachPiece(address, data.size(), PAGE_SIZE,
                 [&](uint32_t number, uint32_t offset, size_t from, size_t count) {
                     const auto first = data.begin() + static_cast<std::ptrdiff_t>(from);
                     const auto last = first + static_cast<std::ptrdiff_t>(count);
                     auto found = pages.find(number);
                     if (found == pages.end()) {
                         if (std::all_of(first, last, [](uint8_t b) { return b == ERASED; })) {
                             return;  // erased bytes need no page
                         }
                         Page page;
                         page.fill(ERASED);
                         found = pages.emplace(number, page).first;
                     }
                     std::copy(first, last, found->second.begin() + offset);
                 });
}

bool Memory::write(uint32_t address, const Bytes& data) {
    if (memoryKind == MemoryKind::Flash) {
        // The whole block is tested before any byte is stored, because a refusal found halfway
        // through a copy would leave part of the block written.
        bool settable = true;
        forEachPiece(address, data.size(), PAGE_SIZE,
                     [&](uint32_t number, uint32_t offset, size_t from, size_t count) {
                         const auto found = pages.find(number);
                         if (found == pages.end()) {
                             return;  // all erased: every bit can be cleared
                         }
                         for (size_t i = 0; i < count; ++i) {
                             // Picks out bits that are 1 in the new byte and 0 in the stored one.
                             // Over 0xF0, 0x30 gives 0 and passes; 0x3C gives 0x0C and fails.
                             settable =
                                 settable && (data[from + i] & ~found->second[offset + i]) == 0;
                         }
                     });
        if (!settable) {
            return false;
        }
    }
    store(address, data);
    return true;
}

Bytes Memory::read(uint32_t address, size_t length) const {
    Bytes data(length, ERASED);
    forEachPiece(address, length, PAGE_SIZE,
                 [&](uint32_t number, uint32_t offset, size_t from, size_t count) {
                     const auto found = pages.find(number);
                     if (found != pages.end()) {
                         std::copy_n(found->second.begin() + offset, count,
                                     data.begin() + static_cast<std::ptrdiff_t>(from));
                     }
                 });
    return data;
}

void Memory::eraseSegment(uint32_t address, uint32_t segmentSize) {
    // For 512-byte segments, address 0x1234 is rounded down to 0x1200. The 64-bit counter matters
    // for the topmost segment, whose end is 2^32: a 32-bit one would wrap to 0 and never get
    // there.
    const uint64_t start = address & ~static_cast<uint64_t>(segmentSize - 1);
    for (uint64_t a = start; a < start + segmentSize; ++a) {
        set(static_cast<uint32_t>(a), ERASED);
    }
}

std::vector<Memory::Run> Memory::runs() const {
    std::vector<Run> result;
    bool open = false;
    uint64_t next = 0;  // address that would extend the open run
    for (const auto& [number, page] : pages) {
        const uint64_t base = static_cast<uint64_t>(number) * PAGE_SIZE;
        for (uint32_t i = 0; i < PAGE_SIZE; ++i) {
            if (page[i] == ERASED) {
                open = false;
                continue;
            }
            // A run may continue from one page into the next. If pages 0 and 2 exist without page
            // 1, next is 4096 while the address is 8192, so a new run starts.
            if (!open || base + i != next) {
                result.push_back({static_cast<uint32_t>(base + i), {}});
                open = true;
            }
            result.back().data.push_back(page[i]);
            next = base + i + 1;
        }
    }
    return result;
}

}  // namespace sim
