// The second queue: initialisation checks (64-bit size products), the zero-filled buffer and its
// log line, full and empty answers, the queries, clear, and FIFO order under contention.
#include "cell_sync_test_util.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace cell_sync_test;

namespace {

// LQ serves as the key of the queue and its block is not written. Nearby addresses such as LQ + 8
// and LQ + 0x40 are then unknown queues, not parts of this one.
constexpr uint32_t LQ = MEM + 0x300;
constexpr uint32_t BUF = MEM + 0x2000;
constexpr uint32_t SRC = MEM + 0x8000;
constexpr uint32_t DST = MEM + 0x9000;

uint32_t lq_init(uint32_t q, uint32_t buf, uint64_t size, uint64_t depth, uint64_t dir = 0) {
    return call(cellSyncLFQueueInitialize_hle, q, buf, size, depth, dir);
}
// Sets just the first word of the element; the rest goes in as SRC holds it. SRC is shared, so
// this helper is for one thread at a time, and the contention test below uses sources of its own.
uint32_t put(uint32_t q, uint32_t value, Handler h = cellSyncLFQueueTryPush_hle) {
    vm_poke32(SRC, value);
    return call(h, q, SRC);
}
// A failure comes back as the complement of its code, so one comparison checks both the success
// and the value. Elements must not hold such a complement themselves, which the small numbers used
// here do not.
uint32_t take(uint32_t q, Handler h = cellSyncLFQueueTryPop_hle) {
    uint32_t rc = call(h, q, DST);
    return rc == 0 ? be32(DST) : ~rc;
}

TEST_F(SyncTest, LfQueueInitialiseChecksAndFillsTheBuffer) {
    struct Case {
        uint32_t q, buf;
        uint64_t size, depth;
        uint32_t rc;
    };
    const Case cases[] = {
        {0, BUF, 4, 4, SYNC_ERROR_NULL_POINTER},
        {LQ, 0, 4, 4, SYNC_ERROR_NULL_POINTER},
        {LQ, BUF, 0, 4, SYNC_ERROR_INVAL},
        {LQ, BUF, 4, 0, SYNC_ERROR_INVAL},
        {LQ, 0xFFFFFF00u, 0x10, 0x11, SYNC_ERROR_INVAL},        // 16 bytes past the window end
        {LQ, BUF, 0x10000000u, 0x10, SYNC_ERROR_INVAL},         // the product wraps in 32 bits
        {LQ, 0xFFFFFF00u, 0x10, 0x10, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(lq_init(c.q, c.buf, c.size, c.depth), c.rc)
            << std::hex << c.buf << " " << c.size << " " << c.depth;
    // Marks more than the 12 * 5 = 60 bytes that the initialisation must clear, so that both the
    // filling and its end show: byte 59 becomes 0 and byte 60 keeps 0x5A.
    std::memset(vm_base + BUF, 0x5A, 0x100);
    std::memset(vm_base + LQ, 0xA5, 40);
    // Capturing starts after the table of cases, so the text holds the output of the one call
    // below and can be compared whole.
    testing::internal::CaptureStdout();
    ASSERT_EQ(lq_init(LQ, BUF, 12, 5, 2), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[cellSync] LFQueueInitialize(size=12, depth=5, dir=2)\n");
    for (uint32_t i = 0; i < 60; ++i) ASSERT_EQ(vm_base[BUF + i], 0) << i;
    EXPECT_EQ(vm_base[BUF + 60], 0x5A) << "nothing past depth * size";
    for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(vm_base[LQ + i], 0xA5) << "the block is not written";
}

TEST_F(SyncTest, LfQueueFullEmptyAndQueries) {
    ASSERT_EQ(lq_init(LQ, BUF, 16, 3, 1), 0u);
    EXPECT_EQ(take(LQ), ~SYNC_ERROR_EMPTY);
    for (uint32_t v = 1; v <= 3; ++v) ASSERT_EQ(put(LQ, v), 0u);
    // The refused value 4 must leave no trace: the loop below pushes 4 again and expects it once,
    // right after 3.
    EXPECT_EQ(put(LQ, 4), SYNC_ERROR_FULL);
    struct Query {
        Handler h;
        uint32_t value;
    };
    const Query queries[] = {{cellSyncLFQueueDepth_hle, 3},
                             {cellSyncLFQueueSize_hle, 3},
                             {cellSyncLFQueueGetDirection_hle, 1}};
    for (const Query &q : queries) {
        // Preset to a value that no query here answers, so a handler that returns 0 without
        // storing its result is noticed.
        vm_poke32(DST + 0x40, 0xFFFFFFFFu);
        ASSERT_EQ(call(q.h, LQ, DST + 0x40), 0u);
        EXPECT_EQ(be32(DST + 0x40), q.value);
        EXPECT_EQ(call(q.h, LQ, 0), SYNC_ERROR_NULL_POINTER);
        // The result has 4 bytes: 0xFFFFFFFD + 4 runs one byte past the end of the window.
        EXPECT_EQ(call(q.h, LQ, 0xFFFFFFFDu), SYNC_ERROR_INVAL);
        EXPECT_EQ(call(q.h, LQ + 0x40, DST), SYNC_ERROR_INVAL) << "never initialised";
    }
    // Order across wrap-around, mixing blocking and try-variants.
    uint32_t next_in = 4, next_out = 1;
    // The ring is full on entry, so each round pops before it pushes; a blocking push placed first
    // would wait with nobody there to pop. Eight rounds take out 1 to 8 and put in 4 to 11, which
    // carries both ends around the three slots more than once.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(take(LQ, i % 2 ? cellSyncLFQueuePop_hle : cellSyncLFQueueTryPop_hle), next_out++);
        ASSERT_EQ(put(LQ, next_in++, i % 2 ? cellSyncLFQueuePush_hle : cellSyncLFQueueTryPush_hle),
                  0u);
    }
    // Three elements, 9 to 11, are still queued here, so the clear has something to discard.
    ASSERT_EQ(call(cellSyncLFQueueClear_hle, LQ), 0u);
    EXPECT_EQ(take(LQ), ~SYNC_ERROR_EMPTY);
    ASSERT_EQ(put(LQ, 77), 0u);
    EXPECT_EQ(take(LQ), 77u);
    // Eleven pushes came before the clear, so without a restart 77 would sit in slot 11 % 3 = 2,
    // at BUF + 32. The pop left the bytes in place, so they can still be read here.
    EXPECT_EQ(be32(BUF), 77u) << "after a clear the ring starts at element 0 again";
}

TEST_F(SyncTest, LfQueueBadElementArguments) {
    ASSERT_EQ(lq_init(LQ, BUF, 16, 3), 0u);
    Handler ops[] = {cellSyncLFQueuePush_hle, cellSyncLFQueueTryPush_hle, cellSyncLFQueuePop_hle,
                     cellSyncLFQueueTryPop_hle};
    // With one element in three slots, both a push and a pop could go ahead. The codes below
    // therefore come from the arguments, and the blocking variants must refuse them without
    // waiting.
    ASSERT_EQ(put(LQ, 1), 0u);
    for (Handler h : ops) {
        EXPECT_EQ(call(h, LQ, 0), SYNC_ERROR_NULL_POINTER);
        EXPECT_EQ(call(h, 0, SRC), SYNC_ERROR_NULL_POINTER);
        // An element has 16 bytes, so one starting at 0xFFFFFFF8 runs 8 bytes past the window.
        EXPECT_EQ(call(h, LQ, 0xFFFFFFF8u), SYNC_ERROR_INVAL);
        EXPECT_EQ(call(h, LQ + 8, SRC), SYNC_ERROR_INVAL) << "never initialised";
    }
    EXPECT_EQ(call(cellSyncLFQueueClear_hle, 0), SYNC_ERROR_NULL_POINTER);
    EXPECT_EQ(call(cellSyncLFQueueClear_hle, LQ + 8), SYNC_ERROR_INVAL);
    EXPECT_EQ(take(LQ), 1u) << "refused calls moved nothing";
}

TEST_F(SyncTest, LfQueueKeepsFifoOrderPerProducer) {
    constexpr uint32_t PRODUCERS = 4;
    constexpr uint32_t PER = 2000;
    // Five slots for 8000 elements keep the producers running into a full ring, and the slots wrap
    // many times.
    ASSERT_EQ(lq_init(LQ, BUF, 8, 5), 0u);
    std::vector<std::thread> threads;
    for (uint32_t p = 0; p < PRODUCERS; ++p) {
        threads.emplace_back([p] {
            uint32_t src = SRC + p * 0x100;
            for (uint32_t i = 0; i < PER; ++i) {
                vm_poke32(src, p);
                vm_poke32(src + 4, i);
                if (i % 3 == 0) {
                    uint32_t rc;
                    // The same element is offered until it is accepted. Moving on after a refusal
                    // would leave a gap in this producer's numbers, which the consumer would count
                    // as wrong order.
                    while ((rc = call(cellSyncLFQueueTryPush_hle, LQ, src)) != 0)
                        ASSERT_TRUE(rc == SYNC_ERROR_FULL || rc == SYNC_ERROR_BUSY) << std::hex << rc;
                } else {
                    ASSERT_EQ(call(cellSyncLFQueuePush_hle, LQ, src), 0u);
                }
            }
        });
    }
    uint32_t next[PRODUCERS] = {};
    uint32_t wrong = 0;
    // Pops exactly as many elements as the producers push, so the last blocking pop still finds
    // one.
    for (uint32_t n = 0; n < PRODUCERS * PER; ++n) {
        ASSERT_EQ(call(cellSyncLFQueuePop_hle, LQ, DST), 0u);
        uint32_t p = be32(DST), i = be32(DST + 4);
        // The producer number is tested first, because it indexes next[]. Elements of different
        // producers may mix freely; each producer's own numbers must come out as 0, 1, 2 and so
        // on.
        if (p >= PRODUCERS || i != next[p]) {
            ++wrong;
            continue;
        }
        ++next[p];
    }
    // Joined after the draining: with five slots, the producers cannot finish until the loop above
    // has made room for them.
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong, 0u);
    for (uint32_t p = 0; p < PRODUCERS; ++p) EXPECT_EQ(next[p], PER);
    EXPECT_EQ(take(LQ), ~SYNC_ERROR_EMPTY);
}

}  // namespace
