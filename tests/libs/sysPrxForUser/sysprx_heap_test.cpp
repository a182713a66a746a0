// The heap pool: bins, headers, alignment, reuse, frees that must change nothing, realloc's exact
// copy, a cursor that only advances on success, heap records and concurrent use.
#include "libs/sysPrxForUser/sys_prx.h"

#include "sysprx_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace sysprx_test;

namespace {

uint32_t malloc_(uint64_t size) { return static_cast<uint32_t>(_sys_malloc(size, 0, 0, 0, 0, 0, 0, 0)); }
uint32_t memalign_(uint64_t align, uint64_t size) {
    return static_cast<uint32_t>(_sys_memalign(align, size, 0, 0, 0, 0, 0, 0));
}
void free_(uint32_t p) { EXPECT_EQ(_sys_free(p, 0, 0, 0, 0, 0, 0, 0), 0u); }
uint32_t realloc_(uint32_t p, uint64_t size) {
    return static_cast<uint32_t>(_sys_realloc(p, size, 0, 0, 0, 0, 0, 0));
}

using HeapTest = GuestMemoryTest;

TEST_F(HeapTest, FirstMallocIsBinSixAtTheStartOfThePool) {
    uint32_t p = malloc_(1);
    EXPECT_EQ(p, 0x50000010u);
    EXPECT_EQ(vm_peek32(p - 12), SYSPRX_HEAP_MAGIC);
    EXPECT_EQ(get_bytes(p - 12, 4), "YZHP");
    EXPECT_EQ(vm_peek32(p - 8), 6u);
    EXPECT_EQ(vm_peek32(p - 4), 16u);
    EXPECT_EQ(malloc_(1), 0x50000050u) << "the cursor moved by 64 bytes";
}

TEST_F(HeapTest, MemalignPlacesTheBlockOnItsAlignment) {
    uint32_t p = memalign_(128, 100);
    EXPECT_EQ(p, 0x50000080u);
    EXPECT_EQ(vm_peek32(p - 8), 8u);
    EXPECT_EQ(vm_peek32(p - 4), 0x80u);
    // An alignment that is not a power of two is rounded up to one.
    uint32_t q = memalign_(100, 10);
    EXPECT_EQ(q % 128, 0u);
    EXPECT_NE(q, 0u);
    // Alignments of 16 and below all mean 16.
    EXPECT_EQ(memalign_(3, 1) % 16, 0u);
    // The heap-argument variants read their operands one register later.
    uint32_t r = static_cast<uint32_t>(sys_heap_memalign(1, 256, 8, 0, 0, 0, 0, 0));
    EXPECT_EQ(r % 256, 0u);
    EXPECT_EQ(vm_peek32(r - 8), 9u);
}

TEST_F(HeapTest, FreedBlocksAreReusedForTheSameBinOnly) {
    uint32_t p = malloc_(10);
    free_(p);
    EXPECT_EQ(vm_peek32(p - 12), 0u) << "the magic is gone";
    uint32_t other_bin = malloc_(200);
    EXPECT_NE(other_bin, p);
    EXPECT_EQ(malloc_(20), p);
    EXPECT_EQ(static_cast<uint32_t>(_sys_heap_malloc(9, 30, 0, 0, 0, 0, 0, 0)), other_bin + 0x100);
}

TEST_F(HeapTest, FreesThatMustChangeNothing) {
    uint32_t p = malloc_(10);
    free_(p);
    free_(p);  // double free
    free_(0);
    free_(0x10000000u);  // outside the pool
    free_(0xFFFFFFFFu);
    // A forged header whose block would start below the pool, one with a bin below 4, and one whose
    // distance is larger than its bin: none may reach a free list.
    uint32_t f = 0x50001010u;
    vm_poke32(f - 12, SYSPRX_HEAP_MAGIC);
    vm_poke32(f - 8, 6);
    vm_poke32(f - 4, 0x2000);
    free_(f);
    vm_poke32(p - 12, SYSPRX_HEAP_MAGIC);  // p's block is on the free list already
    vm_poke32(p - 8, 6);
    vm_poke32(p - 4, 0x20);  // would be a block at 0x4FFFFFF0, below the pool
    free_(p);
    uint32_t g = 0x50002010u;
    vm_poke32(g - 12, SYSPRX_HEAP_MAGIC);
    vm_poke32(g - 8, 2);
    vm_poke32(g - 4, 16);
    free_(g);
    // The list of bin 6 holds p exactly once; then the bump cursor continues.
    EXPECT_EQ(malloc_(1), p);
    EXPECT_EQ(malloc_(1), 0x50000050u);
    EXPECT_EQ(malloc_(1), 0x50000090u);
}

TEST_F(HeapTest, CorruptedFreeLinkIsNotFollowedOutOfThePool) {
    uint32_t p = malloc_(1);
    free_(p);
    vm_poke32(p - 16, 0x10000000u);  // the guest scribbles over the freed block's link
    EXPECT_EQ(malloc_(1), p);
    uint32_t q = malloc_(1);
    EXPECT_GE(q, SYSPRX_HEAP_BASE);
    EXPECT_LT(q, SYSPRX_HEAP_END);
}

TEST_F(HeapTest, ReallocOfNullAndToZero) {
    uint32_t p = realloc_(0, 1);
    EXPECT_EQ(p, 0x50000010u);
    EXPECT_EQ(realloc_(p, 0), 0u);
    EXPECT_EQ(vm_peek32(p - 12), 0u) << "freed";
    EXPECT_EQ(malloc_(1), p);
}

TEST_F(HeapTest, ReallocGrowCopiesWhatTheOldBlockHolds) {
    uint32_t p = malloc_(10);  // bin 6: 48 usable bytes from p
    ASSERT_EQ(p, 0x50000010u);
    for (uint32_t i = 0; i < 48; ++i) vm_base[p + i] = static_cast<uint8_t>(i + 1);
    vm_base[p + 48] = 0xEE;  // the next block's first byte must not come along
    uint32_t q = realloc_(p, 200);
    ASSERT_NE(q, 0u);
    for (uint32_t i = 0; i < 48; ++i) ASSERT_EQ(vm_base[q + i], i + 1) << i;
    EXPECT_EQ(vm_base[q + 48], 0u);
    EXPECT_EQ(vm_peek32(p - 12), 0u) << "old block freed";
}

TEST_F(HeapTest, ReallocShrinkCopiesExactlyTheNewSize) {
    uint32_t p = malloc_(100);
    std::memcpy(vm_base + p, "ABCDEFGHIJ", 10);
    uint32_t q = realloc_(p, 5);  // a remainder below four bytes is copied too
    ASSERT_NE(q, 0u);
    EXPECT_EQ(get_bytes(q, 6), std::string("ABCDE\0", 6));
}

TEST_F(HeapTest, ReallocOfForeignMemoryCopiesSizeBytesWithinTheWindow) {
    put_text(MEM, "foreign!");
    uint32_t q = realloc_(MEM, 9);
    ASSERT_NE(q, 0u);
    EXPECT_EQ(get_text(q), "foreign!");
    EXPECT_EQ(get_text(MEM), "foreign!") << "foreign memory is not freed";
    put_raw(0xFFFFFFFCu, "wxyz");
    uint32_t r = realloc_(0xFFFFFFFCu, 64);
    ASSERT_NE(r, 0u);
    EXPECT_EQ(get_bytes(r, 5), std::string("wxyz\0", 5));
    // A freed pool block is foreign too: size bytes, no free. Same bin: the new block is f's own,
    // and it must stay allocated (a free after the copy would hand it out twice).
    uint32_t f = malloc_(1);
    free_(f);
    uint32_t g = realloc_(f, 8);
    ASSERT_EQ(g, f);
    EXPECT_EQ(vm_peek32(g - 12), SYSPRX_HEAP_MAGIC) << "the new block is live";
    EXPECT_NE(malloc_(1), g);
}

TEST_F(HeapTest, ReallocFailureKeepsTheBlock) {
    uint32_t p = malloc_(10);
    EXPECT_EQ(realloc_(p, 0xF0000000u), 0u);
    EXPECT_EQ(vm_peek32(p - 12), SYSPRX_HEAP_MAGIC);
}

TEST_F(HeapTest, CursorAdvancesOnlyOnSuccess) {
    uint32_t a = malloc_(0x03000000u);  // bin 26, 64 MiB
    EXPECT_EQ(a, 0x50000010u);
    EXPECT_EQ(malloc_(0x05000000u), 0u);  // bin 27 no longer fits
    EXPECT_EQ(malloc_(0x03000000u), 0x54000010u) << "the failed request spent nothing";
    EXPECT_EQ(malloc_(1), 0u) << "pool spent";
}

TEST_F(HeapTest, HugeRequestsFailWithoutWrapping) {
    struct Row {
        uint64_t align, size;
    };
    const Row rows[] = {{16, 0xFFFFFFFFu}, {16, 0x08000000u}, {0x80000000u, 16}, {0xFFFFFFFFu, 1},
                        {0x10000000u, 1}, {16, 0xFFFFFFF0u}};
    for (const Row &r : rows) EXPECT_EQ(memalign_(r.align, r.size), 0u) << r.align << " " << r.size;
    EXPECT_EQ(malloc_(1), 0x50000010u);
}

TEST_F(HeapTest, HeapRecords) {
    constexpr uint32_t out = MEM;
    for (uint32_t i = 1; i <= SYSPRX_HEAP_RECORDS; ++i) {
        ASSERT_EQ(sys_heap_create_heap(out, 0, 4096, 0, 0, 0, 0, 0), 0u);
        EXPECT_EQ(vm_peek32(out), i);
    }
    EXPECT_EQ(sys_heap_create_heap(out, 0, 4096, 0, 0, 0, 0, 0), SYSPRX_EAGAIN);
    EXPECT_EQ(sys_heap_destroy_heap(3, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(sys_heap_destroy_heap(3, 0, 0, 0, 0, 0, 0, 0), SYSPRX_ESRCH);
    ASSERT_EQ(sys_heap_create_heap(out, 0, 4096, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(vm_peek32(out), 17u);
    EXPECT_EQ(_sys_heap_delete_heap(17, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(sys_heap_create_heap(0, 0, 4096, 0, 0, 0, 0, 0), SYSPRX_EFAULT);
    EXPECT_EQ(sys_heap_create_heap(0xFFFFFFFEu, 0, 4096, 0, 0, 0, 0, 0), SYSPRX_EFAULT);

    EXPECT_EQ(sys_heap_create_heap_ret(0, 0, 0, 0, 0, 0, 0, 0), 0x100u);
    EXPECT_EQ(_sys_heap_create_heap(0, 0, 0, 0, 0, 0, 0, 0), 0x101u);
    EXPECT_EQ(sys_heap_destroy_heap(0x100, 0, 0, 0, 0, 0, 0, 0), SYSPRX_ESRCH);
}

TEST_F(HeapTest, HeapRecordMessages) {
    testing::internal::CaptureStdout();
    sys_heap_create_heap(MEM, 0, 0x100001000ull, 0, 0, 0, 0, 0);
    sys_heap_destroy_heap(1, 0, 0, 0, 0, 0, 0, 0);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[sysPrxForUser] sys_heap_create_heap(size=4096)\n"
              "[sysPrxForUser] sys_heap_destroy_heap(id=1)\n");
}

TEST_F(HeapTest, DebugLinesWithSysHeapDbg) {
    setenv("SYS_HEAP_DBG", "1", 1);
    testing::internal::CaptureStderr();
    uint32_t p = malloc_(1);
    free_(p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[heap] alloc size=1 align=16 -> 0x50000010 (raw 0x50000000, bin 6)\n"
              "[heap] free  0x50000010 (bin 6)\n");
}

TEST_F(HeapTest, ConcurrentUseNeverHandsOutOneBlockTwice) {
    constexpr int threads = 8, rounds = 400;
    std::atomic<int> clobbered{0};
    std::atomic<int> allocated{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, &clobbered, &allocated] {
            std::vector<std::pair<uint32_t, uint32_t>> live;  // address, size
            auto release = [&](std::pair<uint32_t, uint32_t> b) {
                // Still ours: nobody else was given the block while we held it.
                for (uint32_t k = 0; k < b.second; ++k)
                    if (vm_base[b.first + k] != t + 1) clobbered.fetch_add(1);
                _sys_free(b.first, 0, 0, 0, 0, 0, 0, 0);
            };
            for (int i = 0; i < rounds; ++i) {
                uint32_t size = 1 + static_cast<uint32_t>((i * 37 + t * 11) % 300);
                uint32_t p = malloc_(size);
                if (p == 0) continue;
                allocated.fetch_add(1);
                std::memset(vm_base + p, t + 1, size);
                live.push_back({p, size});
                if (i % 3 == 2) {
                    release(live.front());
                    live.erase(live.begin());
                }
            }
            for (auto b : live) release(b);
        });
    }
    for (auto &th : pool) th.join();
    EXPECT_EQ(clobbered.load(), 0);
    EXPECT_EQ(allocated.load(), threads * rounds);
}

}  // namespace
