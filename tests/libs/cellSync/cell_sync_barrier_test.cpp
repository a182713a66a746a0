// The barrier (generations, notify-then-wait rounds, per-thread arrival notes) and the reader/writer
// buffer (copies, untorn snapshots under concurrent writers), both kept in side tables: bad and
// unknown blocks, a full table, re-initialisation at the same address.
#include "cell_sync_test_util.h"

#include <atomic>
#include <thread>
#include <vector>

using namespace cell_sync_test;

namespace {

// The barrier block is just an address here: the counts live in a side table, so no test reads a
// barrier field from guest memory. Real bytes move between RWM_BUF and the areas carved out of
// SCRATCH, which the tests space further apart than RWM_SIZE.
constexpr uint32_t BAR = MEM + 0x100;
constexpr uint32_t RWM = MEM + 0x200;
constexpr uint32_t RWM_BUF = MEM + 0x1000;
constexpr uint32_t RWM_SIZE = 0x100;
constexpr uint32_t SCRATCH = MEM + 0x8000;

uint32_t bar_init(uint32_t b, uint64_t n) { return call(cellSyncBarrierInitialize_hle, b, n); }
uint32_t notify(uint32_t b) { return call(cellSyncBarrierNotify_hle, b); }
uint32_t wait(uint32_t b) { return call(cellSyncBarrierWait_hle, b); }
uint32_t trywait(uint32_t b) { return call(cellSyncBarrierTryWait_hle, b); }

// Two threads notify and then block, and the main thread supplies the third arrival. This
// separates what a pending generation answers from what a finished one answers.
TEST_F(SyncTest, BarrierOfThreeReleasesOnTheThirdNotify) {
    ASSERT_EQ(bar_init(BAR, 3), 0u);
    std::atomic<int> released{0};
    std::atomic<int> notified{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            EXPECT_EQ(notify(BAR), 0u);
            // Raised after the notify has returned, so a count of 2 tells the main thread that
            // both arrivals are in. Without that wait its TryWait could run on a barrier with
            // nothing pending and answer 0.
            notified.fetch_add(1);
            EXPECT_EQ(wait(BAR), 0u);
            released.fetch_add(1);
        });
    }
    while (notified.load() < 2) std::this_thread::yield();
    // Two arrivals pending in the current generation: nobody is through.
    EXPECT_EQ(trywait(BAR), SYNC_ERROR_BUSY);
    EXPECT_EQ(released.load(), 0);
    EXPECT_EQ(notify(BAR), 0u);
    // The join has to come before the count is read: a waiter raises released some time after its
    // Wait returns.
    for (std::thread &t : waiters) t.join();
    EXPECT_EQ(released.load(), 2);
    // The arrivals went back to 0, and the next generation needs three again.
    EXPECT_EQ(call(cellSyncBarrierTryWait_hle, BAR), 0u);
    // The arrival comes from another thread, while the main thread's last own arrival belongs to
    // the finished generation. TryWait still answers busy, because one arrival of three is
    // pending.
    std::thread other([] { EXPECT_EQ(notify(BAR), 0u); });
    other.join();
    EXPECT_EQ(trywait(BAR), SYNC_ERROR_BUSY);
}

TEST_F(SyncTest, BarrierNotifyThenWaitRoundsNeverDeadlock) {
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 300;
    ASSERT_EQ(bar_init(BAR, THREADS), 0u);
    // One counter per round, so a thread that is late in round r still reads exactly that round's
    // arrivals, even when faster threads have already entered round r + 1.
    std::atomic<int> arrived[ROUNDS] = {};
    std::atomic<int> early{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < ROUNDS; ++r) {
                // Counted before the notify. Once the sixth notify completes the round, the
                // counter must already be 6, whatever order the threads ran in.
                arrived[r].fetch_add(1);
                EXPECT_EQ(notify(BAR), 0u);
                // Some threads are slow between their notify and their wait, so rounds complete
                // in that gap.
                if ((r + t) % 4 == 0) std::this_thread::yield();
                // A fast thread may have notified for the next round by now. A wait that looked
                // just at pending arrivals would block on that new round, which in turn needs this
                // thread's notify, and all would hang. The wait must therefore go by the
                // generation this thread arrived in.
                EXPECT_EQ(wait(BAR), 0u);
                // Each thread adds once per round, so the counter cannot pass 6. A lower value,
                // say 5, means that this wait let its thread through before the last arrival.
                if (arrived[r].load() != THREADS) early.fetch_add(1);
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(early.load(), 0) << "a wait returned before its round was complete";
}

TEST_F(SyncTest, BarrierWaitAfterOwnNotifyUsesTheArrivalGeneration) {
    ASSERT_EQ(bar_init(BAR, 2), 0u);
    ASSERT_EQ(notify(BAR), 0u);
    EXPECT_EQ(trywait(BAR), SYNC_ERROR_BUSY);  // our own arrival is pending
    // The second arrival is made by another thread, so the main thread's arrival note still names
    // the generation of its own notify.
    std::thread other([] { EXPECT_EQ(notify(BAR), 0u); });
    other.join();
    // The round we arrived in is complete although nothing is pending any more: Wait returns.
    EXPECT_EQ(wait(BAR), 0u);
    // Count 1: every notify completes a generation at once.
    ASSERT_EQ(bar_init(BAR + 4, 1), 0u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(notify(BAR + 4), 0u);
        EXPECT_EQ(wait(BAR + 4), 0u);
    }
    // TryWait agrees with Wait for a count of 1: the notify has already completed its generation,
    // so nothing is pending.
    EXPECT_EQ(notify(BAR + 4), 0u);
    EXPECT_EQ(trywait(BAR + 4), 0u);
}

TEST_F(SyncTest, BarrierBadAndUnknownBlocks) {
    EXPECT_EQ(bar_init(0, 3), SYNC_ERROR_NULL_POINTER);
    EXPECT_EQ(bar_init(BAR, 0), SYNC_ERROR_INVAL);
    // 0x10000 has low 16 bits of 0, so it is refused just like the count of 0 above. The same cut
    // turns 0x10002 into a count of 2 further down.
    EXPECT_EQ(bar_init(BAR, 0x10000), SYNC_ERROR_INVAL);  // only the low 16 bits count
    Handler uses[] = {cellSyncBarrierNotify_hle, cellSyncBarrierWait_hle,
                      cellSyncBarrierTryWait_hle};
    // Both initialisations of BAR above were refused, so these calls also show that a refused
    // initialisation leaves no entry behind.
    for (Handler h : uses) {
        EXPECT_EQ(call(h, 0), SYNC_ERROR_NULL_POINTER);
        EXPECT_EQ(call(h, BAR), SYNC_ERROR_INVAL) << "never initialised";
    }
    // The guest block is not written: its bytes stay whatever the guest left there.
    std::memset(vm_base + BAR, 0xA5, 16);
    ASSERT_EQ(bar_init(BAR, 0x10002), 0u);
    // Leaves one arrival of two pending, so the block is compared at a moment when the barrier
    // does hold state.
    ASSERT_EQ(notify(BAR), 0u);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(vm_base[BAR + i], 0xA5);
}

TEST_F(SyncTest, BarrierTableIsBoundedAndReusesAddresses) {
    // Addresses 4 bytes apart each take an entry of their own, so the loop fills the table
    // exactly. This needs a table that is empty when the test starts.
    for (uint32_t i = 0; i < SYNC_SIDE_CAPACITY; ++i)
        ASSERT_EQ(bar_init(0x20000000u + i * 4, 2), 0u) << i;
    EXPECT_EQ(bar_init(0x30000000u, 2), SYNC_ERROR_NOMEM);
    // A known address is initialised again in its own entry, with fresh counts.
    ASSERT_EQ(notify(0x20000000u), 0u);
    // The notify before this left one arrival pending under a count of 2. If that arrival survived
    // the initialisation, the TryWait below would answer busy instead of 0.
    EXPECT_EQ(bar_init(0x20000000u, 1), 0u);
    EXPECT_EQ(trywait(0x20000000u), 0u);
    // The last entry filled still works after the refused insertion, while the refused address
    // itself stays unknown.
    EXPECT_EQ(notify(0x20000000u + 4 * (SYNC_SIDE_CAPACITY - 1)), 0u);
    EXPECT_EQ(notify(0x30000000u), SYNC_ERROR_INVAL);
}

// ---- Reader/writer buffer ----

uint32_t rwm_init(uint32_t r, uint32_t buf, uint64_t size) {
    return call(cellSyncRwmInitialize_hle, r, buf, size);
}

TEST_F(SyncTest, RwmCopiesWholeBuffer) {
    ASSERT_EQ(rwm_init(RWM, RWM_BUF, RWM_SIZE), 0u);
    // Since 7 is odd, i * 7 modulo 256 gives 256 different bytes over the 0x100 positions (i = 37
    // gives 259, stored as 3). A copy that is shifted or has bytes swapped therefore fails the
    // compare.
    for (uint32_t i = 0; i < RWM_SIZE; ++i) vm_base[SCRATCH + i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(call(cellSyncRwmWrite_hle, RWM, SCRATCH), 0u);
    EXPECT_EQ(std::memcmp(vm_base + RWM_BUF, vm_base + SCRATCH, RWM_SIZE), 0);
    ASSERT_EQ(call(cellSyncRwmRead_hle, RWM, SCRATCH + 0x1000), 0u);
    EXPECT_EQ(std::memcmp(vm_base + SCRATCH + 0x1000, vm_base + SCRATCH, RWM_SIZE), 0);
    // Relies on this byte being 0 before the read. It is the first one after the 0x100 bytes
    // copied.
    EXPECT_EQ(vm_base[SCRATCH + 0x1000 + RWM_SIZE], 0) << "nothing past the size";
    // Changes one byte of the source so that the try variants have new content to carry. A
    // TryWrite that copied nothing would leave the old first byte, 0, in the buffer.
    vm_base[SCRATCH] = 0xEE;
    ASSERT_EQ(call(cellSyncRwmTryWrite_hle, RWM, SCRATCH), 0u);
    ASSERT_EQ(call(cellSyncRwmTryRead_hle, RWM, SCRATCH + 0x2000), 0u);
    EXPECT_EQ(vm_base[SCRATCH + 0x2000], 0xEE);
}

TEST_F(SyncTest, RwmBadArguments) {
    struct Case {
        uint32_t r, buf;
        uint64_t size;
        uint32_t rc;
    };
    const Case inits[] = {
        {0, RWM_BUF, 16, SYNC_ERROR_NULL_POINTER},
        {RWM, 0, 16, SYNC_ERROR_NULL_POINTER},
        {RWM, RWM_BUF, 0, SYNC_ERROR_INVAL},
        {RWM, 0xFFFFFF00u, 0x101, SYNC_ERROR_INVAL},  // runs past the window
        {RWM, 0xFFFFFF00u, 0x100, 0},
    };
    // The order of the rows matters: the last one succeeds and leaves RWM registered with a size
    // of 0x100, which the loop over the handlers below depends on. Its buffer ends at 0xFFFFFF00 +
    // 0x100, exactly the end of the 32-bit window.
    for (const Case &c : inits)
        EXPECT_EQ(rwm_init(c.r, c.buf, c.size), c.rc) << std::hex << c.buf << " " << c.size;
    Handler uses[] = {cellSyncRwmRead_hle, cellSyncRwmTryRead_hle, cellSyncRwmWrite_hle,
                      cellSyncRwmTryWrite_hle};
    for (Handler h : uses) {
        EXPECT_EQ(call(h, RWM, 0), SYNC_ERROR_NULL_POINTER);
        EXPECT_EQ(call(h, 0, SCRATCH), SYNC_ERROR_NULL_POINTER);
        EXPECT_EQ(call(h, RWM + 0x40, SCRATCH), SYNC_ERROR_INVAL) << "never initialised";
        // 0xFFFFFF80 + 0x100 ends 0x80 bytes past the window, although the start address itself is
        // valid.
        EXPECT_EQ(call(h, RWM, 0xFFFFFF80u), SYNC_ERROR_INVAL) << "peer runs past the window";
        // The peer is the registered buffer itself and ends exactly at the window's end, so the
        // copy must be accepted in both directions.
        EXPECT_EQ(call(h, RWM, 0xFFFFFF00u), 0u);
    }
}

TEST_F(SyncTest, RwmReadersNeverSeeTornWrites) {
    constexpr int WRITERS = 2;
    constexpr int READERS = 3;
    constexpr int ROUNDS = 2000;
    ASSERT_EQ(rwm_init(RWM, RWM_BUF, RWM_SIZE), 0u);
    std::atomic<int> torn{0};
    std::atomic<int> writes{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w) {
        threads.emplace_back([&, w] {
            // Each writer has its own source, 0x400 apart for 0x100 bytes. A torn snapshot can
            // then come just from the buffer, not from a source changing under a copy.
            uint32_t src = SCRATCH + static_cast<uint32_t>(w) * 0x400;
            for (int i = 0; i < ROUNDS; ++i) {
                // One value fills the whole source, so an untorn snapshot has equal bytes
                // throughout. The value changes with every round: at i = 1 writer 0 fills with 1
                // and writer 1 with 2001 & 0xFF = 0xD1.
                std::memset(vm_base + src, (w * ROUNDS + i) & 0xFF, RWM_SIZE);
                Handler h = i % 2 ? cellSyncRwmWrite_hle : cellSyncRwmTryWrite_hle;
                if (call(h, RWM, src) == 0) writes.fetch_add(1);
            }
        });
    }
    for (int r = 0; r < READERS; ++r) {
        threads.emplace_back([&, r] {
            // The readers' areas start at SCRATCH + 0x4000, clear of the writers' sources, and
            // each reader checks its own copy without any lock.
            uint32_t dst = SCRATCH + 0x4000 + static_cast<uint32_t>(r) * 0x400;
            for (int i = 0; i < ROUNDS; ++i) {
                Handler h = i % 2 ? cellSyncRwmRead_hle : cellSyncRwmTryRead_hle;
                // A refused read delivered no snapshot to judge, so the round is skipped and not
                // counted as torn.
                if (call(h, RWM, dst) != 0) continue;
                for (uint32_t k = 1; k < RWM_SIZE; ++k)
                    if (vm_base[dst + k] != vm_base[dst]) {
                        torn.fetch_add(1);
                        break;
                    }
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(torn.load(), 0);
    // Odd rounds use the blocking write: 1000 per writer, 2000 for the two, which equals ROUNDS.
    // Successful try writes come on top, hence a lower bound and not an exact count.
    EXPECT_GE(writes.load(), ROUNDS) << "every blocking write succeeds";
}

}  // namespace
