// cellSheap heaps: attribute checks (the whole heap inside guest memory), alignment defaults and
// refusals, bump placement, frees that never give space back, the block and record limits, offsets
// that must not wrap, and records reused after finalise.
#include "libs/cellSheap/cell_sheap.h"

#include "runtime/memory/vm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Calls the cellSheap handlers directly, with attributes and results passed through guest memory,
// and checks return codes, block addresses and free byte counts. An attribute goes in at ATTR,
// Initialize stores a heap id at OUT, and that id then drives the allocate, free, query and
// finalise calls. The expected ids and log lines count on no heap record being in use when a test
// begins; SetUp clears guest pages, not records.
constexpr uint32_t ATTR = 0x10020000u;
constexpr uint32_t OUT = 0x10021000u;
constexpr uint32_t HEAP = 0x10100000u;

// Handlers return a 64-bit register value; codes and guest addresses are compared on its low 32
// bits.
uint32_t rc32(uint64_t v) { return static_cast<uint32_t>(v); }

void put_attr(uint32_t base, uint32_t size, uint32_t align) {
    vm_poke32(ATTR, base);
    vm_poke32(ATTR + 4, size);
    vm_poke32(ATTR + 8, align);
}
uint32_t init(uint32_t attr = ATTR, uint32_t out = OUT) {
    return rc32(cellSheapInitialize_hle(attr, out, 0, 0, 0, 0, 0, 0));
}
// A heap over [base, base + size); its id.
uint32_t make_heap(uint32_t base, uint32_t size, uint32_t align) {
    put_attr(base, size, align);
    // The preset value shows up as the id if Initialize succeeds without storing one.
    vm_poke32(OUT, 0xDEADBEEFu);
    EXPECT_EQ(init(), 0u);
    return vm_peek32(OUT);
}
// The size stays 64 bits wide here so that a value such as 0x100000001 reaches the handler whole.
uint32_t alloc(uint32_t id, uint64_t size) { return rc32(cellSheapAllocate_hle(id, size, 0, 0, 0, 0, 0, 0)); }
uint32_t free_(uint32_t id, uint32_t a) { return rc32(cellSheapFree_hle(id, a, 0, 0, 0, 0, 0, 0)); }
uint32_t finalize(uint32_t id) { return rc32(cellSheapFinalize_hle(id, 0, 0, 0, 0, 0, 0, 0)); }
uint32_t query_free(uint32_t id) {
    // OUT + 4 is used so that the id stored at OUT survives a query.
    vm_poke32(OUT + 4, 0xDEADBEEFu);
    EXPECT_EQ(rc32(cellSheapQueryFree_hle(id, OUT + 4, 0, 0, 0, 0, 0, 0)), 0u);
    return vm_peek32(OUT + 4);
}

class SheapTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        std::memset(vm_base + ATTR, 0, 0x2000);
    }
};

TEST_F(SheapTest, InitializeChecksItsAttribute) {
    struct Case {
        uint32_t base, size, align;
        uint32_t rc;
    };
    // Alignments 24 and 3 are refused because neither is a power of two, while 0 and 2 GiB pass.
    // 0xFFFFF000 + 0x1000 ends exactly at 4 GiB and is accepted.
    const Case cases[] = {
        {HEAP, 0, 16, CELL_SHEAP_ERROR_INVAL},
        {0, 0x1000, 16, CELL_SHEAP_ERROR_INVAL},
        {0xFFFFF000u, 0x2000, 16, CELL_SHEAP_ERROR_INVAL},  // runs past the end of guest memory
        {HEAP, 0x1000, 24, CELL_SHEAP_ERROR_ALIGN},
        {HEAP, 0x1000, 3, CELL_SHEAP_ERROR_ALIGN},
        {0xFFFFF000u, 0x1000, 0x80000000u, 0},
        {HEAP, 0x1000, 0, 0},
    };
    for (const Case &c : cases) {
        put_attr(c.base, c.size, c.align);
        vm_poke32(OUT, 0xDEADBEEFu);
        EXPECT_EQ(init(), c.rc) << std::hex << c.base << " " << c.size << " " << c.align;
        // A refused Initialize must leave the id word alone.
        if (c.rc != 0) {
            EXPECT_EQ(vm_peek32(OUT), 0xDEADBEEFu);
        }
    }
    put_attr(HEAP, 0x1000, 16);
    // The attribute is valid again, so these refusals come from the pointers. 0xFFFFFFF8 leaves 8
    // bytes for a 12-byte attribute, and 0xFFFFFFFE leaves 2 for a 4-byte id.
    EXPECT_EQ(init(0), CELL_SHEAP_ERROR_INVAL);
    EXPECT_EQ(init(0xFFFFFFF8u), CELL_SHEAP_ERROR_INVAL);
    EXPECT_EQ(init(ATTR, 0), CELL_SHEAP_ERROR_INVAL);
    EXPECT_EQ(init(ATTR, 0xFFFFFFFEu), CELL_SHEAP_ERROR_INVAL);
}

TEST_F(SheapTest, AllocationsAreBumpedOnTheAlignment) {
    uint32_t id = make_heap(HEAP, 0x100, 0);  // 0 means 16
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(alloc(id, 1), HEAP);
    EXPECT_EQ(alloc(id, 1), HEAP + 16);
    EXPECT_EQ(alloc(id, 17), HEAP + 32);
    // The 17-byte block starts at 32 and ends at 49, which rounds up to 64, so 0xC0 bytes remain.
    // The refused 0xC1 request must not move that position.
    EXPECT_EQ(query_free(id), 0x100u - 64);
    EXPECT_EQ(alloc(id, 0xC1), 0u) << "one byte too many";
    EXPECT_EQ(alloc(id, 0xC0), HEAP + 64);
    EXPECT_EQ(query_free(id), 0u);
    EXPECT_EQ(alloc(id, 0), HEAP + 0x100) << "an empty block at the very end";
    EXPECT_EQ(alloc(id, 1), 0u);
    EXPECT_EQ(alloc(id, 0x100000001ull), 0u);
}

TEST_F(SheapTest, FreeNeverGivesSpaceBack) {
    uint32_t id = make_heap(HEAP, 0x1000, 64);
    // The blocks start at HEAP, HEAP + 64 and HEAP + 128. Freeing them drops their records but not
    // the bump position, so the later block lands at HEAP + 192.
    uint32_t a = alloc(id, 10), b = alloc(id, 10), c = alloc(id, 10);
    EXPECT_EQ(b, a + 64);
    uint32_t before = query_free(id);
    EXPECT_EQ(free_(id, b), 0u);
    EXPECT_EQ(query_free(id), before);
    EXPECT_EQ(free_(id, b), CELL_SHEAP_ERROR_INVAL) << "freed twice";
    EXPECT_EQ(free_(id, a + 1), CELL_SHEAP_ERROR_INVAL) << "not a block address";
    EXPECT_EQ(free_(id, 0), CELL_SHEAP_ERROR_INVAL);
    EXPECT_EQ(free_(id, c), 0u) << "the others are still listed";
    EXPECT_EQ(free_(id, a), 0u);
    EXPECT_EQ(alloc(id, 1), c + 64);
    EXPECT_EQ(free_(8, a), CELL_SHEAP_ERROR_INVAL);
    EXPECT_EQ(free_(3, a), CELL_SHEAP_ERROR_INVAL) << "a record not in use";
}

TEST_F(SheapTest, AHeapRecordsAtMost256Blocks) {
    uint32_t id = make_heap(HEAP, 0x10000, 16);
    // The heap has room for 4096 blocks of 16 bytes, so the refusal that follows comes from the
    // full list and not from lack of space.
    for (uint32_t i = 0; i < SHEAP_MAX_BLOCKS; i++) ASSERT_EQ(alloc(id, 1), HEAP + 16 * i) << i;
    EXPECT_EQ(alloc(id, 1), 0u);
    EXPECT_EQ(free_(id, HEAP + 16 * 100), 0u);
    EXPECT_EQ(alloc(id, 1), HEAP + 16 * SHEAP_MAX_BLOCKS) << "a free makes room in the list";
}

TEST_F(SheapTest, HugeAlignmentsDoNotWrapIntoTheHeap) {
    uint32_t id = make_heap(0xFFFFF000u, 0x1000, 0x80000000u);
    // The alignment applies to the offset from the heap's base: offset 0 is valid although
    // 0xFFFFF000 is no multiple of 2 GiB.
    EXPECT_EQ(alloc(id, 0), 0xFFFFF000u);
    EXPECT_EQ(alloc(id, 1), 0u) << "rounded up to 2 GiB";
    EXPECT_EQ(query_free(id), 0x1000u);
    uint32_t id2 = make_heap(HEAP, 0x1000, 0x1000);
    // One byte is rounded up to the 0x1000 alignment and uses up the whole heap.
    EXPECT_EQ(alloc(id2, 1), HEAP);
    EXPECT_EQ(query_free(id2), 0u);
    EXPECT_EQ(alloc(id2, 1), 0u) << "the next start lies past the end";
    EXPECT_EQ(alloc(id2, 0), HEAP + 0x1000);
}

TEST_F(SheapTest, EightRecordsThenRefusalsAndReuseAfterFinalize) {
    for (uint32_t i = 0; i < SHEAP_HEAP_COUNT; i++) EXPECT_EQ(make_heap(HEAP + 0x1000 * i, 0x1000, 16), i);
    put_attr(HEAP, 0x1000, 16);
    EXPECT_EQ(init(), CELL_SHEAP_ERROR_NOSLOT);
    EXPECT_EQ(alloc(2, 100), HEAP + 0x2000);
    EXPECT_EQ(finalize(2), 0u);
    EXPECT_EQ(finalize(2), CELL_SHEAP_ERROR_INVAL);
    EXPECT_EQ(finalize(8), CELL_SHEAP_ERROR_INVAL);
    EXPECT_EQ(alloc(2, 1), 0u) << "a finalised heap hands out nothing";
    EXPECT_EQ(rc32(cellSheapQueryFree_hle(2, OUT, 0, 0, 0, 0, 0, 0)), CELL_SHEAP_ERROR_INVAL);
    // Heap 0 is still live, so these two refusals are due to the output pointer.
    EXPECT_EQ(rc32(cellSheapQueryFree_hle(0, 0, 0, 0, 0, 0, 0, 0)), CELL_SHEAP_ERROR_INVAL);
    EXPECT_EQ(rc32(cellSheapQueryFree_hle(0, 0xFFFFFFFEu, 0, 0, 0, 0, 0, 0)), CELL_SHEAP_ERROR_INVAL);
    // The record taken again starts empty.
    EXPECT_EQ(make_heap(HEAP + 0x9000, 0x800, 32), 2u);
    EXPECT_EQ(alloc(2, 1), HEAP + 0x9000);
    EXPECT_EQ(query_free(2), 0x800u - 32);
}

TEST_F(SheapTest, LogLines) {
    testing::internal::CaptureStdout();
    uint32_t id = make_heap(HEAP, 0x100, 16);
    EXPECT_EQ(finalize(id), 0u);
    EXPECT_EQ(finalize(0xFFFFFFFFu), CELL_SHEAP_ERROR_INVAL);
    std::fflush(stdout);
    // The refused Finalize is logged too, with its id printed as unsigned.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[cellSheap] Initialize()\n[cellSheap] Finalize(0)\n[cellSheap] Finalize(4294967295)\n");
}

TEST_F(SheapTest, ConcurrentAllocationsNeverOverlap) {
    uint32_t id = make_heap(HEAP, 0x10000, 16);
    // The threads together ask for exactly as many blocks as the list holds, so no request should
    // be refused.
    constexpr int THREADS = 4, EACH = SHEAP_MAX_BLOCKS / THREADS;
    std::vector<uint32_t> got[THREADS];
    std::vector<std::thread> ts;
    for (int t = 0; t < THREADS; t++)
        ts.emplace_back([&, t] {
            // Each thread fills its own vector, so the results need no lock; t is captured by
            // value because the loop changes it.
            for (int i = 0; i < EACH; i++) got[t].push_back(alloc(id, 16 + t));
        });
    for (auto &t : ts) t.join();
    std::vector<uint32_t> all;
    for (auto &g : got) all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(SHEAP_MAX_BLOCKS));
    EXPECT_NE(all.front(), 0u);
    // After sorting, a block handed out twice would show as a gap of 0, below the 16-byte minimum.
    for (size_t i = 1; i < all.size(); i++) EXPECT_GE(all[i] - all[i - 1], 16u);
}

}  // namespace
