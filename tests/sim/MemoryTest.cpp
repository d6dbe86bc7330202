#include <gtest/gtest.h>

#include "Memory.h"

namespace {

using sim::Bytes;
using sim::Memory;
using sim::MemoryKind;

TEST(Memory, UnwrittenReadsErased) {
    Memory memory(MemoryKind::Flash);
    EXPECT_EQ(memory.read(0xFFFFFFFE, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));  // wraps past the top
    EXPECT_TRUE(memory.runs().empty());
}

TEST(Memory, FlashOnlyClearsBits) {
    struct WriteCase {
        const char* name;
        Bytes before;  // at 0x4400
        Bytes write;
        bool stored;
        Bytes after;
    } cases[] = {
        {"erased accepts anything", {0xFF, 0xFF}, {0x12, 0x34}, true, {0x12, 0x34}},
        {"clearing more bits", {0xF0, 0x0F}, {0x30, 0x01}, true, {0x30, 0x01}},
        {"same value again", {0x5A, 0x5A}, {0x5A, 0x5A}, true, {0x5A, 0x5A}},
        // The first byte could be stored, the second needs 0->1: nothing of the block is stored.
        {"one byte needs a set bit", {0xF0, 0xF0}, {0x00, 0x0F}, false, {0xF0, 0xF0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Memory memory(MemoryKind::Flash);
        memory.store(0x4400, c.before);
        EXPECT_EQ(memory.write(0x4400, c.write), c.stored);
        EXPECT_EQ(memory.read(0x4400, 2), c.after);
    }
}

TEST(Memory, BlocksAcrossAPageEndOrTheTopOfTheAddressSpace) {
    struct SpanCase {
        const char* name;
        uint32_t at;   // where the block of four bytes goes
        Bytes before;  // stored there first
        Bytes write;   // then written as flash
        bool stored;   // the write was taken
        Bytes after;   // the four bytes read back
    } cases[] = {
        {"across a page end", 0x0FFE, {0xFF, 0xFF, 0xFF, 0xFF}, {1, 2, 3, 4}, true, {1, 2, 3, 4}},
        {"past the top, wrapping to 0",
         0xFFFFFFFE,
         {0xFF, 0xFF, 0xFF, 0xFF},
         {1, 2, 3, 4},
         true,
         {1, 2, 3, 4}},
        // The refusing byte lies in the second page: nothing of the block is stored.
        {"a set bit needed behind the page end",
         0x1FFE,
         {0xFF, 0xFF, 0x00, 0xFF},
         {1, 2, 3, 4},
         false,
         {0xFF, 0xFF, 0x00, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Memory memory(MemoryKind::Flash);
        memory.store(c.at, c.before);
        EXPECT_EQ(memory.write(c.at, c.write), c.stored);
        EXPECT_EQ(memory.read(c.at, 4), c.after);
        EXPECT_EQ(memory.read(c.at + 4, 1), Bytes{0xFF});  // nothing beyond the block
    }
}

TEST(Memory, FramAlwaysStores) {
    Memory memory(MemoryKind::Fram);
    memory.store(0x4400, {0x00, 0x00});
    EXPECT_TRUE(memory.write(0x4400, {0xAB, 0xFF}));
    EXPECT_EQ(memory.read(0x4400, 2), (Bytes{0xAB, 0xFF}));
}

TEST(Memory, SegmentEraseKeepsItsNeighbours) {
    struct SegmentCase {
        uint32_t size;
        uint32_t address;  // somewhere inside the segment
        uint32_t start;    // the segment's first byte
    } cases[] = {
        {512, 0x4400, 0x4400},          {512, 0x45FF, 0x4400},  {512, 0x4523, 0x4400},
        {4096, 0x20001234, 0x20001000}, {4096, 0x0FFF, 0x0000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        Memory memory(MemoryKind::Flash);
        const uint32_t before = c.start - 1;
        const uint32_t last = c.start + c.size - 1;
        const uint32_t after = c.start + c.size;
        for (uint32_t a : {before, c.start, last, after}) {
            memory.store(a, {0x00});
        }
        memory.eraseSegment(c.address, c.size);
        EXPECT_EQ(memory.at(before), 0x00);
        EXPECT_EQ(memory.at(c.start), 0xFF);
        EXPECT_EQ(memory.at(last), 0xFF);
        EXPECT_EQ(memory.at(after), 0x00);
    }
}

TEST(Memory, MassEraseClearsEverything) {
    Memory memory(MemoryKind::Flash);
    memory.store(0x10, {1});
    memory.store(0xFFFF0000, {2});
    memory.massErase();
    EXPECT_TRUE(memory.runs().empty());
    EXPECT_EQ(memory.at(0x10), 0xFF);
}

TEST(Memory, RunsJoinAcrossPagesAndSplitAtErasedBytes) {
    Memory memory(MemoryKind::Fram);
    memory.store(0x0FFE, {1, 2, 3, 4});  // crosses a 4 KiB page boundary
    memory.store(0x2000, {5, 0xFF, 6});  // an erased byte in the middle
    memory.store(0x12345678, {7});
    const auto runs = memory.runs();
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0].address, 0x0FFEu);
    EXPECT_EQ(runs[0].data, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(runs[1].address, 0x2000u);
    EXPECT_EQ(runs[1].data, (Bytes{5}));
    EXPECT_EQ(runs[2].address, 0x2002u);
    EXPECT_EQ(runs[3].address, 0x12345678u);
}

}  // namespace
