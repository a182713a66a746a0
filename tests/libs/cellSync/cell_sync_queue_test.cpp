// The bounded queue in its big-endian block: initialisation checks (64-bit size products), the
// layout, busy answers, FIFO order across wrap-around, peek, size, clear, reservation breaks,
// hostile block contents, and FIFO order per producer under contention.
#include "cell_sync_test_util.h"

#include <atomic>
#include <thread>
#include <vector>

using namespace cell_sync_test;

namespace {

constexpr uint32_t Q = MEM + 0x100;  // 32-byte aligned
constexpr uint32_t BUF = MEM + 0x1000;
constexpr uint32_t SRC = MEM + 0x8000;
constexpr uint32_t DST = MEM + 0x9000;

// Size and depth are passed as 64-bit values, so a product too large for 32 bits reaches the
// handler unreduced.
uint32_t q_init(uint32_t q, uint32_t buf, uint64_t size, uint64_t depth) {
    return call(cellSyncQueueInitialize_hle, q, buf, size, depth);
}
// Writes the first word of the element at SRC; the remaining bytes go in as they stand. The
// handler parameter lets the same helper drive the blocking push.
uint32_t put16(uint32_t q, uint32_t value, Handler h = cellSyncQueueTryPush_hle) {
    vm_poke32(SRC, value);
    return call(h, q, SRC);
}
// Pops into DST and answers the element's first word, or ~rc on failure.
uint32_t take16(uint32_t q, Handler h = cellSyncQueueTryPop_hle) {
    uint32_t rc = call(h, q, DST);
    return rc == 0 ? be32(DST) : ~rc;
}

TEST_F(SyncTest, QueueInitialiseChecks) {
    struct Case {
        uint32_t q, buf;
        uint64_t size, depth;
        uint32_t rc;
    };
    // 24 fails as a size because it is no multiple of 16. Q + 0x10 is 16-byte but not 32-byte
    // aligned, and the buffer needs 16. 0x80000000 * 3 is 0x180000000, which cut to 32 bits would
    // be 0x80000000 and would seem to fit behind BUF. The row with 0x100 * 0x100 ends exactly at
    // the window's end.
    const Case cases[] = {
        {0, BUF, 16, 4, SYNC_ERROR_NULL_POINTER},
        {Q, 0, 16, 4, SYNC_ERROR_NULL_POINTER},
        {Q, BUF, 24, 4, SYNC_ERROR_INVAL},
        {Q, BUF, 16, 0, SYNC_ERROR_INVAL},
        {Q + 0x10, BUF, 16, 4, SYNC_ERROR_ALIGN},
        {Q, BUF + 8, 16, 4, SYNC_ERROR_ALIGN},
        {Q, BUF, 16, 0x01000000u, SYNC_ERROR_INVAL},  // positions have 24 bits
        {Q, 0xFFFF0000u, 0x100, 0x200, SYNC_ERROR_INVAL},  // 128 KiB past the window end
        {Q, BUF, 0x80000000u, 3, SYNC_ERROR_INVAL},  // the product wraps in 32 bits
        {Q, 0xFFFF0000u, 0x100, 0x100, 0},
        {Q, 0, 0, 4, 0},  // zero-size elements need no buffer
    };
    for (const Case &c : cases)
        EXPECT_EQ(q_init(c.q, c.buf, c.size, c.depth), c.rc)
            << std::hex << c.q << " " << c.buf << " " << c.size << " " << c.depth;
}

TEST_F(SyncTest, QueueBlockLayoutIsBigEndian) {
    // Filled with a non-zero pattern first, so every field that is checked, including the 64-bit
    // one at offset 24, must really have been written.
    std::memset(vm_base + Q, 0xCC, 32);
    ASSERT_EQ(q_init(Q, BUF, 32, 5), 0u);
    EXPECT_EQ(be32(Q + 0), 0u);
    EXPECT_EQ(be32(Q + 4), 0u);
    EXPECT_EQ(be32(Q + 8), 32u);
    EXPECT_EQ(be32(Q + 12), 5u);
    EXPECT_EQ(be64(Q + 16), BUF);
    EXPECT_EQ(be64(Q + 24), 0u);
    ASSERT_EQ(put16(Q, 1), 0u);
    ASSERT_EQ(put16(Q, 2), 0u);
    EXPECT_EQ(be32(Q + 0), 2u) << "write position";
    EXPECT_EQ(be32(Q + 4), 2u) << "count, no push in progress";
    EXPECT_EQ(be32(BUF + 32), 2u) << "element 1 at buffer + 1 * size";
    // The pop takes slot 0 and lowers the count, but leaves the write position alone. The oldest
    // element lies count places behind the write position: 2 - 2 = 0 before this pop, 2 - 1 = 1
    // after it.
    EXPECT_EQ(take16(Q), 1u);
    EXPECT_EQ(be32(Q + 0), 2u);
    EXPECT_EQ(be32(Q + 4), 1u);
}

TEST_F(SyncTest, QueueOfDepthTwoKeepsOrderAcrossWrapAround) {
    ASSERT_EQ(q_init(Q, BUF, 16, 2), 0u);
    EXPECT_EQ(put16(Q, 100), 0u);
    EXPECT_EQ(put16(Q, 101), 0u);
    // This queue answers busy both when it is full and when it is empty. The refused 102 is pushed
    // again as the first value of the loop, so a stray copy of it would break the order.
    EXPECT_EQ(put16(Q, 102), SYNC_ERROR_BUSY);
    EXPECT_EQ(take16(Q), 100u);
    uint32_t next_in = 102, next_out = 101;
    // One element is queued at the top of each round, so the push finds a free slot and the pop an
    // element, and the blocking variants do not wait. The rounds push 102 to 110 and pop 101 to
    // 109, leaving 110 for the check after the loop.
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(put16(Q, next_in++, i % 2 ? cellSyncQueuePush_hle : cellSyncQueueTryPush_hle),
                  0u);
        ASSERT_EQ(take16(Q, i % 2 ? cellSyncQueuePop_hle : cellSyncQueueTryPop_hle), next_out++);
    }
    EXPECT_EQ(take16(Q), next_out++);
    EXPECT_EQ(take16(Q), ~SYNC_ERROR_BUSY) << "empty";
}

TEST_F(SyncTest, QueueSizePeekAndClear) {
    ASSERT_EQ(q_init(Q, BUF, 16, 4), 0u);
    for (uint32_t v = 1; v <= 3; ++v) ASSERT_EQ(put16(Q, v), 0u);
    EXPECT_EQ(take16(Q), 1u);
    // Preset so that a size query that stores nothing cannot pass.
    vm_poke32(DST, 0xFFFFFFFFu);
    ASSERT_EQ(call(cellSyncQueueSize_hle, Q, DST), 0u);
    EXPECT_EQ(be32(DST), 2u);
    // Two peeks in a row must give the same element, 2, because 1 was popped before them.
    EXPECT_EQ(take16(Q, cellSyncQueuePeek_hle), 2u);
    EXPECT_EQ(take16(Q, cellSyncQueuePeek_hle), 2u);
    EXPECT_EQ(be32(Q + 4), 2u) << "peek removes nothing";
    EXPECT_EQ(call(cellSyncQueueSize_hle, Q, 0), SYNC_ERROR_NULL_POINTER);
    // Four bytes from 0xFFFFFFFE run two bytes past the window.
    EXPECT_EQ(call(cellSyncQueueSize_hle, Q, 0xFFFFFFFEu), SYNC_ERROR_INVAL);
    // Two elements are still queued and the write position is 3, so the zeros below are the work
    // of the clear.
    ASSERT_EQ(call(cellSyncQueueClear_hle, Q), 0u);
    EXPECT_EQ(be32(Q + 0), 0u);
    EXPECT_EQ(be32(Q + 4), 0u);
    EXPECT_EQ(take16(Q), ~SYNC_ERROR_BUSY);
    EXPECT_EQ(put16(Q, 9), 0u);
    EXPECT_EQ(take16(Q), 9u);
}

TEST_F(SyncTest, QueueBreaksReservationsOfControlAndElementLines) {
    ASSERT_EQ(q_init(Q, BUF, 16, 4), 0u);
    {
        // The push changes the write position and the count inside the block, so a reservation on
        // that line must be lost.
        HeldLine ctrl(Q & ~0x7Fu);
        ASSERT_EQ(put16(Q, 1), 0u);
        EXPECT_TRUE(ctrl.lost());
    }
    {
        HeldLine element(BUF + 16);  // the line of slot 1, where the next push lands
        // A control reservation far from the slot: losing it too would mean that a push breaks
        // more lines than it writes.
        HeldLine other(BUF + 0x400);
        ASSERT_EQ(put16(Q, 2), 0u);
        EXPECT_TRUE(element.lost());
        EXPECT_FALSE(other.lost());
    }
    {
        // A pop writes guest memory at its destination, so the line there must lose its
        // reservation just like the queue's own.
        HeldLine dst(DST);
        EXPECT_EQ(take16(Q), 1u);
        EXPECT_TRUE(dst.lost());
    }
}

TEST_F(SyncTest, QueueHostileBlockContentsAnswerErrors) {
    struct Poke {
        uint32_t off;
        uint32_t width;  // 4 or 8
        uint64_t value;
        uint32_t rc;
    };
    // In the first two words the low 24 bits hold the position or the count and the top byte a
    // flag, so 0x05000000 is position 0 with flag 5. The buffer at 0xFFFFFFF0 fails because 4 * 16
    // = 64 bytes would run 48 past the window.
    const Poke pokes[] = {
        {0, 4, 4, SYNC_ERROR_INVAL},                        // write position == depth
        {0, 4, 0x05000000u, SYNC_ERROR_INVAL},              // pop flag not 0 or 1
        {4, 4, 5, SYNC_ERROR_INVAL},                        // count above depth
        {4, 4, 0xFF000001u, SYNC_ERROR_INVAL},              // push flag garbage
        {8, 4, 17, SYNC_ERROR_INVAL},                       // element size
        {12, 4, 0, SYNC_ERROR_INVAL},                       // depth 0
        {12, 4, 0x7FFFFFFFu, SYNC_ERROR_INVAL},             // depth past 24 bits
        {16, 8, 0xFFFFFFFF00000000ull | BUF, SYNC_ERROR_INVAL},
        {16, 8, 0xFFFFFFF0u, SYNC_ERROR_INVAL},             // elements run past the window
        {16, 8, BUF + 8, SYNC_ERROR_ALIGN},
        {16, 8, 0, SYNC_ERROR_INVAL},
    };
    Handler ops[] = {cellSyncQueueTryPush_hle, cellSyncQueuePush_hle, cellSyncQueueTryPop_hle,
                     cellSyncQueuePop_hle, cellSyncQueuePeek_hle, cellSyncQueueSize_hle};
    for (const Poke &p : pokes) {
        // Initialised anew for every row, so the damage of the row before is gone. With the one
        // element pushed next, both a push and a pop would succeed on an intact block, so the code
        // expected comes from the poked field.
        ASSERT_EQ(q_init(Q, BUF, 16, 4), 0u);
        ASSERT_EQ(put16(Q, 7), 0u);
        if (p.width == 4)
            vm_poke32(Q + p.off, static_cast<uint32_t>(p.value));
        else
            vm_poke64(Q + p.off, p.value);
        uint8_t before[32];
        std::memcpy(before, vm_base + Q, 32);
        // The blocking handlers are in the list as well: on a broken block they must answer at
        // once instead of waiting for a change. DST serves as source, destination or result
        // address.
        for (Handler h : ops) EXPECT_EQ(call(h, Q, DST), p.rc) << "offset " << p.off;
        EXPECT_EQ(std::memcmp(before, vm_base + Q, 32), 0) << "a refused call changes nothing";
        // Called after the comparison, because a clear that succeeds rewrites the first two words.
        uint32_t clear_rc = call(cellSyncQueueClear_hle, Q);
        // From offset 8 on lie the size, depth and buffer, which a clear does not repair, so it
        // must refuse them with the same code as the other calls.
        if (p.off >= 8) {
            EXPECT_EQ(clear_rc, p.rc) << "offset " << p.off;
        } else if (p.value >> 24 > 1) {
            // A flag byte above 1 is refused as well (0x05000000 >> 24 is 5). For a bad position
            // or count with a flag of 0, the result of the clear is left unchecked.
            EXPECT_EQ(clear_rc, SYNC_ERROR_INVAL) << "offset " << p.off;
        }
    }
    // Element arguments.
    ASSERT_EQ(q_init(Q, BUF, 16, 4), 0u);
    EXPECT_EQ(call(cellSyncQueueTryPush_hle, Q, 0), SYNC_ERROR_NULL_POINTER);
    // The source has 16 bytes and starts 8 before the end of the window.
    EXPECT_EQ(call(cellSyncQueueTryPush_hle, Q, 0xFFFFFFF8u), SYNC_ERROR_INVAL);
    EXPECT_EQ(be32(Q + 4), 0u) << "a refused source pushes nothing";
    EXPECT_EQ(call(cellSyncQueueTryPop_hle, Q, 0), SYNC_ERROR_NULL_POINTER);
    // Misaligned or null queue blocks.
    EXPECT_EQ(call(cellSyncQueueTryPush_hle, Q + 4, SRC), SYNC_ERROR_ALIGN);
    EXPECT_EQ(call(cellSyncQueueClear_hle, Q + 0x10), SYNC_ERROR_ALIGN);
    EXPECT_EQ(call(cellSyncQueueSize_hle, 0, DST), SYNC_ERROR_NULL_POINTER);
}

TEST_F(SyncTest, QueueKeepsFifoOrderPerProducer) {
    constexpr uint32_t PRODUCERS = 3;
    constexpr uint32_t PER = 2000;
    ASSERT_EQ(q_init(Q, BUF, 32, 8), 0u);
    std::vector<std::thread> threads;
    for (uint32_t p = 0; p < PRODUCERS; ++p) {
        threads.emplace_back([p] {
            uint32_t src = SRC + p * 0x100;
            for (uint32_t i = 0; i < PER; ++i) {
                vm_poke32(src, p);
                vm_poke32(src + 4, i);
                // The last word of the 32-byte element repeats the number inverted, so an element
                // mixed from two pushes is caught even when its first words look right.
                vm_poke32(src + 28, ~i);
                ASSERT_EQ(call(cellSyncQueuePush_hle, Q, src), 0u);
            }
        });
    }
    uint32_t next[PRODUCERS] = {};
    uint32_t wrong = 0;
    // The total matches what the producers push, so the blocking pop does not wait for an element
    // that nobody sends.
    for (uint32_t n = 0; n < PRODUCERS * PER; ++n) {
        ASSERT_EQ(call(cellSyncQueuePop_hle, Q, DST), 0u);
        uint32_t p = be32(DST), i = be32(DST + 4);
        if (p >= PRODUCERS || i != next[p] || be32(DST + 28) != ~i) {
            ++wrong;
            continue;
        }
        ++next[p];
    }
    // The producers may be blocked on a full queue of 8 until the loop above has drained it, so
    // joining them earlier could hang.
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong, 0u);
    for (uint32_t p = 0; p < PRODUCERS; ++p) EXPECT_EQ(next[p], PER);
    // The whole word is compared, so this checks that the count is 0 and also that no push is
    // still marked as in progress.
    EXPECT_EQ(be32(Q + 4), 0u);
}

}  // namespace
