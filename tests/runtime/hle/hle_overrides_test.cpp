// The runtime's override rows: registration order, the allocators, TLS, the small rows, the offline
// network answers and hostile arguments. Allocator cursors and counters are process-wide; ctest runs
// every TEST in its own process.
#include "runtime/hle/hle_overrides.h"

#include "libs/gcm/gcm_context.h"
#include "libs/gcm/gcm_hle.h"
#include "runner/register_overrides.h"
#include "runtime/hle/hle.h"
#include "runtime/hle/hle_overrides_internal.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_func_table.h"
#include "runtime/syscall/ppu_syscall.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kStack = 0x00100000;  // r1 of the test contexts (the dispatcher spills r2 there)
// Guest address where the tests place source images, output words and argument records. Tests that
// need several of them use offsets from here, so new offsets must not overlap within one test.
constexpr uint32_t kScratch = 0x00200000;

// Builds a zeroed register set, so an argument register that a test leaves out reaches the handler
// as 0. The named fields are assigned after the memset, which would otherwise wipe them.
PpuContext make_context(uint64_t tid = 1) {
    PpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.gpr[1] = kStack;
    ctx.tid = tid;
    ctx.reservation = PPU_NO_RESERVATION;
    return ctx;
}

// Reserves guest memory before each test body. The fatal assertion in SetUp keeps the body from
// running without that memory, since the tests poke through vm_base directly.
class HleOverrides : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(vm_reserve()); }
};

// Linear search by row name that returns a pointer into the table itself, not a copy, so callers
// can compare two results to learn their registration order. Returns nullptr when no row has the
// name.
const HleOverrideEntry *find_row(const char *name) {
    const HleOverrideEntry *rows = ppu_hle_override_rows();
    for (uint32_t i = 0; i < ppu_hle_override_count(); i++) {
        if (std::strcmp(rows[i].name, name) == 0) return &rows[i];
    }
    return nullptr;
}

// Spends the bump allocator; returns the end of the last block it got.
uint64_t spend_bump_allocator() {
    uint64_t end = 0;
    // Goes from coarse to fine: 1 MiB blocks until one is refused, then 4 KiB, then 16 bytes to
    // use up the rest. A result of 0 means refused and ends the pass for that size. If nothing
    // could be allocated at all, end stays 0.
    for (uint32_t size : {0x100000u, 0x1000u, 0x10u}) {
        for (;;) {
            uint32_t a = guest_bump_alloc(size, 16);
            if (a == 0) break;
            end = static_cast<uint64_t>(a) + size;
        }
    }
    return end;
}

// ---- Registration ----

TEST_F(HleOverrides, RegistrationOrderAndNids) {
    ppu_hle_register_overrides();
    const HleOverrideEntry *rows = ppu_hle_override_rows();
    ASSERT_GE(ppu_hle_override_count(), 2u);
    EXPECT_EQ(rows[0].nid, 0x15BAE46Bu);
    EXPECT_STREQ(rows[0].name, "_cellGcmInitBody");
    EXPECT_EQ(rows[1].nid, 0xEBE5F72Fu);
    EXPECT_EQ(rows[1].nid, nid_from_name("sys_spu_image_import"));
    EXPECT_STREQ(rows[1].name, "_sys_spu_image_import");

    // The offline network rows: their NIDs are those of the exports they answer for.
    const char *net[][2] = {
        {"_sys_net_errno_loc", "_sys_net_errno_loc"}, {"sys_net_bnet_recvfrom", "recvfrom"},
        {"sys_net_bnet_recv", "recv"}, {"sys_net_bnet_recvmsg", "recvmsg"},
        {"sys_net_bnet_poll", "socketpoll"}, {"sys_net_bnet_select", "socketselect"},
        {"netSocket", "socket"}, {"netSendTo", "sendto"},
        {"netInitializeNetworkEx", "sys_net_initialize_network_ex"}, {"netBind", "bind"},
        {"netSetSockOpt", "setsockopt"}, {"netClose", "socketclose"},
        {"netGetHostByName", "gethostbyname"}, {"netFinalizeNetwork", "sys_net_finalize_network"},
        {"netFreethreadContext", "sys_net_free_thread_context"},
    };
    // These rows are registered under the name of the export they answer for, so the row name
    // itself must hash to the row's NID. The order of this list is part of the check.
    const char *named[] = {
        "sys_initialize_tls", "sys_time_get_system_time", "sys_process_is_stack", "_sys_process_atexitspawn",
        "_sys_process_at_Exitspawn", "sys_lwmutex_create", "sys_lwmutex_destroy", "sys_lwmutex_lock",
        "sys_lwmutex_unlock", "sys_lwmutex_trylock", "sys_spinlock_initialize", "sys_spinlock_lock",
        "sys_spinlock_trylock", "sys_spinlock_unlock", "sys_lwcond_create", "sys_lwcond_destroy",
        "sys_lwcond_signal", "sys_lwcond_signal_all", "sys_lwcond_signal_to", "sys_lwcond_wait",
        "sys_ppu_thread_get_id", "sys_ppu_thread_create", "sys_ppu_thread_exit", "sys_mmapper_allocate_memory",
        "sys_mmapper_allocate_memory_from_container", "sys_mmapper_map_memory", "sys_mmapper_unmap_memory",
        "sys_mmapper_free_memory",
    };
    // Rows are compared by address within one table, so a higher pointer means a later
    // registration. The walk starts at the second row and prev moves along with each match. The
    // greater-than test alone would let an unlisted row slip in between two listed ones.
    const HleOverrideEntry *prev = &rows[1];
    for (const auto &row : net) {
        const HleOverrideEntry *e = find_row(row[0]);
        ASSERT_NE(e, nullptr) << row[0];
        EXPECT_EQ(e->nid, nid_from_name(row[1])) << row[0];
        EXPECT_GT(e, prev) << row[0] << " out of order";
        prev = e;
    }
    for (const char *name : named) {
        const HleOverrideEntry *e = find_row(name);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_EQ(e->nid, nid_from_name(name)) << name;
        EXPECT_GT(e, prev) << name << " out of order";
        prev = e;
    }
    // The last listed name must also be the last row, so a row appended to the table has to be
    // added to the list above as well.
    EXPECT_EQ(prev, &rows[ppu_hle_override_count() - 1]);
    // Registration also fills the PPU function table: the guest address that the GCM context's
    // descriptor points to must resolve to the host callback.
    EXPECT_EQ(ppu_func_lookup(GCM_CONTROL_BASE + 0x2F00u), &gcm_wrap_callback);
}

TEST_F(HleOverrides, OfflineSocketsThroughTheDispatcher) {
    // Cleared before the first dispatch so that a value inherited from the shell cannot influence
    // the offline answers.
    unsetenv("PS3_NET_ONLINE");
    ppu_hle_register_overrides();
    // 0x9C056962 is the NID of socket. Each call gets a fresh descriptor, counting up from 3, so
    // the expected values depend on no other socket call having run earlier in this process.
    for (uint64_t want : {3u, 4u, 5u}) {
        PpuContext ctx = make_context();
        ppu_hle_dispatch(0x9C056962u, &ctx);
        EXPECT_EQ(ctx.gpr[3], want);
    }
    PpuContext ctx = make_context();
    // r5 is the length argument of sendto (NID 0x9647570B). The offline answer reports the whole
    // length as sent, here 0x1234.
    ctx.gpr[5] = 0x1234;
    ppu_hle_dispatch(0x9647570Bu, &ctx);
    EXPECT_EQ(ctx.gpr[3], 0x1234u);
}

// ---- Guest bump allocator ----

TEST_F(HleOverrides, BumpAllocatorAlignment) {
    struct Case {
        uint32_t size, alignment, want;
    };
    // The rows share one cursor, so each address depends on the rows before it. The 0x20 block at
    // 0x0F800020 ends at 0x0F800040, which the 0x1000 alignment lifts to 0x0F801000; 0x10 bytes
    // later the zero-size request gets 0x0F801010. The last row holds whether or not a zero size
    // moves the cursor, because both 0x0F801010 and 0x0F801020 round up to 0x0F801030.
    const Case cases[] = {
        {1, 0, 0x0F800000u},          // alignment up to 16 means 16
        {1, 4, 0x0F800010u},          // the cursor moved by the size rounded to 16
        {0x20, 16, 0x0F800020u},
        {0x10, 0x1000, 0x0F801000u},  // larger alignments are honoured
        {0, 16, 0x0F801010u},
        {0x30, 0x30, 0x0F801030u},    // a non-power-of-two alignment: next multiple of 0x30
    };
    for (const Case &c : cases) EXPECT_EQ(guest_bump_alloc(c.size, c.alignment), c.want) << c.size << "/" << c.alignment;
}

TEST_F(HleOverrides, BumpAllocatorStopsAtItsEndAndSaysSoOnce) {
    testing::internal::CaptureStderr();
    // Sizes that would wrap a 32-bit cursor are refused, not wrapped.
    EXPECT_EQ(guest_bump_alloc(0xFFFFFFFFu, 16), 0u);
    // Here the alignment is the problem rather than the size: rounding the cursor up would already
    // give 0x80000000.
    EXPECT_EQ(guest_bump_alloc(16, 0x80000000u), 0u);
    uint32_t first = guest_bump_alloc(16, 16);
    EXPECT_EQ(first, GUEST_BUMP_START);  // the refusals did not move the cursor
    uint64_t end = spend_bump_allocator();
    // The last 16-byte block ends exactly at the limit, so the end address is exclusive and no
    // tail is left unused.
    EXPECT_EQ(end, GUEST_BUMP_END);
    EXPECT_EQ(guest_bump_alloc(1, 16), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    size_t n = 0;
    // Counts the occurrences of the message, restarting one character after each hit. Six requests
    // are refused in this test (two oversized, one per size while spending, one at the end), yet
    // the line may appear only once.
    for (size_t at = err.find("[HLE] guest bump allocator spent"); at != std::string::npos;
         at = err.find("[HLE] guest bump allocator spent", at + 1)) {
        n++;
    }
    EXPECT_EQ(n, 1u) << err;
}

TEST_F(HleOverrides, BumpAllocatorHandsOutDisjointBlocksToRacingThreads) {
    constexpr int kThreads = 8, kEach = 2000;
    // The outer vector gets its full size before any thread starts, and each thread appends only
    // to its own element, so the recording itself needs no lock.
    std::vector<std::vector<uint32_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&got, t] {
            for (int i = 0; i < kEach; i++) got[t].push_back(guest_bump_alloc(24, 16));
        });
    }
    for (std::thread &th : threads) th.join();
    std::set<uint32_t> all;
    for (const auto &v : got) {
        for (uint32_t a : v) {
            ASSERT_NE(a, 0u);
            EXPECT_EQ(a % 16, 0u);
            all.insert(a);
        }
    }
    // A set drops duplicates, so 8 * 2000 = 16000 distinct entries mean that no address was given
    // out twice.
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    // Blocks of 24 rounded to 32: consecutive addresses are at least 32 apart.
    uint32_t prev = 0;
    // The set iterates in ascending order, so comparing neighbours is enough to find overlaps.
    // Using 0 for "no previous address" works because the loop above has already ruled out 0 as a
    // result.
    for (uint32_t a : all) {
        if (prev != 0) {
            EXPECT_GE(a - prev, 32u);
        }
        prev = a;
    }
}

// ---- TLS ----

TEST_F(HleOverrides, TlsBlocksAndCopy) {
    uint32_t image = kScratch;
    // The first 0x20 bytes run from 0xA0 to 0xBF, so copied data differs from both the zero fill
    // and the 0xEE background.
    for (uint32_t i = 0; i < 0x300; i++) vm_poke8(image + i, static_cast<uint8_t>(0xA0 + i));
    // The background makes the handler's writes visible: bytes it clears turn to 0, and bytes it
    // must leave alone stay 0xEE.
    std::memset(vm_base + HLE_TLS_START, 0xEE, 0x20000);

    testing::internal::CaptureStdout();
    PpuContext ctx = make_context();
    // r4 is the image address, r5 its file size and r6 the memory size. The first 0x20 bytes are
    // copied and the rest up to 0x100 must be zeroed.
    ctx.gpr[4] = image;
    ctx.gpr[5] = 0x20;
    ctx.gpr[6] = 0x100;
    hle_sys_initialize_tls(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
    EXPECT_EQ(ctx.gpr[13], 0x0E007000u);
    EXPECT_EQ(std::memcmp(vm_base + 0x0E000000u, vm_base + image, 0x20), 0);
    for (uint32_t i = 0x20; i < 0x100; i++) ASSERT_EQ(vm_peek8(0x0E000000u + i), 0) << i;
    EXPECT_EQ(vm_peek8(0x0E000100u), 0xEE);  // nothing past the memory size

    // File size above the memory size: only the memory size is copied.
    ctx = make_context();
    ctx.gpr[4] = image;
    ctx.gpr[5] = 0x200;
    ctx.gpr[6] = 0x100;
    hle_sys_initialize_tls(&ctx);
    // r13 points 0x7000 past the start of the block. The first block used up 0x9000 bytes of the
    // window, so the second starts at 0x0E009000 and r13 becomes 0x0E010000.
    EXPECT_EQ(ctx.gpr[13], 0x0E009000u + 0x7000u);
    EXPECT_EQ(std::memcmp(vm_base + 0x0E009000u, vm_base + image, 0x100), 0);
    EXPECT_EQ(vm_peek8(0x0E009100u), 0xEE);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[crt] sys_initialize_tls: block 0x0E000000, r13=0x0E007000 (seg 0x200000+32, mem 256)\n"),
              std::string::npos)
        << out;
}

TEST_F(HleOverrides, TlsWindowBound) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // A block that exactly fills the window fits; the next one does not, and r13 stays.
    PpuContext ctx = make_context();
    // A block costs 0x8000 bytes on top of its memory size, so this size uses the window to the
    // last byte.
    ctx.gpr[6] = (HLE_TLS_END - HLE_TLS_START) - 0x8000u;
    hle_sys_initialize_tls(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
    EXPECT_EQ(ctx.gpr[13], HLE_TLS_START + 0x7000u);
    // Even a memory size of 0 fails now, because of that fixed cost. 0xFFFFFFFF checks the sum for
    // overflow: plus 0x8000 it would wrap to 0x7FFF in 32 bits and look small.
    for (uint32_t mem : {0u, 0xFFFFFFFFu}) {
        ctx = make_context();
        ctx.gpr[13] = 0x1234;
        ctx.gpr[6] = mem;
        hle_sys_initialize_tls(&ctx);
        // The 32-bit error code 0x80010004 comes back sign-extended to 64 bits, so a comparison
        // with the plain 32-bit value would fail.
        EXPECT_EQ(ctx.gpr[3], 0xFFFFFFFF80010004ull) << mem;
        EXPECT_EQ(ctx.gpr[13], 0x1234u) << mem;
    }
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
}

TEST_F(HleOverrides, TlsWithASourceOutsideGuestMemoryZeroesTheBlock) {
    std::memset(vm_base + HLE_TLS_START, 0xEE, 0x200);
    testing::internal::CaptureStdout();
    PpuContext ctx = make_context();
    // Even when cut to the memory size of 0x200, a copy from 0xFFFFFF00 would run past the 32-bit
    // address space. The call still succeeds and delivers a block of zeros instead of the 0xEE set
    // above.
    ctx.gpr[4] = 0xFFFFFF00u;
    ctx.gpr[5] = 0x1000;
    ctx.gpr[6] = 0x200;
    hle_sys_initialize_tls(&ctx);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ctx.gpr[3], 0u);
    for (uint32_t i = 0; i < 0x200; i++) ASSERT_EQ(vm_peek8(HLE_TLS_START + i), 0) << i;
}

// ---- Small rows ----

TEST_F(HleOverrides, ProcessIsStack) {
    struct Case {
        uint64_t r3;
        uint64_t want;
    };
    // Each pair of neighbours probes one edge of the two stack ranges, 0x0E000000 to 0x0FFFFFFF
    // and 0xD0000000 to 0xDFFFFFFF, both inclusive.
    const Case cases[] = {
        {0x0DFFFFFFu, 0}, {0x0E000000u, 1}, {0x0FFFFFFFu, 1}, {0x10000000u, 0},
        {0xCFFFFFFFu, 0}, {0xD0000000u, 1}, {0xDFFFFFFFu, 1}, {0xE0000000u, 0},
        {0xFFFFFFFF0E000010ull, 1},  // only the low 32 bits count
    };
    for (const Case &c : cases) {
        PpuContext ctx = make_context();
        ctx.gpr[3] = c.r3;
        hle_sys_process_is_stack(&ctx);
        EXPECT_EQ(ctx.gpr[3], c.want) << std::hex << c.r3;
    }
}

TEST_F(HleOverrides, SystemTimeCountsMicrosecondsFromTheFirstCall) {
    PpuContext ctx = make_context();
    hle_sys_time_get_system_time(&ctx);
    uint64_t a = ctx.gpr[3];
    // The count starts near 0 at the first call in the process; one second is only a generous
    // bound for slow machines.
    EXPECT_LT(a, 1000000u);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    hle_sys_time_get_system_time(&ctx);
    // sleep_for waits at least the requested time, so 3 ms must add 3000 or more. There is no
    // upper bound, since the sleep may take longer.
    EXPECT_GE(ctx.gpr[3], a + 3000u);
}

TEST_F(HleOverrides, ThreadGetId) {
    for (uint64_t tid : {uint64_t{5}, uint64_t{0}}) {
        vm_poke64(kScratch, 0);
        PpuContext ctx = make_context(tid);
        ctx.gpr[3] = kScratch;
        hle_sys_ppu_thread_get_id(&ctx);
        EXPECT_EQ(ctx.gpr[3], 0u);
        // A context whose tid is 0 is reported as 0x7FFFFFFE, so the guest never reads an id of 0
        // here. The id is stored as a 64-bit value at the address in r3.
        EXPECT_EQ(vm_peek64(kScratch), tid != 0 ? tid : 0x7FFFFFFEu);
    }
    PpuContext ctx = make_context();
    // r3 is 0 here, so there is no address to store the id at, and the call still answers success.
    hle_sys_ppu_thread_get_id(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
}

TEST_F(HleOverrides, MmapperAllocationsRecordTheirSizes) {
    PpuContext ctx = make_context();
    ctx.gpr[3] = 0x100000;
    // The id address is in r5 for the plain call. The container variant below takes the container
    // in r4, which moves the flags to r5 and the id address to r6. Both draw ids from the same
    // counter, starting at 0x1000.
    ctx.gpr[5] = kScratch;
    hle_sys_mmapper_allocate_memory(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
    EXPECT_EQ(vm_peek32(kScratch), 0x1000u);
    EXPECT_EQ(mmapper_mem_size(0x1000), 0x100000u);

    ctx = make_context();
    ctx.gpr[3] = 0x20000;
    ctx.gpr[4] = 0x77;  // container
    ctx.gpr[5] = 0x400;
    ctx.gpr[6] = kScratch + 4;
    hle_sys_mmapper_allocate_memory_from_container(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
    EXPECT_EQ(vm_peek32(kScratch + 4), 0x1001u);
    EXPECT_EQ(mmapper_mem_size(0x1001), 0x20000u);

    // Without an id address the id is still used up.
    ctx = make_context();
    ctx.gpr[3] = 0x30000;
    hle_sys_mmapper_allocate_memory(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
    EXPECT_EQ(mmapper_mem_size(0x1002), 0x30000u);
}

TEST_F(HleOverrides, MmapperTraceLinesAreVerbatimAndFollowTheSwitchAtEveryCall) {
    PpuContext ctx = make_context();
    unsetenv("PS3_MEMTRACE");
    testing::internal::CaptureStdout();
    ctx.gpr[3] = 0x10000;
    hle_sys_mmapper_allocate_memory(&ctx);  // id 0x1000, not traced
    // The switch changes between two calls in one process, so a handler that read it once and kept
    // the result would fail here. The first traced id is 0x1001 because the silent call already
    // took 0x1000.
    setenv("PS3_MEMTRACE", "", 1);
    ctx = make_context();
    ctx.gpr[3] = 0x100000;
    // Flags wider than 32 bits show that the trace prints the full register: 0x100000400, not
    // 0x400.
    ctx.gpr[4] = 0x0000000100000400ull;
    ctx.gpr[5] = kScratch;
    hle_sys_mmapper_allocate_memory(&ctx);
    ctx = make_context();
    ctx.gpr[3] = 0x20000;
    ctx.gpr[4] = 0x77;
    ctx.gpr[5] = 0x400;
    ctx.gpr[6] = kScratch + 4;
    hle_sys_mmapper_allocate_memory_from_container(&ctx);
    unsetenv("PS3_MEMTRACE");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "[mmapper] allocate_memory(size=0x100000 flags=0x100000400 id_ptr=0x200000) -> id 0x1001\n"
              "[mmapper] alloc_from_container(size=0x20000 cid=0x77 flags=0x400 id_ptr=0x200004) -> id 0x1002\n");
}

TEST_F(HleOverrides, LwcondCreateIds) {
    for (uint32_t want : {0x4C000001u, 0x4C000002u}) {
        PpuContext ctx = make_context();
        ctx.gpr[3] = kScratch;
        ctx.gpr[4] = 0x00300000;
        hle_sys_lwcond_create(&ctx);
        EXPECT_EQ(ctx.gpr[3], 0u);
        // The record's first word receives r4 unchanged and the second receives the new id. Ids
        // count up from 0x4C000001 within the process.
        EXPECT_EQ(vm_peek32(kScratch), 0x00300000u);
        EXPECT_EQ(vm_peek32(kScratch + 4), want);
    }
}

// ---- GCM ----

TEST_F(HleOverrides, CellGcmInitBodyBuildsTheContext) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Cleared first, so that a context address found here later must have been stored by the call.
    vm_poke32(kScratch, 0);
    PpuContext ctx = make_context();
    ctx.gpr[3] = kScratch;
    ctx.gpr[4] = 0x80000;
    ctx.gpr[5] = 0x100000;
    ctx.gpr[6] = 0;
    hle_cell_gcm_init_body(&ctx);
    std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ctx.gpr[3], 0u);
    EXPECT_NE(err.find("[HLE] _cellGcmInitBody(ctx_out=0x00200000, cmdSize=0x80000, ioSize=0x100000, ioAddr=0x0)\n"),
              std::string::npos)
        << err;
    // Follows the pointers as the guest would: the output word leads to the context, which lies in
    // the bump allocator's window; the word at +12 leads to a function descriptor, and its first
    // word is the code address that registration binds to gcm_wrap_callback.
    uint32_t context = vm_peek32(kScratch);
    ASSERT_GE(context, GUEST_BUMP_START);
    ASSERT_LT(context, GUEST_BUMP_END);
    uint32_t descriptor = vm_peek32(context + 12);
    ASSERT_NE(descriptor, 0u);
    EXPECT_EQ(vm_peek32(descriptor), GCM_CONTROL_BASE + 0x2F00u);
}

TEST_F(HleOverrides, CellGcmInitBodyFailsWithoutAContext) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // With the allocator spent there is no room for a context, so the call must return its error,
    // again sign-extended, instead of success.
    spend_bump_allocator();
    PpuContext ctx = make_context();
    ctx.gpr[3] = kScratch;
    ctx.gpr[4] = 0x80000;
    hle_cell_gcm_init_body(&ctx);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ctx.gpr[3], 0xFFFFFFFF802107FFull);
}

TEST_F(HleOverrides, GcmWrapCallbackRecyclesTheLow32BitContext) {
    // A context whose current is past begin; the IO area is unmapped, so only current moves back.
    uint32_t c = kScratch + 0x100;
    vm_poke32(c + 0, 0x00400000);
    vm_poke32(c + 4, 0x00480000);
    vm_poke32(c + 8, 0x00400100);
    PpuContext ctx = make_context();
    // The upper half is filled with ones to check that the callback cuts r3 to a 32-bit address.
    // Current starts 0x100 bytes past begin and must end up equal to it.
    ctx.gpr[3] = 0xFFFFFFFF00000000ull | c;
    gcm_wrap_callback(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
    EXPECT_EQ(vm_peek32(c + 8), 0x00400000u);
}

// ---- Offline network ----

TEST_F(HleOverrides, ErrnoLocIsStableAndRecvSetsIt) {
    PpuContext ctx = make_context();
    hle_net_errno_loc(&ctx);
    // The first call provides a 16-byte aligned word that already holds 35. Later calls must
    // return the same address, since a guest may keep the pointer.
    uint64_t word = ctx.gpr[3];
    ASSERT_NE(word, 0u);
    EXPECT_EQ(word % 16, 0u);
    EXPECT_EQ(vm_peek32(static_cast<uint32_t>(word)), 35u);
    vm_poke32(static_cast<uint32_t>(word), 0);
    hle_net_errno_loc(&ctx);
    EXPECT_EQ(ctx.gpr[3], word);
    hle_net_recv(&ctx);
    // The failure result is -1 across the full 64-bit register, not just its low half.
    EXPECT_EQ(ctx.gpr[3], ~0ull);
    EXPECT_EQ(vm_peek32(static_cast<uint32_t>(word)), 35u);
}

TEST_F(HleOverrides, ErrnoLocWithASpentAllocatorAnswersZero) {
    testing::internal::CaptureStderr();
    spend_bump_allocator();
    testing::internal::GetCapturedStderr();
    PpuContext ctx = make_context();
    // A nonzero start value proves that the handler writes the 0 itself instead of leaving r3 as
    // it was.
    ctx.gpr[3] = 0x1234;
    hle_net_errno_loc(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
    hle_net_recv(&ctx);  // no word to store into
    EXPECT_EQ(ctx.gpr[3], ~0ull);
}

TEST_F(HleOverrides, PollClearsAtMost64ReturnedEvents) {
    struct Case {
        uint32_t count, cleared;
    };
    for (const Case &c : {Case{3, 3}, Case{1000, 64}, Case{0, 0}}) {
        // Each entry is 8 bytes: a 32-bit descriptor, the requested events at +4 and the returned
        // events at +6. Filling 70 entries leaves six beyond the cap of 64, so an overrun would
        // show.
        for (uint32_t i = 0; i < 70; i++) {
            vm_poke32(kScratch + 8 * i, i);
            vm_poke16(kScratch + 8 * i + 4, 0x0001);
            vm_poke16(kScratch + 8 * i + 6, 0xFFFF);
        }
        PpuContext ctx = make_context();
        ctx.gpr[3] = kScratch;
        ctx.gpr[4] = c.count;
        ctx.gpr[5] = 0;
        hle_net_poll(&ctx);
        EXPECT_EQ(ctx.gpr[3], 0u);
        // All 70 entries are read back, because the descriptor and the requested events must
        // survive even in the entries whose returned events are cleared.
        for (uint32_t i = 0; i < 70; i++) {
            EXPECT_EQ(vm_peek32(kScratch + 8 * i), i);
            EXPECT_EQ(vm_peek16(kScratch + 8 * i + 4), 0x0001);
            EXPECT_EQ(vm_peek16(kScratch + 8 * i + 6), i < c.cleared ? 0 : 0xFFFF) << c.count << " entry " << i;
        }
    }
}

TEST_F(HleOverrides, SelectZeroesEachGivenSet) {
    std::memset(vm_base + kScratch, 0xFF, 0x400);
    vm_poke64(kScratch + 0x300, 0);  // timeout {0 s, 0 us}: no sleep
    vm_poke64(kScratch + 0x308, 0);
    PpuContext ctx = make_context();
    ctx.gpr[4] = kScratch;
    // A set address of 0 means the set was not given and must be skipped; the sets in r4 and r6 on
    // either side of it are still cleared.
    ctx.gpr[5] = 0;
    ctx.gpr[6] = kScratch + 0x100;
    ctx.gpr[7] = kScratch + 0x300;
    hle_net_select(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
    // A set is 128 bytes long, one bit for each of 1024 descriptors. The byte right after each set
    // must keep its 0xFF.
    for (uint32_t i = 0; i < 128; i++) {
        ASSERT_EQ(vm_peek8(kScratch + i), 0);
        ASSERT_EQ(vm_peek8(kScratch + 0x100 + i), 0);
    }
    EXPECT_EQ(vm_peek8(kScratch + 128), 0xFF);
    EXPECT_EQ(vm_peek8(kScratch + 0x100 + 128), 0xFF);
}

// ---- Hostile arguments ----

TEST_F(HleOverrides, HostileArgumentsGetAnAnswerAndNoHostFault) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    struct Case {
        const char *what;
        HleOverrideHandler handler;
        // Values for the argument registers r3 to r7. The handlers return through r3 as well, so a
        // handler that sets no result leaves its first argument there, as the spinlock lock,
        // unlock and initialize rows expect.
        uint64_t r3, r4, r5, r6, r7;
        uint64_t want_r3;
    };
    const uint64_t busy = 0xFFFFFFFF8001000Aull;
    // The addresses "at the top" start inside the 32-bit space, but the access runs out of it. For
    // example, a 128-byte set at 0xFFFFFF81 ends one byte too far, and an 8-byte id at 0xFFFFFFFC
    // would need four bytes more than there are.
    const Case cases[] = {
        {"spinlock trylock null", hle_sys_spinlock_trylock, 0, 0, 0, 0, 0, busy},
        {"spinlock trylock unaligned", hle_sys_spinlock_trylock, kScratch + 1, 0, 0, 0, 0, busy},
        {"spinlock trylock at the top", hle_sys_spinlock_trylock, 0xFFFFFFFEu, 0, 0, 0, 0, busy},
        {"spinlock lock unaligned", hle_sys_spinlock_lock, kScratch + 2, 0, 0, 0, 0, kScratch + 2},
        {"spinlock unlock unaligned", hle_sys_spinlock_unlock, kScratch + 3, 0, 0, 0, 0, kScratch + 3},
        {"spinlock init at the top", hle_sys_spinlock_initialize, 0xFFFFFFFFu, 0, 0, 0, 0, 0xFFFFFFFFu},
        {"tls image at the top", hle_sys_initialize_tls, 0, 0xFFFFFFF0u, 0xFFFFFFFFu, 0x100, 0, 0},
        {"poll entries at the top", hle_net_poll, 0xFFFFFFF8u, 64, 0, 0, 0, 0},
        {"poll huge count", hle_net_poll, kScratch, 0xFFFFFFFFu, 0, 0, 0, 0},
        {"select sets at the top", hle_net_select, 0, 0xFFFFFFC0u, 0xFFFFFFFFu, 0xFFFFFF81u, kScratch + 0x800, 0},
        {"select timeout at the top", hle_net_select, 0, 0, 0, 0, 0xFFFFFFF8u, 0},
        {"spu import not an ELF", hle_sys_spu_image_import, kScratch, 0xFFFFFFF0u, 0, 0, 0, 0},
        {"spu import no image record", hle_sys_spu_image_import, 0, kScratch, 0, 0, 0, 0},
        {"lwcond wait on no mutex", hle_sys_lwcond_wait, kScratch + 0x900, 0, 0, 0, 0, 0},
        {"get id at the top", hle_sys_ppu_thread_get_id, 0xFFFFFFFCu, 0, 0, 0, 0, 0},
        {"mmapper id at the top", hle_sys_mmapper_allocate_memory, 0x1000, 0, 0xFFFFFFFFu, 0, 0, 0},
    };
    // Prepares the records that the table refers to: a zero timeout at +0x800, so the select row
    // does not sleep, and a condition record at +0x900 whose mutex word is 0.
    vm_poke64(kScratch + 0x800, 0);
    vm_poke64(kScratch + 0x808, 0);
    vm_poke32(kScratch + 0x900, 0);
    for (const Case &c : cases) {
        // Each row gets a fresh context, so no register value carries over, but guest memory and
        // the process-wide counters are shared between the rows.
        PpuContext ctx = make_context();
        ctx.gpr[3] = c.r3;
        ctx.gpr[4] = c.r4;
        ctx.gpr[5] = c.r5;
        ctx.gpr[6] = c.r6;
        ctx.gpr[7] = c.r7;
        c.handler(&ctx);
        EXPECT_EQ(ctx.gpr[3], c.want_r3) << c.what;
    }
    // The captured text is dropped unchecked; capturing only keeps the handlers' messages out of
    // the test log.
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
}

}  // namespace
