#include "runtime/ppu/ppu_func_table.h"

#include <gtest/gtest.h>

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
