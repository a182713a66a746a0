/*
 * Exercises the setup of the RSX command context, the Init behind it and the recycling of the
 * command ring, by reading back the guest words and mappings the calls leave. A scripted allocator
 * feeds the setups: a test queues addresses, calls, then inspects the recorded requests. The
 * fixture clears that script and fills the watched words with a sentinel, but its own code does
 * not reset the library. Several tests need a library not yet initialised, since a second Init is
 * refused. Recycles that emit a jump also need a thread walking the FIFO.
 */
#include "libs/gcm/gcm_context.h"

#include "gpu/rsx/gcm_resync.h"
#include "gpu/rsx/gcm_walker.h"
#include "libs/gcm/gcm_frame.h"
#include "libs/gcm/gcm_hle.h"
#include "libs/gcm/gcm_hooks.h"
#include "runtime/hle/hle.h"
#include "runtime/hle/hle_overrides.h"
#include "runtime/memory/vm.h"
#include "runtime/spu/spu_hooks.h"
#include "src/gen/ppu_hle_nids/ppu_hle_nids.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

constexpr uint32_t GCM_FAILURE = 0x802107FFu;
// The control words shared with the walker: the tests move PUT to say how far commands are ready,
// and Init zeroes all three.
constexpr uint32_t PUT = GCM_CONTROL_BASE + GCM_PUT_OFFSET;
constexpr uint32_t GET = GCM_CONTROL_BASE + GCM_GET_OFFSET;
constexpr uint32_t REF = GCM_CONTROL_BASE + GCM_REF_OFFSET;

constexpr uint32_t IO_AREA = 0x0A000000u;
// The context takes 16 bytes at 16-byte alignment and the descriptor 8 at 8, so these two
// addresses satisfy the requests the setup makes and do not overlap.
constexpr uint32_t CTX_ADDR = 0x0B000010u;
constexpr uint32_t DESC_ADDR = 0x0B000028u;
constexpr uint32_t CURRENT_VAR = 0x0B000100u;
// Fills words that a call may or must not write; finding it afterwards proves that nothing was
// stored there.
constexpr uint32_t SENTINEL = 0xA5A5A5A5u;

// A scripted allocator: answers the queued addresses in order (0 once they run out) and records
// every request.
struct AllocCall {
    uint32_t size;
    uint32_t alignment;
};
// The setup takes a plain function pointer, which can carry no state, so the allocator's answers
// and its record of requests have to be globals.
std::vector<uint32_t> g_alloc_answers;
std::vector<AllocCall> g_alloc_calls;

uint32_t scripted_alloc(uint32_t size, uint32_t alignment) {
    // Read before the push, this is the index of the current request, so clearing g_alloc_calls
    // also restarts the answers from the first.
    size_t n = g_alloc_calls.size();
    g_alloc_calls.push_back({size, alignment});
    return n < g_alloc_answers.size() ? g_alloc_answers[n] : 0;
}

void guest_store(uint32_t addr, uint32_t value) {
    vm_write32(addr, value);
}

class GcmContext : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        g_alloc_answers.clear();
        g_alloc_calls.clear();
        for (uint32_t a : {CTX_ADDR, CTX_ADDR + 4, CTX_ADDR + 8, CTX_ADDR + 12, DESC_ADDR, DESC_ADDR + 4,
                           CURRENT_VAR})
            vm_poke32(a, SENTINEL);
    }
};

TEST_F(GcmContext, CommandSizeBelow65537BecomesOneSegmentAndLargerIsKept) {
    struct Row {
        uint32_t given;
        uint32_t used;
    };
    const Row rows[] = {{0, 0x10000}, {0x400, 0x10000}, {0x10000, 0x10000}, {0x10001, 0x10001},
                        {0x200000, 0x200000}};
    // The library stays initialised after the first row, yet the later setups still build a
    // context with their own command size.
    for (const Row &row : rows) {
        g_alloc_calls.clear();
        g_alloc_answers = {CTX_ADDR, DESC_ADDR};
        CaptureStdout();
        uint32_t ctx = cellGcmSetupContext(0, row.given, 0x1000000, IO_AREA, scripted_alloc, guest_store);
        std::string out = GetCapturedStdout();
        ASSERT_EQ(ctx, CTX_ADDR) << row.given;
        char expect[96];
        std::snprintf(expect, sizeof expect, "[cellGcmSys] Init(cmdSize=0x%X, ioSize=0x1000000, ioAddr=0x%08X)\n",
                      row.used, IO_AREA);
        // rfind at position 0 tests for a prefix, so further output after the Init line is
        // allowed.
        EXPECT_EQ(out.rfind(expect, 0), 0u) << out;
        EXPECT_EQ(vm_peek32(CTX_ADDR + 0), IO_AREA);
        // The second word is the segment's end: with 0x400 given, 0x0A000000 + 0x10000 =
        // 0x0A010000.
        EXPECT_EQ(vm_peek32(CTX_ADDR + 4), IO_AREA + row.used) << row.given;
        EXPECT_EQ(vm_peek32(CTX_ADDR + 8), IO_AREA);
        // A given IO address is used as it is: only the context and its descriptor are allocated.
        ASSERT_EQ(g_alloc_calls.size(), 2u);
    }
}

TEST_F(GcmContext, ContextWordsDescriptorAndCurrentContextStore) {
    g_alloc_answers = {CTX_ADDR, DESC_ADDR};
    uint32_t ctx = cellGcmSetupContext(CURRENT_VAR, 0x80000, 0x1000000, IO_AREA, scripted_alloc, guest_store);
    ASSERT_EQ(ctx, CTX_ADDR);
    ASSERT_EQ(g_alloc_calls.size(), 2u);
    EXPECT_EQ(g_alloc_calls[0].size, 16u);
    EXPECT_EQ(g_alloc_calls[0].alignment, 16u);
    EXPECT_EQ(g_alloc_calls[1].size, 8u);
    EXPECT_EQ(g_alloc_calls[1].alignment, 8u);

    // The context's four words are begin, end, current and the address of the callback descriptor.
    // A new context is empty, so current equals begin.
    EXPECT_EQ(vm_peek32(CTX_ADDR + 0), IO_AREA);
    EXPECT_EQ(vm_peek32(CTX_ADDR + 4), IO_AREA + 0x80000);
    EXPECT_EQ(vm_peek32(CTX_ADDR + 8), IO_AREA);
    EXPECT_EQ(vm_peek32(CTX_ADDR + 12), DESC_ADDR);
    EXPECT_EQ(vm_peek32(DESC_ADDR + 0), 0x20002F00u);
    EXPECT_EQ(vm_peek32(DESC_ADDR + 4), 0u);
    EXPECT_EQ(vm_peek32(CURRENT_VAR), CTX_ADDR);
    EXPECT_EQ(cellGcm_current_context_var(), CURRENT_VAR);
    EXPECT_EQ(cellGcm_system_context(), CTX_ADDR);
    // The buffer's start is IO offset 0 of the Init mapping.
    EXPECT_EQ(gcm_ea_to_io(vm_peek32(CTX_ADDR + 0) + 0x20), 0x20u);
}

// An address of 0 for the variable skips the store alone; the context is still built and
// remembered as the system context.
TEST_F(GcmContext, NoCurrentContextVariableStoresNothingThere) {
    g_alloc_answers = {CTX_ADDR, DESC_ADDR};
    ASSERT_EQ(cellGcmSetupContext(0, 0, 0x1000000, IO_AREA, scripted_alloc, guest_store), CTX_ADDR);
    EXPECT_EQ(vm_peek32(CURRENT_VAR), SENTINEL);
    EXPECT_EQ(cellGcm_current_context_var(), 0u);
    EXPECT_EQ(cellGcm_system_context(), CTX_ADDR);
}

TEST_F(GcmContext, IoAreaComesFromTheAllocatorOneMegabyteWhenZero) {
    struct Row {
        uint64_t io_size;
        uint32_t asked;
    };
    const Row rows[] = {{0, 0x100000}, {0x300000, 0x300000}};
    for (const Row &row : rows) {
        g_alloc_calls.clear();
        // With no IO address given, the area is requested first, aligned to one megabyte, then the
        // context and the descriptor; the queued answers must follow that order.
        g_alloc_answers = {IO_AREA, CTX_ADDR, DESC_ADDR};
        ASSERT_EQ(cellGcmSetupContext(CURRENT_VAR, 0, row.io_size, 0, scripted_alloc, guest_store), CTX_ADDR);
        ASSERT_EQ(g_alloc_calls.size(), 3u);
        EXPECT_EQ(g_alloc_calls[0].size, row.asked);
        EXPECT_EQ(g_alloc_calls[0].alignment, 0x100000u);
        EXPECT_EQ(vm_peek32(CTX_ADDR + 0), IO_AREA);
        EXPECT_EQ(vm_peek32(CTX_ADDR + 4), IO_AREA + 0x10000);
        EXPECT_EQ(vm_peek32(CTX_ADDR + 8), IO_AREA);
    }
    // The first setup initialised the library with the area it allocated, mapped from offset 0.
    GcmConfigView cfg = gcm_config();
    EXPECT_TRUE(cfg.initialised);
    EXPECT_EQ(cfg.io_address, IO_AREA);
    // Still one megabyte although the second row asked for three: a later setup builds its context
    // but cannot change the configuration.
    EXPECT_EQ(cfg.io_size, 0x100000u);
    EXPECT_EQ(cellGcmResolveIO(0x10), IO_AREA + 0x10);
}

TEST_F(GcmContext, AllocatedIoAreaIsMappedFromOffsetZero) {
    g_alloc_answers = {IO_AREA, CTX_ADDR, DESC_ADDR};
    ASSERT_EQ(cellGcmSetupContext(0, 0, 0x300000, 0, scripted_alloc, guest_store), CTX_ADDR);
    // The last word of the three megabytes resolves both ways and the first byte after them does
    // not. A failed lookup answers 0, which is also the true offset of the area's first byte, so
    // probes at nonzero offsets are the ones that tell.
    EXPECT_EQ(gcm_ea_to_io(IO_AREA + 0x2FFFFC), 0x2FFFFCu);
    EXPECT_EQ(cellGcmResolveIO(0x2FFFFC), IO_AREA + 0x2FFFFC);
    EXPECT_EQ(gcm_ea_to_io(IO_AREA + 0x300000), 0u);
    EXPECT_EQ(cellGcmResolveIO(0x300000), 0u);
}

TEST_F(GcmContext, WithoutAnAllocatorInitRunsAndNothingIsBuilt) {
    // The missing allocator is noticed after Init, so the mapping is live although the answer is 0
    // and no context exists.
    EXPECT_EQ(cellGcmSetupContext(CURRENT_VAR, 0, 0x1000000, IO_AREA, nullptr, guest_store), 0u);
    EXPECT_TRUE(gcm_config().initialised);
    EXPECT_EQ(gcm_ea_to_io(IO_AREA + 0x100), 0x100u);
    EXPECT_EQ(vm_peek32(CURRENT_VAR), SENTINEL);
    EXPECT_EQ(cellGcm_system_context(), 0u);
}

// Which allocation fails (1-based), whether an IO area is allocated, and what the setup answers.
struct FailRow {
    const char *name;
    uint32_t io_addr;
    // The allocator's answers in request order; the 0 marks the allocation that fails.
    std::vector<uint32_t> answers;
    uint32_t result;
    // Tells on which side of Init the failure falls: the IO area is allocated before it, the
    // context after it.
    bool initialised;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in
// messages instead of its raw bytes.
void PrintTo(const FailRow &row, std::ostream *os) {
    *os << row.name;
}

// GcmContext already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second Test base.
class GcmSetupFailure : public GcmContext, public testing::WithParamInterface<FailRow> {};

TEST_P(GcmSetupFailure, FailedAllocationLeavesNoContext) {
    const FailRow &row = GetParam();
    g_alloc_answers = row.answers;
    EXPECT_EQ(cellGcmSetupContext(CURRENT_VAR, 0, 0x100000, row.io_addr, scripted_alloc, guest_store), row.result);
    EXPECT_EQ(gcm_config().initialised, row.initialised);
    EXPECT_EQ(vm_peek32(CURRENT_VAR), SENTINEL);
    EXPECT_EQ(cellGcm_system_context(), 0u);
    EXPECT_EQ(cellGcm_current_context_var(), 0u);
    // The address is queued in none of the rows, so a write here would mean the setup used a
    // context it had not been given.
    EXPECT_EQ(vm_peek32(CTX_ADDR + 0), SENTINEL);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, GcmSetupFailure,
    testing::Values(FailRow{"IoArea", 0, {0}, 0, false}, FailRow{"ContextAfterIoArea", 0, {IO_AREA, 0}, 0, true},
                    FailRow{"ContextWithGivenIo", IO_AREA, {0}, 0, true}),
    [](const testing::TestParamInfo<FailRow> &info) { return std::string(info.param.name); });

// Losing the descriptor is not fatal, unlike losing the context: the callback word becomes 0 and
// the context is still published.
TEST_F(GcmContext, FailedDescriptorStillGivesAContextWithoutCallback) {
    g_alloc_answers = {CTX_ADDR, 0};
    ASSERT_EQ(cellGcmSetupContext(CURRENT_VAR, 0, 0x100000, IO_AREA, scripted_alloc, guest_store), CTX_ADDR);
    EXPECT_EQ(vm_peek32(CTX_ADDR + 12), 0u);
    EXPECT_EQ(vm_peek32(CURRENT_VAR), CTX_ADDR);
    EXPECT_EQ(cellGcm_system_context(), CTX_ADDR);
}

TEST_F(GcmContext, InitSetsConfigurationMappingAndZeroesControlWords) {
    constexpr uint32_t A = 0x30000000u;
    // The sentinels make sure that the zeros read after Init were written by it.
    for (uint32_t a : {PUT, GET, REF}) vm_poke32(a, SENTINEL);
    EXPECT_EQ(cellGcmResolveIO(0x12340), 0u);
    EXPECT_EQ(gcm_ea_to_io(A + 0x12340), 0u);
    EXPECT_FALSE(gcm_config().initialised);

    ASSERT_EQ(cellGcmInit(0x10000, 0x1000000, A), 0u);
    GcmConfigView cfg = gcm_config();
    EXPECT_TRUE(cfg.initialised);
    EXPECT_EQ(cfg.local_address, 0xC0000000u);
    EXPECT_EQ(cfg.local_size, 0x10000000u);
    EXPECT_EQ(cfg.io_address, A);
    EXPECT_EQ(cfg.io_size, 0x1000000u);
    EXPECT_EQ(cfg.memory_frequency, 650000000u);
    EXPECT_EQ(cfg.core_frequency, 500000000u);
    for (uint32_t a : {PUT, GET, REF}) EXPECT_EQ(vm_peek32(a), 0u) << std::hex << a;

    EXPECT_EQ(gcm_ea_to_io(A + 0x12340), 0x12340u);
    EXPECT_EQ(cellGcmResolveIO(0x12340), A + 0x12340);
    EXPECT_EQ(gcm_ea_to_io(A + 0xFFFFFF), 0xFFFFFFu);
    EXPECT_EQ(cellGcmResolveIO(0xFFFFFF), A + 0xFFFFFF);
    // The end of the mapping is exclusive: offset 0xFFFFFF resolves, 0x1000000 does not, and
    // neither does the byte just below the area.
    EXPECT_EQ(gcm_ea_to_io(A + 0x1000000), 0u);
    EXPECT_EQ(cellGcmResolveIO(0x1000000), 0u);
    EXPECT_EQ(gcm_ea_to_io(A - 1), 0u);

    EXPECT_EQ(gcm_io_mapping_count(), 1u);
    GcmIoMappingView slot = gcm_io_mapping_slot(0);
    EXPECT_EQ(slot.address, A);
    EXPECT_EQ(slot.io_offset, 0u);
    EXPECT_EQ(slot.size, 0x1000000u);
    EXPECT_EQ(slot.used, 1u);
    EXPECT_EQ(gcm_io_mapping_slot(1).used, 0u);
    EXPECT_EQ(gcm_io_mapping_slot(512).used, 0u);
    EXPECT_EQ(gcm_ref_publish_count(), 0);
}

TEST_F(GcmContext, SecondInitIsRefusedAndChangesNothing) {
    constexpr uint32_t A = 0x30000000u;
    ASSERT_EQ(cellGcmInit(0x10000, 0x200000, A), 0u);
    // A second Init that got as far as zeroing the control words would wipe this value. The
    // different size and address passed below would likewise show in the configuration or the
    // mapping.
    vm_poke32(PUT, 0x40);
    CaptureStdout();
    EXPECT_EQ(cellGcmInit(0x10000, 0x400000, 0x40000000u), GCM_FAILURE);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("[cellGcmSys] WARNING: already initialized\n"), std::string::npos) << out;
    GcmConfigView cfg = gcm_config();
    EXPECT_EQ(cfg.io_address, A);
    EXPECT_EQ(cfg.io_size, 0x200000u);
    EXPECT_EQ(vm_peek32(PUT), 0x40u);
    EXPECT_EQ(cellGcmResolveIO(0x100), A + 0x100);
    EXPECT_EQ(gcm_ea_to_io(0x40000100u), 0u);
    EXPECT_EQ(gcm_io_mapping_count(), 1u);
}

TEST_F(GcmContext, MainTableRowTakesTheLowWordsOfR3ToR5) {
    ppu_hle_init();
    HleMainHandler handler = nullptr;
    const HleMainEntry *rows = ppu_hle_main_rows();
    for (uint32_t i = 0; i < ppu_hle_main_count(); i++)
        if (std::strcmp(rows[i].name, "cellGcmInit") == 0) handler = rows[i].handler;
    ASSERT_NE(handler, nullptr);
    // The upper halves are filled with junk that must be dropped: 0x100000200000 becomes a size of
    // 0x200000, and 0xABCD000030000000 the address 0x30000000.
    EXPECT_EQ(handler(0xFFFFFFFF00010000ull, 0x100000200000ull, 0xABCD000030000000ull, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(gcm_config().io_address, 0x30000000u);
    EXPECT_EQ(gcm_config().io_size, 0x200000u);
    // Codes are sign-extended into r3, as every firmware row leaves them.
    EXPECT_EQ(static_cast<uint32_t>(handler(0, 0, 0, 0, 0, 0, 0, 0)), GCM_FAILURE);
}

// An IO region whose size is not whole pages, one that runs past the top of the address space, and
// Inits that map nothing.
struct InitRow {
    const char *name;
    uint32_t io_addr;
    uint32_t io_size;
    uint32_t mapped_io;    // the last mapped IO offset probed, or none
    uint32_t unmapped_io;  // first IO offset that must not resolve
    // Expected number of mappings. Where it is 0 the test does not probe mapped_io, but
    // unmapped_io must still fail to resolve.
    uint32_t count;
};

void PrintTo(const InitRow &row, std::ostream *os) {
    *os << row.name;
}

class GcmInitMapping : public GcmContext, public testing::WithParamInterface<InitRow> {};

TEST_P(GcmInitMapping, MapsWholePagesInsideTheAddressSpace) {
    const InitRow &row = GetParam();
    ASSERT_EQ(cellGcmInit(0x10000, row.io_size, row.io_addr), 0u);
    EXPECT_EQ(gcm_io_mapping_count(), row.count);
    if (row.count != 0) {
        EXPECT_EQ(cellGcmResolveIO(row.mapped_io), row.io_addr + row.mapped_io);
        EXPECT_EQ(gcm_ea_to_io(row.io_addr + row.mapped_io), row.mapped_io);
    }
    EXPECT_EQ(cellGcmResolveIO(row.unmapped_io), 0u);
    EXPECT_EQ(cellGcmResolveIO(0xFFFFFFFFu), 0u);
    // The top byte of the address space is mapped in the one row whose area reaches it: 0xFFFFFFFF
    // - 0xFFE00000 = 0x1FFFFF.
    EXPECT_EQ(gcm_ea_to_io(0xFFFFFFFFu), row.io_addr == 0xFFE00000u ? 0x1FFFFFu : 0u);
}

// A size of 0x180000 is one and a half one-megabyte pages and is rounded up to 0x200000. From
// 0xFFE00000 only 0x200000 of the 0x400000 bytes lie below 4 GB, so the mapping is cut there.
// Without a size or an address Init still succeeds, but maps nothing.
INSTANTIATE_TEST_SUITE_P(
    Regions, GcmInitMapping,
    testing::Values(InitRow{"PartialPage", 0x30000000u, 0x180000, 0x1FFFFC, 0x200000, 1},
                    InitRow{"PastTopOfAddressSpace", 0xFFE00000u, 0x400000, 0x1FFFFC, 0x200000, 1},
                    InitRow{"NoSize", 0x30000000u, 0, 0, 0, 0}, InitRow{"NoAddress", 0, 0x100000, 0, 0, 0}),
    [](const testing::TestParamInfo<InitRow> &info) { return std::string(info.param.name); });

// A context at CTX_ADDR over the Init mapping of IO_AREA, with current moved to `current`.
void setup_ring(uint32_t current) {
    // The ring is the first 0x10000 bytes of the one-megabyte area. A failed ASSERT here returns
    // from this helper alone, not from the calling test.
    g_alloc_answers = {CTX_ADDR, DESC_ADDR};
    ASSERT_EQ(cellGcmSetupContext(CURRENT_VAR, 0, 0x100000, IO_AREA, scripted_alloc, guest_store), CTX_ADDR);
    vm_poke32(CTX_ADDR + 8, current);
}

// The frame clock's walks on a thread of their own, as while the game runs; a recycle waits until
// they took its jump. The walker first catches up with PUT at the ring's current position.
struct WalkingClock {
    std::atomic<bool> stop{false};
    std::thread thread;
    explicit WalkingClock(uint32_t put) {
        // PUT is written before the thread starts, so its first walk already has the target that
        // the constructor then waits for.
        vm_write32(PUT, put);
        thread = std::thread([this] {
            while (!stop.load()) {
                cellGcm_rsx_process_fifo();
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
        while (gcm_walker_get() != put) std::this_thread::yield();
    }
    // The flag must be set before the join, or the loop would not end. The join is needed because
    // the thread uses this object's members and because destroying a joinable std::thread
    // terminates the program.
    ~WalkingClock() {
        stop = true;
        thread.join();
    }
};

TEST_F(GcmContext, RecycleJumpsToTheRingStartAndResetsCurrent) {
    setup_ring(IO_AREA + 0x100);
    vm_poke32(IO_AREA + 0x100, SENTINEL);
    WalkingClock clock(0x100);
    PlatformEvent *kick = cellGcm_fifo_kick_event();
    ASSERT_NE(kick, nullptr);
    // Cleared first, so that the event polled at the end, with a timeout of 0, can only have been
    // set after this point.
    platform_event_reset(kick);
    cellGcm_fifo_recycle(CTX_ADDR);
    // The ring starts at IO offset 0, which is mapped like any other offset.
    EXPECT_EQ(vm_peek32(IO_AREA + 0x100), 0x20000000u);
    EXPECT_EQ(vm_peek32(PUT), 0u);
    EXPECT_EQ(vm_peek32(CTX_ADDR + 8), IO_AREA);
    EXPECT_EQ(vm_peek32(CTX_ADDR + 0), IO_AREA);
    EXPECT_EQ(vm_peek32(CTX_ADDR + 4), IO_AREA + 0x10000);
    EXPECT_TRUE(platform_event_wait(kick, 0));
}

TEST_F(GcmContext, RecycleOfARingNotAtOffsetZeroJumpsToItsOffset) {
    setup_ring(IO_AREA + 0x40000);
    // Moves begin away from the start of the mapping. The jump word is 0x20000000 with the
    // target's IO offset in the low bits, so offset 0x20000 gives 0x20020000, and PUT takes the
    // same offset.
    vm_poke32(CTX_ADDR + 0, IO_AREA + 0x20000);
    WalkingClock clock(0x40000);
    cellGcm_fifo_recycle(CTX_ADDR);
    EXPECT_EQ(vm_peek32(IO_AREA + 0x40000), 0x20020000u);
    EXPECT_EQ(vm_peek32(PUT), 0x20000u);
    EXPECT_EQ(vm_peek32(CTX_ADDR + 8), IO_AREA + 0x20000);
}

TEST_F(GcmContext, RecycleDoesNothingWithoutWorkOrContext) {
    struct Row {
        const char *name;
        uint32_t ctx;
        uint32_t begin;
        uint32_t current;
    };
    // The first two rows have no commands between begin and current. The other two leave a ring
    // with work at CTX_ADDR but pass a different context address; at 0xFFFFFFF8 the 16-byte
    // context would run 8 bytes past the top.
    const Row rows[] = {{"current at begin", CTX_ADDR, IO_AREA + 0x80, IO_AREA + 0x80},
                        {"current below begin", CTX_ADDR, IO_AREA + 0x80, IO_AREA + 0x40},
                        {"no context", 0, IO_AREA, IO_AREA + 0x80},
                        {"context past the top", 0xFFFFFFF8u, IO_AREA, IO_AREA + 0x80}};
    setup_ring(IO_AREA);
    // No walking thread is started: these recycles must return before the point where they would
    // wait for a jump to be taken.
    for (const Row &row : rows) {
        vm_poke32(CTX_ADDR + 0, row.begin);
        vm_poke32(CTX_ADDR + 8, row.current);
        vm_poke32(row.current, SENTINEL);
        vm_poke32(PUT, 0x80);
        cellGcm_fifo_recycle(row.ctx);
        EXPECT_EQ(vm_peek32(row.current), SENTINEL) << row.name;
        EXPECT_EQ(vm_peek32(PUT), 0x80u) << row.name;
        EXPECT_EQ(vm_peek32(CTX_ADDR + 8), row.current) << row.name;
    }
}

TEST_F(GcmContext, RecycleOfAnUnmappedRingOnlyResetsCurrent) {
    // This ring lies outside the megabyte mapped at IO_AREA, so it has no IO offset to jump to.
    // The commands and PUT stay as they were, but current still goes back to begin so that the
    // ring can be filled again.
    setup_ring(0x0C000100u);
    vm_poke32(CTX_ADDR + 0, 0x0C000000u);
    vm_poke32(0x0C000100u, SENTINEL);
    vm_poke32(PUT, 0x80);
    cellGcm_fifo_recycle(CTX_ADDR);
    EXPECT_EQ(vm_peek32(0x0C000100u), SENTINEL);
    EXPECT_EQ(vm_peek32(PUT), 0x80u);
    EXPECT_EQ(vm_peek32(CTX_ADDR + 8), 0x0C000000u);
}

// No jump to take: the walking frame clock never moves again, and the recycle gives up on it.
TEST_F(GcmContext, RecycleWithCurrentAtTheTopOfTheAddressSpaceSkipsTheJump) {
    // A four-byte jump word at 0xFFFFFFFE would run past the top of the address space, so none can
    // be written. Begin is mapped here, and so, unlike with the unmapped ring, PUT is still set to
    // its offset 0.
    setup_ring(0xFFFFFFFEu);
    WalkingClock clock(0x80);
    cellGcm_fifo_recycle(CTX_ADDR);
    EXPECT_EQ(vm_peek32(PUT), 0u);
    EXPECT_EQ(vm_peek32(CTX_ADDR + 8), IO_AREA);
}

// The main-table row of cellGcmSetupContext takes no host routines from the guest's r7 and r8: it
// allocates from the runner's bump allocator and stores with the guest store, as _cellGcmInitBody.
TEST_F(GcmContext, SetupContextRowIgnoresTheGuestsRoutineArguments) {
    // The fifth and sixth arguments are junk that would crash if called as host routines. The IO
    // address is 0, so the area has to come from the row's own allocator as well.
    uint64_t ctx = cellGcmSetupContext_hle(CURRENT_VAR, 0, 0x100000, 0, 0xDEADBEEFull, 0x12345678ull, 0, 0);
    ASSERT_NE(ctx, 0u);
    EXPECT_GE(ctx, GUEST_BUMP_START);
    EXPECT_LT(ctx, GUEST_BUMP_END);
    EXPECT_EQ(vm_peek32(CURRENT_VAR), static_cast<uint32_t>(ctx));
    // The area's address is not known beforehand, so it is read back from the context; the end is
    // then one default segment of 0x10000 further on.
    uint32_t begin = vm_peek32(static_cast<uint32_t>(ctx));
    EXPECT_EQ(gcm_ea_to_io(begin), 0u);
    EXPECT_EQ(vm_peek32(static_cast<uint32_t>(ctx) + 4), begin + 0x10000);
    // cellGcmInit installed the SPU observer of the command front end.
    EXPECT_EQ(spu_put_hook.load(), &gcm_note_spu_write);
}

}  // namespace
