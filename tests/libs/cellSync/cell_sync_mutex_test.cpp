// The ticket mutex: its big-endian word, try-lock on a held mutex, tickets served in order, the
// wrap of both counts, reservation breaks, bad blocks, and exact counts under contention.
#include "cell_sync_test_util.h"

#include "platform/platform_thread.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace cell_sync_test;

namespace {

// The diagnostics test at the end spells this address out as 10040080, in its watch switch and in
// the expected lines, so moving MTX means changing those too. COUNTER lies in another 128-byte
// line.
constexpr uint32_t MTX = MEM + 0x80;
constexpr uint32_t COUNTER = MEM + 0x1000;

uint32_t init(uint32_t m) { return call(cellSyncMutexInitialize_hle, m); }
uint32_t lock(uint32_t m) { return call(cellSyncMutexLock_hle, m); }
uint32_t trylock(uint32_t m) { return call(cellSyncMutexTryLock_hle, m); }
uint32_t unlock(uint32_t m) { return call(cellSyncMutexUnlock_hle, m); }

// The upper half of the word counts releases and the lower half acquisitions. A lock raises the
// lower half and takes its old value as the ticket, an unlock raises the upper half, and equal
// halves mean a free mutex.
TEST_F(SyncTest, MutexWordIsBigEndianReleaseThenAcquireCount) {
    // Starts from a non-zero word, so the initialisation has to clear it.
    vm_poke32(MTX, 0x12345678u);
    ASSERT_EQ(init(MTX), 0u);
    EXPECT_EQ(be32(MTX), 0u);
    ASSERT_EQ(lock(MTX), 0u);
    EXPECT_EQ(be32(MTX), 0x00000001u);
    ASSERT_EQ(unlock(MTX), 0u);
    EXPECT_EQ(be32(MTX), 0x00010001u);
    ASSERT_EQ(trylock(MTX), 0u);
    EXPECT_EQ(be32(MTX), 0x00010002u);
    EXPECT_EQ(unlock(MTX), 0u);
    EXPECT_EQ(be32(MTX), 0x00020002u);
}

TEST_F(SyncTest, MutexTryLockOnHeldMutexIsBusyAndLeavesWord) {
    init(MTX);
    lock(MTX);
    // A failed try-lock must not take a ticket. One drawn and then abandoned would never be
    // released, and every later lock would wait behind it.
    uint32_t before = be32(MTX);
    EXPECT_EQ(trylock(MTX), SYNC_ERROR_BUSY);
    EXPECT_EQ(be32(MTX), before);
    // Held by a ticket still waiting: release 0, acquire 2.
    vm_poke32(MTX, 0x00000002u);
    EXPECT_EQ(trylock(MTX), SYNC_ERROR_BUSY);
    EXPECT_EQ(be32(MTX), 0x00000002u);
}

TEST_F(SyncTest, MutexCountsWrapModulo65536) {
    struct Case {
        uint32_t start, after_lock, after_unlock;
    };
    // The halves of each start value are equal, so the blocking lock gets through at once. From
    // 0xFFFFFFFF the lock wraps the lower half to 0 without a carry into the upper one, giving
    // 0xFFFF0000. The second row takes each half across 0x7FFF to 0x8000.
    const Case cases[] = {
        {0xFFFFFFFFu, 0xFFFF0000u, 0x00000000u},
        {0x7FFF7FFFu, 0x7FFF8000u, 0x80008000u},
        {0x00000000u, 0x00000001u, 0x00010001u},
    };
    for (const Case &c : cases) {
        vm_poke32(MTX, c.start);
        EXPECT_EQ(lock(MTX), 0u);
        EXPECT_EQ(be32(MTX), c.after_lock) << std::hex << c.start;
        EXPECT_EQ(unlock(MTX), 0u);
        EXPECT_EQ(be32(MTX), c.after_unlock) << std::hex << c.start;
    }
    init(MTX);
    // A full cycle of 65536 tickets brings both halves back to 0, and the mutex must be usable
    // again from there.
    for (uint32_t i = 0; i < 65536; ++i) {
        ASSERT_EQ(lock(MTX), 0u);
        ASSERT_EQ(unlock(MTX), 0u);
    }
    EXPECT_EQ(be32(MTX), 0u);
    EXPECT_EQ(trylock(MTX), 0u);
    EXPECT_EQ(be32(MTX), 0x00000001u);
}

TEST_F(SyncTest, MutexBadBlocksAnswerErrors) {
    struct Case {
        uint32_t addr;
        uint32_t rc;
    };
    const Case cases[] = {
        {0, SYNC_ERROR_NULL_POINTER},
        {MTX + 1, SYNC_ERROR_ALIGN},
        {MTX + 2, SYNC_ERROR_ALIGN},
        {0xFFFFFFFFu, SYNC_ERROR_ALIGN},
    };
    // All four handlers share the same address check, so none of them may wait or change memory on
    // a bad block.
    for (const Case &c : cases) {
        EXPECT_EQ(init(c.addr), c.rc) << std::hex << c.addr;
        EXPECT_EQ(lock(c.addr), c.rc) << std::hex << c.addr;
        EXPECT_EQ(trylock(c.addr), c.rc) << std::hex << c.addr;
        EXPECT_EQ(unlock(c.addr), c.rc) << std::hex << c.addr;
    }
    // The last aligned word of the window is a valid block.
    EXPECT_EQ(init(0xFFFFFFFCu), 0u);
    EXPECT_EQ(lock(0xFFFFFFFCu), 0u);
    EXPECT_EQ(unlock(0xFFFFFFFCu), 0u);
    // High register bits are not part of a guest address.
    EXPECT_EQ(call(cellSyncMutexInitialize_hle, 0xFFFFFFFF00000000ull | MTX), 0u);
}

TEST_F(SyncTest, MutexChangesBreakTheLinesReservations) {
    // The order lets every call succeed and change the word: initialise, lock, unlock, then
    // try-lock on the free mutex. The last one leaves it held, which the failing try-lock after
    // the loop needs.
    Handler ops[] = {cellSyncMutexInitialize_hle, cellSyncMutexLock_hle, cellSyncMutexUnlock_hle,
                     cellSyncMutexTryLock_hle};
    init(MTX);
    for (Handler op : ops) {
        // A new reservation for each operation, since one that is already lost could not show a
        // further break. Masking with ~0x7F gives the start of the 128-byte line that holds the
        // word.
        HeldLine held(MTX & ~0x7Fu);
        EXPECT_EQ(call(op, MTX), 0u);
        EXPECT_TRUE(held.lost());
    }
    // A try-lock that fails changes nothing and breaks nothing.
    HeldLine held(MTX & ~0x7Fu);
    EXPECT_EQ(trylock(MTX), SYNC_ERROR_BUSY);
    EXPECT_FALSE(held.lost());
}

TEST_F(SyncTest, MutexServesTicketsInOrder) {
    init(MTX);
    ASSERT_EQ(lock(MTX), 0u);  // ticket 0
    std::atomic<int> order[3];
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    // The threads are started one by one, each after the one before it has drawn its ticket.
    // Otherwise the scheduler would decide who gets which ticket, and the order checked below
    // would mean nothing.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            lock(MTX);
            // Runs while the mutex is held, so the slot numbers follow the order in which the lock
            // was granted.
            order[next.fetch_add(1)] = t;
            unlock(MTX);
        });
        // Thread t holds ticket t + 1 once the acquire count moved past it.
        while ((be32(MTX) & 0xFFFFu) != static_cast<uint32_t>(t + 2)) std::this_thread::yield();
    }
    EXPECT_EQ(next.load(), 0) << "nobody got past ticket 0 while it is held";
    unlock(MTX);
    for (std::thread &th : threads) th.join();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(order[i].load(), i);
    // Four locks and four unlocks, the main thread's included, leave both halves at 4.
    EXPECT_EQ(be32(MTX), 0x00040004u);
}

TEST_F(SyncTest, MutexKeepsCountsExactUnderContention) {
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 3000;
    init(MTX);
    std::vector<std::thread> threads;
    std::atomic<int> busy{0};
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                // Spreads the two ways of acquiring over threads and rounds, so that waiting
                // tickets and try-locks compete for the same word.
                if ((i + t) % 3 == 0) {
                    while (trylock(MTX) != 0) {
                        busy.fetch_add(1, std::memory_order_relaxed);
                        std::this_thread::yield();
                    }
                } else {
                    lock(MTX);
                }
                // A plain read-modify-write: lost updates show a broken mutex.
                vm_poke32(COUNTER, vm_peek32(COUNTER) + 1);
                unlock(MTX);
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(be32(COUNTER), static_cast<uint32_t>(THREADS * ROUNDS));
    uint32_t n = THREADS * ROUNDS;
    // 8 * 3000 = 24000 is 0x5DC0 and fits in 16 bits, so the word ends as 0x5DC05DC0. It comes out
    // exact although many try-locks may have failed, because a failed one takes no ticket.
    EXPECT_EQ(be32(MTX), ((n & 0xFFFFu) << 16) | (n & 0xFFFFu));
}

}  // namespace

namespace {

// The switches are read once per process, and every TEST runs in its own process.
TEST_F(SyncTest, DiagnosticLinesOfTheSwitches) {
    // The switches have to be set before the first cellSync call of the process, since a value
    // read earlier would stay in force.
    setenv("SYNC_TRACE", "1", 1);
    setenv("SYNC_WATCH", "10040080", 1);  // MTX, hexadecimal
    setenv("SYNC_QTRACE", "", 1);
    constexpr uint32_t Q = MEM + 0x400;
    constexpr uint32_t BUF = MEM + 0x2000;
    testing::internal::CaptureStderr();
    init(MTX);
    lock(MTX);
    // Fails because the mutex is held. The watch line still appears, with the word unchanged at
    // 00000001, but there is no [SYNC] line, as that one reports a success.
    trylock(MTX);
    unlock(MTX);
    trylock(MTX);
    // Just 4 bytes beyond the watched word and in the same 128-byte line, yet no line is expected:
    // the watch goes by the exact address.
    init(MTX + 4);  // not watched
    call(cellSyncQueueInitialize_hle, Q, BUF, 16, 2);
    call(cellSyncQueueTryPush_hle, Q, MEM);
    // The peek leaves the element in place, which is why the pop after it reports pos=0 as well.
    call(cellSyncQueuePeek_hle, Q, MEM + 0x40);
    call(cellSyncQueueTryPop_hle, Q, MEM + 0x40);
    std::string err = testing::internal::GetCapturedStderr();
    // All calls are made on this thread, so one id fits every line.
    std::string tid = std::to_string(static_cast<unsigned long>(platform_thread_id()));
    // The order of the lines is part of the check: for LOCK and UNLOCK the trace line comes before
    // the watch line, for a successful TRYLOCK after it.
    std::string want = "[SYNCW] INIT ea=0x10040080 word=00000000 tid=" + tid + "\n" +
                       "[SYNC] LOCK    ea=0x10040080 tid=" + tid + " ticket=0\n" +
                       "[SYNCW] LOCK ea=0x10040080 word=00000001 tid=" + tid + "\n" +
                       "[SYNCW] TRYLOCK ea=0x10040080 word=00000001 tid=" + tid + "\n" +
                       "[SYNC] UNLOCK  ea=0x10040080 tid=" + tid + "\n" +
                       "[SYNCW] UNLOCK ea=0x10040080 word=00010001 tid=" + tid + "\n" +
                       "[SYNCW] TRYLOCK ea=0x10040080 word=00010002 tid=" + tid + "\n" +
                       "[SYNC] TRYLOCK ea=0x10040080 tid=" + tid + " OK\n" +
                       "[SYNCQ] init q=0x10040400 buf=0x10042000 size=16 depth=2\n"
                       "[SYNCQ] push q=0x10040400 pos=0\n"
                       "[SYNCQ] peek q=0x10040400 pos=0\n"
                       "[SYNCQ] pop  q=0x10040400 pos=0\n";
    EXPECT_EQ(err, want);
}

}  // namespace
