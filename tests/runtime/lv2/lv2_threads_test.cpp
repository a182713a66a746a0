#include "runtime/lv2/lv2_threads.h"

#include "runtime/lv2/lv2.h"
#include "runtime/lv2/lv2_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t BLOCK = 0x101000;

TEST(Lv2Threads, MainThreadIsIdOne) {
    EXPECT_EQ(ppu_thread_register_main(), 1u);
    EXPECT_EQ(ppu_thread_register_main(), 1u);
}

TEST(Lv2Threads, CallbackStacksComeFromTheArenaUntilItIsFull) {
    lv2_ppu_thread_register(Lv2SyscallTable);
    EXPECT_EQ(ppu_alloc_callback_stack(), 0xD0000000u + 0x100F00u);
    EXPECT_EQ(ppu_alloc_callback_stack(), 0xD0000000u + BLOCK + 0x100F00u);

    // Room for exactly one more block, then none: the last block may end right at the arena end.
    ppu_thread_stack_arena_reset(PPU_STACK_ARENA_END - 2 * BLOCK + 1, PPU_STACK_ARENA_END);
    EXPECT_EQ(ppu_alloc_callback_stack(), PPU_STACK_ARENA_END - 2 * BLOCK + 1 + 0x100F00u);
    EXPECT_EQ(ppu_alloc_callback_stack(), 0u);
    EXPECT_EQ(ppu_alloc_callback_stack(), 0u);

    // An arena near the top of the address space must not wrap into a bogus stack.
    ppu_thread_stack_arena_reset(0xFFFFF000u, 0xFFFFFFFFu);
    EXPECT_EQ(ppu_alloc_callback_stack(), 0u);
}

TEST(Lv2Threads, ConcurrentCallbackStacksNeverOverlap) {
    lv2_ppu_thread_register(Lv2SyscallTable);
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 20;
    std::vector<std::vector<uint32_t>> got(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&got, t] {
            for (int i = 0; i < PER_THREAD; ++i) got[t].push_back(ppu_alloc_callback_stack());
        });
    }
    for (std::thread &th : threads) th.join();
    std::vector<uint32_t> all;
    for (const auto &v : got) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    // 160 blocks fit in the 256 MiB arena; together they must tile its start exactly.
    ASSERT_EQ(all.size(), static_cast<size_t>(THREADS * PER_THREAD));
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i], PPU_STACK_ARENA_START + i * BLOCK + 0x100F00u) << i;
    }
}

uint64_t veto_past_one_mib(uint64_t start, uint64_t) {
    return std::max<uint64_t>(start, 0x100000);
}

TEST(Lv2Memory, AllocVetoIsKept) {
    EXPECT_EQ(vm_alloc_veto(), nullptr);
    vm_set_alloc_veto(veto_past_one_mib);
    EXPECT_EQ(vm_alloc_veto(), &veto_past_one_mib);
    uint32_t out = 0x12345678;
    EXPECT_EQ(sys_mmapper_search_and_map(0, 0x10000, &out), CELL_EINVAL);  // no region reserved
    EXPECT_EQ(out, 0x12345678u);
}

}  // namespace
