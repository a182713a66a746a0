/*
 * Drives the guest memory system calls and the allocator behind them, checking exact placement
 * addresses, result codes, log text and zeroing. Most tests go through a syscall table that the
 * fixture refills before each test; they pass arguments as register values in a fresh context and
 * read results back from one scratch word in guest memory. The concurrency tests and the
 * search-and-map checks call the functions directly. The expected addresses depend on call order
 * within a test, since every successful placement shifts the next one, and they assume that each
 * test starts with nothing allocated.
 */
#include "runtime/lv2/lv2_memory.h"

#include "runtime/lv2/lv2.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Lies below user memory (0x10000000) and below the general allocator's range (0x40000000), so
// zeroing a new placement cannot wipe a result that is still to be read.
constexpr uint32_t OUT = 0x00300000;
constexpr uint32_t BAD = 0xFFFFFFFE;  // a 4-byte store here would leave the guest space

// Syscall handlers return a 64-bit register value, so expected codes are passed through lv2_result
// first. sys_mmapper_search_and_map is compared with the bare CELL_ code instead.
uint64_t r(uint32_t code) { return lv2_result(code); }

// Shared by the whole test binary, which is why SetUp clears it before registering: a handler left
// from an earlier test would hide one that is no longer registered.
Lv2SyscallHandler g_table[LV2_SYSCALL_COUNT];

class Lv2Memory : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        // The veto hook is global, so a hook left installed would shift the addresses a later test
        // expects. TearDown clears it too, which also covers code that runs after this fixture.
        vm_set_alloc_veto(nullptr);
        for (Lv2SyscallHandler &h : g_table) h = nullptr;
        lv2_memory_register(g_table);
        lv2_vm_register(g_table);
    }
    void TearDown() override { vm_set_alloc_veto(nullptr); }

    // Calls a handler the way a guest would, with arguments in registers. There is no parameter
    // for r7: the sixth argument goes to r8, where the sys_vm map calls take their out pointer.
    // Registers not named here are zero.
    static uint64_t sc(uint32_t n, uint64_t r3 = 0, uint64_t r4 = 0, uint64_t r5 = 0,
                       uint64_t r6 = 0, uint64_t r8 = 0) {
        PpuContext ctx{};
        ctx.gpr[3] = r3;
        ctx.gpr[4] = r4;
        ctx.gpr[5] = r5;
        ctx.gpr[6] = r6;
        ctx.gpr[8] = r8;
        ctx.tid = 1;
        EXPECT_NE(g_table[n], nullptr) << n;
        return g_table[n](&ctx);
    }

    // sys_memory_allocate; the placement, or 0 when the call failed with `rc`.
    static uint32_t alloc(uint64_t size, uint32_t flags = 0, uint64_t *rc = nullptr) {
        // Clearing the word first keeps an earlier placement from being mistaken for this one if a
        // call reports success without storing an address.
        vm_poke32(OUT, 0);
        uint64_t res = sc(348, size, flags, OUT);
        if (rc) *rc = res;
        return res == 0 ? vm_peek32(OUT) : 0;
    }
};

// ---- user memory -----------------------------------------------------------------------------

TEST_F(Lv2Memory, AllocateFreeRoundTripReusesTheLowestHoleAndZeroes) {
    // Dirties the first page beforehand, so the zero read after the allocation proves that the
    // call cleared it.
    std::memset(vm_base + 0x10000000, 0xCC, 0x10);
    CaptureStderr();
    EXPECT_EQ(alloc(1), 0x10000000u);
    EXPECT_EQ(GetCapturedStderr(), "[sys_memory] allocate(size=0x10000, flags=0x0) -> 0x10000000\n");
    EXPECT_EQ(vm_peek32(0x10000000), 0u);
    EXPECT_EQ(alloc(0x10000), 0x10010000u);
    EXPECT_EQ(alloc(0x10001), 0x10020000u);  // 128 KiB
    EXPECT_EQ(sc(349, 0x10010000), 0u);
    EXPECT_EQ(sc(349, 0x10010000), r(CELL_EINVAL));
    EXPECT_EQ(sc(349, 0x10000004), r(CELL_EINVAL));  // not a placement's start
    // Freeing 0x10010000 left a hole of 0x10000 bytes up to 0x10020000. A request for 0x20000 has
    // to go after the last placement, while the following 0x8000 rounds up to 0x10000 and fills
    // the hole exactly.
    EXPECT_EQ(alloc(0x20000), 0x10040000u);           // the 64 KiB hole is too small
    EXPECT_EQ(alloc(0x8000), 0x10010000u);
}

TEST_F(Lv2Memory, OneMegabytePagesAlignAndReportTheirPageSize) {
    EXPECT_EQ(alloc(1), 0x10000000u);
    // Flag 0x400 selects 1 MiB pages, so the first free address, 0x10010000, is rounded up to
    // 0x10100000 and the gap between stays unused.
    EXPECT_EQ(alloc(1, 0x400), 0x10100000u);
    // The addresses probe both edges of the 1 MiB placement: 0x100FFFFF is the last byte before it
    // and 0x101FFFFF its last byte. Addresses outside a placement, even 0x00001000, still succeed
    // and report 64 KiB pages.
    struct Case {
        uint32_t addr;
        uint32_t page;
    } cases[] = {{0x10000000, 0x10000}, {0x100FFFFF, 0x10000}, {0x10100000, 0x100000},
                 {0x101FFFFF, 0x100000}, {0x10200000, 0x10000}, {0x00001000, 0x10000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr);
        // Fills the 24-byte record with a pattern, so the last word reads zero only if the call
        // wrote it.
        std::memset(vm_base + OUT, 0xAA, 24);
        EXPECT_EQ(sc(351, c.addr, OUT), 0u);
        EXPECT_EQ(vm_peek64(OUT), 0x40000u);
        EXPECT_EQ(vm_peek64(OUT + 8), 8u);
        EXPECT_EQ(vm_peek32(OUT + 16), c.page);
        EXPECT_EQ(vm_peek32(OUT + 20), 0u);
    }
    EXPECT_EQ(sc(351, 0x10000000, 0), 0u);  // no record asked for
}

TEST_F(Lv2Memory, AllocationsStepOverTheGuestCallTlsWindow) {
    // Ends exactly at 0x10F00000, where the window starts. The next request skips the 1 MiB up to
    // 0x11000000.
    EXPECT_EQ(alloc(0xF00000), 0x10000000u);
    EXPECT_EQ(alloc(0x10000), 0x11000000u);
    EXPECT_EQ(sc(349, 0x10000000), 0u);
    // A free hole below the window is used again, but nothing may reach into the window.
    EXPECT_EQ(alloc(0xF00001), 0x11010000u);
    EXPECT_EQ(alloc(0xF00000), 0x10000000u);
}

TEST_F(Lv2Memory, QuotaRecordsAndTheWindowEndAnswerEnomem) {
    uint64_t rc = 0;
    // Too big for the space below the window, so it starts at 0x11000000 and ends at 0x1D000000,
    // where the next one follows. Together they use 0x0C000000 + 0x01500000 = 0x0D500000 bytes.
    EXPECT_EQ(alloc(0x0C000000), 0x11000000u);
    EXPECT_EQ(alloc(0x01500000), 0x1D000000u);  // exactly the quota now
    EXPECT_EQ(alloc(1, 0, &rc), 0u);
    EXPECT_EQ(rc, r(CELL_ENOMEM));
    EXPECT_EQ(sc(349, 0x1D000000), 0u);
    // Within the quota but past the end of user memory.
    EXPECT_EQ(alloc(0x01500000, 0x400, &rc), 0x1D000000u);
    EXPECT_EQ(sc(349, 0x1D000000), 0u);
    EXPECT_EQ(sc(349, 0x11000000), 0u);
    // 1024 placements of 64 KiB use only 0x04000000 bytes, well within the quota, so the failure
    // that follows comes from the record limit.
    for (uint32_t i = 0; i < 1024; ++i) ASSERT_NE(alloc(1), 0u) << i;
    EXPECT_EQ(alloc(1, 0, &rc), 0u);
    EXPECT_EQ(rc, r(CELL_ENOMEM));  // all records used
}

// A veto hook gets a proposed range and returns its start to accept it, or a higher address from
// which to try again. The address returned here is deliberately unaligned, so the placer has to
// align it itself.
uint64_t veto_user_segment(uint64_t start, uint64_t end) {
    // A loaded segment at [0x10000000, 0x10234567).
    return (start < 0x10234567u && end > 0x10000000u) ? 0x10234567u : start;
}

// Pushes proposals to within 32 KiB of 0x20000000, too little for even one 64 KiB page.
uint64_t veto_everything_low(uint64_t start, uint64_t) {
    return std::max<uint64_t>(start, 0x1FFF8000u);
}

uint64_t veto_alloc_segment(uint64_t start, uint64_t end) {
    return (start < 0x40123456u && end > 0x40000000u) ? 0x40123456u : start;
}

// Breaks the hook contract on purpose by answering below the proposal.
uint64_t veto_downwards(uint64_t, uint64_t) { return 0x1000; }

TEST_F(Lv2Memory, TheVetoHookMovesPlacementsPastALoadedSegment) {
    vm_set_alloc_veto(veto_user_segment);
    EXPECT_EQ(vm_alloc_veto(), veto_user_segment);
    // The hook answers 0x10234567, which rounds up to 0x10240000 for 64 KiB pages and to
    // 0x10300000 for 1 MiB pages.
    EXPECT_EQ(alloc(1), 0x10240000u);
    EXPECT_EQ(alloc(1, 0x400), 0x10300000u);
    vm_set_alloc_veto(veto_alloc_segment);
    // guest_alloc consults the same hook: 0x40123456 rounds up to 0x40130000, and the block ends
    // at 0x40230000, where the last allocation of this test lands.
    EXPECT_EQ(guest_alloc(0x100000, 0x10000), 0x40130000u);
    vm_set_alloc_veto(veto_everything_low);
    uint64_t rc = 0;
    // 0x1FFF8000 rounds up to 0x20000000, leaving no room in user memory although plenty of quota
    // remains.
    EXPECT_EQ(alloc(0x10000, 0, &rc), 0u);
    EXPECT_EQ(rc, r(CELL_ENOMEM));
    // A hook answering below its proposal cannot make the placers loop or go down.
    vm_set_alloc_veto(veto_downwards);
    EXPECT_EQ(alloc(1), 0x10000000u);
    EXPECT_EQ(guest_alloc(0x1000, 0x1000), 0x40230000u);
}

TEST_F(Lv2Memory, UserMemorySizeReportsTheQuotaLeft) {
    // 0x18000 is charged as two 64 KiB pages, so the second word below is 0x0D500000 - 0x20000 =
    // 0x0D4E0000. The first word is the total and does not change.
    EXPECT_EQ(alloc(0x18000), 0x10000000u);
    std::memset(vm_base + OUT, 0xAA, 8);
    CaptureStderr();
    EXPECT_EQ(sc(352, OUT), 0u);
    EXPECT_EQ(GetCapturedStderr(), "[sys_memory] get_user_memory_size()\n");
    EXPECT_EQ(vm_peek32(OUT), 0x0D500000u);
    EXPECT_EQ(vm_peek32(OUT + 4), 0x0D4E0000u);
    EXPECT_EQ(sc(352, BAD), r(CELL_EFAULT));
}

TEST_F(Lv2Memory, ContainersTakeSixteenSlots) {
    for (uint32_t i = 1; i <= 16; ++i) {
        EXPECT_EQ(sc(324, OUT, 0x100000 * i), 0u);
        EXPECT_EQ(vm_peek32(OUT), i);
    }
    // The limit is on the number of containers, so even a one-byte request fails here.
    EXPECT_EQ(sc(324, OUT, 1), r(CELL_EAGAIN));
    EXPECT_EQ(sc(343, 3, OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 0x300000u);
    EXPECT_EQ(vm_peek32(OUT + 4), 0u);
    EXPECT_EQ(sc(325, 3), 0u);
    // Covers zero, the id just destroyed, one past the last slot, and an id whose low 32 bits are
    // 1. The last must not match live container 1, so ids are compared at full width.
    for (uint64_t id : {0ull, 3ull, 17ull, 0x100000001ull}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(sc(325, id), r(CELL_ESRCH));
        EXPECT_EQ(sc(343, id, OUT), r(CELL_ESRCH));
    }
    // The freed slot is handed out again, and with it the old id 3.
    EXPECT_EQ(sc(324, OUT, 7), 0u);
    EXPECT_EQ(vm_peek32(OUT), 3u);
}

// ---- the allocator ---------------------------------------------------------------------------

TEST_F(Lv2Memory, GuestAllocStepsOverTheFixedWindowsAndStopsAtTheEnd) {
    EXPECT_EQ(guest_alloc(0x100000, 0x10000), 0x40000000u);
    EXPECT_EQ(guest_alloc(0x0FF00000, 0x10000), 0x40100000u);  // up to 0x50000000
    EXPECT_EQ(guest_alloc(0x10000, 0x10000), 0x59000000u);      // past the heap and audio windows
    // From 0x59010000 this block would end at 0x60010000, just past the start of the sys_vm window
    // at 0x60000000, so it moves whole to 0x70000000.
    EXPECT_EQ(guest_alloc(0x07000000, 0x10000), 0x70000000u);   // would cross into sys_vm areas
    // Too large: fails and leaves the cursor where it was.
    EXPECT_EQ(guest_alloc(0x50000000, 0x10000), 0u);
    EXPECT_EQ(guest_alloc(0x1000, 0x1000), 0x77000000u);
    // The size is computed to end at 0xC0000000, showing that the limit itself is a valid end.
    // After that even a single page fails.
    EXPECT_EQ(guest_alloc(0xC0000000u - 0x77001000u, 0x1000), 0x77001000u);  // ends exactly at the end
    EXPECT_EQ(guest_alloc(0x1000, 0x1000), 0u);
}

TEST_F(Lv2Memory, GuestAllocRefusesHostileSizesAndAlignments) {
    // Zero sizes, alignments that are zero or not a power of two, and values whose rounding or end
    // address would overflow. In the last case even a start at 0x40000000 would end one byte past
    // 0xC0000000.
    struct Case {
        uint64_t size, align;
    } cases[] = {{0, 0x1000},
                 {0x1000, 0},
                 {0x1000, 3},
                 {0x1000, 0x3000},
                 {~0ull, 0x1000},
                 {0x1000, 1ull << 63},
                 {1ull << 63, 1ull << 63},
                 {0xFFFFFFFFull, 0x10000},
                 {0x80000001ull, 0x1000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        SCOPED_TRACE(c.align);
        EXPECT_EQ(guest_alloc(c.size, c.align), 0u);
    }
    // The first success still lands at the very start, so the refused calls did not move the
    // cursor.
    EXPECT_EQ(guest_alloc(1, 1), 0x40000000u);
    EXPECT_EQ(guest_alloc(1, 0x100000), 0x40100000u);
}

TEST_F(Lv2Memory, ConcurrentPlacementsNeverOverlap) {
    constexpr int THREADS = 8, EACH = 100;
    std::vector<uint32_t> got(THREADS * EACH);
    std::vector<std::thread> ts;
    for (int t = 0; t < THREADS; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                PpuContext ctx{};
                ctx.tid = 100 + t;
                // Alternates between the allocator and the syscall built on it, so both paths
                // compete for the same cursor. Each thread writes only its own stretch of the
                // results vector.
                if (i % 2) {
                    got[t * EACH + i] = guest_alloc(0x3000, 0x1000);
                } else {
                    // Each thread its own out word.
                    uint32_t out = OUT + 0x100 + t * 4;
                    ctx.gpr[3] = 0x3000;
                    ctx.gpr[5] = 0x1000;
                    ctx.gpr[6] = out;
                    EXPECT_EQ(sys_mmapper_allocate_address(&ctx), 0u);
                    got[t * EACH + i] = vm_peek32(out);
                }
            }
        });
    }
    for (std::thread &t : ts) t.join();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got.front(), 0x40000000u);
    // Sorted neighbours must differ by exactly 0x3000: a smaller step would mean an overlap, a
    // larger one lost space.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i] - got[i - 1], 0x3000u) << i;
}

TEST_F(Lv2Memory, ConcurrentCreatesHandOutEachSlotOnce) {
    constexpr int THREADS = 16;
    std::atomic<int> ok{0}, again{0};
    std::vector<uint32_t> ids(THREADS * 4);
    std::vector<std::thread> ts;
    for (int t = 0; t < THREADS; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                PpuContext ctx{};
                // A separate out word for each call, so one thread's id cannot overwrite another's
                // before it is read.
                uint32_t out = OUT + 0x1000 + (t * 4 + i) * 4;
                ctx.gpr[3] = 0;
                ctx.gpr[4] = 0x1000;
                ctx.gpr[6] = out;
                uint64_t rc = sys_mmapper_allocate_handle(&ctx);
                if (rc == 0) {
                    ++ok;
                    ids[t * 4 + i] = vm_peek32(out);
                } else if (rc == r(CELL_EAGAIN)) {
                    ++again;
                }
            }
        });
    }
    for (std::thread &t : ts) t.join();
    EXPECT_EQ(ok.load(), 64);
    EXPECT_EQ(again.load(), 0);
    std::sort(ids.begin(), ids.end());
    // Sixteen threads create four handles each, exactly 64. Sorted ids running 1 to 64 without a
    // break rule out both duplicates and skipped slots.
    for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(ids[i], i + 1);
}

// ---- mmapper ---------------------------------------------------------------------------------

TEST_F(Lv2Memory, AddressHandleMapSequence) {
    EXPECT_EQ(sc(330, 0x200000, 0, 0, OUT), 0u);
    const uint32_t region = vm_peek32(OUT);
    EXPECT_EQ(region, 0x40000000u);
    uint32_t a = 0;
    // Search-and-map advances in 1 MiB steps inside a reserved region, so this 2 MiB region serves
    // two small requests and then answers ENOMEM.
    EXPECT_EQ(sys_mmapper_search_and_map(0, 0x10000, &a), 0u);
    EXPECT_EQ(a, 0x40000000u);
    EXPECT_EQ(sys_mmapper_search_and_map(0, 0x10000, &a), 0u);
    EXPECT_EQ(a, 0x40100000u);
    // The marker value shows that a failed search leaves the caller's variable alone.
    a = 0x77;
    EXPECT_EQ(sys_mmapper_search_and_map(0, 0x10000, &a), CELL_ENOMEM);
    EXPECT_EQ(a, 0x77u);
    EXPECT_EQ(sys_mmapper_search_and_map(0, 0, &a), CELL_EINVAL);
    EXPECT_EQ(sys_mmapper_search_and_map(0, 0x1000, nullptr), CELL_EINVAL);

    // A second region; a start inside it picks it.
    EXPECT_EQ(sc(330, 0x300000, 0x100000, 0, OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 0x40200000u);
    // The start is rounded up to the next 1 MiB boundary, from 0x40280000 to 0x40300000. A start
    // outside the reserved regions is an error, not a hint.
    EXPECT_EQ(sys_mmapper_search_and_map(0x40280000, 0x1000, &a), 0u);
    EXPECT_EQ(a, 0x40300000u);
    EXPECT_EQ(sys_mmapper_search_and_map(0x30000000, 0x1000, &a), CELL_EINVAL);

    EXPECT_EQ(sc(332, 0xABCDEF0123ull, 0x1001, 0, OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 1u);
    // Dirties one page more than the rounded mapping covers, so clearing too much would show as
    // well as clearing too little.
    std::memset(vm_base + 0x40000000, 0xEE, 0x3000);
    EXPECT_EQ(sc(334, 0x40000000, 1), 0u);
    EXPECT_EQ(vm_peek32(0x40000000), 0u);
    EXPECT_EQ(vm_peek32(0x40001FFC), 0u);  // the size was rounded up to 8 KiB
    EXPECT_EQ(vm_peek32(0x40002000), 0xEEEEEEEEu);

    CaptureStderr();
    // The two regions took 0x200000 and 0x300000 bytes, which puts the cursor at 0x40500000.
    // 0x1800 then rounds up to 0x2000, as the next address shows.
    EXPECT_EQ(sc(341, OUT, 0x1800), 0u);
    EXPECT_EQ(vm_peek32(OUT), 0x40500000u);
    EXPECT_EQ(sc(341, OUT, 0x1000), 0u);
    EXPECT_EQ(vm_peek32(OUT), 0x40502000u);
    EXPECT_EQ(GetCapturedStderr(),
              "[sys_memory] mmapper_allocate_memory size=0x1800 -> 0x40500000\n"
              "[sys_memory] mmapper_allocate_memory size=0x1000 -> 0x40502000\n");
    EXPECT_EQ(sc(331), 0u);
    EXPECT_EQ(sc(342), 0u);
}

TEST_F(Lv2Memory, MapHandleNeedsARangeInsideAReservedRegion) {
    EXPECT_EQ(sc(330, 0x100000, 0, 0, OUT), 0u);  // [0x40000000, 0x40100000)
    EXPECT_EQ(sc(332, 1, 0x10000, 0, OUT), 0u);
    EXPECT_EQ(sc(332, 2, 0xFFFFF000u, 0, OUT), 0u);  // larger than any region
    vm_poke32(0x00010000, 0x12345678);
    // 0x400F0000 plus 0x10000 ends exactly at the region's end and is accepted. Handle 2 at
    // 0x40000000 would end at 0x13FFFF000, which cut to 32 bits looks like 0x3FFFF000, so the end
    // must be computed in 64 bits. 0x140000000 and 0x100000001 would likewise pass as a valid
    // address and id if truncated.
    struct Case {
        uint64_t addr, id;
        uint64_t rc;
    } cases[] = {
        {0x40000000, 1, 0},
        {0x400F0000, 1, 0},
        {0x400F8000, 1, r(CELL_EINVAL)},  // runs past the region's end
        {0x3FFFF000, 1, r(CELL_EINVAL)},  // starts below it
        {0x00010000, 1, r(CELL_EINVAL)},  // the executable
        {0xFFFFF000, 1, r(CELL_EINVAL)},
        {0x140000000ull, 1, r(CELL_EINVAL)},  // only below 2^32
        {0x40000000, 2, r(CELL_EINVAL)},
        {0x40000000, 0, r(CELL_ESRCH)},
        {0x40000000, 3, r(CELL_ESRCH)},
        {0x40000000, 65, r(CELL_ESRCH)},
        {0x40000000, 0x100000001ull, r(CELL_ESRCH)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr);
        SCOPED_TRACE(c.id);
        EXPECT_EQ(sc(334, c.addr, c.id), c.rc);
    }
    // Mapping clears memory, so an unchanged word shows that the refused call touched nothing.
    EXPECT_EQ(vm_peek32(0x00010000), 0x12345678u);
}

TEST_F(Lv2Memory, MmapperHostileArguments) {
    // For 332, 0xFFFFF001 rounds up to 0x100000000 and no longer fits 32 bits, whereas 0xFFFFF000
    // is still accepted. Oversized requests to 341 answer ENOMEM instead of EINVAL.
    struct Case {
        uint32_t n;
        uint64_t r3, r4, r5, r6;
        uint64_t rc;
    } cases[] = {
        {330, 0x10000, 0, 3, OUT, r(CELL_EINVAL)},
        {330, 0x10000, 0, 1ull << 32, OUT, r(CELL_EINVAL)},
        {330, 0x10000, 0, 0x30000, OUT, r(CELL_EINVAL)},
        {330, 0, 0, 0, OUT, r(CELL_EINVAL)},
        {330, 1ull << 32, 0, 0, OUT, r(CELL_EINVAL)},
        {330, 0x10000, 0, 0, BAD, r(CELL_EFAULT)},
        {330, 0xFFFFFFFF, 0, 0, OUT, r(CELL_ENOMEM)},
        {330, 0x10000, 0, 0x80000000u, OUT, r(CELL_ENOMEM)},
        {332, 1, 0xFFFFF001u, 0, OUT, r(CELL_EINVAL)},
        {332, 1, ~0ull, 0, OUT, r(CELL_EINVAL)},
        {332, 1, 0x1000, 0, BAD, r(CELL_EFAULT)},
        {341, OUT, 0, 0, 0, r(CELL_EINVAL)},
        {341, BAD, 0x1000, 0, 0, r(CELL_EFAULT)},
        {341, OUT, 0x80000001u, 0, 0, r(CELL_ENOMEM)},
        {341, OUT, ~0ull, 0, 0, r(CELL_ENOMEM)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        SCOPED_TRACE(c.r4);
        SCOPED_TRACE(c.r5);
        EXPECT_EQ(sc(c.n, c.r3, c.r4, c.r5, c.r6), c.rc);
    }
    // None of the failures took a slot or moved the cursor.
    EXPECT_EQ(sc(330, 0x10000, 0, 0, OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 0x40000000u);
    EXPECT_EQ(sc(332, 1, 0x1000, 0, OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 1u);
}

TEST_F(Lv2Memory, UserMemoryHostileArguments) {
    // The record for 351 is 24 bytes, so one at 0xFFFFFFF0 would run past the 32-bit space even
    // though its first words fit. 343 looks up the id before checking the pointer: with no
    // container yet, a bad pointer still gives ESRCH.
    struct Case {
        uint32_t n;
        uint64_t r3, r4, r5;
        uint64_t rc;
    } cases[] = {
        {348, 0, 0, OUT, r(CELL_EINVAL)},
        {348, 1ull << 32, 0, OUT, r(CELL_EINVAL)},
        {348, 0xFFFFFFFFu, 0, OUT, r(CELL_EINVAL)},        // 64 KiB round-up leaves 32 bits
        {348, 0xFFF00001u, 0x400, OUT, r(CELL_EINVAL)},    // so does the 1 MiB one
        {348, 0x0D500001u, 0, OUT, r(CELL_ENOMEM)},
        {348, 0x10000, 0, BAD, r(CELL_EFAULT)},
        {351, 0x10000000, BAD, 0, r(CELL_EFAULT)},
        {351, 0x10000000, 0xFFFFFFF0u, 0, r(CELL_EFAULT)},
        {343, 1, BAD, 0, r(CELL_ESRCH)},
        {324, BAD, 0x1000, 0, r(CELL_EFAULT)},
        {349, 0, 0, 0, r(CELL_EINVAL)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        SCOPED_TRACE(c.r3);
        EXPECT_EQ(sc(c.n, c.r3, c.r4, c.r5), c.rc);
    }
    // The lowest address and the first id are still free, so the calls that failed on a bad out
    // pointer kept nothing.
    EXPECT_EQ(alloc(1), 0x10000000u);
    EXPECT_EQ(sc(324, OUT, 0x1000), 0u);
    EXPECT_EQ(vm_peek32(OUT), 1u);
    // Same call as in the table, but container 1 now exists, so the pointer check is reached.
    EXPECT_EQ(sc(343, 1, BAD), r(CELL_EFAULT));
}

// ---- sys_vm ----------------------------------------------------------------------------------

TEST_F(Lv2Memory, VmAreasMapUpwardsAndNeverReuse) {
    // Virtual sizes must be nonzero multiples of 0x2000000 and at most 0x10000000; physical sizes
    // must be at least 64 KiB and fit 32 bits. The low word of 0x102000000 alone would be valid,
    // so the upper half has to be checked.
    struct Bad {
        uint64_t vsize, psize;
    } bad[] = {{0x1000000, 0x10000}, {0, 0x10000},          {0x12000000, 0x10000},
               {0x2000000, 0},       {0x2000000, 0x8000},   {0x2000000, 0x100000000ull},
               {0x102000000ull, 0x10000}};
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.vsize);
        EXPECT_EQ(sc(300, b.vsize, b.psize, 0, 0, OUT), r(CELL_EINVAL));
    }
    EXPECT_EQ(sc(300, 0x2000000, 0x10000, 0, 0, BAD), r(CELL_EFAULT));
    CaptureStderr();
    EXPECT_EQ(sc(300, 0x2000000, 0x100000, 0, 0, OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 0x60000000u);
    EXPECT_EQ(sc(301, 0x60000000), 0u);
    EXPECT_EQ(GetCapturedStderr(),
              "[sys_vm] memory_map(vsize=0x2000000, psize=0x100000) -> 0x60000000\n"
              "[sys_vm] unmap(0x60000000)\n");
    EXPECT_EQ(sc(301, 0x60000000), r(CELL_EINVAL));
    // 313 takes the same arguments as 300 and shares its cursor: the area goes to 0x62000000
    // although 0x60000000 was just unmapped.
    EXPECT_EQ(sc(313, 0x2000000, 0x10000, 0, 0, OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 0x62000000u);
    EXPECT_EQ(sc(300, 0x10000000, 0x10000, 0, 0, OUT), r(CELL_ENOMEM));  // past 0x70000000

    // The area began with 0x10000 of physical memory. Adding 0x20000 makes 0x30000, which the next
    // call returns in full.
    EXPECT_EQ(sc(302, 0x62000000, 0x20000), 0u);
    EXPECT_EQ(sc(303, 0x62000000, 0x30000), 0u);
    EXPECT_EQ(sc(303, 0x62000000, 0x10000), r(CELL_EINVAL));  // nothing left
    EXPECT_EQ(sc(302, 0x62000000, 0x8000), r(CELL_EINVAL));
    EXPECT_EQ(sc(302, 0x62000000, 0), r(CELL_EINVAL));
    EXPECT_EQ(sc(302, 0x60000000, 0x10000), r(CELL_EINVAL));  // unmapped
    EXPECT_EQ(sc(303, 0x62000001, 0x10000), r(CELL_EINVAL));
    // A multiple of 64 KiB so large that adding it to the current size could wrap around, so the
    // alignment check alone would not stop it.
    EXPECT_EQ(sc(302, 0x62000000, ~0ull << 16), r(CELL_EINVAL));
    // These calls answer success without needing a real area; the arguments are arbitrary.
    for (uint32_t n = 304; n <= 310; ++n) EXPECT_EQ(sc(n, 1, 2, 3), 0u) << n;
}

TEST_F(Lv2Memory, NinthVmAreaAnswersEnomem) {
    for (uint32_t i = 0; i < 8; ++i) {
        // Eight areas of 0x2000000 fill the window from 0x60000000 to 0x70000000, the last at
        // 0x6E000000. A zero out pointer is accepted and means no address is stored.
        EXPECT_EQ(sc(300, 0x2000000, 0x10000, 0, 0, 0), 0u) << i;
    }
    EXPECT_EQ(sc(301, 0x6E000000), 0u);
    // A free record, but the window is used up.
    EXPECT_EQ(sc(300, 0x2000000, 0x10000, 0, 0, OUT), r(CELL_ENOMEM));
}

TEST_F(Lv2Memory, LockLineReservationAddressCheck) {
    EXPECT_EQ(sc(300, 0x2000000, 0x10000, 0, 0, 0), 0u);  // [0x60000000, 0x62000000)
    // Flags 1, 2 and 3 are accepted; 0, 4 and a value with a high bit set are not. The answer can
    // depend on the flag: 0xF0000000 is refused with 1 but allowed with 2. 0x61FFFF80 is the last
    // 128-byte line of the mapped area and gives EPERM, while the next line is unmapped and gives
    // EINVAL.
    struct Case {
        uint64_t addr, flags;
        uint64_t rc;
    } cases[] = {
        {0x00010000, 0, r(CELL_EINVAL)},    {0x00010000, 4, r(CELL_EINVAL)},
        {0x00010000, 1ull << 32 | 1, r(CELL_EINVAL)},
        {0x00010000, 1, 0},                 {0x10000000, 2, 0},
        {0x20000000, 3, 0},                 {0xC0000000, 1, 0},
        {0xE0000000, 1, 0},                 {0xD0001000, 1, r(CELL_EPERM)},
        {0xF0000000, 1, r(CELL_EPERM)},     {0xF0000000, 2, 0},
        {0x61FFFF80, 1, r(CELL_EPERM)},     {0x62000000, 1, r(CELL_EINVAL)},
        {0x30000000, 1, r(CELL_EINVAL)},    {0x40000000, 1, r(CELL_EINVAL)},
        {0x1D0001000ull, 1, r(CELL_EPERM)},  // only the low word is the address
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr);
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(sc(14, c.addr, c.flags), c.rc);
    }
    // An unknown export id yields 0, not an error code.
    EXPECT_EQ(prx_export_lookup(0x12345678), 0u);
}

}  // namespace
