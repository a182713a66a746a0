// Differential: random streams walked with the bulk paths on and off (transform-constant runs in
// one call, inline images as block copies) give the same register state and guest memory.
#include "rsx_test_util.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace rsx_test;

constexpr uint32_t SURFACE_OFFSET = 0x01000000u;  // local offset of the inline images' surface
constexpr uint32_t SURFACE_EA = GCM_LOCAL_ADDRESS + SURFACE_OFFSET;
constexpr uint32_t SURFACE_BYTES = 0x40000u;
constexpr uint32_t SURFACE_PITCH = 0x400u;

// One random stream of constants, inline images, texture and vertex registers and draws; some
// commands straddle the 1 MiB page boundary at IO 0x100000.
uint32_t write_stream(std::mt19937 &mt) {
    auto rng = [&mt]() { return static_cast<uint32_t>(mt()); };
    FifoWriter w{0xFFC00};
    w.method(0x184, {0xFEED0000}, 2).method(0x304, {SURFACE_PITCH << 16 | SURFACE_PITCH}, 2);
    for (int cmd = 0; cmd < 400; cmd++) {
        switch (rng() % 6) {
        case 0: {
            uint32_t n = 2 + rng() % 33;
            std::vector<uint32_t> data(n);
            data[0] = rng() % 3 == 0 ? 500 + rng() % 20 : rng() % 480;
            for (uint32_t i = 1; i < n; i++) data[i] = rng() % 4 == 0 ? 0 : rng();
            w.method(0x1EFC, data);
            break;
        }
        case 1: {
            uint32_t start = 4 * (rng() % 32);
            uint32_t n = 1 + rng() % (32 - start / 4);
            std::vector<uint32_t> data(n);
            for (uint32_t &v : data) v = rng();
            w.method(0x1F00 + start, data);
            break;
        }
        case 2: {
            w.method(0x30C, {SURFACE_OFFSET + 4 * (rng() % 256)}, 2);
            w.method(0x304, {(rng() % 32) << 16 | (rng() % 64)}, 4);
            uint32_t first = 4 * (rng() % 64);
            uint32_t n = 1 + rng() % 48;
            std::vector<uint32_t> data(n);
            for (uint32_t &v : data) v = rng();
            w.method(0x400 + first, data, 4 + rng() % 2);
            break;
        }
        case 3:
            w.method(0x1A00 + 4 * (rng() % 128), {rng()});
            w.method(0x1C00 + 4 * (rng() % 64), {rng()});
            break;
        case 4: w.method(0x1808, {5}).method(0x1814, {rng() & 0xFF00FFFFu}).method(0x1808, {0}); break;
        default: w.method(0x1740 + 4 * (rng() % 16), {rng()}).method(0x1E9C, {rng() % 1100}); break;
        }
    }
    w.put();
    return w.io;
}

struct Outcome {
    RsxState state;
    std::vector<uint8_t> surface;
};

Outcome run(bool bulk) {
    if (bulk) {
        unsetenv("GCM_METHOD_HIST");
    } else {
        setenv("GCM_METHOD_HIST", "1000000", 1);  // a per-store diagnostic: the bulk paths turn off
    }
    gcm_walker_reset_for_test();
    gcm_2d_reset_for_test();
    std::memset(vm_base + SURFACE_EA, 0xEE, SURFACE_BYTES);
    gcm_walker_set_get(0xFFC00);
    for (int i = 0; i < 4 && gcm_walker_get() != vm_peek32(PUT_ADDR); i++) walk();
    Outcome o;
    o.state = *rsx_state();
    o.surface.assign(vm_base + SURFACE_EA, vm_base + SURFACE_EA + SURFACE_BYTES);
    return o;
}

TEST(WalkerBulk, BulkPathsOnAndOffGiveTheSameStateAndMemory) {
    setup_gcm();
    std::mt19937 rng(77);
    uint64_t constant_runs = 0, inline_runs = 0;
    for (int round = 0; round < 12; round++) {
        uint32_t put = write_stream(rng);
        Outcome with = run(true);
        ASSERT_EQ(gcm_walker_get(), put);
        ASSERT_EQ(rsx_switches().bulk_off, 0u);
        constant_runs += gcm_walker_view().bulk_constant_runs;
        inline_runs += gcm_walker_view().bulk_inline_runs;
        Outcome without = run(false);
        ASSERT_EQ(gcm_walker_get(), put);
        ASSERT_EQ(rsx_switches().bulk_off, 1u);
        ASSERT_EQ(gcm_walker_view().bulk_constant_runs + gcm_walker_view().bulk_inline_runs, 0u);
        ASSERT_EQ(std::memcmp(&with.state, &without.state, sizeof(RsxState)), 0) << "round " << round;
        ASSERT_EQ(with.surface, without.surface) << "round " << round;
    }
    // Both bulk paths were really taken.
    EXPECT_GT(constant_runs, 100u);
    EXPECT_GT(inline_runs, 100u);
    unsetenv("GCM_METHOD_HIST");
}

}  // namespace
