#include "runtime/ppu/ppu_func_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

static void fn_a(PpuContext *) {}
static void fn_b(PpuContext *) {}

static uint32_t slot_of(uint32_t a) {
    return (a * 227761u) & (PPU_FUNC_SLOTS - 1);
}

TEST(PpuFuncTable, RegisterReplaceAndAddressZero) {
    ppu_func_register(0x00012340, fn_a);
    uint32_t used = g_ppu_func_table.used;
    ppu_func_register(0x00012340, fn_b);  // a later hook wins, no new slot
    EXPECT_EQ(ppu_func_lookup(0x00012340), fn_b);
    EXPECT_EQ(g_ppu_func_table.used, used);
    EXPECT_EQ(ppu_func_lookup(0x00012344), nullptr);
    ppu_func_register(0, fn_a);  // emptiness is the function pointer, not the address
    EXPECT_EQ(ppu_func_lookup(0), fn_a);
}

TEST(PpuFuncTable, CollisionsAndWrapAroundStayReachable) {
    // Find two addresses that share the last slot, so the second probes past the end to slot 0.
    uint32_t first = 0, second = 0;
    for (uint32_t a = 0x10000; a < 0x7FFFFFFF; a++) {  // the table does not need aligned addresses
        if (slot_of(a) != PPU_FUNC_SLOTS - 1) continue;
        if (first == 0) first = a;
        else {
            second = a;
            break;
        }
    }
    ASSERT_NE(second, 0u);
    ppu_func_register(first, fn_a);
    ppu_func_register(second, fn_b);
    EXPECT_EQ(g_ppu_func_table.entry_addrs[0], second);  // continued at slot 0
    EXPECT_EQ(ppu_func_lookup(first), fn_a);
    EXPECT_EQ(ppu_func_lookup(second), fn_b);
}

TEST(PpuFuncTable, FullTableDropsWithCappedMessage) {
    for (uint32_t i = 0; g_ppu_func_table.used < PPU_FUNC_SLOTS; i++) ppu_func_register(0x10000000u + i * 4, fn_a);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 6; i++) ppu_func_register(0x00000004u + i * 4, fn_b);
    std::string err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = 0; (at = err.find("[ppu] function table full (262144/262144)", at)) != std::string::npos; at++) lines++;
    EXPECT_EQ(lines, 4u);
    EXPECT_NE(err.find("0x00000004 dropped"), std::string::npos);
    EXPECT_EQ(ppu_func_lookup(0x00000008), nullptr);
}

// ---- Indirect calls through the table and each thread's cache in front of it ----------------------

namespace {

int g_which;  // the marker of the function an indirect call ran
void mark_1(PpuContext *ctx) {
    g_which = 1;
    ctx->gpr[3] = 1;
}
void mark_2(PpuContext *ctx) {
    g_which = 2;
    ctx->gpr[3] = 2;
}
void mark_3(PpuContext *ctx) {
    g_which = 3;
    ctx->gpr[3] = 3;
}

// A bctrl to `target` on a fresh context: the marker of what ran, 0 when nothing did.
int call_through_ctr(uint32_t target) {
    PpuContext ctx{};
    ctx.ctr = target;
    g_which = 0;
    ppu_indirect_call(&ctx);
    return g_which;
}

// Two entry addresses whose cache entries coincide: calls alternating between them evict each other.
void addresses_sharing_a_cache_entry(uint32_t base, uint32_t *a, uint32_t *b) {
    *a = base;
    for (uint32_t x = base + 4;; x += 4) {
        if (ppu_call_cache_slot(x) == ppu_call_cache_slot(base)) {
            *b = x;
            return;
        }
    }
}

}  // namespace

// Hooks are registered after the generated table, and tests register after calls: every call made
// after a registration runs what the table holds then, whatever the thread cached before.
TEST(PpuFuncTable, ACallAfterARegistrationRunsWhatTheTableHoldsNow) {
    const uint32_t f = 0x00420000;
    testing::internal::CaptureStderr();
    EXPECT_EQ(call_through_ctr(f), 0);  // unresolved: nothing cached
    testing::internal::GetCapturedStderr();
    ppu_func_register(f, mark_1);
    EXPECT_EQ(call_through_ctr(f), 1);  // a target registered after a first call
    EXPECT_EQ(call_through_ctr(f), 1);
    ppu_func_register(f, mark_2);       // a hook replacing a target this thread cached
    EXPECT_EQ(call_through_ctr(f), 2);
    EXPECT_EQ(ppu_func_lookup_cached(f), mark_2);
}

TEST(PpuFuncTable, AReplacementOnOneThreadReachesAnotherThreadsCache) {
    const uint32_t f = 0x00430000;
    ppu_func_register(f, mark_1);
    std::atomic<int> stage{0};
    int before = -1, after = -1;
    std::thread other([&] {
        before = call_through_ctr(f);
        stage.store(1, std::memory_order_release);
        while (stage.load(std::memory_order_acquire) != 2) std::this_thread::yield();
        after = call_through_ctr(f);
    });
    while (stage.load(std::memory_order_acquire) != 1) std::this_thread::yield();
    ppu_func_register(f, mark_2);
    stage.store(2, std::memory_order_release);
    other.join();
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 2);
}

TEST(PpuFuncTable, TargetsSharingACacheEntryEachRunTheirOwnFunction) {
    uint32_t a = 0, b = 0;
    addresses_sharing_a_cache_entry(0x00440000, &a, &b);
    ppu_func_register(a, mark_1);
    ppu_func_register(b, mark_2);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(call_through_ctr(a), 1) << i;
        EXPECT_EQ(call_through_ctr(b), 2) << i;
    }
    ppu_func_register(b, mark_3);
    EXPECT_EQ(call_through_ctr(a), 1);
    EXPECT_EQ(call_through_ctr(b), 3);
}

TEST(PpuFuncTable, TheDepthCapStopsACachedTargetAtDepth4001) {
    const uint32_t f = 0x00450000;
    ppu_func_register(f, mark_1);
    EXPECT_EQ(call_through_ctr(f), 1);  // now cached on this thread
    struct Case {
        int32_t depth;
        int ran;
    };
    for (const Case &c : {Case{4000, 1}, Case{4001, 0}}) {
        g_host_thread.call_depth = c.depth;
        testing::internal::CaptureStderr();
        EXPECT_EQ(call_through_ctr(f), c.ran) << c.depth;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_host_thread.call_depth, c.depth) << "the depth is given back";
        EXPECT_EQ(err.find("[ppu] recursion cap @0x00450000 depth=4001 -- skipping") != std::string::npos, c.ran == 0)
            << c.depth;
    }
    g_host_thread.call_depth = 0;
}
