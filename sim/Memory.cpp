#include "Memory.h"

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

void Memory::store(uint32_t address, const Bytes& data) {
    for (size_t i = 0; i < data.size(); ++i) {
        set(static_cast<uint32_t>(address + i), data[i]);
    }
}

bool Memory::write(uint32_t address, const Bytes& data) {
    if (memoryKind == MemoryKind::Flash) {
        for (size_t i = 0; i < data.size(); ++i) {
            const uint8_t old = at(static_cast<uint32_t>(address + i));
            if ((data[i] & ~old) != 0) {
                return false;
            }
        }
    }
    store(address, data);
    return true;
}

Bytes Memory::read(uint32_t address, size_t length) const {
    Bytes data(length);
    for (size_t i = 0; i < length; ++i) {
        data[i] = at(static_cast<uint32_t>(address + i));
    }
    return data;
}

void Memory::eraseSegment(uint32_t address, uint32_t segmentSize) {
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
