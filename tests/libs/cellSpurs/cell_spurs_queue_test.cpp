// SPURS queues, LF queues and barriers over guest records: counters modulo twice the depth, full and
// empty answers, the depth limit, the direction-3 waiter ring, the pending wake of an owner with no
// parked task, four producers and four consumers on real threads, the debug record, and hostile
// records. ctest runs each TEST in its own process.
#include "libs/cellSpurs/cell_spurs.h"
#include "libs/cellSpurs/cell_spurs_internal.h"
#include "libs/cellSpurs/cellspurs_debug.h"

#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"

#include "tests/libs/cellSpurs/spurs_test_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t MEM = 0x10300000u;
// The window is 2 MiB. Every fixed address below lies inside it, so the zeroing in SetUp covers
// every record, scratch word and buffer the tests use.
constexpr uint32_t MEM_SIZE = 0x200000u;
constexpr uint32_t SPURS_A = MEM;
constexpr uint32_t TS = MEM + 0x2000;
constexpr uint32_t Q = MEM + 0x8000;
// One shared entry for single-threaded pushes, 0x100 past Q and so clear of the queue record. The
// barrier cases also place their record at Q + 0x100, which is this same address, so a push_word
// after a barrier is initialised would overwrite the barrier's first word.
constexpr uint32_t ENTRY = MEM + 0x8100;
constexpr uint32_t OUT = MEM + 0x8200;
constexpr uint32_t BUF = MEM + 0x10000;  // up to 1 MiB

class SpursQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The memset below writes through vm_base, so the reservation has to succeed first; a
        // failed ASSERT leaves SetUp and the test body does not run.
        ASSERT_TRUE(vm_reserve());
        // Tests compare whole signal words and counters for equality, so they rely on tasksets and
        // records starting as zero even when several run in one process.
        std::memset(vm_base + MEM, 0, MEM_SIZE);
    }
};

// Stages v as a big-endian word at ENTRY and pushes it with the blocking argument set to 1. Only
// the first four bytes are written: a queue with 16-byte entries takes the other twelve from ENTRY
// as they stand, zero after SetUp.
uint32_t push_word(uint32_t q, uint32_t v) {
    vm_poke32(ENTRY, v);
    return call(cellSpursQueuePushBody_hle, q, ENTRY, 1);
}

// Depth 4 means counters run 0 to 7. Counting modulo 8 tells full from empty: four pushes and no
// pops differ by 4, while four of each are equal; modulo 4 both cases would look the same.
TEST_F(SpursQueueTest, CountersWrapAtTwiceTheDepthAndFullAndEmptyAnswerAtOnce) {
    ASSERT_EQ(call(_cellSpursQueueInitialize_hle, 0, TS, Q, BUF, 16, 4, 1), 0u);
    // The record keeps the entry size at 0x10, the depth at 0x14, and the buffer and taskset
    // addresses as 64-bit values at 0x18 and 0x70. Later tests damage these fields by offset.
    EXPECT_EQ(vm_peek32(Q + 0x10), 16u);
    EXPECT_EQ(vm_peek32(Q + 0x14), 4u);
    EXPECT_EQ(vm_peek64(Q + 0x18), BUF);
    EXPECT_EQ(vm_peek64(Q + 0x70), TS);
    EXPECT_EQ(call(cellSpursQueuePopBody_hle, Q, OUT, 1), SPURS_TASK_ERROR_WOULD_BLOCK);
    ASSERT_EQ(call(cellSpursQueueSize_hle, Q, OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 0u);
    for (uint32_t i = 0; i < 4; ++i) ASSERT_EQ(push_word(Q, 100 + i), 0u);
    EXPECT_EQ(push_word(Q, 104), SPURS_TASK_ERROR_WOULD_BLOCK) << "full; blocking changes nothing";
    ASSERT_EQ(call(cellSpursQueueClear_hle, Q), 0u);
    ASSERT_EQ(call(cellSpursQueueSize_hle, Q, OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 4u) << "Clear leaves the queue as it was";
    ASSERT_EQ(call(cellSpursQueuePopBody_hle, Q, OUT, 1), 0u);
    EXPECT_EQ(vm_peek32(OUT), 100u);
    // The pop above freed one of the four slots, so the push refused earlier now fits. The loop
    // then expects 101 to 104, which shows that order survives the reuse of a slot.
    ASSERT_EQ(push_word(Q, 104), 0u);
    for (uint32_t i = 1; i < 5; ++i) {
        ASSERT_EQ(call(cellSpursQueuePopBody_hle, Q, OUT, 0), 0u);
        EXPECT_EQ(vm_peek32(OUT), 100 + i);
    }
    // Three more rounds: after eight pushes and pops in all both counters are 0 again.
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(push_word(Q, i), 0u);
        ASSERT_EQ(call(cellSpursQueuePopBody_hle, Q, OUT, 0), 0u);
    }
    // Pushes add up to 4 + 1 + 3 = 8 and pops to 1 + 4 + 3 = 8; the refused push and the empty pop
    // do not count. Eight modulo twice the depth is 0, for these four halfwords alike.
    EXPECT_EQ(vm_peek16(Q + 0x0E), 0u);
    EXPECT_EQ(vm_peek16(Q + 0x06), 0u);
    EXPECT_EQ(vm_peek16(Q + 0x00), 0u);
    EXPECT_EQ(vm_peek16(Q + 0x08), 0u);
}

TEST_F(SpursQueueTest, DepthLimitAndLfQueueLayouts) {
    // The LF initialiser takes the owner first, then queue, buffer, entry size, depth and
    // direction; the plain one has an extra leading argument.
    ASSERT_EQ(call(_cellSpursLFQueueInitialize_hle, TS, Q, BUF, 4, 16384, 1), 0u);
    EXPECT_EQ(vm_peek32(Q + 0x20), 0xFFFFFFFFu);
    EXPECT_EQ(vm_peek32(Q + 0x24), 1u);
    EXPECT_EQ(push_word(Q, 1), 0u) << "depth 16384 works";
    // Initialising accepts the oversized depth and returns 0; the limit is enforced by the push.
    ASSERT_EQ(call(_cellSpursLFQueueInitialize_hle, TS, Q, BUF, 4, 16385, 1), 0u);
    EXPECT_EQ(push_word(Q, 1), SPURS_TASK_ERROR_INVAL) << "depth 16385 is refused";
    ASSERT_EQ(call(_cellSpursLFQueueInitialize_hle, TS, Q, BUF, 4, 8, 3), 0u);
    EXPECT_EQ(vm_peek64(Q + 0x18), BUF | 1u) << "direction 3 marks the buffer";
    EXPECT_EQ(vm_peek16(Q + 0x30), 0xFFFFu);
    EXPECT_EQ(vm_peek16(Q + 0x50), 0xFFFFu);
    EXPECT_EQ(vm_peek32(Q + 0x28), 0xFFFFFFFFu);

    SpursLfqDebug d{};
    // The snapshot reports the queue initialised last, here with depth 8. Its entries are raw
    // guest bytes, so 0xA1B2C3D4 must show A1 first and D4 fourth.
    ASSERT_TRUE(cellSpurs_lfq_debug_snapshot(&d));
    EXPECT_EQ(d.queue, Q);
    EXPECT_EQ(d.depth, 8u);
    EXPECT_EQ(d.count, 0u);
    ASSERT_EQ(push_word(Q, 0xA1B2C3D4u), 0u);
    ASSERT_TRUE(cellSpurs_lfq_debug_snapshot(&d));
    EXPECT_EQ(d.count, 1u);
    EXPECT_EQ(d.entries[0][0], 0xA1u);
    EXPECT_EQ(d.entries[0][3], 0xD4u);
}

// Ring entries are byte pairs from Q + 0x32: workload id, then task number. The halfword at Q +
// 0x04 packs three 5-bit cursors: tail in bits 0 to 4, consumed in bits 5 to 9, wake in bits 10 to
// 14.
TEST_F(SpursQueueTest, ADirectionThreeRingWakesAsManyWaitersAsEntriesAreAvailable) {
    ASSERT_EQ(call(_cellSpursLFQueueInitialize_hle, TS, Q, BUF, 4, 8, 3), 0u);
    // Three waiters in the ring: tasks 5, 6 and 70 of the owner taskset.
    const uint8_t ring[3][2] = {{0, 5}, {0, 6}, {0, 70}};
    for (uint32_t k = 0; k < 3; ++k) {
        vm_poke8(Q + 0x32 + 2 * k, ring[k][0]);
        vm_poke8(Q + 0x33 + 2 * k, ring[k][1]);
    }
    vm_poke16(Q + 0x04, 3);  // tail 3, consumed 0, wake 0
    ASSERT_EQ(push_word(Q, 1), 0u);
    // Signal bits count from the most significant end of each 32-bit word, so task 5 is 0x04000000
    // in the first word.
    EXPECT_EQ(vm_peek32(TS + 0x40), 0x80000000u >> 5) << "one entry: one waiter";
    EXPECT_EQ((vm_peek16(Q + 0x04) >> 10) & 0x1F, 1u);
    // Entries come without pops: each further entry wakes the next waiter, then none is left.
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(push_word(Q, 2 + i), 0u);
    EXPECT_EQ(vm_peek32(TS + 0x40), (0x80000000u >> 5) | (0x80000000u >> 6));
    // Task 70 falls in the third word, 64 / 32 = 2 words past TS + 0x40, as bit 70 - 64 = 6 from
    // the top: 0x02000000.
    EXPECT_EQ(vm_peek32(TS + 0x48), 0x80000000u >> (70 - 64));
    // Four pushes met three waiters, so the cursor stops at the tail, 3, and the fourth push wakes
    // nobody.
    EXPECT_EQ((vm_peek16(Q + 0x04) >> 10) & 0x1F, 3u) << "the wake cursor moved by 3";
    EXPECT_EQ(vm_peek16(Q + 0x04) & 0x3FF, 3u) << "tail and consumed kept";

    // A bad ring entry or cursor changes nothing.
    const uint16_t push_before = vm_peek16(Q + 0x0E);
    vm_poke16(Q + 0x04, 30);
    // The value 30 fits in the low five bits, so it reads as tail 30 with the other cursors 0. The
    // queue holds four of eight entries, so the refusal comes from the ring and not from a full
    // queue.
    EXPECT_EQ(push_word(Q, 9), SPURS_TASK_ERROR_STAT);
    vm_poke16(Q + 0x04, 4u | (3u << 5) | (3u << 10));  // one more waiter, at ring entry 3
    vm_poke8(Q + 0x32 + 2 * 3, 16);                     // workload id 16
    EXPECT_EQ(push_word(Q, 9), SPURS_TASK_ERROR_STAT);
    // Both refusals must come before the push counter moves; otherwise a failed push would leave
    // an entry that consumers could see.
    EXPECT_EQ(vm_peek16(Q + 0x0E), push_before);
}

TEST_F(SpursQueueTest, APushWakesTheOwnersParkedTasksOrLeavesAPendingWake) {
    ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_A, 1), 0u);
    ASSERT_EQ(call(cellSpursCreateTaskset_hle, SPURS_A, TS, 0, 0, 1), 0u);
    // The owner here is the SPURS instance rather than a taskset, so the push has to reach TS
    // through SPURS_A.
    ASSERT_EQ(call(_cellSpursLFQueueInitialize_hle, SPURS_A, Q, BUF, 4, 4, 1), 0u);
    ASSERT_EQ(push_word(Q, 1), 0u);
    // Taking the wake also clears it, which is why the second call returns 0.
    EXPECT_EQ(spurs_taskset_take_wake(TS), 1u) << "no task parked: the taskset's next wait does not block";
    EXPECT_EQ(spurs_taskset_take_wake(TS), 0u);
    spurs_task_park(TS, 9, 0);
    ASSERT_EQ(push_word(Q, 2), 0u);
    EXPECT_EQ(vm_peek32(TS + 0x40), 0x80000000u >> 9) << "the parked task was signalled";
    // A push that signals a parked task must not leave a pending wake as well, or the taskset's
    // next wait would return for an entry already announced.
    EXPECT_EQ(spurs_taskset_take_wake(TS), 0u);
    spurs_task_unpark(TS, 9);
    call(cellSpursDestroyTaskset_hle, TS);
    call(cellSpursFinalize_hle, SPURS_A);
}

// Entries are 8 bytes, producer number then sequence number. With 12000 entries passing through 16
// slots, both full and empty answers are expected, and each side retries after yielding. The owner
// is 0, so no taskset is involved.
TEST_F(SpursQueueTest, FourProducersAndFourConsumersRetryingKeepCountAndOrder) {
    constexpr uint32_t PER = 3000, DEPTH = 16;
    ASSERT_EQ(call(_cellSpursLFQueueInitialize_hle, 0, Q, BUF, 8, DEPTH, 1), 0u);
    std::atomic<uint32_t> popped{0};
    std::vector<std::vector<uint32_t>> seen(4);
    std::vector<std::thread> threads;
    for (uint32_t p = 0; p < 4; ++p)
        threads.emplace_back([p] {
            // Each thread has its own 16 bytes of guest scratch. The producers' areas start at
            // ENTRY + 0x400 and the consumers' at OUT + 0x400, so no thread overwrites another's
            // entry.
            const uint32_t entry = ENTRY + 0x400 + 16 * p;
            for (uint32_t i = 0; i < PER; ++i) {
                vm_poke32(entry, p);
                vm_poke32(entry + 4, i);
                while (cellSpursQueuePushBody_hle(Q, entry, 1, 0, 0, 0, 0, 0) == SPURS_TASK_ERROR_WOULD_BLOCK)
                    std::this_thread::yield();
            }
        });
    for (uint32_t c = 0; c < 4; ++c)
        threads.emplace_back([c, &popped, &seen] {
            const uint32_t out = OUT + 0x400 + 16 * c;
            // All ones means nothing seen yet from that producer; real sequence numbers stop at
            // 2999.
            std::vector<uint32_t> last(4, ~0u);
            // The count rises only after a successful pop, so a consumer that finds the queue
            // empty keeps trying until all 12000 entries are accounted for.
            while (popped.load() < 4 * PER) {
                if (cellSpursQueuePopBody_hle(Q, out, 1, 0, 0, 0, 0, 0) != 0) {
                    std::this_thread::yield();
                    continue;
                }
                popped.fetch_add(1);
                const uint32_t p = vm_peek32(out), i = vm_peek32(out + 4);
                ASSERT_LT(p, 4u);
                // Other consumers take some of the entries, so gaps are normal; only a step
                // backwards or a repeat is an error.
                EXPECT_TRUE(last[p] == ~0u || i > last[p]) << "one producer's entries stay in order";
                last[p] = i;
                // Sequence numbers stay below 3000 and fit in the low 16 bits: producer 2, entry 5
                // becomes 0x20005. Each consumer appends to its own vector, so no lock is needed,
                // and the vectors are read only after the joins.
                seen[c].push_back(p << 16 | i);
            }
        });
    for (std::thread &t : threads) t.join();
    // One tally per entry, at producer * PER + sequence: 0x20005 counts at 2 * 3000 + 5 = 6005. A
    // 0 means a lost entry, a 2 a duplicate.
    std::vector<uint8_t> got(4 * PER, 0);
    for (const auto &v : seen)
        for (uint32_t x : v) got[(x >> 16) * PER + (x & 0xFFFF)] += 1;
    for (uint32_t k = 0; k < 4 * PER; ++k) ASSERT_EQ(got[k], 1u) << "each entry popped exactly once: " << k;
    EXPECT_EQ(popped.load(), 4 * PER);
}

TEST_F(SpursQueueTest, HostileRecordsGetTheirCodes) {
    ASSERT_EQ(call(_cellSpursQueueInitialize_hle, 0, TS, Q, BUF, 16, 4, 0), 0u);
    // Each row gives six arguments and the expected code. The buffer row ends at 0xFFFFFF00 + 16 *
    // 32 = 0x100000100, past 4 GiB; the product row multiplies 0x10000 by 0x10000, exactly 2^32,
    // which would wrap to 0 in 32 bits.
    const struct {
        const char *what;
        Handler h;
        uint64_t a, b, c, d, e, f;
        uint32_t code;
    } cases[] = {
        {"init null queue", _cellSpursQueueInitialize_hle, 0, TS, 0, BUF, 16, 4, SPURS_TASK_ERROR_NULL_POINTER},
        {"init size 0", _cellSpursQueueInitialize_hle, 0, TS, Q, BUF, 0, 4, SPURS_TASK_ERROR_INVAL},
        {"init buffer past 4 GiB", _cellSpursQueueInitialize_hle, 0, TS, Q, 0xFFFFFF00u, 16, 32,
         SPURS_TASK_ERROR_INVAL},
        {"init depth times size past 2^32", _cellSpursQueueInitialize_hle, 0, TS, Q, BUF, 0x10000, 0x10000,
         SPURS_TASK_ERROR_INVAL},
        {"init queue at the top", _cellSpursQueueInitialize_hle, 0, TS, 0xFFFFFFF8u, BUF, 16, 4,
         SPURS_TASK_ERROR_NULL_POINTER},
        {"lf init depth 0", _cellSpursLFQueueInitialize_hle, TS, Q, BUF, 16, 0, 1, SPURS_TASK_ERROR_INVAL},
        {"push null entry", cellSpursQueuePushBody_hle, Q, 0, 0, 0, 0, 0, SPURS_TASK_ERROR_NULL_POINTER},
        {"push misaligned", cellSpursQueuePushBody_hle, Q + 8, ENTRY, 0, 0, 0, 0, SPURS_TASK_ERROR_ALIGN},
        {"push entry at the top", cellSpursQueuePushBody_hle, Q, 0xFFFFFFF8u, 0, 0, 0, 0, SPURS_TASK_ERROR_INVAL},
        {"pop output at the top", cellSpursQueuePopBody_hle, Q, 0xFFFFFFF8u, 0, 0, 0, 0, SPURS_TASK_ERROR_INVAL},
        {"pop misaligned", cellSpursQueuePopBody_hle, Q + 4, OUT, 0, 0, 0, 0, SPURS_TASK_ERROR_ALIGN},
        {"size null out", cellSpursQueueSize_hle, Q, 0, 0, 0, 0, 0, SPURS_TASK_ERROR_NULL_POINTER},
        {"barrier null", cellSpursBarrierInitialize_hle, TS, 0, 4, 0, 0, 0, SPURS_TASK_ERROR_NULL_POINTER},
        {"barrier misaligned taskset", cellSpursBarrierInitialize_hle, TS + 4, Q, 4, 0, 0, 0, SPURS_TASK_ERROR_ALIGN},
        {"barrier total 0", cellSpursBarrierInitialize_hle, TS, Q + 0x100, 0, 0, 0, 0, SPURS_TASK_ERROR_INVAL},
        {"barrier total 129", cellSpursBarrierInitialize_hle, TS, Q + 0x100, 129, 0, 0, 0, SPURS_TASK_ERROR_INVAL},
        {"attach logs only", cellSpursQueueAttachLv2EventQueue_hle, 0, 0, 0, 0, 0, 0, 0},
        {"lf attach logs only", cellSpursLFQueueAttachLv2EventQueue_hle, 0, 0, 0, 0, 0, 0, 0},
        {"lf detach logs only", cellSpursLFQueueDetachLv2EventQueue_hle, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(call(c.h, c.a, c.b, c.c, c.d, c.e, c.f), c.code) << c.what;
    // The rows with sizes 0 and 0x10000 would have changed this field had they written before
    // checking.
    EXPECT_EQ(vm_peek32(Q + 0x10), 16u) << "no refused initialisation touched the record";

    // Records a game overwrote: a counter outside 0 .. 2 x depth, a buffer near the top.
    vm_poke16(Q + 0x0E, 0x8000);
    // Depth is 4, so valid counters are 0 to 7 and 0x8000 is refused.
    EXPECT_EQ(push_word(Q, 1), SPURS_TASK_ERROR_INVAL);
    // Each damaged field is put back before the next is tried, so that the next refusal has its
    // own cause.
    vm_poke16(Q + 0x0E, 0);
    vm_poke16(Q + 0x06, 9);
    vm_poke16(Q + 0x08, 1);
    EXPECT_EQ(call(cellSpursQueuePopBody_hle, Q, OUT, 0), SPURS_TASK_ERROR_INVAL);
    vm_poke16(Q + 0x06, 0);
    // Four entries of 16 bytes need 0x40 bytes, and 0xFFFFFFE0 + 0x40 runs past 4 GiB.
    vm_poke64(Q + 0x18, 0xFFFFFFE0u);
    EXPECT_EQ(push_word(Q, 1), SPURS_TASK_ERROR_INVAL);
    EXPECT_EQ(call(cellSpursQueuePopBody_hle, Q, OUT, 0), SPURS_TASK_ERROR_INVAL);
    vm_poke32(Q + 0x14, 0);
    EXPECT_EQ(call(cellSpursQueueSize_hle, Q, OUT), SPURS_TASK_ERROR_INVAL);
    // A depth whose doubled counter range leaves 32 bits.
    vm_poke64(Q + 0x18, BUF);
    // Doubled, this depth is 0x80000000, beyond a signed 32-bit value; times the entry size of 16
    // it is 2^34, which would wrap to 0 in 32 bits.
    vm_poke32(Q + 0x14, 0x40000000u);
    EXPECT_EQ(call(cellSpursQueueSize_hle, Q, OUT), SPURS_TASK_ERROR_INVAL);
    EXPECT_EQ(call(cellSpursQueuePopBody_hle, Q, OUT, 0), SPURS_TASK_ERROR_INVAL);

    // 128 is the largest total accepted, next to the refused 129 above.
    ASSERT_EQ(call(cellSpursBarrierInitialize_hle, TS, Q + 0x100, 128), 0u);
    EXPECT_EQ(vm_peek32(Q + 0x104), 128u);
    EXPECT_EQ(vm_peek32(Q + 0x134), TS);
}

// Clearing a queue's buffer is a host write an SPU holding a reservation on it must see.
// A push writes its slot and a pop its output as a DMA put would: reservations there are broken.
TEST_F(SpursQueueTest, PushAndPopBreakReservationsOnTheBytesTheyWrite) {
    // The queue is set up before any reservation is taken, because initialising breaks
    // reservations on the buffer too and would hide what the push does.
    ASSERT_EQ(call(_cellSpursQueueInitialize_hle, 0, TS, Q, BUF, 16, 4, 0), 0u);
    SpuContext *spu = spu_context_new();
    ASSERT_NE(spu, nullptr);
    // Sets the context's reservation fields and registers it as holder of the 128-byte line, all
    // under the reservation lock, as if the SPU had reserved the line itself.
    auto reserve = [&](uint32_t line) {
        spu_resv_lock();
        spu->resv_ea = line;
        spu->resv_active = 1;
        spu_resv_hold(spu, line);
        spu_resv_unlock();
    };
    // The first push into a fresh queue uses slot 0, which starts at BUF.
    reserve(BUF & ~127u);
    ASSERT_EQ(push_word(Q, 0x1234), 0u);
    EXPECT_EQ(spu->resv_active, 0u) << "push into the reserved slot";
    spu_resv_release_holder(spu);
    // OUT lies on a different line from the queue record and ENTRY, so only the write of the
    // popped entry can break this reservation.
    reserve(OUT & ~127u);
    ASSERT_EQ(call(cellSpursQueuePopBody_hle, Q, OUT, 0), 0u);
    EXPECT_EQ(spu->resv_active, 0u) << "pop into the reserved output";
    spu_resv_release_holder(spu);
    spu_context_delete(spu);
}

TEST_F(SpursQueueTest, InitialisingAQueueBreaksAReservationOnItsBuffer) {
    SpuContext *spu = spu_context_new();
    ASSERT_NE(spu, nullptr);
    // The buffer is 16 * 16 = 256 bytes, two reservation lines. Holding the second one checks that
    // the break covers the whole buffer and not just its first line.
    const uint32_t line = BUF + 0x80;
    spu_resv_lock();
    spu->resv_ea = line;
    spu->resv_active = 1;
    spu_resv_hold(spu, line);
    spu_resv_unlock();
    // Confirms the line is registered as reserved, so that the cleared flag below is the work of
    // the initialiser.
    ASSERT_TRUE(spu_resv_is_reserved(line));
    ASSERT_EQ(call(_cellSpursQueueInitialize_hle, 0, TS, Q, BUF, 16, 16, 1), 0u);
    EXPECT_EQ(spu->resv_active, 0u);
    spu_resv_release_holder(spu);
    spu_context_delete(spu);
}

}  // namespace
