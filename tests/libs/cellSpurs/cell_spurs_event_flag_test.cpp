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

// Exercises event flags from the PPU side: a flag record is set up in guest memory, bits are set
// by handler calls, and the tests read back the record, the pattern word and the log. SPU waiters
// are imitated by writing wait slots into the record, and parked tasks by registering them for the
// shared taskset. The flag's slot table and the parked tasks live outside guest memory, so
// clearing the area in SetUp does not reset them. Delivery aids, forced waits and statistics are
// switched by environment variables, which the tests remove again.
constexpr uint32_t MEM = 0x10100000u;
constexpr uint32_t MEM_SIZE = 0x100000u;
constexpr uint32_t FLAG = MEM + 0x1000;
constexpr uint32_t PAT = MEM + 0x80000;
constexpr uint32_t TASKSET = MEM + 0x40000;

// The handler takes the taskset first; here the flag comes first so that the rest can default.
// Clear mode 0 clears delivered bits, and mode 1 keeps them.
uint32_t init(uint32_t flag, uint32_t clear_mode = 0, uint32_t dir = 2, uint32_t taskset = 0) {
    return call(cellSpursEventFlagInitialize_hle, taskset, flag, clear_mode, dir);
}
uint16_t events(uint32_t flag = FLAG) { return vm_peek16(flag); }
// PAT is both input and output: a wait that succeeds replaces the pattern with the events it saw,
// so it is written afresh for every call. Mode 1 needs all pattern bits (AND), mode 0 any of them
// (OR).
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
    // The filler stands for old memory, so that the zero check further down proves Initialize
    // cleared the record.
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
    // The rows run in order on one flag, and what is left carries over. Row 1 sets 0x000F and
    // clears 0x0003, leaving 0x000C; row 2 then matches only 0x0004 and leaves 0x0008; row 4 adds
    // 0x00F0 to make 0x00F8 and clears 0x0088, leaving 0x0070.
    const Case cases[] = {
        {0x000F, 0x0003, 1, 0x000F, 0x000C},  // AND clears the whole pattern
        {0x0000, 0x0034, 0, 0x000C, 0x0008},  // OR clears only the pattern bits that were set
        {0x0000, 0x0000, 1, 0x0008, 0x0008},  // an empty AND pattern returns at once
        {0x00F0, 0x0088, 1, 0x00F8, 0x0070},
    };
    for (const Case &c : cases) {
        if (c.set != 0) {
            // The high half of the register is filled on purpose: the flag must take the low 16
            // bits alone.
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
    // Clears 0x0010 from 0x0070, and the explicit Clear then takes 0x0020, leaving 0x0040.
    EXPECT_EQ(wait(0x0010, 0, FLAG, cellSpursEventFlagTryWait_hle), 0u);
    EXPECT_EQ(events(), 0x0060u);
    ASSERT_EQ(call(cellSpursEventFlagClear_hle, FLAG, 0x0020), 0u);
    EXPECT_EQ(events(), 0x0040u);

    // A manual clear mode keeps the bits.
    ASSERT_EQ(init(FLAG + 0x80, 1, 0), 0u);
    call(cellSpursEventFlagSet_hle, FLAG + 0x80, 0x3);
    ASSERT_EQ(wait(0x3, 1, FLAG + 0x80), 0u);
    EXPECT_EQ(events(FLAG + 0x80), 0x3u);
    // The whole word is zeroed because the direction is stored as 32 bits, not as 16 like a
    // pattern.
    vm_poke32(PAT, 0);
    ASSERT_EQ(call(cellSpursEventFlagGetDirection_hle, FLAG, PAT), 0u);
    EXPECT_EQ(vm_peek32(PAT), 2u);
}

TEST_F(SpursEventFlagTest, SetFromAnotherThreadWakesAWaiter) {
    ASSERT_EQ(init(FLAG), 0u);
    // The start value means that the waiter has not returned yet; a finished wait replaces it with
    // its return code.
    std::atomic<uint32_t> rc{0xFFFFFFFFu};
    std::thread waiter([&] {
        // The waiter needs both 0x0100 and 0x0400. It has its own pattern word, away from the one
        // that wait() writes.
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
    // The earlier 0x0100 went away with the second Initialize, so 0x0400 alone does not complete
    // the pattern; the waiter returns after 0x0100 is set once more.
    call(cellSpursEventFlagSet_hle, FLAG, 0x0400);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(rc.load(), 0xFFFFFFFFu) << "re-initialisation cleared the first bit";
    call(cellSpursEventFlagSet_hle, FLAG, 0x0100);
    // If re-initialisation had given the flag another slot, the Set would not reach the sleeping
    // thread and this join would not return.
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
    // Slot 0 is the top bit in these masks. 0xF000 at +0x08 marks slots 0 to 3 as used, 0x8000 at
    // +0x0A makes slot 0 an AND wait, and 0x1000 at +0x02 marks slot 3 as already satisfied. The
    // slots' patterns start at +0x10 and their results at +0x30, two bytes each.
    vm_poke16(FLAG + 0x0A, 0x8000);
    vm_poke16(FLAG + 0x02, 0x1000);
    vm_poke16(FLAG + 0x10, 0x0003);
    vm_poke16(FLAG + 0x12, 0x0030);
    vm_poke16(FLAG + 0x14, 0x0000);
    vm_poke16(FLAG + 0x16, 0x0001);
    vm_poke16(FLAG + 0x18, 0x0001);
    // With 0x0011 set, slot 0 still lacks 0x0002, slot 1 receives 0x0010, and slot 2 is satisfied
    // by its empty pattern with a result of 0. Bit 0x0001 is not delivered and stays in the flag.
    ASSERT_EQ(call(cellSpursEventFlagSet_hle, FLAG, 0x0011), 0u);
    EXPECT_EQ(vm_peek16(FLAG + 0x02), 0x7000u) << "slots 1 and 2 satisfied, 0 not (AND), 3 was pending";
    EXPECT_EQ(vm_peek16(FLAG + 0x30), 0u);
    EXPECT_EQ(vm_peek16(FLAG + 0x32), 0x0010u);
    EXPECT_EQ(vm_peek16(FLAG + 0x34), 0u);
    EXPECT_EQ(vm_peek16(FLAG + 0x36), 0u);
    EXPECT_EQ(events(), 0x0001u) << "clear mode 0 leaves the delivered bits out";
    // The 0x0001 left over joins 0x0002 to complete slot 0's pattern, after which no event
    // remains.
    ASSERT_EQ(call(cellSpursEventFlagSet_hle, FLAG, 0x0002), 0u);
    EXPECT_EQ(vm_peek16(FLAG + 0x02), 0xF000u);
    EXPECT_EQ(vm_peek16(FLAG + 0x30), 0x0003u);
    EXPECT_EQ(events(), 0u);
}

TEST_F(SpursEventFlagTest, SetBreaksAReservationOnTheFlagLine) {
    ASSERT_EQ(init(FLAG), 0u);
    SpuContext &ctx = *spu_context_new();
    // The reservation is made by hand under its lock, as if an SPU had just loaded the flag's
    // line. The lock is released before the Set.
    spu_resv_lock();
    ctx.resv_active = 1;
    ctx.resv_ea = FLAG;
    spu_resv_hold(&ctx, FLAG);
    spu_resv_unlock();
    call(cellSpursEventFlagSet_hle, FLAG, 1);
    // The Set writes to the reserved line, so the context must lose its reservation and see the
    // lost-reservation event.
    EXPECT_EQ(ctx.resv_active, 0u);
    EXPECT_NE(ctx.event_status & SPU_EVENT_LOST_RESERVATION, 0u);
    // The context is taken off the holder list before it is deleted, so that the list does not
    // keep a pointer to it.
    spu_resv_release_holder(&ctx);
    spu_context_delete(&ctx);
}

TEST_F(SpursEventFlagTest, SixtyFourSlotsAndBadRecords) {
    // Flags lie 0x80 bytes apart, and 64 of them fill the table.
    for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(init(FLAG + 0x80 * i), 0u) << i;
    EXPECT_EQ(init(FLAG), 0u) << "a known flag keeps its slot";
    EXPECT_EQ(init(FLAG + 0x80 * 64), SPURS_TASK_ERROR_AGAIN) << "the 65th flag";
    // This address was never initialised, so Set, Wait and Clear all refuse it.
    EXPECT_EQ(call(cellSpursEventFlagSet_hle, FLAG + 0x80 * 65, 1), SPURS_TASK_ERROR_STAT);
    EXPECT_EQ(wait(1, 1, FLAG + 0x80 * 65), SPURS_TASK_ERROR_STAT);
    EXPECT_EQ(call(cellSpursEventFlagClear_hle, FLAG + 0x80 * 65, 1), SPURS_TASK_ERROR_STAT);

    EXPECT_EQ(init(0), SPURS_TASK_ERROR_NULL_POINTER);
    EXPECT_EQ(init(FLAG + 8), SPURS_TASK_ERROR_ALIGN);
    vm_block_mark_no_access(0x10300000u);
    EXPECT_EQ(init(0x10300000u), SPURS_TASK_ERROR_NULL_POINTER) << "a block the host may not touch";
    EXPECT_EQ(call(_cellSpursEventFlagInitialize_hle, 0, 0, 0, 0, 0), SPURS_TASK_ERROR_NULL_POINTER);
    EXPECT_EQ(call(cellSpursEventFlagWait_hle, FLAG, 0, 1), SPURS_TASK_ERROR_NULL_POINTER);
    // 0xFFFFFFFF leaves a single byte for the 16-bit pattern.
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
    // 2001 calls go one past the second thousand, so the silence after a traced call is covered
    // too. The numbers searched for assume that the trace counter starts at zero in this test.
    for (uint32_t i = 0; i < 2001; ++i) ASSERT_EQ(call(cellSpursEventFlagSet_hle, FLAG, 1), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    // The space after the number keeps "#1" from matching "#1000".
    for (const uint32_t call_no : {1u, 40u, 1000u, 2000u})
        EXPECT_NE(err.find("EventFlagSet#" + std::to_string(call_no) + " "), std::string::npos) << call_no;
    for (const uint32_t call_no : {41u, 999u, 1001u, 2001u})
        EXPECT_EQ(err.find("EventFlagSet#" + std::to_string(call_no) + " "), std::string::npos) << call_no;
}

// The delivery aids. Each flag sits one line above an object record; tasks 5 and 9 of the taskset.
bool signalled(uint32_t task) { return (vm_peek8(TASKSET + 0x40 + task / 8) & (0x80u >> (task % 8))) != 0; }

TEST_F(SpursEventFlagTest, DeliveryAidsAreOffByDefault) {
    const uint32_t flag = FLAG + 0x80, object = FLAG;
    ASSERT_EQ(init(flag, 0, 2, TASKSET), 0u);
    spurs_task_park(TASKSET, 5, object);
    ASSERT_EQ(call(cellSpursEventFlagSet_hle, flag, 0x0005), 0u);
    // Task 5 is bit 0x04 of the byte at TASKSET + 0x40: bits count from the top, eight tasks to a
    // byte. Task 9 is therefore bit 0x40 of the next byte.
    EXPECT_FALSE(signalled(5));
    EXPECT_EQ(spurs_taskset_take_wake(TASKSET), 0u);
    EXPECT_EQ(vm_peek16(object), 0u);
    EXPECT_EQ(vm_peek16(object + 0x30), 0u);
    spurs_task_unpark(TASKSET, 5);
}

TEST_F(SpursEventFlagTest, ObjectDeliveryAndParkedWakesUnderTheirSwitches) {
    // Both aids depend on these variables, which are removed at the end so that they do not leak
    // into other tests.
    setenv("SPURS_EF_OBJ_DELIVER", "1", 1);
    setenv("SPURS_EF_WAKE_PARKED", "1", 1);
    struct Case {
        const char *what;
        uint32_t direction;
        int park_object;  // -1 none parked, 0 parked on no object, 1 on this flag's object, 2 on another
        bool spu_slot;    // an SPU wait slot the Set satisfies
        bool woken, pending_wake;
    };
    // The outcomes differ in who is told: a parked task is signalled, a wake is kept for later if
    // nobody is parked, and neither happens with direction 1 or when an SPU slot took the Set.
    const Case cases[] = {
        {"parked on the object", 2, 1, false, true, false},
        {"parked on no object", 2, 0, false, true, false},
        {"parked on another object: woken by the taskset-wide pass", 2, 2, false, true, false},
        {"nobody parked: a pending wake", 2, -1, false, false, true},
        {"direction 1", 1, 1, false, false, false},
        {"an SPU slot satisfied", 2, 1, true, false, false},
    };
    uint32_t flag = FLAG + 0x100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t object = flag - 0x80;
        // Signal bits and delivered values from the previous case would otherwise pass for results
        // of this one.
        std::memset(vm_base + TASKSET, 0, 0x100);
        std::memset(vm_base + object, 0, 0x80);
        ASSERT_EQ(init(flag, 1, c.direction, TASKSET), 0u);
        if (c.park_object >= 0)
            spurs_task_park(TASKSET, 5, c.park_object == 0 ? 0 : c.park_object == 1 ? object : object - 0x1000);
        if (c.spu_slot) {
            // Slot 0 is in use as an OR wait on 0x0001, and the byte at +0x50 names task 9 as its
            // owner.
            vm_poke16(flag + 0x08, 0x8000);
            vm_poke16(flag + 0x10, 0x0001);
            vm_poke8(flag + 0x50, 9);
        }
        ASSERT_EQ(call(cellSpursEventFlagSet_hle, flag, 0xFFFF0005u), 0u);
        EXPECT_EQ(signalled(5), c.woken);
        EXPECT_EQ(signalled(9), c.spu_slot) << "the slot's own task";
        // Taking the wake also reads it out, so a pending wake is not left over for the next case.
        EXPECT_EQ(spurs_taskset_take_wake(TASKSET), c.pending_wake ? 1u : 0u);
        EXPECT_EQ(vm_peek16(object), 0x0005u) << "the object gets the bits";
        for (uint32_t k = 0; k < 16; ++k) EXPECT_EQ(vm_peek16(object + 0x30 + 2 * k), 0x0005u) << k;
        EXPECT_EQ(vm_peek16(flag), 0x0005u) << "the flag keeps them (manual clear)";
        spurs_task_unpark(TASKSET, 5);
        // Moves on to a fresh flag and object pair; the two lie 0x80 apart, so pairs need a step
        // of 0x100.
        flag += 0x100;
    }
    unsetenv("SPURS_EF_OBJ_DELIVER");
    unsetenv("SPURS_EF_WAKE_PARKED");
}

TEST_F(SpursEventFlagTest, ForcedWaitFakesItsPatternAfterAThousandTimeouts) {
    setenv("SPURS_EF_FORCE", "1", 1);
    ASSERT_EQ(init(FLAG), 0u);
    // Half of the pattern 0x0300 is really set; the forced wait has to make up the other half.
    call(cellSpursEventFlagSet_hle, FLAG, 0x0100);
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait(0x0300, 1), 0u) << "returns although nobody sets 0x0200";
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("SPURS_EF_FORCE");
    // A thousand time-outs of 2 ms come to about 2000 ms; the limit is a little lower to allow for
    // timer tolerance.
    EXPECT_GE(took, std::chrono::milliseconds(1900)) << "a thousand 2 ms time-outs first";
    EXPECT_EQ(vm_peek16(PAT), 0x0300u);
    EXPECT_EQ(events(), 0u) << "and the faked bits are cleared like real ones";
    EXPECT_NE(err.find("[cellSpurs] EventFlagWait: SPURS_EF_FORCE -- faking pattern 0x0300 (NOT real; A/B only)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[cellSpurs] EventFlagWait BLOCKED tid="), std::string::npos) << err;
}

TEST_F(SpursEventFlagTest, WaitStatisticsAreReportedEachIntervalAndReset) {
    setenv("SPURS_EF_STATS", "1", 1);
    constexpr uint32_t INTERVAL_MS = 500;  // 5 s outside tests
    // Shortens the reporting interval so that the test can outlast it with one sleep.
    spurs_ef_stats_interval_set_for_tests(INTERVAL_MS);
    ASSERT_EQ(init(FLAG), 0u);
    ASSERT_EQ(init(FLAG + 0x80), 0u);
    testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    call(cellSpursEventFlagSet_hle, FLAG, 0x0001);
    ASSERT_EQ(wait(0x0001, 1), 0u);
    // The second flag is set from another thread so that the main thread really blocks, which
    // gives that flag a long wait to report.
    std::thread setter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        call(cellSpursEventFlagSet_hle, FLAG + 0x80, 0x0002);
    });
    ASSERT_EQ(wait(0x0002, 1, FLAG + 0x80), 0u);
    setter.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(INTERVAL_MS));
    call(cellSpursEventFlagSet_hle, FLAG, 0x0001);
    ASSERT_EQ(wait(0x0001, 1), 0u);  // ends an interval or more after the first: the report
    // Measured after the reporting wait, so it is at least as long as the time the report divided
    // by and gives the lower limit for the rates.
    const double measured = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    call(cellSpursEventFlagSet_hle, FLAG, 0x0001);
    ASSERT_EQ(wait(0x0001, 1), 0u);  // counted afresh, not reported yet
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("SPURS_EF_STATS");

    struct Row {
        double rate, mean, max;
    };
    auto row = [&](uint32_t flag, uint32_t waits) {
        // The values stay at -1 if no line matches. The wait count is part of the search text, so
        // a wrong count fails in the same way as a missing line.
        Row r{-1, -1, -1};
        char line[96];
        std::snprintf(line, sizeof line, "[ef-stats] flag=0x%08X waits=%u rate=", flag, waits);
        const size_t at = err.find(line);
        if (at != std::string::npos)
            std::sscanf(err.c_str() + at + std::strlen(line), "%lf/s mean=%lfus max=%lfus", &r.rate, &r.mean, &r.max);
        return r;
    };
    const Row a = row(FLAG, 2), b = row(FLAG + 0x80, 1);
    ASSERT_GE(a.rate, 0) << err;
    ASSERT_GE(b.rate, 0) << err;
    // Waits per second since the first wait began: at least an interval, at most what the test saw
    // (printed to a tenth).
    const double interval = INTERVAL_MS / 1000.0;
    // Two waits in no less than 0.5 s give at most 4 per second; the extra 0.05 covers rounding to
    // one decimal.
    EXPECT_LE(a.rate, 2 / interval + 0.05);
    EXPECT_GE(a.rate, 2 / measured - 0.05);
    EXPECT_LE(b.rate, 1 / interval + 0.05);
    EXPECT_GE(b.rate, 1 / measured - 0.05);
    // The limit is well below 30 ms because the setter's sleep may begin before the main thread
    // starts to wait.
    EXPECT_GE(b.max, 10000.0) << "the 30 ms wait, in microseconds";
    // This flag had a single wait, so its mean and maximum are the same number.
    EXPECT_EQ(b.mean, b.max);
    size_t reports = 0;
    for (size_t at = err.find("[ef-stats]"); at != std::string::npos; at = err.find("[ef-stats]", at + 1)) ++reports;
    EXPECT_EQ(reports, 2u) << "one line per flag, then reset" << err;
}

}  // namespace
