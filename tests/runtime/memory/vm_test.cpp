// Guest memory: the load fast-path window, the null-page guards, the size limit, page write
// generations, the PUT doorbell and the spin detector.
//
// ctest runs every TEST in its own process, so the report caps and switch caches start fresh.
#include "runtime/memory/vm.h"

#include "libs/gcm/gcm_hooks.h"
#include "platform/platform_event.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/spu/spu_hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using testing::HasSubstr;

namespace {

constexpr uint32_t NOT_AN_ADDRESS = 0xDEADBEEFu;

void reserve() {
    ASSERT_TRUE(vm_reserve());
    ASSERT_NE(vm_base, nullptr);
    vm_fast_read = 1;
    vm_size_limit = 0;
}

// Loads through the helper of the given width. The spin detector's pair of that width records the
// address of every slow-path load, which tells which path ran.
uint64_t load(uint32_t width, uint32_t a, bool *slow) {
    HostSpinPair *pair = width == 1   ? &g_host_thread.spin8
                         : width == 2 ? &g_host_thread.spin16
                         : width == 4 ? &g_host_thread.spin32
                                      : &g_host_thread.spin64;
    pair->last_addr = NOT_AN_ADDRESS;
    uint64_t v = width == 1   ? vm_read8(a)
                 : width == 2 ? vm_read16(a)
                 : width == 4 ? vm_read32(a)
                              : vm_read64(a);
    *slow = pair->last_addr == a;
    return v;
}

uint64_t peek(uint32_t width, uint32_t a) {
    return width == 1 ? vm_peek8(a) : width == 2 ? vm_peek16(a) : width == 4 ? vm_peek32(a) : vm_peek64(a);
}

void store(uint32_t width, uint32_t a, uint64_t v) {
    switch (width) {
    case 1: vm_write8(a, v); break;
    case 2: vm_write16(a, v); break;
    case 4: vm_write32(a, v); break;
    default: vm_write64(a, v); break;
    }
}

uint64_t gen(uint32_t page) { return vm_page_gen[page].load(); }

}  // namespace

TEST(VmLoad, FastPathWindowEdges) {
    reserve();
    struct Row {
        uint32_t addr;
        uint32_t width;
        bool fast;
        bool reported;
    };
    const Row rows[] = {
        {0x0000FFFF, 1, false, true},  {0x0000FFFF, 2, false, false}, {0x0000FFFF, 4, false, true},
        {0x0000FFFF, 8, false, true},  {0x00010000, 1, true, false},  {0x00010000, 2, true, false},
        {0x00010000, 4, true, false},  {0x00010000, 8, true, false},  {0xEFFFFFFF, 1, true, false},
        {0xEFFFFFFF, 4, true, false},  {0xEFFFFFFC, 8, true, false},  {0xF0000000, 1, false, false},
        {0xF0000000, 2, false, false}, {0xF0000000, 4, false, false}, {0xF0000000, 8, false, false},
        {0xFFFFFFFF, 4, false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "addr 0x" << r.addr << " width " << r.width);
        for (uint32_t i = 0; i < 8; ++i) vm_poke8(r.addr + i, static_cast<uint8_t>(0xA1 + 0x11 * i));
        EXPECT_EQ(vm_fast_path(r.addr, r.width), r.fast);
        testing::internal::CaptureStderr();
        bool slow = false;
        uint64_t v = load(r.width, r.addr, &slow);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(v, peek(r.width, r.addr));
        EXPECT_EQ(slow, !r.fast);
        if (r.reported) {
            char want[128];
            std::snprintf(want, sizeof want,
                          "[null-read] guest read%u from 0x%08X (NULL+0x%X) by guest-fn=0x00000000\n",
                          r.width * 8, r.addr, r.addr);
            EXPECT_EQ(err, want);
        } else {
            EXPECT_EQ(err, "");
        }
    }
    // Big-endian, whatever the alignment.
    vm_poke32(0x10000001, 0x11223344);
    EXPECT_EQ(vm_read32(0x10000001), 0x11223344u);
    EXPECT_EQ(vm_read16(0x10000002), 0x2233u);
}

TEST(VmLoad, RefAlwaysTakesTheSlowPath) {
    setenv("GCM_REFPOLL", "0", 1);
    reserve();
    vm_poke64(GCM_CONTROL_REF, 0x0000ABCD12345678ull);
    for (uint32_t width : {1u, 2u, 4u, 8u}) {
        bool slow = false;
        EXPECT_EQ(load(width, GCM_CONTROL_REF, &slow), peek(width, GCM_CONTROL_REF)) << width;
        EXPECT_TRUE(slow) << width;
    }
    // Only the exact address: a load that merely overlaps REF stays fast.
    bool slow = true;
    load(8, GCM_CONTROL_REF - 4, &slow);
    EXPECT_FALSE(slow);
    // With the read watches on, every load takes the slow path.
    vm_fast_read = 0;
    load(4, 0x10000000, &slow);
    EXPECT_TRUE(slow);
}

// The loads' one test reads a per-page table that assigning either switch rebuilds: whatever the
// switches were, and after they change back, every load takes the path vm_fast_path names.
TEST(VmLoad, PageTableFollowsTheSwitches) {
    setenv("GCM_REFPOLL", "0", 1);
    reserve();
    struct Setting {
        uint32_t fast_read, size_limit;
    };
    const Setting settings[] = {{1, 0}, {0, 0}, {1, 0}, {1, 0x30000000}, {0, 0x30000000}, {1, 0}};
    const uint32_t addrs[] = {0x0000FFF8,          0x00010000,          GCM_CONTROL_REF - 8, GCM_CONTROL_REF,
                              GCM_CONTROL_REF + 8, 0x20003000,          0x2FFFFFFE,          0x30000000,
                              0xDFFFFFFC,          0xE0000000,          0xEFFFFFF8};
    for (const Setting &st : settings) {
        vm_fast_read = st.fast_read;
        vm_size_limit = st.size_limit;
        for (uint32_t a : addrs) {
            for (uint32_t width : {1u, 2u, 4u, 8u}) {
                SCOPED_TRACE(testing::Message() << std::hex << "fast_read " << st.fast_read << " limit 0x"
                                                << st.size_limit << " addr 0x" << a << " width " << width);
                testing::internal::CaptureStderr();
                bool slow = false;
                load(width, a, &slow);
                // A load past the limit stops at its report, before the spin detector.
                slow = testing::internal::GetCapturedStderr().find("[vm] OOB access") != std::string::npos || slow;
                EXPECT_EQ(slow, !vm_fast_path(a, width));
            }
        }
    }
}

TEST(VmLoad, RefWithPollOnStillReadsMemory) {
    unsetenv("GCM_REFPOLL");
    reserve();
    vm_poke32(GCM_CONTROL_REF, 0x55667788);
    bool slow = false;
    EXPECT_EQ(load(4, GCM_CONTROL_REF, &slow), 0x55667788u);
    EXPECT_TRUE(slow);
}

TEST(VmStore, NullPageStoresAreDroppedAndReported) {
    reserve();
    vm_poke32(0xFFC, 0);
    // The page's own generation changes nothing: its stores stay guarded after a host write too.
    vm_note_host_write(0, 4);
    uint64_t g0 = gen(0);
    testing::internal::CaptureStderr();
    vm_write32(0xFFC, 0x11223344);
    vm_write32(0x1000, 0x55667788);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[null-write] guest wrote32 0x11223344 to 0x00000FFC (NULL+0xFFC) by "
              "guest-fn=0x00000000 -- DROPPED\n");
    EXPECT_EQ(vm_peek32(0xFFC), 0u);
    EXPECT_EQ(gen(0), g0);  // a dropped store gets no generation
    EXPECT_EQ(vm_peek32(0x1000), 0x55667788u);
}

TEST(VmStore, NullPageReportsCapAfterEightAndAClosingLine) {
    reserve();
    const uint32_t widths[] = {1, 2, 4, 8, 1, 2, 4, 8, 4, 4};
    std::vector<std::string> lines;
    for (uint32_t i = 0; i < 10; ++i) {
        uint32_t a = 0x20 + 8 * i;
        vm_poke64(a, 0);
        testing::internal::CaptureStderr();
        store(widths[i], a, 0x8877665544332211ull);
        lines.push_back(testing::internal::GetCapturedStderr());
        EXPECT_EQ(vm_peek64(a), 0u) << i;
    }
    // 64-bit stores report their high word.
    EXPECT_THAT(lines[0], HasSubstr("wrote8 0x11 to 0x00000020 (NULL+0x20)"));
    EXPECT_THAT(lines[1], HasSubstr("wrote16 0x2211 to 0x00000028"));
    EXPECT_THAT(lines[3], HasSubstr("wrote64 0x88776655 to 0x00000038"));
    for (int i = 0; i < 8; ++i) EXPECT_THAT(lines[i], HasSubstr("-- DROPPED\n")) << i;
    EXPECT_EQ(lines[8], "[null-write] further stores into the null page are dropped without a word\n");
    EXPECT_EQ(lines[9], "");
}

TEST(VmStore, NullWriteSwitchOffLetsStoresLand) {
    setenv("PS3_NULL_WRITE", "0", 1);
    reserve();
    testing::internal::CaptureStderr();
    vm_write32(0x100, 0xCAFEF00D);
    vm_write64(0x0, 0x0102030405060708ull);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(vm_peek32(0x100), 0xCAFEF00Du);
    EXPECT_EQ(vm_peek64(0x0), 0x0102030405060708ull);
}

TEST(VmStore, NullSweepDropsTheSweepingThreadsStoresUntilItMovesAway) {
    setenv("PS3_NULL_SWEEP", "1", 1);
    reserve();
    PpuContext ctx{};
    ctx.tid = 0x1000007;
    g_host_thread.current_context = &ctx;
    for (uint32_t a : {0x1000u, 0x1400u, 0x1800u, 0x2000u, 0x4000u}) vm_poke32(a, 0);

    testing::internal::CaptureStderr();
    vm_write32(0x0, 1);
    std::string first = testing::internal::GetCapturedStderr();
    EXPECT_THAT(first, HasSubstr("DROPPED"));

    // A thread without a context is not the sweeping one.
    g_host_thread.current_context = nullptr;
    vm_write32(0x1400, 0x14);
    EXPECT_EQ(vm_peek32(0x1400), 0x14u);
    g_host_thread.current_context = &ctx;

    testing::internal::CaptureStderr();
    for (uint32_t a : {0x1000u, 0x1800u, 0x2000u}) vm_write32(a, 0xEE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (uint32_t a : {0x1000u, 0x1800u, 0x2000u}) EXPECT_EQ(vm_peek32(a), 0u) << a;

    testing::internal::CaptureStderr();
    vm_write32(0x4000, 0x40);
    vm_write32(0x100000, 0x41);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[null-write] sweep contained, ended at 0x00002000\n");
    EXPECT_EQ(vm_peek32(0x4000), 0x40u);
    EXPECT_EQ(vm_peek32(0x100000), 0x41u);
    g_host_thread.current_context = nullptr;
}

TEST(VmStore, SizeLimitDropsAndReports) {
    reserve();
    vm_size_limit = 0x20000000;
    vm_poke32(0x1FFFFFFC, 0x01020304);
    uint64_t g0 = gen(0x1FFFF);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm_read32(0x1FFFFFFE), 0u);
    vm_write32(0x1FFFFFFD, 0xFFFFFFFF);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[vm] OOB access 0x1FFFFFFE (+4)\n"));
    EXPECT_THAT(err, HasSubstr("[vm] OOB access 0x1FFFFFFD (+4)\n"));
    EXPECT_EQ(vm_peek32(0x1FFFFFFC), 0x01020304u);
    EXPECT_EQ(gen(0x1FFFF), g0);
    // The last whole word below the limit is fine.
    EXPECT_EQ(vm_read32(0x1FFFFFFC), 0x01020304u);
    vm_write32(0x1FFFFFFC, 0xA0B0C0D0);
    EXPECT_EQ(vm_peek32(0x1FFFFFFC), 0xA0B0C0D0u);
    // Stores wholly beyond the limit, and one that ends past a limit inside a page, of every width.
    vm_size_limit = 0x20000802;
    struct Row {
        uint32_t width, addr;
        bool lands;
    };
    const Row rows[] = {{4, 0x200007FE, true},  {4, 0x200007FF, false}, {8, 0x200007FA, true},
                        {8, 0x200007FB, false}, {2, 0x20000800, true},  {1, 0x20000802, false},
                        {1, 0x30000000, false}, {8, 0x30000000, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "addr 0x" << r.addr << " width " << r.width);
        vm_poke64(r.addr, 0);
        uint64_t before = gen(r.addr >> 12);
        testing::internal::CaptureStderr();
        store(r.width, r.addr, ~0ull);
        std::string report = testing::internal::GetCapturedStderr();
        EXPECT_EQ(peek(r.width, r.addr) != 0, r.lands);
        EXPECT_EQ(report.empty(), r.lands);
        if (!r.lands) {
            EXPECT_EQ(gen(r.addr >> 12), before);
        }
    }
    vm_size_limit = 0;
}

TEST(VmGenerations, StoresBumpEveryTouchedPageLowerFirst) {
    reserve();
    struct Row {
        uint32_t width;
        uint32_t addr;
        std::vector<uint32_t> pages;  // in the order they get generations
    };
    const Row rows[] = {
        {1, 0x10000FFF, {0x10000}},          {2, 0x10000FFF, {0x10000, 0x10001}},
        {4, 0x10000FFE, {0x10000, 0x10001}}, {8, 0x10000FFC, {0x10000, 0x10001}},
        {4, 0x10002000, {0x10002}},          {8, 0xFFFFFFF8, {0xFFFFF}},
        {4, 0xFFFFFFFE, {}},  // crosses 0xFFFFFFFF: no page changes
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "addr 0x" << r.addr << " width " << r.width);
        uint64_t g0 = vm_write_gen.load();
        std::vector<uint64_t> before;
        for (uint32_t p : {r.addr >> 12, (r.addr >> 12) + 1}) before.push_back(gen(p & 0xFFFFF));
        store(r.width, r.addr, 0x0102030405060708ull);
        uint64_t mask = r.width == 8 ? ~0ull : (1ull << (8 * r.width)) - 1;
        EXPECT_EQ(peek(r.width, r.addr), 0x0102030405060708ull & mask);
        EXPECT_EQ(vm_write_gen.load(), g0 + r.pages.size());
        for (size_t i = 0; i < r.pages.size(); ++i) EXPECT_EQ(gen(r.pages[i]), g0 + 1 + i);
        if (r.pages.empty()) {
            EXPECT_EQ(gen(r.addr >> 12), before[0]);
        }
        if (r.pages.size() < 2) {
            EXPECT_EQ(gen(((r.addr >> 12) + 1) & 0xFFFFF), before[1]);
        }
    }
}

TEST(VmGenerations, HostWritesBumpPages) {
    reserve();
    struct Row {
        uint32_t addr;
        uint32_t len;
        std::vector<uint32_t> pages;
    };
    const Row rows[] = {
        {0x10000800, 0, {0x10000}},     {0x10000FFF, 2, {0x10000, 0x10001}},
        {0x10003000, 0x1000, {0x10003}}, {0x10004000, 0x3001, {0x10004, 0x10005, 0x10006, 0x10007}},
        {0xFFFFFFFF, 1, {0xFFFFF}},      {0xFFFFF000, 0x2000, {}},  // wraps: nothing changes
        {0x58200010, 16, {0x58200}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "addr 0x" << r.addr << " len 0x" << r.len);
        uint64_t g0 = vm_write_gen.load();
        uint64_t first_before = gen(r.addr >> 12);
        vm_note_host_write(r.addr, r.len);
        EXPECT_EQ(vm_write_gen.load(), g0 + r.pages.size());
        for (size_t i = 0; i < r.pages.size(); ++i) EXPECT_EQ(gen(r.pages[i]), g0 + 1 + i);
        if (r.pages.empty()) {
            EXPECT_EQ(gen(r.addr >> 12), first_before);
        }
    }
}

// The generation contract under real threads (snapshots, racing stores) is in vm_gen_test.cpp.

// The SPU runtime sets its atomic watch line whenever it likes: its assignment closes the stores'
// short path, so stores into the watched bytes reach the watch from then on.
TEST(VmStore, SpuAtomicWatchLineReachesTheWatchOnceSet) {
    reserve();
    const uint32_t line = 0x10000400;
    testing::internal::CaptureStderr();
    vm_write32(line + 64, 0x11);
    spu_atomic_watch_line = line;
    vm_write32(line + 64, 0x22);
    vm_write8(line + 191, 0x33);
    vm_write32(line + 192, 0x44);
    spu_atomic_watch_line = 0;
    vm_write32(line + 64, 0x55);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[sync-write] +0x40 <- 0x22 (w4) guest-fn=0x00000000\n"
              "[sync-write] +0xBF <- 0x33 (w1) guest-fn=0x00000000\n");
    EXPECT_EQ(vm_peek32(line + 64), 0x55u);
}

// Which pages always take the full store path: the null page, the page of PUT, the raw-SPU register
// areas (not the local-store part of a window), and a page once an SPU reserved a line in it.
TEST(VmStore, PagesWhoseStoresTakeTheFullPath) {
    reserve();
    struct Row {
        uint32_t addr;
        bool full;
    };
    const Row rows[] = {
        {0x00000000, true},  {0x00000FFF, true},  {0x00001000, false}, {GCM_CONTROL_PUT, true},
        {GCM_CONTROL_REF, true},  // same page as PUT
        {GCM_CONTROL_BASE, false}, {0xE0000000, false}, {0xE003FFFF, false}, {0xE0040000, true},
        {0xE00FFFFF, true},  {0xE0100000, false}, {0xE05C0000, true},  {0xE0600000, false},
        {0xEFFFF000, false}, {0x10000000, false},
    };
    for (const Row &r : rows) {
        uint32_t page = r.addr >> 12;
        EXPECT_EQ(vm_page_store_special[page].load() != 0, r.full) << std::hex << r.addr;
        EXPECT_EQ((vm_page_store_special[page].load() & VM_PAGE_RAW_SPU) != 0, spu_raw_register_area(r.addr))
            << std::hex << r.addr;
    }
}

TEST(VmStore, PutDoorbellRingsOnlyFor32BitStores) {
    reserve();
    PlatformEvent *kick = cellGcm_fifo_kick_event();
    ASSERT_NE(kick, nullptr);
    platform_event_reset(kick);
    for (uint32_t width : {1u, 2u, 8u}) {
        store(width, GCM_CONTROL_PUT, 0x40);
        EXPECT_FALSE(platform_event_wait(kick, 0)) << width;
    }
    vm_write32(GCM_CONTROL_PUT + 4, 0x40);
    EXPECT_FALSE(platform_event_wait(kick, 0));

    // The walker woken by the doorbell finds the new PUT already in memory.
    uint32_t seen = 0;
    bool woke = false;
    std::thread walker([&] {
        woke = platform_event_wait(kick, 10000);
        seen = vm_peek32(GCM_CONTROL_PUT);
    });
    vm_write32(GCM_CONTROL_PUT, 0x1230);
    walker.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(seen, 0x1230u);
}

TEST(VmLoad, SpinDetectorReportsAfter200000Repeats) {
    reserve();
    const uint32_t a = 0xF0000000, b = 0xF0000010;
    auto run = [](auto body) {
        std::thread t(body);  // a fresh host thread starts with zero detector pairs
        t.join();
    };
    std::string err;
    run([&] {
        testing::internal::CaptureStderr();
        for (int i = 0; i < 200000; ++i) vm_read16(a);
        err = testing::internal::GetCapturedStderr();
    });
    EXPECT_EQ(err, "");
    run([&] {
        testing::internal::CaptureStderr();
        for (int i = 0; i < 200001; ++i) vm_read16(a);
        err = testing::internal::GetCapturedStderr();
    });
    EXPECT_EQ(err, "[HOTREAD16] spinning on 0xF0000000\n");
    run([&] {
        testing::internal::CaptureStderr();
        for (int i = 0; i < 150000; ++i) vm_read16(a);
        vm_read16(b);
        for (int i = 0; i < 150000; ++i) vm_read16(a);
        err = testing::internal::GetCapturedStderr();
    });
    EXPECT_EQ(err, "");
}

TEST(VmRange, LengthsThatWouldWrapAreRefused) {
    ASSERT_TRUE(vm_reserve());
    struct Case {
        uint32_t addr;
        uint64_t len;
        bool ok;
    };
    const Case cases[] = {
        {0x10000000u, 0, true},
        {0x10000000u, 0x1000, true},
        {0xFFFFFFFFu, 1, true},
        {0xFFFFFFFFu, 2, false},
        {0, 0x100000000ull, true},
        {0, 0x100000001ull, false},
        {0x10000000u, ~0ull, false},
        {0x10000000u, ~0ull - 0x0FFFFFFFull, false},  // the sum wraps to exactly 2^32
        {1, ~0ull, false},
    };
    for (const Case &c : cases) EXPECT_EQ(vm_range_ok(c.addr, c.len), c.ok) << std::hex << c.addr << " " << c.len;
}

// Every range check refuses pages the host may not touch (a stack's guard page), page by page: the
// stack below a guard page keeps its top; records also avoid the null page.
TEST(VmRange, GuardPagesAreRefusedPageByPageAndRecordsAvoidTheNullPage) {
    ASSERT_TRUE(vm_reserve());
    constexpr uint32_t GUARD = 0x0EFF8000u;  // a page no other test of this program uses
    vm_block_mark_no_access(GUARD + 0x10);
    struct Case {
        uint32_t addr;
        uint64_t len;
        bool range, record;
    };
    const Case cases[] = {
        {0x0FFF, 4, true, false},              // in the null page
        {0x1000, 4, true, true},
        {GUARD - 0x100, 0x100, true, true},    // ends right below the guard page
        {GUARD - 0x100, 0x101, false, false},  // reaches into it
        {GUARD + 0xFFC, 4, false, false},
        {GUARD + 0x1000, 4, true, true},       // the page above
        {GUARD - 0x10000, 0x20000, false, false},
        {GUARD, 0, true, false},               // nothing to touch, but a record there is refused
        {0xFFFFFFF0u, 0x20, false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vm_range_ok(c.addr, c.len), c.range) << std::hex << c.addr << " " << c.len;
        EXPECT_EQ(vm_record_ok(c.addr, c.len), c.record) << std::hex << c.addr << " " << c.len;
    }
}
