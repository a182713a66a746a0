// Flips, vblank and the handler pump with scripted ticks and a recording guest-call hook; the fence
// queue and REF publication; the ring recycle against a walking and a stuck frame clock.
#include "libs/gcm/gcm_flip.h"

#include "gpu/rsx/gcm_walker.h"
#include "libs/gcm/gcm_context.h"
#include "libs/gcm/gcm_fifo.h"
#include "libs/gcm/gcm_hle.h"
#include "libs/gcm/gcm_hooks.h"
#include "platform/platform_thread.h"
#include "runtime/hle/hle.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Offset n in the IO region is guest address IO_EA + n. PUT, GET and the jump words hold offsets,
// while the context holds addresses, so PUT = 0x100 stands for IO_EA + 0x100.
constexpr uint32_t IO_EA = 0x0A000000u;
// A context written by hand as three words: +0 begin, +4 end, +8 current, all guest addresses.
constexpr uint32_t CTX = 0x0B000000u;
// These addresses identify the handlers in the recorded calls. No guest code runs behind them,
// because the hook answers each call.
constexpr uint32_t VBLANK_OPD = 0x0B000100u, FLIP_OPD = 0x0B000108u, USER_OPD = 0x0B000110u;
constexpr uint32_t REF = GCM_CONTROL_BASE + GCM_REF_OFFSET;
constexpr uint32_t PUT = GCM_CONTROL_BASE + GCM_PUT_OFFSET;

struct HandlerCall {
    uint32_t opd;
    uint64_t r3;
    std::thread::id thread;
};
std::mutex g_calls_lock;
std::vector<HandlerCall> g_calls;
// A non-zero value keeps a handler running for a while, which widens the window in which a second
// pumping thread could deliver the same event again.
std::atomic<int> g_handler_sleep_ms{0};

// Sleeps before taking the lock, so two handlers running at once overlap instead of queueing on
// the mutex. Only a1, the guest's r3, is kept from the arguments.
uint64_t recording_hook(uint32_t opd, uint64_t a1, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                        uint64_t) {
    if (int ms = g_handler_sleep_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::lock_guard<std::mutex> hold(g_calls_lock);
    g_calls.push_back(HandlerCall{opd, a1, std::this_thread::get_id()});
    return 0;
}

// Returns a copy taken under the lock, so a test can index the result without holding the mutex.
std::vector<HandlerCall> calls() {
    std::lock_guard<std::mutex> hold(g_calls_lock);
    return g_calls;
}

// Keeps the low 32 bits, so an error code compares equal whatever the upper half of the 64-bit
// result holds.
uint32_t code(uint64_t r3) {
    return static_cast<uint32_t>(r3);
}

class Flips : public testing::Test {
protected:
    // A failed ASSERT in here makes gtest skip the test body. The handlers are registered before
    // the hook is installed, and the call list is cleared last, so each test starts with no
    // recorded calls.
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        ASSERT_EQ(cellGcmInit(0x10000, 0x1000000, IO_EA), 0u);
        cellGcm_syscall_bringup(0);
        gcm_walker_reset_for_test();
        // Ids 0 to 2 get a buffer at 0, 0x100000 and 0x200000. Tests rely on every other id being
        // unregistered.
        for (uint32_t id = 0; id < 3; id++) ASSERT_EQ(cellGcmSetDisplayBuffer(id, 0x100000 * id, 5120, 1280, 720), 0u);
        for (uint32_t opd : {VBLANK_OPD, FLIP_OPD, USER_OPD}) vm_poke32(opd, 0x10000 + opd);
        cellGcmSetVBlankHandler_hle(VBLANK_OPD, 0, 0, 0, 0, 0, 0, 0);
        cellGcmSetFlipHandler_hle(FLIP_OPD, 0, 0, 0, 0, 0, 0, 0);
        cellGcmSetUserHandler_hle(USER_OPD, 0, 0, 0, 0, 0, 0, 0);
        guest_call_hook = recording_hook;
        // A context with its buffer at the start of the IO region.
        vm_poke32(CTX + 0, IO_EA);
        // Leaves 0x10000 bytes, enough for the FIFO forms to write their words. Tests of the
        // direct fallback lower this end.
        vm_poke32(CTX + 4, IO_EA + 0x10000);
        vm_poke32(CTX + 8, IO_EA);
        g_calls.clear();
    }
    // The variable is removed before the switches are reset, so that switches read afterwards find
    // it unset and the next test gets the default handler timing.
    void TearDown() override {
        guest_call_hook = nullptr;
        unsetenv("GCM_FLIPCB_ONTICK");
        gcm_flip_reset_switches();
    }
    uint32_t status() { return code(cellGcmGetFlipStatus_hle(0, 0, 0, 0, 0, 0, 0, 0)); }
};

// Completion takes two steps in order: a tick marks the flip as due, then a pump changes the
// status and calls the handler. A pump before the tick, or a tick without a pump, leaves it
// WAITING. The handler therefore runs twice, with r3 = 0 at the request and r3 = 1 on completion.
TEST_F(Flips, DirectFlipIsDoneAfterATickAndAPump) {
    uint32_t before = cellGcm_flip_request_count();
    ASSERT_EQ(cellGcmSetFlipCommand_hle(1, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(cellGcm_flip_request_count(), before + 1);
    EXPECT_EQ(cellGcm_current_display_buffer(), 1u);
    EXPECT_EQ(status(), GCM_FLIP_STATUS_WAITING);
    // The request called the flip handler at once with r3 = 0.
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].opd, FLIP_OPD);
    EXPECT_EQ(calls()[0].r3, 0u);
    cellGcm_run_pending_handlers();
    EXPECT_EQ(status(), GCM_FLIP_STATUS_WAITING);  // no tick yet
    cellGcmTickFlip();
    EXPECT_EQ(status(), GCM_FLIP_STATUS_WAITING);  // the tick alone does not change the status
    cellGcm_run_pending_handlers();
    EXPECT_EQ(status(), GCM_FLIP_STATUS_DONE);
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[1].opd, FLIP_OPD);
    EXPECT_EQ(calls()[1].r3, 1u);
}

// Neither 5 nor 9 was registered in SetUp. A refused request must leave no trace: if it were
// counted or made the status WAITING, a guest would wait for a flip that never comes.
TEST_F(Flips, UnregisteredBufferIsRefusedAndCountsNothing) {
    uint32_t before = cellGcm_flip_request_count();
    EXPECT_EQ(code(cellGcmSetFlipCommand_hle(5, 0, 0, 0, 0, 0, 0, 0)), 0x80210703u);
    EXPECT_EQ(code(cellGcmSetFlipCommand_hle(9, 0, 0, 0, 0, 0, 0, 0)), 0x80210703u);
    EXPECT_EQ(cellGcm_flip_request_count(), before);
    EXPECT_EQ(status(), GCM_FLIP_STATUS_DONE);
}

TEST_F(Flips, FifoFlipCompletesAfterTheWalkerDrainedItsWord) {
    ASSERT_EQ(_cellGcmSetFlipCommand_hle(CTX, 2, 0, 0, 0, 0, 0, 0), 0u);
    // The flip word is 0xFEAD0100 with the buffer id in the low bits, so id 2 gives 0xFEAD0102. It
    // takes one word, hence current moves by 4.
    EXPECT_EQ(vm_peek32(IO_EA), 0xFEAD0102u);
    EXPECT_EQ(vm_peek32(CTX + 8), IO_EA + 4);
    EXPECT_EQ(gcm_flip_view().fifo_written, 1u);
    EXPECT_EQ(status(), GCM_FLIP_STATUS_WAITING);
    // This tick comes while the word is still in the ring, so it must not complete the flip.
    // Completion needs a tick after the walker has drained the word, as the second tick below
    // shows.
    cellGcmTickFlip();
    cellGcm_run_pending_handlers();
    EXPECT_EQ(status(), GCM_FLIP_STATUS_WAITING);  // not drained yet
    // PUT is the offset just past the last word to run. With the word at offset 0, a PUT of 4
    // hands exactly that word to the walker.
    vm_write32(PUT, 4);
    cellGcm_rsx_process_fifo();
    EXPECT_EQ(gcm_flip_view().fifo_drained, 1u);
    EXPECT_EQ(cellGcm_current_display_buffer(), 2u);
    cellGcmTickFlip();
    cellGcm_run_pending_handlers();
    EXPECT_EQ(status(), GCM_FLIP_STATUS_DONE);
}

// Pins the room check at its boundary: with 4100 bytes left nothing is written and the flip goes
// the direct way, with 4104 the word is written. The fallback still returns 0 and still counts as
// a request.
TEST_F(Flips, FifoFlipNeedsRoomForItsWord) {
    vm_poke32(CTX + 4, IO_EA + 4100);
    uint32_t before = cellGcm_flip_request_count();
    ASSERT_EQ(_cellGcmSetFlipCommand_hle(CTX, 1, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(vm_peek32(CTX + 8), IO_EA);
    EXPECT_EQ(gcm_flip_view().fifo_written, 0u);
    EXPECT_EQ(cellGcm_flip_request_count(), before + 1);  // a direct flip instead
    // The refused attempt did not move current, so this one writes at the start of the ring again.
    vm_poke32(CTX + 4, IO_EA + 4104);
    ASSERT_EQ(_cellGcmSetFlipCommand_hle(CTX, 1, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(vm_peek32(IO_EA), 0xFEAD0101u);
    EXPECT_EQ(vm_peek32(CTX + 8), IO_EA + 4);
}

// The acquire has to precede the flip word, or the walker would flip before the label reached its
// value. Four words for the acquire and one for the flip make 20 bytes.
TEST_F(Flips, WaitLabelFormWritesTheAcquireBeforeTheFlipWord) {
    ASSERT_EQ(_cellGcmSetFlipCommandWithWaitLabel_hle(CTX, 1, 3, 0x77, 0, 0, 0, 0), 0u);
    // A method header is the argument count shifted left by 18, plus the method: 1 << 18 | 0x64 is
    // 0x00040064. Its argument is the label's byte offset at 16 bytes a label, so label 3 gives
    // 0x30.
    EXPECT_EQ(vm_peek32(IO_EA + 0), 0x00040064u);
    EXPECT_EQ(vm_peek32(IO_EA + 4), 3u << 4);
    EXPECT_EQ(vm_peek32(IO_EA + 8), 0x00040068u);
    EXPECT_EQ(vm_peek32(IO_EA + 12), 0x77u);
    EXPECT_EQ(vm_peek32(IO_EA + 16), 0xFEAD0101u);
    EXPECT_EQ(vm_peek32(CTX + 8), IO_EA + 20);
    // Without room it stores the label and flips directly.
    vm_poke32(CTX + 4, vm_peek32(CTX + 8) + 100);
    // Only 100 bytes are left, so no acquire can be written. The value is stored straight into
    // label 4, at byte offset 64, and current stays where it was.
    ASSERT_EQ(_cellGcmSetFlipCommandWithWaitLabel_hle(CTX, 2, 4, 0x99, 0, 0, 0, 0), 0u);
    EXPECT_EQ(vm_peek32(GCM_CONTROL_BASE + 16 * 4), 0x99u);
    EXPECT_EQ(vm_peek32(CTX + 8), IO_EA + 20);
    // Buffer 1 is registered, so the refusal comes from label index 256 alone.
    EXPECT_EQ(code(cellGcmSetFlipCommandWithWaitLabel_hle(1, 256, 0, 0, 0, 0, 0, 0)), 0x80210703u);
}

// With the switch on, the request no longer calls the handler with r3 = 0. The single call comes
// from the pump after a tick, with r3 = 1.
TEST_F(Flips, FlipHandlerOnlyFromThePumpWithOnTick) {
    setenv("GCM_FLIPCB_ONTICK", "1", 1);
    // SetUp has already used the gcm calls, so the switches are reset after the variable is set
    // for it to take effect.
    gcm_reset_switches_for_test();
    ASSERT_EQ(cellGcmSetFlipCommand_hle(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_TRUE(calls().empty());
    cellGcmTickFlip();
    cellGcm_run_pending_handlers();
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].r3, 1u);
}

// Ticks are not queued: two before a pump merge into one pending event, and the handler gets the
// count as it stands at delivery. The second pump finds nothing left.
TEST_F(Flips, TwoVblankTicksDeliverTheHandlerOnceWithTheCurrentCount) {
    cellGcmTickVBlank();
    cellGcmTickVBlank();
    cellGcm_run_pending_handlers();
    cellGcm_run_pending_handlers();
    std::vector<HandlerCall> c = calls();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opd, VBLANK_OPD);
    EXPECT_EQ(c[0].r3, cellGcm_vblank_count());
    // Read after the handler's r3 was checked, because this call returns one more each time even
    // though nothing ticks in between: n, n + 1, n + 2.
    uint64_t n = cellGcmGetVBlankCount_hle(0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(cellGcmGetVBlankCount_hle(0, 0, 0, 0, 0, 0, 0, 0), n + 1);
    EXPECT_EQ(cellGcmGetVBlankCount_hle(0, 0, 0, 0, 0, 0, 0, 0), n + 2);
}

// An event has to be claimed before its handler runs. If it were cleared only afterwards, the
// second thread would still find it pending during the 50 ms sleep and deliver it again, giving
// two calls.
TEST_F(Flips, TwoThreadsPumpingDeliverEachEventOnce) {
    g_handler_sleep_ms = 50;
    for (int round = 0; round < 3; round++) {
        g_calls.clear();
        cellGcmTickVBlank();
        // Both threads spin on this flag, so they enter the pump almost together. Otherwise the
        // first could be finished before the second was even created.
        std::atomic<int> go{0};
        std::thread a([&] {
            while (go.load() == 0) std::this_thread::yield();
            cellGcm_run_pending_handlers();
        });
        std::thread b([&] {
            while (go.load() == 0) std::this_thread::yield();
            cellGcm_run_pending_handlers();
        });
        go = 1;
        a.join();
        b.join();
        EXPECT_EQ(calls().size(), 1u) << round;
    }
    // The delay is a global that SetUp does not reset, so it would slow the handlers of later
    // tests.
    g_handler_sleep_ms = 0;
}

TEST_F(Flips, QueuedUserCommandRunsOnTheNextCallingThread) {
    EXPECT_EQ(cellGcmQueueUserCommand_hle(5, 0, 0, 0, 0, 0, 0, 0), 5u);
    std::thread t([] { cellGcm_run_pending_handlers(); });
    // The id is taken before join(), since a joined std::thread reports the empty id.
    std::thread::id id = t.get_id();
    t.join();
    std::vector<HandlerCall> c = calls();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opd, USER_OPD);
    EXPECT_EQ(c[0].r3, 5u);
    EXPECT_EQ(c[0].thread, id);
}

// Firmware calls and sleeps reach the handlers through the core's hook, which registration fills:
// each kind of pending event alone leads to its handler, and nothing pending to no call.
TEST_F(Flips, TheCoresHookRunsWhatEitherPendingWordHolds) {
    // Fills the process-wide hooks, so that hle_run_pending_handlers reaches the gcm pump. The
    // other tests in this fixture call that pump directly.
    gcm_register();
    hle_run_pending_handlers();
    EXPECT_TRUE(calls().empty());
    cellGcmTickVBlank();
    hle_run_pending_handlers();
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].opd, VBLANK_OPD);
    EXPECT_EQ(cellGcmQueueUserCommand_hle(7, 0, 0, 0, 0, 0, 0, 0), 7u);
    hle_run_pending_handlers();
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[1].opd, USER_OPD);
    EXPECT_EQ(calls()[1].r3, 7u);
    hle_run_pending_handlers();
    EXPECT_EQ(calls().size(), 2u);
    // The hooks belong to the process and TearDown does not touch them, so they are cleared here
    // to keep them from staying set for later tests.
    hle_hooks.run_pending_handlers.store(nullptr);
    vm_hooks.put_stored.store(nullptr);
    vm_hooks.ref_polled.store(nullptr);
}

// No pump runs in this test, so the wait ends on the tick alone, while the flip status would also
// need a pump. The 60 and 30 ms bounds leave slack around the 64 ms limit for timer and scheduling
// error.
TEST_F(Flips, WaitFlipEndsOnceTheTickCaughtUp) {
    ASSERT_EQ(cellGcmSetFlipCommand_hle(1, 0, 0, 0, 0, 0, 0, 0), 0u);
    auto t0 = std::chrono::steady_clock::now();
    cellGcmSetWaitFlip_hle(0, 0, 0, 0, 0, 0, 0, 0);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(60));  // nothing ticked: the full 64 ms
    cellGcmTickFlip();
    t0 = std::chrono::steady_clock::now();
    cellGcmSetWaitFlip_hle(0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
}

// After a reset only a real flip brings the status back to DONE; a tick with no flip behind it
// must not. PrepareFlip differs from a flip command in that it sets DONE and the current buffer
// with neither tick nor pump.
TEST_F(Flips, ResetFlipStatusWaitsForAFlipAndPrepareFlipIsDoneAtOnce) {
    cellGcmResetFlipStatus_hle(0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(status(), GCM_FLIP_STATUS_WAITING);
    cellGcmTickFlip();
    cellGcm_run_pending_handlers();
    EXPECT_EQ(status(), GCM_FLIP_STATUS_WAITING);  // nothing flipped
    ASSERT_EQ(cellGcmSetFlipCommand_hle(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    cellGcmTickFlip();
    cellGcm_run_pending_handlers();
    EXPECT_EQ(status(), GCM_FLIP_STATUS_DONE);
    cellGcmResetFlipStatus_hle(0, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_EQ(cellGcmSetPrepareFlip_hle(0, 2, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(status(), GCM_FLIP_STATUS_DONE);
    EXPECT_EQ(cellGcm_current_display_buffer(), 2u);
}

TEST_F(Flips, DisplayInfoIsAGuestCopyKeptInStep) {
    uint32_t info = code(cellGcmGetDisplayInfo_hle(1, 0, 0, 0, 0, 0, 0, 0));
    // Each id has a 16-byte record of four words, offset, pitch, width and height, so id 1 starts
    // 16 bytes into the table.
    EXPECT_EQ(info, GCM_CONTROL_BASE + GCM_DISPLAY_INFO_OFFSET + 16);
    EXPECT_EQ(vm_peek32(info + 0), 0x100000u);
    EXPECT_EQ(vm_peek32(info + 4), 5120u);
    EXPECT_EQ(vm_peek32(info + 8), 1280u);
    EXPECT_EQ(vm_peek32(info + 12), 720u);
    // Registering id 1 again rewrites the same record in place, so a guest that kept the pointer
    // sees the new values. The buffer count below stays 3.
    ASSERT_EQ(cellGcmSetDisplayBuffer(1, 0x200000, 2560, 640, 360), 0u);
    EXPECT_EQ(vm_peek32(info + 0), 0x200000u);
    EXPECT_EQ(vm_peek32(info + 12), 360u);
    // Flip index 9 leads to the record of id 1, whereas GetDisplayInfo does not wrap its id and
    // returns 0 for 8.
    EXPECT_EQ(code(cellGcmGetDisplayBufferByFlipIndex_hle(9, 0, 0, 0, 0, 0, 0, 0)), info);
    EXPECT_EQ(cellGcmGetDisplayInfo_hle(8, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(cellGcmOffsetIsDisplay(0x200000), 1u);
    // Buffer 2 starts at 0x200000 and spans 5120 * 720 = 0x384000 bytes, so 0x300000 lies inside
    // it. The answer is still 0, because only a buffer's starting offset counts.
    EXPECT_EQ(cellGcmOffsetIsDisplay(0x300000), 0u);
    EXPECT_EQ(cellGcm_display_buffer_count(), 3u);
    EXPECT_EQ(cellGcm_take_tex_remap(0x1000), 0u);
}

// ---- Fences ------------------------------------------------------------------------------------

class Fences : public testing::Test {
protected:
    // Empties the fence queue and sets REF to 0, so that any non-zero value read later was
    // published by the test itself.
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        gcm_fifo_reset_for_test();
        vm_poke32(REF, 0);
    }
};

// The queue holds 4096 values. The 4097th push drops the oldest, 100, so the first publish shows
// 101.
TEST_F(Fences, OverflowDropsTheOldestOnceAndSaysSoOnce) {
    CaptureStderr();
    for (uint32_t i = 0; i < 4097; i++) gcm_fence_push(100 + i, 0);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("[cellGcmSys] fence queue overflow -- oldest dropped\n"), std::string::npos);
    // Searches again from just past the first hit, so a second message would be found.
    EXPECT_EQ(err.find("overflow", err.find("overflow") + 1), std::string::npos);
    EXPECT_EQ(gcm_fence_pending(), 4096u);
    gcm_fence_publish();
    EXPECT_EQ(vm_peek32(REF), 101u);
}

// Reading REF through vm_read32 is what drives publication here: a read may publish the next
// value, at most one per 0.2 ms. The 300 us sleeps step safely over that interval.
TEST_F(Fences, PollsPublishOnePerFifthOfAMillisecondAndKickWhenEmpty) {
    for (uint32_t v = 1; v <= 3; v++) gcm_fence_push(v, 0);
    PlatformEvent *kick = cellGcm_fifo_kick_event();
    // Clears any earlier signal, so that the later waits answer for this test's polls only.
    platform_event_reset(kick);
    uint32_t seen = vm_read32(REF);  // the poll publishes the first
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(vm_read32(REF), 1u);  // within 0.2 ms: nothing new
    // A zero timeout only tests the event. Values 2 and 3 are still queued, so there must be no
    // kick yet.
    EXPECT_FALSE(platform_event_wait(kick, 0));
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    EXPECT_EQ(vm_read32(REF), 2u);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    EXPECT_EQ(vm_read32(REF), 3u);
    EXPECT_TRUE(platform_event_wait(kick, 0));  // the last value was published: kick
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    vm_read32(REF);
    EXPECT_TRUE(platform_event_wait(kick, 0));
    // The fourth interval's poll met an empty queue: it kicks but does not count as a publication.
    EXPECT_EQ(gcm_ref_publish_count(), 3);
}

// Pollers and the pusher publish at the same time, yet each value must leave the queue once and in
// order. A poller may miss values between two reads, so its list need not be complete, only
// strictly rising.
TEST_F(Fences, APusherAgainstPollersPublishesEveryValueOnceInOrder) {
    constexpr uint32_t N = 20000;
    std::atomic<bool> done{false};
    std::vector<std::vector<uint32_t>> seen(4);
    std::vector<std::thread> pollers;
    for (int p = 0; p < 4; p++) {
        // p is captured by value, because the loop changes it while the thread runs. Each thread
        // appends only to its own list, and the lists are read after the join.
        pollers.emplace_back([&, p] {
            while (!done.load()) {
                uint32_t v = vm_read32(REF);
                if (seen[p].empty() || seen[p].back() != v) seen[p].push_back(v);
            }
        });
    }
    int64_t start = gcm_ref_publish_count();
    // Waiting while more than 3000 are pending keeps the queue below its 4096 limit. An overflow
    // would drop values and break the count below.
    for (uint32_t v = 1; v <= N; v++) {
        while (gcm_fence_pending() > 3000) std::this_thread::yield();
        gcm_fence_push(v, 0);
        // Every seventh push also publishes directly, so this path competes with the polls.
        if (v % 7 == 0) gcm_fence_publish();
    }
    while (gcm_fence_pending() != 0) gcm_fence_publish();
    done = true;
    for (std::thread &t : pollers) t.join();
    // A lost value would make this less than N, and one published twice would make it more.
    EXPECT_EQ(gcm_ref_publish_count() - start, static_cast<int64_t>(N));
    EXPECT_EQ(vm_peek32(REF), N);
    for (const std::vector<uint32_t> &s : seen) {
        for (size_t i = 1; i < s.size(); i++) ASSERT_LT(s[i - 1], s[i]) << i;
    }
}

// ---- Recycle -----------------------------------------------------------------------------------

class Recycle : public testing::Test {
protected:
    // Leaves a ring with 0x100 bytes in use: current and PUT both mark the same spot, and after
    // the reset GET is at 0. No clock runs yet; each test chooses how the walker moves.
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        ASSERT_EQ(cellGcmInit(0x10000, 0x1000000, IO_EA), 0u);
        cellGcm_syscall_bringup(0);
        gcm_walker_reset_for_test();
        vm_poke32(CTX + 0, IO_EA);
        vm_poke32(CTX + 4, IO_EA + 0x10000);
        vm_poke32(CTX + 8, IO_EA + 0x100);
        vm_write32(PUT, 0x100);
    }
};

TEST_F(Recycle, ReturnsOnceTheWalkingFrameClockTookTheJump) {
    std::atomic<bool> stop{false};
    // Stands in for the frame clock. The recycle waits for the walker to take its jump, so
    // something has to keep walking on another thread.
    std::thread clock([&] {
        while (!stop.load()) {
            cellGcm_rsx_process_fifo();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Let the walker reach PUT first, as a running game's would.
    while (gcm_walker_get() != 0x100) std::this_thread::yield();
    auto t0 = std::chrono::steady_clock::now();
    cellGcm_fifo_recycle(CTX);
    auto took = std::chrono::steady_clock::now() - t0;
    stop = true;
    clock.join();
    // Well below the 2 s after which the recycle gives up on a stuck walker, so passing means that
    // the jump was taken.
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    // The jump word sits where current was, at 0x100, and leads to offset 0. Afterwards current
    // and PUT are both back at the start.
    EXPECT_EQ(vm_peek32(IO_EA + 0x100), 0x20000000u);
    EXPECT_EQ(vm_peek32(CTX + 8), IO_EA);
    EXPECT_EQ(vm_peek32(PUT), 0u);
    EXPECT_GE(gcm_walker_back_jumps(), 1u);
    EXPECT_FALSE(gcm_recycle_in_progress());
}

// The walker still stands at the ring's start: the words written since must run before the wrap,
// not be skipped as "GET = PUT".
TEST_F(Recycle, AWalkerAtTheRingStartRunsTheWordsBeforeTheWrap) {
    // 1 << 18 | 0x50 is a header with one argument, the value 0x1234 in the next word.
    vm_poke32(IO_EA + 0x40, 0x00040050u);  // SET_REFERENCE 0x1234 inside [begin, current)
    vm_poke32(IO_EA + 0x44, 0x1234u);
    vm_poke32(REF, 0);
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    std::thread clock([&] {
        // The frame clock comes up only once the recycle has begun, as at start-up.
        while (!started.load()) std::this_thread::yield();
        while (!stop.load()) {
            cellGcm_rsx_process_fifo();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Checked before the clock is released: GET is 0, the value PUT will have after the wrap.
    // Moving PUT too early would make the ring look empty and lose the reference.
    ASSERT_EQ(gcm_walker_get(), 0u);
    started = true;
    auto t0 = std::chrono::steady_clock::now();
    cellGcm_fifo_recycle(CTX);
    auto took = std::chrono::steady_clock::now() - t0;
    stop = true;
    clock.join();
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    while (gcm_fence_pending() != 0) gcm_fence_publish();
    // REF was set to 0 above and reference values pass through the fence queue, which is why it is
    // emptied first. Only a walk over offset 0x40 can have produced 0x1234.
    EXPECT_EQ(vm_peek32(REF), 0x1234u);
    EXPECT_EQ(vm_peek32(CTX + 8), IO_EA);
    EXPECT_EQ(vm_peek32(PUT), 0u);
}

// A frame clock that walks on a thread of its own once `after` has passed, every 200 us.
struct WalkingClock {
    std::atomic<bool> stop{false};
    std::thread thread;
    // The thread keeps a pointer to this object, so the object must stay in place until the
    // destructor has joined.
    explicit WalkingClock(std::chrono::milliseconds after = std::chrono::milliseconds(0)) {
        thread = std::thread([this, after] {
            const auto from = std::chrono::steady_clock::now() + after;
            // Sleeps in 1 ms slices and checks stop, so destroying the clock early does not have
            // to sit out the whole delay.
            while (!stop.load() && std::chrono::steady_clock::now() < from)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            while (!stop.load()) {
                cellGcm_rsx_process_fifo();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    // stop must be set before the join, or the loop would never end. Joining here also keeps the
    // thread from outliving the members it uses.
    ~WalkingClock() {
        stop = true;
        thread.join();
    }
};

// A walker that walks but cannot move (it holds at a semaphore acquire that is never met, behind the
// ring's current position) is stuck: the recycle gives up after 2 s of it and still resets current.
TEST_F(Recycle, GivesUpOnAStuckWalkerAndStillResetsCurrent) {
    setenv("GCM_SEMA_ACQUIRE", "1", 1);
    setenv("GCM_SEMA_ACQUIRE_MS", "0", 1);
    // SetUp reset the walker before these variables existed, so it is reset again now that they
    // are set.
    gcm_walker_reset_for_test();
    // The semaphore at offset 0x40 holds 1 while the acquire below asks for 2, and nothing here
    // changes it.
    vm_poke32(GCM_CONTROL_BASE + 0x40, 1);
    vm_poke32(IO_EA + 0x80, 1u << 18 | 0x64u);  // semaphore offset 0x40
    vm_poke32(IO_EA + 0x84, 0x40u);
    vm_poke32(IO_EA + 0x88, 1u << 18 | 0x68u);  // acquire 2
    vm_poke32(IO_EA + 0x8C, 2u);
    // The walker starts at 0x80 and takes the offset word pair. It then stands at 0x88, the header
    // of the acquire, short of the ring's current position at 0x100.
    gcm_walker_set_get(0x80);
    std::chrono::steady_clock::duration took;
    std::string out;
    {
        // The inner scope joins the clock before the variables are unset and the results are
        // checked.
        WalkingClock clock;
        while (gcm_walker_get() != 0x88) std::this_thread::yield();
        auto t0 = std::chrono::steady_clock::now();
        CaptureStdout();
        cellGcm_fifo_recycle(CTX);
        out = GetCapturedStdout();
        took = std::chrono::steady_clock::now() - t0;
    }
    unsetenv("GCM_SEMA_ACQUIRE");
    unsetenv("GCM_SEMA_ACQUIRE_MS");
    EXPECT_GE(took, std::chrono::milliseconds(2000));
    // Generous on purpose, so that a loaded machine does not fail the test. It only excludes a
    // recycle that hangs.
    EXPECT_LT(took, std::chrono::milliseconds(20000));
    EXPECT_EQ(vm_peek32(CTX + 8), IO_EA);
    EXPECT_NE(out.find("[cellGcmSys] fifo recycle: drain stalled"), std::string::npos) << out;
}

// A walker that does not walk for a while (a frame clock busy elsewhere, on a loaded machine) is slow,
// not stuck: the recycle waits until it took the jump, however long its 2 s without a move lasted.
TEST_F(Recycle, WaitsForASlowWalkerToTakeTheJump) {
    gcm_walker_set_get(0x100);  // at PUT, as a running game's
    std::chrono::steady_clock::duration took;
    std::string out;
    {
        // The 3 s delay exceeds the 2 s limit, so a recycle that merely timed the lack of movement
        // would give up before the first walk.
        WalkingClock clock(std::chrono::milliseconds(3000));
        auto t0 = std::chrono::steady_clock::now();
        CaptureStdout();
        cellGcm_fifo_recycle(CTX);
        out = GetCapturedStdout();
        took = std::chrono::steady_clock::now() - t0;
    }
    // The delay is counted on the clock's own thread, not from t0, hence 100 ms of slack.
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_EQ(out.find("drain stalled"), std::string::npos) << out;
    EXPECT_GE(gcm_walker_back_jumps(), 1u);
    EXPECT_EQ(vm_peek32(IO_EA + 0x100), 0x20000000u);
    EXPECT_EQ(vm_peek32(CTX + 8), IO_EA);
    EXPECT_EQ(vm_peek32(PUT), 0u);
}

// A recycle reached from inside a walk (a flip handler the walker called runs on the frame-clock
// thread) stores its jump and resets current without waiting for the walker that runs it.
TEST_F(Recycle, ReachedFromInsideAWalkItDoesNotWaitForItself) {
    // This fixture registers no display buffers, and without buffer 0 the flip would be refused.
    ASSERT_EQ(cellGcmSetDisplayBuffer(0, 0, 5120, 1280, 720), 0u);
    vm_poke32(FLIP_OPD, 0x12340);
    cellGcmSetFlipHandler_hle(FLIP_OPD, 0, 0, 0, 0, 0, 0, 0);
    // Captures nothing, so it converts to the plain function pointer the hook needs. It runs
    // inside cellGcm_rsx_process_fifo below, on the same thread.
    guest_call_hook = [](uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                         uint64_t) -> uint64_t {
        cellGcm_fifo_recycle(CTX);
        return 0;
    };
    // The flip method on subchannel 7 at IO 0x200, behind the ring's current position.
    vm_poke32(IO_EA + 0x200, 1u << 18 | 7u << 13 | 0x920u);
    vm_poke32(IO_EA + 0x204, 0);
    gcm_walker_set_get(0x200);
    vm_write32(PUT, 0x208);
    auto t0 = std::chrono::steady_clock::now();
    cellGcm_rsx_process_fifo();
    auto took = std::chrono::steady_clock::now() - t0;
    guest_call_hook = nullptr;
    // The walker is further down this same call stack and cannot move until the handler returns. A
    // recycle that waited for it would exceed this bound.
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    EXPECT_EQ(vm_peek32(IO_EA + 0x100), 0x20000000u);
    EXPECT_EQ(vm_peek32(CTX + 8), IO_EA);
}

// Nothing has been written since the start of the ring, so there is nothing to wrap. A jump to
// offset 0 stored at offset 0 would lead to itself, so the word and PUT must stay untouched.
TEST_F(Recycle, CurrentAtBeginWritesNothing) {
    vm_poke32(CTX + 8, IO_EA);
    vm_poke32(IO_EA, 0x12345678);
    cellGcm_fifo_recycle(CTX);
    EXPECT_EQ(vm_peek32(IO_EA), 0x12345678u);
    EXPECT_EQ(vm_peek32(PUT), 0x100u);
}

}  // namespace
