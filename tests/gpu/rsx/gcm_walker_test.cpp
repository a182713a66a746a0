// The command walker on streams written into guest memory, with a recording backend.
#include "rsx_test_util.h"

#include "gpu/rsx/gcm_resync.h"
#include "gpu/rsx/gcm_time.h"
#include "libs/gcm/gcm_hle.h"
#include "libs/gcm/gcm_tables.h"

#include <cstdlib>
#include <cstring>

namespace {

using namespace rsx_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Time as the walker sees it, in milliseconds. It moves only when a test adds to it, so park and
// acquire timeouts fall on a chosen walk whatever the speed of the host. No test sets it back: the
// value carries over between tests, so they may rely on differences but not on the absolute time.
uint64_t g_now_ms = 1000;
uint64_t fake_ms() {
    return g_now_ms;
}

// Fixture for tests that walk real command words. A test writes words with fifo, moves PUT with
// put(), calls walk() and then checks GET, REF, the stop reason or the calls logged in rec.
class Walker : public testing::Test {
protected:
    void SetUp() override {
        setup_gcm();
        gcm_tick_ms_hook = fake_ms;
        rsx_set_backend(&rec.ops);
    }
    // The backend table lives inside rec, which dies with the fixture, so the global backend
    // pointer has to be cleared here or it would dangle into the next test. The clock hook is
    // global too.
    void TearDown() override {
        rsx_set_backend(nullptr);
        gcm_tick_ms_hook = nullptr;
    }
    Recorder rec;
    FifoWriter fifo;
};

// The walk must leave three things in step: its own GET, the GET word in guest memory, and REF.
// The publish count of 1 shows that the single reference reached guest memory once.
TEST_F(Walker, ReferenceIsPublishedAtTheEndOfTheWalk) {
    fifo.nop().reference(7);
    fifo.put();
    walk();
    EXPECT_EQ(gcm_walker_get(), fifo.io);
    EXPECT_EQ(vm_peek32(GET_ADDR), fifo.io);
    EXPECT_EQ(vm_peek32(REF_ADDR), 7u);
    EXPECT_EQ(gcm_ref_publish_count(), 1);
    EXPECT_STREQ(gcm_walker_view().stop_reason, "caught-up");
}

TEST_F(Walker, CallReturnsAfterTheCallWordAndANestedCallLosesTheFirstReturn) {
    // Main stream at 0: CALL 0x1000, SET_REFERENCE 1. Subroutine at 0x1000: SET_REFERENCE 2, RETURN.
    fifo.call(0x1000).reference(1);
    uint32_t end = fifo.io;
    FifoWriter sub{0x1000};
    sub.reference(2).ret();
    vm_write32(PUT_ADDR, end);
    walk();
    EXPECT_EQ(gcm_walker_get(), end);
    EXPECT_EQ(gcm_fence_pending(), 1u);  // 2 published at the end of the walk, 1 still queued
    EXPECT_EQ(vm_peek32(REF_ADDR), 2u);
    // One publish releases one queued value, in stream order. The walk released 2 from the
    // subroutine, and this call releases the 1 that followed the CALL word.
    gcm_fence_publish();
    EXPECT_EQ(vm_peek32(REF_ADDR), 1u);

    // A second CALL before the RETURN overwrites the slot: the inner RETURN comes back to the
    // inner call's successor, the outer RETURN finds no slot and goes to IO 0 (PUT here), and the
    // outer stream's SET_REFERENCE 10 never runs.
    gcm_walker_reset_for_test();
    FifoWriter outer{0x2000};
    outer.call(0x3000).reference(10);
    FifoWriter inner{0x3000};
    inner.call(0x4000).reference(11).ret();
    FifoWriter innermost{0x4000};
    innermost.ret();
    // The slot holds 0x2004 after the outer CALL and 0x3004 after the inner one. The innermost
    // RETURN uses 0x3004 and empties the slot, so reference 11 runs and the next RETURN falls to
    // IO 0. PUT is set to 0 so that the walk ends there as caught up.
    gcm_walker_set_get(0x2000);
    vm_write32(PUT_ADDR, 0);
    walk();
    EXPECT_EQ(gcm_walker_get(), 0u);
    EXPECT_EQ(gcm_walker_view().return_slot, 0u);
    EXPECT_EQ(vm_peek32(REF_ADDR), 11u);
    EXPECT_EQ(gcm_fence_pending(), 0u);
}

TEST_F(Walker, JumpToItselfParksEveryWalkUntilTheTimeRunsOut) {
    fifo.io = 0x100;
    // The jump takes 0x100 and the two words after it end at 0x10C, which is the PUT value named
    // in the resync message.
    fifo.jump(0x100).nop().nop();
    fifo.put();
    gcm_walker_set_get(0x100);
    for (int i = 0; i < 3; i++) {
        walk();
        EXPECT_STREQ(gcm_walker_view().stop_reason, "parked");
        EXPECT_EQ(gcm_walker_get(), 0x100u);
        g_now_ms += 10;
    }
    // The first three walks come at 0, 10 and 20 ms and stay parked. With the 10 ms added by the
    // last loop pass and these 50, the fourth comes 80 ms after the first and is past the park
    // limit.
    g_now_ms += 50;
    CaptureStderr();
    walk();
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("FIFO resync (jump-park) 0x00000100 -> put 0x0000010C"), std::string::npos) << err;
    EXPECT_EQ(gcm_walker_get(), fifo.io);
}

TEST_F(Walker, UnknownWordResyncsToPutAndRescuesReferencesAndFlips) {
    ASSERT_EQ(cellGcmSetDisplayBuffer(1, 0, 1280 * 4, 1280, 720), 0u);
    // The unknown word is first, so both references lie in the stretch that the resync jumps over.
    // They reach REF only because the resync searches the skipped words and queues what it finds;
    // without that, a guest waiting for 0x12 would wait forever.
    fifo.word(0x60000000u).reference(0x11).reference(0x12).word(0xFEAD0101u).nop().nop();
    fifo.put();
    CaptureStderr();
    walk();
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err.find("[FIFOUW]"), std::string::npos);  // only with RTT_DUMP
    EXPECT_NE(err.find("[FIFODUMP]"), std::string::npos);
    EXPECT_NE(err.find("FIFO resync (unknown-word)"), std::string::npos) << err;
    EXPECT_NE(err.find("resync rescued 2 fence(s)"), std::string::npos) << err;
    EXPECT_EQ(gcm_walker_get(), fifo.io);
    // The first rescued reference is published at the end of the walk, the second stays queued.
    EXPECT_EQ(vm_peek32(REF_ADDR), 0x11u);
    gcm_fence_publish();
    EXPECT_EQ(vm_peek32(REF_ADDR), 0x12u);
}

TEST_F(Walker, PresentSlotModeStopsAtADrawButRunsTheSynchronisationMethods) {
    fifo.method(0x1D6C, {0x20}).method(0x1D70, {0x11223344}).method(0x6C, {0xAABBCCDD});
    // Address of the header that opens the draw. The walk has to stop on it and not after it, so
    // that the next ordinary walk sees the whole begin, arrays, end sequence.
    uint32_t draw = fifo.io;
    fifo.method(0x1808, {5}).method(0x1814, {0x02000000}).method(0x1808, {0});
    fifo.put();
    walk_to_flip();
    EXPECT_STREQ(gcm_walker_view().stop_reason, "present-slot");
    EXPECT_EQ(gcm_walker_get(), draw);
    // The back-end release swaps bytes 0 and 2; the FIFO release stores the word as it stands.
    EXPECT_EQ(vm_peek32(GCM_CONTROL_BASE + 0x20), 0x11443322u);
    EXPECT_EQ(vm_peek32(GCM_CONTROL_BASE + 0x0), 0xAABBCCDDu);
    EXPECT_TRUE(rec.only("draw").empty());
    walk();
    // The arrays word packs the count less one in its top byte and the first vertex below it:
    // 0x02000000 is first 0, count 3.
    EXPECT_EQ(rec.only("draw"), std::vector<std::string>{"draw_arrays prim=5 first=0 count=3"});
}

TEST_F(Walker, FifoFlipWordEndsTheWalkWithFullFramesAndContinuesWithout) {
    ASSERT_EQ(cellGcmSetDisplayBuffer(2, 0, 1280 * 4, 1280, 720), 0u);
    for (int full = 1; full >= 0; full--) {
        setenv("GCM_FULL_FRAMES", full ? "1" : "0", 1);
        // The reset makes the new environment value take effect and also takes GET back to 0.
        // Without it the second pass would start behind the flip word and count no second flip.
        gcm_walker_reset_for_test();
        fifo.io = 0;
        fifo.word(0xFEAD0102u);
        uint32_t after = fifo.io;
        // The distance matters: a flip word close to PUT ends the walk even without full frames,
        // so PUT is moved far away to leave the switch as the only difference between the two
        // passes.
        fifo.io = 0x100000;  // 1 MiB of (zero) words behind the flip word
        fifo.reference(3);
        fifo.put();
        walk();
        EXPECT_EQ(cellGcm_current_display_buffer(), 2u);
        if (full) {
            EXPECT_STREQ(gcm_walker_view().stop_reason, "flip");
            EXPECT_EQ(gcm_walker_get(), after);
        } else {
            EXPECT_EQ(gcm_walker_get(), fifo.io);
            EXPECT_EQ(vm_peek32(REF_ADDR), 3u);
        }
    }
    unsetenv("GCM_FULL_FRAMES");
    EXPECT_EQ(cellGcm_flip_request_count(), 2u);
    EXPECT_EQ(cellGcm_take_flip_pending(), 1u);
}

// GCM_FULL_FRAMES is not set here. The walk still stops behind the flip word because only one
// reference separates it from PUT, and that reference runs on the next walk.
TEST_F(Walker, FlipWordNearPutEndsTheWalk) {
    ASSERT_EQ(cellGcmSetDisplayBuffer(0, 0, 1280 * 4, 1280, 720), 0u);
    fifo.word(0xFEAD0100u);
    uint32_t after = fifo.io;
    fifo.reference(4);
    fifo.put();
    walk();
    EXPECT_STREQ(gcm_walker_view().stop_reason, "flip");
    EXPECT_EQ(gcm_walker_get(), after);
    walk();
    EXPECT_EQ(vm_peek32(REF_ADDR), 4u);
}

TEST_F(Walker, MismatchingAcquireIsPassedOverByDefaultAndHoldsTheWalkWhenAsked) {
    vm_poke32(GCM_CONTROL_BASE + 0x40, 1);
    fifo.method(0x64, {0x40}).method(0x68, {2}).reference(9);
    fifo.put();
    walk();
    EXPECT_EQ(gcm_walker_get(), fifo.io);
    EXPECT_EQ(vm_peek32(REF_ADDR), 9u);

    setenv("GCM_SEMA_ACQUIRE", "1", 1);
    // A limit of 0 means no limit: the three walks below are 1000 ms apart and the acquire still
    // holds.
    setenv("GCM_SEMA_ACQUIRE_MS", "0", 1);
    gcm_walker_reset_for_test();
    FifoWriter again{0x1000};
    again.method(0x64, {0x40});
    // GET has to rest on the header of the acquire itself. Each later walk then reads the
    // semaphore again, and once the word becomes 2 the same command passes and reference 10
    // follows.
    uint32_t acquire = again.io;
    again.method(0x68, {2}).reference(10);
    gcm_walker_set_get(0x1000);
    again.put();
    for (int i = 0; i < 3; i++) {
        walk();
        EXPECT_EQ(gcm_walker_get(), acquire) << i;
        g_now_ms += 1000;
    }
    vm_poke32(GCM_CONTROL_BASE + 0x40, 2);
    walk();
    EXPECT_EQ(gcm_walker_get(), again.io);
    EXPECT_EQ(vm_peek32(REF_ADDR), 10u);
    unsetenv("GCM_SEMA_ACQUIRE");
    unsetenv("GCM_SEMA_ACQUIRE_MS");
}

TEST_F(Walker, AcquireGivesUpAfterItsTime) {
    setenv("GCM_SEMA_ACQUIRE", "1", 1);
    setenv("GCM_SEMA_ACQUIRE_MS", "100", 1);
    rsx_switches_reset();
    fifo.method(0x64, {0x40}).method(0x68, {2}).reference(5);
    fifo.put();
    walk();
    EXPECT_NE(gcm_walker_get(), fifo.io);
    // Exactly the configured time has passed since the walk that began to wait, so the limit is
    // inclusive: at 100 ms the walker already gives up and goes on to the reference.
    g_now_ms += 100;
    CaptureStderr();
    walk();
    EXPECT_NE(GetCapturedStderr().find("[SEMA] acquire off=0x40 == 0x00000002 gave up after 100 ms"),
              std::string::npos);
    EXPECT_EQ(gcm_walker_get(), fifo.io);
    unsetenv("GCM_SEMA_ACQUIRE");
    unsetenv("GCM_SEMA_ACQUIRE_MS");
}

TEST_F(Walker, ReportsGoToTheLocalAreaOrToMainMemory) {
    // The low bits of the argument are a byte offset and a report takes 16 bytes, so 0x40 is
    // report 4 and 0x50 is report 5. The top byte picks the value: 1 stores 0xFFFF here and 2
    // stores 0. Both get a timestamp, and the later one must be larger.
    fifo.method(0x1800, {0x01000040}).method(0x1800, {0x02000050});
    fifo.method(0x1A8, {0xFEED0001}).method(0x1800, {0x01800000});  // main memory at IO 0x800000
    fifo.method(0x1A8, {0xFEED0000}).method(0x1800, {0x01100000});  // local beyond the area: ignored
    fifo.put();
    walk();
    EXPECT_EQ(gcm_report(4).value, 0xFFFFu);
    EXPECT_EQ(gcm_report(5).value, 0u);
    EXPECT_NE(gcm_report(5).timestamp, 0u);
    EXPECT_GT(gcm_report(5).timestamp, gcm_report(4).timestamp);
    // The guest copy the report getters hand out is kept in step.
    EXPECT_EQ(vm_peek32(GCM_CONTROL_BASE + GCM_REPORT_AREA_OFFSET + 16 * 4 + 8), 0xFFFFu);
    EXPECT_EQ(vm_peek64(GCM_CONTROL_BASE + GCM_REPORT_AREA_OFFSET + 16 * 5), gcm_report(5).timestamp);
    // Layout of a report in guest memory: a 64-bit timestamp at 0, the value at 8 and a zero word
    // at 12.
    uint32_t main = IO_EA + 0x800000;
    EXPECT_EQ(vm_peek32(main + 8), 0xFFFFu);
    EXPECT_EQ(vm_peek32(main + 12), 0u);
    EXPECT_NE(vm_peek64(main), 0u);
}

TEST_F(Walker, CommandAcrossAnIoPageBoundaryIsReadWordByWord) {
    // IO page 1 maps to a guest page far from page 0's.
    ASSERT_EQ(cellGcmUnmapIoAddress_hle(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    cellGcm_syscall_iomap(IO_EA, 0, 0x100000);
    cellGcm_syscall_iomap(0x0C000000u, 0x100000, 0x100000);
    fifo.io = 0xFFFF8;
    fifo.word(4u << 18 | 0x1C00u);  // vertex data of attribute 0, four words
    fifo.word(0x3F800000u);
    vm_poke32(0x0C000000u, 0x40000000u);
    vm_poke32(0x0C000004u, 0x40400000u);
    vm_poke32(0x0C000008u, 0x40800000u);
    gcm_walker_set_get(0xFFFF8);
    // The header at 0xFFFF8 and its four data words take 20 bytes, which ends at 0x10000C. The
    // header and the value 1.0 lie in page 0, and 2.0, 3.0 and 4.0 in page 1.
    vm_write32(PUT_ADDR, 0x10000C);
    walk();
    const RsxState *st = rsx_state();
    EXPECT_EQ(st->vertex_data[0][0], 1.0f);
    EXPECT_EQ(st->vertex_data[0][1], 2.0f);
    EXPECT_EQ(st->vertex_data[0][2], 3.0f);
    EXPECT_EQ(st->vertex_data[0][3], 4.0f);
    EXPECT_EQ(gcm_walker_get(), 0x10000Cu);

    // With the second page unmapped the command ends early, and GET still passes it.
    cellGcm_syscall_iounmap(0x100000, 0x100000);
    // A marker in a component whose data word lies in the unmapped page. It must survive: words
    // that cannot be read are left out, not stored as zero.
    rsx_state()->vertex_data[1][1] = 9.0f;
    gcm_walker_set_get(0xFFFF8);
    vm_poke32(IO_EA + 0xFFFF8, 4u << 18 | 0x1C10u);
    vm_poke32(IO_EA + 0xFFFFC, 0x3F800000u);
    vm_write32(PUT_ADDR, 0x10000C);
    CaptureStderr();
    walk();
    GetCapturedStderr();
    EXPECT_EQ(st->vertex_data[1][0], 1.0f);
    EXPECT_EQ(st->vertex_data[1][1], 9.0f);
}

TEST_F(Walker, DrawsAndStateSlotsReachTheBackendInOrder) {
    fifo.method(0x210, {0x100000}).method(0x1808, {5}).method(0x1814, {0x02000000}).method(0x1808, {0});
    fifo.method(0x1A0C, {0x80001234}).method(0x1808, {4}).method(0x1824, {0x00000010}).method(0x1808, {0});
    fifo.method(0x1D90, {0xFF00FF00}).method(0x1D8C, {0xFFFFFF05}).method(0x1D94, {0xF3});
    fifo.put();
    walk();
    // The first draw sends the full set of state calls. The second sends only the texture unit
    // touched in between, as the rest has not changed. In the clear, 0xFFFFFF05 splits into 24
    // bits of depth, all ones and so 1.0, and stencil 5.
    std::vector<std::string> want = {"set_render_target",
                                     "set_viewport",
                                     "set_blend",
                                     "set_depth_stencil",
                                     "set_color_mask",
                                     "set_alpha_test",
                                     "set_shader",
                                     "set_vertex_attribs",
                                     "draw_arrays prim=5 first=0 count=3",
                                     "bind_texture unit=0 offset=00000000",
                                     "draw_indexed prim=4 first=16 count=1",
                                     "clear mask=F3 color=FF00FF00 depth=1000000 stencil=5"};
    EXPECT_EQ(rec.calls, want);
}

TEST_F(Walker, SubchannelSevenUserCommandsAndTheFlipMethod) {
    ASSERT_EQ(cellGcmSetDisplayBuffer(3, 0, 1280 * 4, 1280, 720), 0u);
    fifo.method(0xB04, {0x55}, 7);
    fifo.put();
    walk();
    // Bit 32 marks the command as pending and the low word carries its argument.
    EXPECT_EQ(gcm_flip_view().pending_user, (1ull << 32) | 0x55);
    fifo.method(0x920, {3}, 7);
    fifo.put();
    uint32_t before = cellGcm_flip_request_count();
    walk();
    EXPECT_EQ(cellGcm_flip_request_count(), before + 1);
    EXPECT_EQ(cellGcm_current_display_buffer(), 3u);
}

// The reference behind the jump is never walked to. It reaches REF because this resync, like the
// one for an unknown word, rescues references between the old position and PUT.
TEST_F(Walker, JumpToAnUnmappedPageResyncs) {
    fifo.jump(0x08000000u).reference(1);
    fifo.put();
    CaptureStderr();
    walk();
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("FIFO JUMP to unmapped IO 0x08000000"), std::string::npos) << err;
    EXPECT_NE(err.find("FIFO resync (unmapped-JUMP)"), std::string::npos) << err;
    EXPECT_EQ(gcm_walker_get(), fifo.io);
    EXPECT_EQ(vm_peek32(REF_ADDR), 1u);
}

TEST_F(Walker, GetWithoutMappingGoesToPutAndDrainsTheFlipWords) {
    gcm_walker_set_get(0x08000000u);
    fifo.io = 0x40;
    fifo.put();
    CaptureStderr();
    walk();
    EXPECT_NE(GetCapturedStderr().find("has no IO mapping -- resyncing to put=0x00000040"), std::string::npos);
    EXPECT_STREQ(gcm_walker_view().stop_reason, "no-io-mapping");
    EXPECT_EQ(gcm_walker_get(), 0x40u);
}

TEST_F(Walker, CirclingWalksResyncOnTheFourthFullBudget) {
    // A loop that never reaches PUT: 0 -> JUMP 0 would park; jump between two words instead.
    FifoWriter a{0x1000};
    a.nop().jump(0x2000);
    FifoWriter b{0x2000};
    b.nop().jump(0x1000);
    gcm_walker_set_get(0x1000);
    vm_write32(PUT_ADDR, 0x3000);
    CaptureStderr();
    // Each walk uses up its whole budget inside the loop. Three such walks are tolerated, since a
    // long stream may need several, and the fourth is forced to PUT.
    for (int i = 0; i < 3; i++) {
        walk();
        EXPECT_NE(gcm_walker_get(), 0x3000u) << i;
        EXPECT_EQ(gcm_walker_view().budget_exhausted, 1u);
    }
    walk();
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("FIFO walker circling"), std::string::npos) << err;
    EXPECT_EQ(gcm_walker_get(), 0x3000u);
}

TEST_F(Walker, CirclingDetectorOffWithZeroPasses) {
    setenv("GCM_FIFO_CIRCLE_PASSES", "0", 1);
    rsx_switches_reset();
    FifoWriter a{0x1000};
    a.nop().jump(0x2000);
    FifoWriter b{0x2000};
    b.nop().jump(0x1000);
    gcm_walker_set_get(0x1000);
    vm_write32(PUT_ADDR, 0x3000);
    // Six walks go past the fourth, where the default setting resyncs, but stay short of the
    // eighth, where the stuck-GET detector could step in.
    for (int i = 0; i < 6; i++) walk();
    EXPECT_NE(gcm_walker_get(), 0x3000u);
    unsetenv("GCM_FIFO_CIRCLE_PASSES");
}

// A RETURN without a slot at GET 0 brings every walk back to where it began; with the circling
// detector off, the stuck-GET detector resyncs on the eighth such walk.
TEST_F(Walker, StuckGetResyncsOnTheEighthStandingWalk) {
    setenv("GCM_FIFO_CIRCLE_PASSES", "0", 1);
    rsx_switches_reset();
    vm_write32(PUT_ADDR, 0x100);
    FifoWriter w{0};
    w.ret();
    CaptureStderr();
    for (int i = 0; i < 7; i++) {
        walk();
        EXPECT_EQ(gcm_walker_get(), 0u) << i;
    }
    walk();
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("FIFO resync (stuck-get) 0x00000000 -> put 0x00000100"), std::string::npos) << err;
    EXPECT_EQ(gcm_walker_get(), 0x100u);
    unsetenv("GCM_FIFO_CIRCLE_PASSES");
}

TEST_F(Walker, ResyncLandsOnAnSpuBlockJustBeforePut) {
    fifo.io = 0x400;
    fifo.put();
    // The block runs from 0x200 up to 0x3F0, so its end is 16 bytes short of PUT at 0x400.
    gcm_note_spu_write(IO_EA + 0x200, 0x1F0);  // {0x200, 0x3F0}: 16 bytes before PUT
    gcm_walker_set_get(0x08000000u);            // unmapped GET: the walker goes to PUT itself
    walk();
    EXPECT_EQ(gcm_walker_get(), 0x400u);
    // An unknown word does go through the resync, which prefers the SPU block.
    vm_poke32(IO_EA + 0x100, 0x60000000u);
    gcm_walker_set_get(0x100);
    CaptureStderr();
    walk();
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("resync landing on SPU pushbuffer 0x00000200 (put 0x00000400)"), std::string::npos) << err;
    EXPECT_EQ(gcm_walker_get(), 0x200u);

    // A block that ends 128 bytes before PUT is too far away.
    gcm_spu_push_ranges_clear();
    gcm_note_spu_write(IO_EA + 0x200, 0x180);
    vm_poke32(IO_EA + 0x100, 0x60000000u);
    gcm_walker_set_get(0x100);
    CaptureStderr();
    walk();
    GetCapturedStderr();
    EXPECT_EQ(gcm_walker_get(), 0x400u);
}

TEST_F(Walker, SpuWritesExtendTheLastRangeAndStayInsideTheirMapping) {
    gcm_note_spu_write(IO_EA + 0x100, 0x80);
    // This write starts at 0x180, just where the first one ended, so it lengthens range 0 to 0x1C0
    // and takes no new entry.
    gcm_note_spu_write(IO_EA + 0x180, 0x40);
    EXPECT_EQ(gcm_spu_push_next(), 1u);
    EXPECT_EQ(gcm_spu_push_range(0).start, 0x100u);
    EXPECT_EQ(gcm_spu_push_range(0).end, 0x1C0u);
    gcm_note_spu_write(IO_EA + IO_SIZE - 0x10, 0x20);  // runs past the mapping: nothing
    gcm_note_spu_write(IO_EA + 0x1000, 0);             // size 0: nothing
    gcm_note_spu_write(IO_EA + 0x1000, 0x40001);       // too large: nothing
    gcm_note_spu_write(0x0B000000u + IO_SIZE, 0x10);   // outside every mapping: nothing
    EXPECT_EQ(gcm_spu_push_next(), 1u);
    // The writes are 0x10000 apart, so none touches the one before and each takes its own entry.
    // With the first range that makes 21, and the index wraps at the size of the table.
    for (int i = 0; i < 20; i++) gcm_note_spu_write(IO_EA + 0x10000 * (i + 1), 0x10);
    EXPECT_EQ(gcm_spu_push_next(), 21u % GCM_SPU_PUSH_RANGES);
}

TEST_F(Walker, TitleRingRunPastItsEndIsRecycled) {
    // The title's own context at 0x0B000000 with a callback that is not the system's.
    constexpr uint32_t VAR = 0x0B000100u, CTX = 0x0B000000u, CB = 0x0B000020u;
    uint32_t begin = IO_EA + 0x10000, end = begin + 0x1000;
    // Bump allocator for guest memory: each request is rounded up to whole MiB, so 0x10000 bytes
    // advance next by 0x100000. next is static so that repeated calls return separate areas.
    auto alloc = [](uint32_t size, uint32_t) -> uint32_t {
        static uint32_t next = 0x0B100000u;
        uint32_t a = next;
        next += (size + 0xFFFFF) & ~0xFFFFFu;
        return a;
    };
    cellGcmSetupContext(VAR, 0x10000, IO_SIZE, IO_EA, alloc, [](uint32_t a, uint32_t v) { vm_write32(a, v); });
    // These stores come after the setup so that the title's context replaces what the setup left.
    // Its words are begin, end, current and callback; current equal to end means the ring is full.
    vm_poke32(VAR, CTX);
    vm_poke32(CTX + 0, begin);
    vm_poke32(CTX + 4, end);
    vm_poke32(CTX + 8, end);
    vm_poke32(CTX + 12, CB);
    vm_poke32(CB, 0x00012340u);
    FifoWriter w{0x10000};
    w.reference(6);
    w.put();
    gcm_walker_set_get(0x10000);
    CaptureStderr();
    walk();
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("recycled the title's own ring"), std::string::npos) << err;
    // A JUMP word, 0x20000000 with the IO offset 0x10000 of the ring's start, now closes the ring.
    // Current, PUT and GET all return to that start, so the ring reads as empty and the title can
    // fill it again.
    EXPECT_EQ(vm_peek32(end - 4), 0x20010000u);
    EXPECT_EQ(vm_peek32(CTX + 8), begin);
    EXPECT_EQ(vm_peek32(PUT_ADDR), 0x10000u);
    EXPECT_EQ(gcm_walker_get(), 0x10000u);
}

}  // namespace

namespace {

// Without a system context and without the RSX system calls' bring-up nothing walks.
TEST(WalkerDisabled, NothingIsReadOrPublished) {
    // No fixture here: the shared setup would leave the walker enabled, so the test reserves
    // memory and initialises only what it needs.
    ASSERT_TRUE(vm_reserve());
    ASSERT_EQ(cellGcmInit(0x10000, rsx_test::IO_SIZE, rsx_test::IO_EA), 0u);
    rsx_test::FifoWriter fifo;
    fifo.reference(5);
    fifo.put();
    EXPECT_FALSE(cellGcm_fifo_has_work());
    rsx_test::walk();
    EXPECT_EQ(vm_peek32(rsx_test::REF_ADDR), 0u);
    EXPECT_EQ(vm_peek32(rsx_test::GET_ADDR), 0u);
    // Bring-up is the only thing that changes between the two walks. The same words, still at GET
    // 0, now count as work and the reference is published.
    cellGcm_syscall_bringup(0);
    EXPECT_TRUE(cellGcm_fifo_has_work());
    rsx_test::walk();
    EXPECT_EQ(vm_peek32(rsx_test::REF_ADDR), 5u);
    EXPECT_FALSE(cellGcm_fifo_has_work());
}

}  // namespace
