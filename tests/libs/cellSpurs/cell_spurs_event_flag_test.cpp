// SPURS event flags: wait modes and automatic clears, TryWait, Set from another thread, the SPU wait
// slots a Set satisfies, the 64-slot table, re-initialisation under a waiter, reservation breaks and
// bad records.
#include "libs/cellSpurs/cell_spurs.h"
#include "libs/cellSpurs/cell_spurs_internal.h"

#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_hooks.h"

#include "tests/libs/cellSpurs/spurs_test_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr uint32_t MEM = 0x10100000u;
constexpr uint32_t MEM_SIZE = 0x100000u;
constexpr uint32_t FLAG = MEM + 0x1000;
constexpr uint32_t PAT = MEM + 0x80000;
constexpr uint32_t TASKSET = MEM + 0x40000;

uint32_t init(uint32_t flag, uint32_t clear_mode = 0, uint32_t dir = 2, uint32_t taskset = 0) {
    return call(cellSpursEventFlagInitialize_hle, taskset, flag, clear_mode, dir);
}
uint16_t events(uint32_t flag = FLAG) { return vm_peek16(flag); }
uint32_t wait(uint16_t pattern, uint32_t mode, uint32_t flag = FLAG, Handler h = cellSpursEventFlagWait_hle) {
    vm_poke16(PAT, pattern);
    return call(h, flag, PAT, mode);
}

class SpursEventFlagTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        std::memset(vm_base + MEM, 0, MEM_SIZE);
    }
};

TEST_F(SpursEventFlagTest, WaitModesAndAutomaticClears) {
    std::memset(vm_base + FLAG, 0xEE, 128);
    ASSERT_EQ(init(FLAG, 0, 2, TASKSET), 0u);
    EXPECT_EQ(vm_peek8(FLAG + 0x0D), 0u);
    EXPECT_EQ(vm_peek8(FLAG + 0x0E), 2u);
    EXPECT_EQ(vm_peek64(FLAG + 0x70), TASKSET);
    EXPECT_EQ(vm_peek32(FLAG + 0x04), 0u) << "the record is zeroed";
    EXPECT_NE(spurs_hooks.line_write.load(), nullptr) << "the line hook is in once a slot exists";

    struct Case {
        uint16_t set, pattern;
        uint32_t mode;
        uint16_t seen, after;
    };
    const Case cases[] = {
        {0x000F, 0x0003, 1, 0x000F, 0x000C},  // AND clears the whole pattern
        {0x0000, 0x0034, 0, 0x000C, 0x0008},  // OR clears only the pattern bits that were set
        {0x0000, 0x0000, 1, 0x0008, 0x0008},  // an empty AND pattern returns at once
        {0x00F0, 0x0088, 1, 0x00F8, 0x0070},
    };
    for (const Case &c : cases) {
        if (c.set != 0) {
            ASSERT_EQ(call(cellSpursEventFlagSet_hle, FLAG, 0xFFFF0000u | c.set), 0u);
        }
        ASSERT_EQ(wait(c.pattern, c.mode), 0u);
        EXPECT_EQ(vm_peek16(PAT), c.seen) << "the pattern word gets the full events seen";
        EXPECT_EQ(events(), c.after);
    }
    EXPECT_EQ(wait(0, 0), SPURS_TASK_ERROR_INVAL) << "an OR wait on no bit answers at once";
    EXPECT_EQ(wait(0, 0, FLAG, cellSpursEventFlagTryWait_hle), SPURS_TASK_ERROR_BUSY)
        << "an OR TryWait on no bit is just not satisfied";
    EXPECT_EQ(vm_peek16(PAT), 0u) << "and leaves the pattern";
    EXPECT_EQ(events(), 0x0070u);
    EXPECT_EQ(wait(0x0100, 1, FLAG, cellSpursEventFlagTryWait_hle), SPURS_TASK_ERROR_BUSY);
    EXPECT_EQ(vm_peek16(PAT), 0x0100u) << "a failed TryWait leaves the pattern";
    EXPECT_EQ(wait(0x0010, 0, FLAG, cellSpursEventFlagTryWait_hle), 0u);
    EXPECT_EQ(events(), 0x0060u);
    ASSERT_EQ(call(cellSpursEventFlagClear_hle, FLAG, 0x0020), 0u);
    EXPECT_EQ(events(), 0x0040u);

    // A manual clear mode keeps the bits.
    ASSERT_EQ(init(FLAG + 0x80, 1, 0), 0u);
    call(cellSpursEventFlagSet_hle, FLAG + 0x80, 0x3);
    ASSERT_EQ(wait(0x3, 1, FLAG + 0x80), 0u);
    EXPECT_EQ(events(FLAG + 0x80), 0x3u);
    vm_poke32(PAT, 0);
    ASSERT_EQ(call(cellSpursEventFlagGetDirection_hle, FLAG, PAT), 0u);
    EXPECT_EQ(vm_peek32(PAT), 2u);
}

TEST_F(SpursEventFlagTest, SetFromAnotherThreadWakesAWaiter) {
    ASSERT_EQ(init(FLAG), 0u);
    std::atomic<uint32_t> rc{0xFFFFFFFFu};
    std::thread waiter([&] {
        vm_poke16(PAT + 0x10, 0x0500);
        rc = static_cast<uint32_t>(cellSpursEventFlagWait_hle(FLAG, PAT + 0x10, 1, 0, 0, 0, 0, 0));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(rc.load(), 0xFFFFFFFFu);
    call(cellSpursEventFlagSet_hle, FLAG, 0x0100);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(rc.load(), 0xFFFFFFFFu) << "one of two AND bits keeps it waiting";
    // Initialising the flag again keeps the slot the waiter sleeps on.
    ASSERT_EQ(init(FLAG), 0u);
    call(cellSpursEventFlagSet_hle, FLAG, 0x0400);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(rc.load(), 0xFFFFFFFFu) << "re-initialisation cleared the first bit";
    call(cellSpursEventFlagSet_hle, FLAG, 0x0100);
    waiter.join();
    EXPECT_EQ(rc.load(), 0u);
    EXPECT_EQ(vm_peek16(PAT + 0x10), 0x0500u);
    EXPECT_EQ(events(), 0u);
}

TEST_F(SpursEventFlagTest, SetSatisfiesPrefilledSpuWaitSlots) {
    ASSERT_EQ(init(FLAG, 0, 2, TASKSET), 0u);
    // Slot 0: AND on 0x0003; slot 1: OR on 0x0030; slot 2: empty mask; slot 3: pending already;
    // slot 4: not used.
    vm_poke16(FLAG + 0x08, 0xF000);
    vm_poke16(FLAG + 0x0A, 0x8000);
    vm_poke16(FLAG + 0x02, 0x1000);
    vm_poke16(FLAG + 0x10, 0x0003);
    vm_poke16(FLAG + 0x12, 0x0030);
    vm_poke16(FLAG + 0x14, 0x0000);
    vm_poke16(FLAG + 0x16, 0x0001);
    vm_poke16(FLAG + 0x18, 0x0001);
    ASSERT_EQ(call(cellSpursEventFlagSet_hle, FLAG, 0x0011), 0u);
    EXPECT_EQ(vm_peek16(FLAG + 0x02), 0x7000u) << "slots 1 and 2 satisfied, 0 not (AND), 3 was pending";
    EXPECT_EQ(vm_peek16(FLAG + 0x30), 0u);
    EXPECT_EQ(vm_peek16(FLAG + 0x32), 0x0010u);
    EXPECT_EQ(vm_peek16(FLAG + 0x34), 0u);
    EXPECT_EQ(vm_peek16(FLAG + 0x36), 0u);
    EXPECT_EQ(events(), 0x0001u) << "clear mode 0 leaves the delivered bits out";
    ASSERT_EQ(call(cellSpursEventFlagSet_hle, FLAG, 0x0002), 0u);
    EXPECT_EQ(vm_peek16(FLAG + 0x02), 0xF000u);
    EXPECT_EQ(vm_peek16(FLAG + 0x30), 0x0003u);
    EXPECT_EQ(events(), 0u);
}

TEST_F(SpursEventFlagTest, SetBreaksAReservationOnTheFlagLine) {
    ASSERT_EQ(init(FLAG), 0u);
    SpuContext &ctx = *spu_context_new();
    spu_resv_lock();
    ctx.resv_active = 1;
    ctx.resv_ea = FLAG;
    spu_resv_hold(&ctx, FLAG);
    spu_resv_unlock();
    call(cellSpursEventFlagSet_hle, FLAG, 1);
    EXPECT_EQ(ctx.resv_active, 0u);
    EXPECT_NE(ctx.event_status & SPU_EVENT_LOST_RESERVATION, 0u);
    spu_resv_release_holder(&ctx);
    spu_context_delete(&ctx);
}

TEST_F(SpursEventFlagTest, SixtyFourSlotsAndBadRecords) {
    for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(init(FLAG + 0x80 * i), 0u) << i;
    EXPECT_EQ(init(FLAG), 0u) << "a known flag keeps its slot";
    EXPECT_EQ(init(FLAG + 0x80 * 64), SPURS_TASK_ERROR_AGAIN) << "the 65th flag";
    EXPECT_EQ(call(cellSpursEventFlagSet_hle, FLAG + 0x80 * 65, 1), SPURS_TASK_ERROR_STAT);
    EXPECT_EQ(wait(1, 1, FLAG + 0x80 * 65), SPURS_TASK_ERROR_STAT);
    EXPECT_EQ(call(cellSpursEventFlagClear_hle, FLAG + 0x80 * 65, 1), SPURS_TASK_ERROR_STAT);

    EXPECT_EQ(init(0), SPURS_TASK_ERROR_NULL_POINTER);
    EXPECT_EQ(init(FLAG + 8), SPURS_TASK_ERROR_ALIGN);
    vm_block_mark_no_access(0x10300000u);
    EXPECT_EQ(init(0x10300000u), SPURS_TASK_ERROR_NULL_POINTER) << "a block the host may not touch";
    EXPECT_EQ(call(_cellSpursEventFlagInitialize_hle, 0, 0, 0, 0, 0), SPURS_TASK_ERROR_NULL_POINTER);
    EXPECT_EQ(call(cellSpursEventFlagWait_hle, FLAG, 0, 1), SPURS_TASK_ERROR_NULL_POINTER);
    EXPECT_EQ(call(cellSpursEventFlagWait_hle, FLAG, 0xFFFFFFFFu, 1), SPURS_TASK_ERROR_NULL_POINTER);
    EXPECT_EQ(call(cellSpursEventFlagSet_hle, 0, 1), SPURS_TASK_ERROR_NULL_POINTER);
    EXPECT_EQ(call(cellSpursEventFlagGetDirection_hle, FLAG, 0), SPURS_TASK_ERROR_NULL_POINTER);
    EXPECT_EQ(call(cellSpursEventFlagAttachLv2EventQueue_hle, 0), SPURS_TASK_ERROR_NULL_POINTER);
    EXPECT_EQ(call(cellSpursEventFlagAttachLv2EventQueue_hle, FLAG), 0u);
    EXPECT_EQ(call(cellSpursEventFlagDetachLv2EventQueue_hle, FLAG), 0u);
}

TEST_F(SpursEventFlagTest, TheSetTraceShowsTheFirst40CallsThenEvery1000th) {
    ASSERT_EQ(init(FLAG, 1), 0u);
    testing::internal::CaptureStderr();
    for (uint32_t i = 0; i < 2001; ++i) ASSERT_EQ(call(cellSpursEventFlagSet_hle, FLAG, 1), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    for (const uint32_t call_no : {1u, 40u, 1000u, 2000u})
        EXPECT_NE(err.find("EventFlagSet#" + std::to_string(call_no) + " "), std::string::npos) << call_no;
    for (const uint32_t call_no : {41u, 999u, 1001u, 2001u})
        EXPECT_EQ(err.find("EventFlagSet#" + std::to_string(call_no) + " "), std::string::npos) << call_no;
}

}  // namespace
