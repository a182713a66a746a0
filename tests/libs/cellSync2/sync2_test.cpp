// cellSync2: argument and block checks for every row, attribute defaults, the side table (full,
// reused on re-init, blind to garbage written into blocks), re-entrant mutexes that only their
// holder may unlock, condition waits that need the mutex and wake exactly as many as signalled,
// all-or-nothing semaphores whose value is the live count, and queues in FIFO order under load.
#include "libs/cellSync2/cell_sync2.h"

#include "runtime/memory/vm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Keep these ranges apart and inside what SetUp clears: MEM plus 0x20000 takes in OUT, and BUF
// plus 0x100000 ends exactly where ELEM begins. A ring or element that strays into another range
// would overwrite blocks the same test still relies on.
constexpr uint32_t MEM = 0x10020000u;     // object blocks and attributes
constexpr uint32_t OUT = 0x10030000u;     // result words
constexpr uint32_t BUF = 0x10100000u;     // queue rings
constexpr uint32_t ELEM = 0x10200000u;    // elements to push and pop
constexpr uint32_t LAST = 0xFFFFFFFCu;    // the last whole word of guest memory

// The handlers return 64 bits; the tests compare the low word alone, and the upper half is dropped
// without a check.
uint32_t rc32(uint64_t v) { return static_cast<uint32_t>(v); }

// An attr of 0 stands for "no attribute" and is accepted, while a non-zero address that does not
// fit in guest memory is refused. The same holds for sem_init.
uint32_t mutex_init(uint32_t m, uint32_t attr = 0) { return rc32(cellSync2MutexInit_hle(m, attr, 0, 0, 0, 0, 0, 0)); }
// Timeouts are in microseconds, and their zero differs by object. Here 0 is a single try and
// SYNC2_MUTEX_NO_LIMIT waits for ever, whereas for cond_wait, sem_acquire, queue_push and
// queue_pop a 0 means no limit. Mixing the two up turns a quick check into a hang.
uint32_t mutex_lock(uint32_t m, uint64_t timeout) { return rc32(cellSync2MutexLock_hle(m, timeout, 0, 0, 0, 0, 0, 0)); }
uint32_t mutex_trylock(uint32_t m) { return rc32(cellSync2MutexTryLock_hle(m, 0, 0, 0, 0, 0, 0, 0)); }
uint32_t mutex_unlock(uint32_t m) { return rc32(cellSync2MutexUnlock_hle(m, 0, 0, 0, 0, 0, 0, 0)); }
uint32_t cond_init(uint32_t c, uint32_t m) { return rc32(cellSync2CondInit_hle(c, m, 0, 0, 0, 0, 0, 0)); }
uint32_t cond_wait(uint32_t c, uint64_t timeout) { return rc32(cellSync2CondWait_hle(c, timeout, 0, 0, 0, 0, 0, 0)); }
uint32_t cond_signal(uint32_t c) { return rc32(cellSync2CondSignal_hle(c, 0, 0, 0, 0, 0, 0, 0)); }
uint32_t cond_signal_all(uint32_t c) { return rc32(cellSync2CondSignalAll_hle(c, 0, 0, 0, 0, 0, 0, 0)); }
// The count goes through uint32_t first so that a negative one reaches the handler as a
// zero-extended 32-bit register value: -1 arrives as 0xFFFFFFFF, not as sixty-four set bits.
uint32_t sem_init(uint32_t s, int32_t initial, uint32_t attr = 0) {
    return rc32(cellSync2SemaphoreInit_hle(s, static_cast<uint32_t>(initial), attr, 0, 0, 0, 0, 0));
}
uint32_t sem_acquire(uint32_t s, uint32_t n, uint64_t timeout) {
    return rc32(cellSync2SemaphoreAcquire_hle(s, n, timeout, 0, 0, 0, 0, 0));
}
uint32_t sem_try(uint32_t s, uint32_t n) { return rc32(cellSync2SemaphoreTryAcquire_hle(s, n, 0, 0, 0, 0, 0, 0)); }
uint32_t sem_release(uint32_t s, uint32_t n) { return rc32(cellSync2SemaphoreRelease_hle(s, n, 0, 0, 0, 0, 0, 0)); }
// OUT is filled with 0xDEADBEEF beforehand, so a call that answers 0 without storing a value
// cannot pass on a leftover from an earlier read. All callers share the one OUT word, also with
// queue_size, so use these two from one thread at a time.
int32_t sem_value(uint32_t s) {
    vm_poke32(OUT, 0xDEADBEEFu);
    EXPECT_EQ(rc32(cellSync2SemaphoreGetValue_hle(s, OUT, 0, 0, 0, 0, 0, 0)), 0u);
    return static_cast<int32_t>(vm_peek32(OUT));
}
// Size and depth stay 64 bits wide here, because the shape checks pass values such as 0x100000000
// that must reach the handler uncut.
uint32_t queue_init(uint32_t q, uint32_t buf, uint64_t size, uint64_t depth) {
    return rc32(cellSync2QueueInit_hle(q, buf, size, depth, 0, 0, 0, 0));
}
uint32_t queue_push(uint32_t q, uint32_t e, uint64_t timeout) { return rc32(cellSync2QueuePush_hle(q, e, timeout, 0, 0, 0, 0, 0)); }
uint32_t queue_trypush(uint32_t q, uint32_t e) { return rc32(cellSync2QueueTryPush_hle(q, e, 0, 0, 0, 0, 0, 0)); }
uint32_t queue_pop(uint32_t q, uint32_t d, uint64_t timeout) { return rc32(cellSync2QueuePop_hle(q, d, timeout, 0, 0, 0, 0, 0)); }
uint32_t queue_trypop(uint32_t q, uint32_t d) { return rc32(cellSync2QueueTryPop_hle(q, d, 0, 0, 0, 0, 0, 0)); }
uint32_t queue_size(uint32_t q) {
    vm_poke32(OUT, 0xDEADBEEFu);
    EXPECT_EQ(rc32(cellSync2QueueSize_hle(q, OUT, 0, 0, 0, 0, 0, 0)), 0u);
    return vm_peek32(OUT);
}

// The clock is steady, so a change of the wall time cannot spoil an elapsed check. Rounding down
// to whole milliseconds is harmless for "at least n ms": if n full milliseconds pass between two
// readings, their rounded values also differ by at least n.
uint64_t now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Polls until cond holds, for at most ten seconds (a generous bound: a slow sanitizer run passes).
template <typename Cond>
bool eventually(Cond cond) {
    for (int i = 0; i < 10000; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look after the final sleep, so that a change made during that sleep still counts.
    return cond();
}

class Sync2Test : public ::testing::Test {
protected:
    // Memory must be reserved before the first memset through vm_base. The side table is not reset
    // here: tests that expect zero used entries depend on starting in a fresh process. The last 64
    // KiB are cleared as well because one queue ring is placed there.
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        std::memset(vm_base + MEM, 0, 0x20000);
        std::memset(vm_base + BUF, 0, 0x100000);
        std::memset(vm_base + ELEM, 0, 0x10000);
        std::memset(vm_base + 0xFFFF0000u, 0, 0x10000);
    }
};

using Row = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

// One handler with arguments that would be acceptable on a live object. The waiting rows carry a
// finite timeout, so a handler that wrongly goes on to wait ends with the wrong code instead of
// hanging the run.
struct ObjectRow {
    const char *name;
    Row fn;
    uint64_t r4, r5;  // arguments after the object (valid ones, so only the object is at fault)
};

// Every row that takes an object: with the object at 0 or outside memory, and on a block that was
// never initialised.
const ObjectRow OBJECT_ROWS[] = {
    {"MutexLock", cellSync2MutexLock_hle, 0, 0},
    {"MutexTryLock", cellSync2MutexTryLock_hle, 0, 0},
    {"MutexUnlock", cellSync2MutexUnlock_hle, 0, 0},
    {"CondWait", cellSync2CondWait_hle, 1000, 0},
    {"CondSignal", cellSync2CondSignal_hle, 0, 0},
    {"CondSignalAll", cellSync2CondSignalAll_hle, 0, 0},
    {"SemaphoreAcquire", cellSync2SemaphoreAcquire_hle, 1, 1000},
    {"SemaphoreTryAcquire", cellSync2SemaphoreTryAcquire_hle, 1, 0},
    {"SemaphoreRelease", cellSync2SemaphoreRelease_hle, 1, 0},
    {"SemaphoreGetValue", cellSync2SemaphoreGetValue_hle, OUT, 0},
    {"QueuePush", cellSync2QueuePush_hle, ELEM, 1000},
    {"QueueTryPush", cellSync2QueueTryPush_hle, ELEM, 0},
    {"QueuePop", cellSync2QueuePop_hle, ELEM, 1000},
    {"QueueTryPop", cellSync2QueueTryPop_hle, ELEM, 0},
    {"QueueSize", cellSync2QueueSize_hle, OUT, 0},
};

// Two kinds of refusal are told apart. Address 0, and 0xFFFFFFFE where a four-byte word would run
// past 2^32, give the NULL error; a readable block without a matching word and table entry gives
// NOT_INIT. The final count shows that a failed lookup adds no entry.
TEST_F(Sync2Test, EveryRowRefusesAMissingOrUninitialisedObject) {
    for (const ObjectRow &r : OBJECT_ROWS) {
        EXPECT_EQ(rc32(r.fn(0, r.r4, r.r5, 0, 0, 0, 0, 0)), CELL_SYNC2_ERROR_NULL) << r.name;
        EXPECT_EQ(rc32(r.fn(0xFFFFFFFEu, r.r4, r.r5, 0, 0, 0, 0, 0)), CELL_SYNC2_ERROR_NULL) << r.name;
        EXPECT_EQ(rc32(r.fn(MEM, r.r4, r.r5, 0, 0, 0, 0, 0)), CELL_SYNC2_ERROR_NOT_INIT) << r.name;
        // Garbage that happens to look initialised names no entry of the table.
        vm_poke32(MEM + 0x100, SYNC2_INITIALISED_WORD);
        EXPECT_EQ(rc32(r.fn(MEM + 0x100, r.r4, r.r5, 0, 0, 0, 0, 0)), CELL_SYNC2_ERROR_NOT_INIT) << r.name;
        // A misaligned block is just as uninitialised, and no fault.
        EXPECT_EQ(rc32(r.fn(MEM + 0x203, r.r4, r.r5, 0, 0, 0, 0, 0)), CELL_SYNC2_ERROR_NOT_INIT) << r.name;
    }
    EXPECT_EQ(sync2_table_used(), 0u);
}

// Both objects are live, so only the second address can be at fault. The try-pop runs on an empty
// queue and must still answer NULL rather than EMPTY, which fixes the order: address first, state
// afterwards.
TEST_F(Sync2Test, ResultAddressesAreCheckedBeforeAnyStore) {
    ASSERT_EQ(sem_init(MEM, 1), 0u);
    ASSERT_EQ(queue_init(MEM + 0x80, BUF, 4, 4), 0u);
    const uint32_t bad[] = {0u, 0xFFFFFFFEu};
    for (uint32_t out : bad) {
        EXPECT_EQ(rc32(cellSync2SemaphoreGetValue_hle(MEM, out, 0, 0, 0, 0, 0, 0)), CELL_SYNC2_ERROR_NULL);
        EXPECT_EQ(rc32(cellSync2QueueSize_hle(MEM + 0x80, out, 0, 0, 0, 0, 0, 0)), CELL_SYNC2_ERROR_NULL);
        EXPECT_EQ(queue_push(MEM + 0x80, out, 0), CELL_SYNC2_ERROR_NULL);
        EXPECT_EQ(queue_trypop(MEM + 0x80, out), CELL_SYNC2_ERROR_NULL);
    }
    // An element that runs past the end of guest memory.
    EXPECT_EQ(queue_trypush(MEM + 0x80, 0xFFFFFFFEu), CELL_SYNC2_ERROR_NULL);
    // None of the refused pushes may have taken a slot.
    EXPECT_EQ(queue_size(MEM + 0x80), 0u);
}

TEST_F(Sync2Test, AttributeInitialisersWriteHostOrderDefaults) {
    // The 0xAB fill makes every expected zero prove a real store. The 256 bytes reach exactly to
    // the end of the queue attribute, which occupies bytes 128 to 255.
    std::memset(vm_base + MEM, 0xAB, 256);
    EXPECT_EQ(rc32(cellSync2MutexAttributeInitialize_hle(MEM, 0, 0, 0, 0, 0, 0, 0)), 0u);
    // vm_peek32 reads big-endian, so the bytes 20 00 00 00 show up as 0x20000000. A handler that
    // stored 32 in guest order would read back as 0x00000020.
    EXPECT_EQ(vm_peek32(MEM), 0x20000000u);  // 32 in little-endian
    EXPECT_EQ(vm_peek8(MEM + 4), 0u);
    EXPECT_EQ(rc32(cellSync2CondAttributeInitialize_hle(MEM + 16, 0, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(vm_peek32(MEM + 16), 0x20000000u);
    EXPECT_EQ(rc32(cellSync2SemaphoreAttributeInitialize_hle(MEM + 32, 0, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(vm_peek32(MEM + 32), 0x20000000u);
    EXPECT_EQ(vm_peek32(MEM + 36), 0xFFFFFF7Fu);  // 0x7FFFFFFF in little-endian
    EXPECT_EQ(rc32(cellSync2QueueAttributeInitialize_hle(MEM + 128, 0, 0, 0, 0, 0, 0, 0)), 0u);
    // Checks all 128 bytes of the queue attribute word by word. Only the word at offset 16 is
    // non-zero, holding the bytes 20 00 20 00.
    for (uint32_t off = 0; off < 128; off += 4)
        EXPECT_EQ(vm_peek32(MEM + 128 + off), off == 16 ? 0x20002000u : 0u) << off;

    Row rows[] = {cellSync2MutexAttributeInitialize_hle, cellSync2CondAttributeInitialize_hle,
                  cellSync2SemaphoreAttributeInitialize_hle, cellSync2QueueAttributeInitialize_hle};
    for (Row r : rows) {
        EXPECT_EQ(rc32(r(0, 0, 0, 0, 0, 0, 0, 0)), CELL_SYNC2_ERROR_NULL);
        EXPECT_EQ(rc32(r(0xFFFFFFFDu, 0, 0, 0, 0, 0, 0, 0)), CELL_SYNC2_ERROR_NULL);
    }
}

// Each call has one bad address among good ones, and it must be refused before the block is marked
// or a table entry is taken. Both are checked at the end, since a half-made object would pass
// later lookups.
TEST_F(Sync2Test, InitsNeedTheirAddresses) {
    EXPECT_EQ(mutex_init(0), CELL_SYNC2_ERROR_NULL);
    EXPECT_EQ(mutex_init(MEM, 0xFFFFFFFEu), CELL_SYNC2_ERROR_NULL);
    EXPECT_EQ(cond_init(0, MEM), CELL_SYNC2_ERROR_NULL);
    EXPECT_EQ(cond_init(MEM, 0), CELL_SYNC2_ERROR_NULL);
    EXPECT_EQ(sem_init(0, 1), CELL_SYNC2_ERROR_NULL);
    EXPECT_EQ(sem_init(MEM, 1, 0xFFFFFFFEu), CELL_SYNC2_ERROR_NULL);
    EXPECT_EQ(queue_init(0, BUF, 4, 4), CELL_SYNC2_ERROR_NULL);
    EXPECT_EQ(queue_init(MEM, 0, 4, 4), CELL_SYNC2_ERROR_NULL);
    EXPECT_EQ(vm_peek32(MEM), 0u) << "nothing marked initialised";
    EXPECT_EQ(sync2_table_used(), 0u);
}

TEST_F(Sync2Test, InitMarksTheBlockAndCallsSeeAClearedWordAsUninitialised) {
    ASSERT_EQ(mutex_init(MEM), 0u);
    EXPECT_EQ(vm_peek32(MEM), SYNC2_INITIALISED_WORD);
    EXPECT_EQ(vm_peek32(MEM + 4), 0u) << "only the initialised word is written";
    EXPECT_EQ(mutex_lock(MEM, 0), 0u);
    // The table entry still exists and this thread still holds the lock, yet the cleared word
    // alone makes the object uninitialised. A lookup therefore has to check the guest word on each
    // call and not rely on the table only.
    vm_poke32(MEM, 0);
    EXPECT_EQ(mutex_unlock(MEM), CELL_SYNC2_ERROR_NOT_INIT);
    EXPECT_EQ(mutex_trylock(MEM), CELL_SYNC2_ERROR_NOT_INIT);
    // Any other garbage is no better.
    vm_poke32(MEM, 0xFFFFFFFFu);
    EXPECT_EQ(mutex_lock(MEM, 0), CELL_SYNC2_ERROR_NOT_INIT);
}

// A marked block and a table entry are not enough: the entry must also be of the kind the call
// expects. Otherwise a semaphore call could work on the state of a mutex.
TEST_F(Sync2Test, ObjectsAnswerOnlyToTheirOwnKind) {
    ASSERT_EQ(mutex_init(MEM), 0u);
    ASSERT_EQ(sem_init(MEM + 0x80, 1), 0u);
    EXPECT_EQ(sem_acquire(MEM, 1, 0), CELL_SYNC2_ERROR_NOT_INIT);
    EXPECT_EQ(queue_trypush(MEM, ELEM), CELL_SYNC2_ERROR_NOT_INIT);
    EXPECT_EQ(cond_signal(MEM), CELL_SYNC2_ERROR_NOT_INIT);
    EXPECT_EQ(mutex_lock(MEM + 0x80, 0), CELL_SYNC2_ERROR_NOT_INIT);
    // A cond over something that is not a mutex cannot wait; a cond named as its own mutex neither.
    ASSERT_EQ(cond_init(MEM + 0x100, MEM + 0x80), 0u);
    // Cond init accepts any usable address as its mutex, so the kind of that object is looked up
    // when a thread waits. The answer is NOT_INIT and not PERM, because there is no mutex whose
    // holder could be compared.
    EXPECT_EQ(cond_wait(MEM + 0x100, 1000), CELL_SYNC2_ERROR_NOT_INIT);
    ASSERT_EQ(cond_init(MEM + 0x180, MEM + 0x180), 0u);
    EXPECT_EQ(cond_wait(MEM + 0x180, 1000), CELL_SYNC2_ERROR_NOT_INIT);
    ASSERT_EQ(cond_init(MEM + 0x200, MEM + 0x1000), 0u);  // never initialised
    EXPECT_EQ(cond_wait(MEM + 0x200, 1000), CELL_SYNC2_ERROR_NOT_INIT);
    // Re-initialising a block as another kind takes over its entry.
    uint32_t used = sync2_table_used();
    ASSERT_EQ(sem_init(MEM, 0), 0u);
    // The count stays the same because the entry is found by address and changes kind in place;
    // taking a second entry would leave two objects answering for one block.
    EXPECT_EQ(sync2_table_used(), used);
    EXPECT_EQ(mutex_lock(MEM, 0), CELL_SYNC2_ERROR_NOT_INIT);
    EXPECT_EQ(sem_value(MEM), 0);
}

TEST_F(Sync2Test, TheTableIsBoundedAndReInitReusesAnEntry) {
    // Blocks sit 16 bytes apart, giving each its own address and its own initialised word. With
    // the table filled to the last entry, any further address must fail for want of room, whatever
    // its kind.
    for (uint32_t i = 0; i < SYNC2_TABLE_SIZE; i++) ASSERT_EQ(mutex_init(BUF + i * 16), 0u) << i;
    EXPECT_EQ(sync2_table_used(), SYNC2_TABLE_SIZE);
    EXPECT_EQ(mutex_init(MEM), CELL_SYNC2_ERROR_FAIL);
    EXPECT_EQ(sem_init(MEM, 1), CELL_SYNC2_ERROR_FAIL);
    // A failed init must leave the block unmarked, or a later call would see an initialised word
    // with no entry behind it.
    EXPECT_EQ(vm_peek32(MEM), 0u);
    // Every entry is still found, including a re-init at an address the table holds.
    EXPECT_EQ(queue_init(BUF + 16 * 77, ELEM, 4, 2), 0u);
    // The ring of this queue lies at ELEM because init clears the ring's bytes. In BUF those zeros
    // would wipe the initialised words of the mutexes stored there.
    EXPECT_EQ(queue_size(BUF + 16 * 77), 0u);
    for (uint32_t i = 0; i < SYNC2_TABLE_SIZE; i += 97) {
        if (i == 77) continue;
        EXPECT_EQ(mutex_trylock(BUF + i * 16), 0u) << i;
    }
    // A lookup of an unknown address in a full table ends.
    vm_poke32(MEM, SYNC2_INITIALISED_WORD);
    EXPECT_EQ(mutex_lock(MEM, 0), CELL_SYNC2_ERROR_NOT_INIT);
}

// ---- Mutex ------------------------------------------------------------------------------------------

TEST_F(Sync2Test, MutexIsReEntrantAndOnlyItsHolderUnlocksIt) {
    // The attribute sits 64 bytes after the mutex block, so filling it in does not touch the block
    // itself.
    ASSERT_EQ(rc32(cellSync2MutexAttributeInitialize_hle(MEM + 64, 0, 0, 0, 0, 0, 0, 0)), 0u);
    ASSERT_EQ(mutex_init(MEM, MEM + 64), 0u);
    EXPECT_EQ(mutex_unlock(MEM), CELL_SYNC2_ERROR_PERM) << "nobody holds it";
    // Three locks through three routes (no limit, single try, TryLock) must all add to one depth,
    // which the three unlocks further down count off again.
    EXPECT_EQ(mutex_lock(MEM, SYNC2_MUTEX_NO_LIMIT), 0u);
    EXPECT_EQ(mutex_lock(MEM, 0), 0u);
    EXPECT_EQ(mutex_trylock(MEM), 0u);

    // Ownership belongs to the calling thread, so a second thread is needed to see BUSY; the
    // holder itself would simply lock one level deeper.
    std::thread other([] {
        EXPECT_EQ(mutex_trylock(MEM), CELL_SYNC2_ERROR_BUSY);
        EXPECT_EQ(mutex_lock(MEM, 0), CELL_SYNC2_ERROR_BUSY);
        EXPECT_EQ(mutex_unlock(MEM), CELL_SYNC2_ERROR_PERM);
        // Refused a second time on purpose: had either refused unlock lowered the depth, the
        // holder's three unlocks below would run out early.
        EXPECT_EQ(mutex_unlock(MEM), CELL_SYNC2_ERROR_PERM);
    });
    other.join();
    for (int i = 0; i < 3; i++) EXPECT_EQ(mutex_unlock(MEM), 0u) << i;
    EXPECT_EQ(mutex_unlock(MEM), CELL_SYNC2_ERROR_PERM);
    // A try from the former holder could not tell a free mutex from one it still holds, so a new
    // thread confirms that the last unlock really let go.
    std::thread later([] {
        EXPECT_EQ(mutex_trylock(MEM), 0u);
        EXPECT_EQ(mutex_unlock(MEM), 0u);
    });
    later.join();
}

TEST_F(Sync2Test, TimedMutexLockGivesUpAfterTheTimeout) {
    ASSERT_EQ(mutex_init(MEM), 0u);
    ASSERT_EQ(mutex_lock(MEM, 0), 0u);
    std::thread other([] {
        uint64_t t0 = now_ms();
        // 20000 microseconds are 20 ms, and the call must not return sooner. The 999 below rounds
        // down to 0 ms, which leaves one attempt and no sleep.
        EXPECT_EQ(mutex_lock(MEM, 20000), CELL_SYNC2_ERROR_BUSY);
        EXPECT_GE(now_ms() - t0, 20u);
        // Below one millisecond the timeout is a single try.
        EXPECT_EQ(mutex_lock(MEM, 999), CELL_SYNC2_ERROR_BUSY);
    });
    other.join();
    EXPECT_EQ(mutex_unlock(MEM), 0u);
}

TEST_F(Sync2Test, MutexLockWithoutLimitWaitsForTheRelease) {
    ASSERT_EQ(mutex_init(MEM), 0u);
    ASSERT_EQ(mutex_lock(MEM, 0), 0u);
    std::atomic<int> got{0};
    std::thread other([&] {
        EXPECT_EQ(mutex_lock(MEM, SYNC2_MUTEX_NO_LIMIT), 0u);
        got = 1;
        EXPECT_EQ(mutex_unlock(MEM), 0u);
    });
    // Gives the other thread time to reach its lock. On a slow machine it may not have got there
    // yet; the check below then passes without proving anything, but it never fails wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(got.load(), 0) << "it took a held mutex";
    EXPECT_EQ(mutex_unlock(MEM), 0u);
    other.join();
    EXPECT_EQ(got.load(), 1);
}

TEST_F(Sync2Test, MutexCountsExactlyUnderContention) {
    ASSERT_EQ(mutex_init(MEM), 0u);
    constexpr int THREADS = 8, ROUNDS = 2000;
    // Deliberately a plain variable: if two threads were ever inside the mutex together,
    // increments could be lost and the total would fall short of 8 x 2000 = 16000. An atomic would
    // hide that.
    uint32_t counter = 0;  // guarded by the guest mutex alone
    std::vector<std::thread> ts;
    for (int t = 0; t < THREADS; t++) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; i++) {
                // One call in three waits without limit and the others for up to 100 seconds, so
                // both kinds of waiter compete for the same mutex. Adding t shifts the pattern, so
                // the threads do not all use the same kind in the same round.
                uint32_t rc = (i + t) % 3 == 0 ? mutex_lock(MEM, SYNC2_MUTEX_NO_LIMIT)
                                               : mutex_lock(MEM, 100000000);
                // Inside a thread's lambda, ASSERT returns from that lambda alone; the other
                // threads carry on and the main thread still joins them.
                ASSERT_EQ(rc, 0u);
                counter = counter + 1;
                ASSERT_EQ(mutex_unlock(MEM), 0u);
            }
        });
    }
    for (auto &t : ts) t.join();
    EXPECT_EQ(counter, static_cast<uint32_t>(THREADS * ROUNDS));
}

// ---- Condition variable -------------------------------------------------------------------------------

TEST_F(Sync2Test, CondWaitNeedsTheRecordedMutex) {
    ASSERT_EQ(mutex_init(MEM), 0u);
    ASSERT_EQ(mutex_init(MEM + 0x80), 0u);
    ASSERT_EQ(cond_init(MEM + 0x100, MEM), 0u);
    // The mutex exists, so the refusal is PERM and not NOT_INIT. It must also come at once,
    // without releasing or taking anything.
    EXPECT_EQ(cond_wait(MEM + 0x100, 1000), CELL_SYNC2_ERROR_PERM) << "not held at all";
    ASSERT_EQ(mutex_lock(MEM + 0x80, 0), 0u);
    EXPECT_EQ(cond_wait(MEM + 0x100, 1000), CELL_SYNC2_ERROR_PERM) << "another mutex held";
    ASSERT_EQ(mutex_unlock(MEM + 0x80), 0u);
    ASSERT_EQ(mutex_lock(MEM, 0), 0u);
    std::thread other([] { EXPECT_EQ(cond_wait(MEM + 0x100, 1000), CELL_SYNC2_ERROR_PERM) << "held by another thread"; });
    other.join();
    EXPECT_EQ(mutex_unlock(MEM), 0u) << "the refused waits left the mutex alone";
    // The second unlock fails, which shows that no refused wait raised the depth either.
    EXPECT_EQ(mutex_unlock(MEM), CELL_SYNC2_ERROR_PERM);
}

TEST_F(Sync2Test, TimedCondWaitReturnsWithTheMutexHeldAtTheSameDepth) {
    ASSERT_EQ(mutex_init(MEM), 0u);
    ASSERT_EQ(cond_init(MEM + 0x100, MEM), 0u);
    ASSERT_EQ(mutex_lock(MEM, 0), 0u);
    // Locked twice so that the wait has a depth to restore. If it came back with depth 1, the
    // second unlock below would answer PERM; with a greater depth, the third would succeed.
    ASSERT_EQ(mutex_lock(MEM, 0), 0u);
    uint64_t t0 = now_ms();
    EXPECT_EQ(cond_wait(MEM + 0x100, 5000), CELL_SYNC2_ERROR_TIMEDOUT);
    EXPECT_GE(now_ms() - t0, 5u);
    EXPECT_EQ(cond_wait(MEM + 0x100, 500), CELL_SYNC2_ERROR_TIMEDOUT) << "under a millisecond: no sleep";
    // Timing out is no excuse for coming back without the mutex: another thread must still find it
    // taken.
    std::thread other([] { EXPECT_EQ(mutex_trylock(MEM), CELL_SYNC2_ERROR_BUSY); });
    other.join();
    EXPECT_EQ(mutex_unlock(MEM), 0u);
    EXPECT_EQ(mutex_unlock(MEM), 0u);
    EXPECT_EQ(mutex_unlock(MEM), CELL_SYNC2_ERROR_PERM);
}

TEST_F(Sync2Test, SignalWakesOneSleeperAndSignalAllTheRest) {
    ASSERT_EQ(mutex_init(MEM), 0u);
    ASSERT_EQ(cond_init(MEM + 0x100, MEM), 0u);
    // If this early signal were remembered, one of the sleepers below would return before the real
    // signal is sent, and the count after that signal would reach 2.
    EXPECT_EQ(cond_signal(MEM + 0x100), 0u) << "nobody asleep: nothing is stored up";
    constexpr uint32_t SLEEPERS = 4;
    uint32_t asleep = 0;  // guarded by the guest mutex
    // Atomic because the main thread polls it without taking the mutex, unlike asleep, which is
    // read only under the lock.
    std::atomic<uint32_t> woken{0};
    std::vector<std::thread> ts;
    for (uint32_t i = 0; i < SLEEPERS; i++) {
        ts.emplace_back([&] {
            ASSERT_EQ(mutex_lock(MEM, SYNC2_MUTEX_NO_LIMIT), 0u);
            asleep++;
            EXPECT_EQ(cond_wait(MEM + 0x100, 0), 0u);
            woken++;
            EXPECT_EQ(mutex_unlock(MEM), 0u);
        });
    }
    // A sleeper gives the mutex up only inside its wait: holding it with all counted means all sleep.
    ASSERT_TRUE(eventually([&] {
        // EXPECT is used here because ASSERT returns without a value, which a lambda returning
        // bool cannot do.
        EXPECT_EQ(mutex_lock(MEM, SYNC2_MUTEX_NO_LIMIT), 0u);
        bool all = asleep == SLEEPERS;
        EXPECT_EQ(mutex_unlock(MEM), 0u);
        return all;
    }));
    EXPECT_EQ(cond_signal(MEM + 0x100), 0u);
    ASSERT_TRUE(eventually([&] { return woken.load() == 1; }));
    // Reaching 1 shows that somebody woke; the extra 20 ms give a second, wrongly woken sleeper
    // time to show itself before the count is checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woken.load(), 1u) << "one signal woke more than one sleeper";
    EXPECT_EQ(cond_signal_all(MEM + 0x100), 0u);
    for (auto &t : ts) t.join();
    EXPECT_EQ(woken.load(), SLEEPERS);
}

// A thread that goes back to sleep right after its own wake-up must not take the wake-up that a
// broadcast gave a thread still on its way out of the wait (that left the turn with nobody awake).
TEST_F(Sync2Test, TurnsPassedBySignalAllAreNeverLost) {
    ASSERT_EQ(mutex_init(MEM), 0u);
    ASSERT_EQ(cond_init(MEM + 0x100, MEM), 0u);
    constexpr uint32_t THREADS = 3, ROUNDS = 300;
    uint32_t turn = 0;  // guarded by the guest mutex
    // Guarded by the guest mutex like turn: entries are added only while the lock is held, and the
    // main thread reads them after joining everyone.
    std::vector<uint32_t> order;
    std::vector<std::thread> ts;
    for (uint32_t me = 0; me < THREADS; me++) {
        ts.emplace_back([&, me] {
            for (uint32_t r = 0; r < ROUNDS; r++) {
                ASSERT_EQ(mutex_lock(MEM, SYNC2_MUTEX_NO_LIMIT), 0u);
                while (turn != me) ASSERT_EQ(cond_wait(MEM + 0x100, 0), 0u);
                order.push_back(me);
                turn = (turn + 1) % THREADS;
                // Everyone is woken because a single signal might reach a thread whose turn it is
                // not; that thread would go back to sleep and the turn would be stuck. The
                // broadcast is sent with the mutex held, so no thread can test turn and fall
                // asleep in between.
                EXPECT_EQ(cond_signal_all(MEM + 0x100), 0u);
                ASSERT_EQ(mutex_unlock(MEM), 0u);
            }
        });
    }
    // A lost wake-up shows up here as a join that never returns, since the waits have no limit.
    for (auto &t : ts) t.join();
    ASSERT_EQ(order.size(), static_cast<size_t>(THREADS * ROUNDS));
    // Turns pass 0, 1, 2, 0 and so on, so all 900 entries follow from their index: order[4] must
    // be 4 % 3 = 1.
    for (size_t i = 0; i < order.size(); i++) ASSERT_EQ(order[i], i % THREADS) << i;
}

// Signals wake sleepers in the order they went to sleep.
TEST_F(Sync2Test, SignalWakesTheOldestSleeper) {
    ASSERT_EQ(mutex_init(MEM), 0u);
    ASSERT_EQ(cond_init(MEM + 0x100, MEM), 0u);
    constexpr uint32_t SLEEPERS = 3;
    uint32_t asleep = 0;  // guarded by the guest mutex
    std::vector<uint32_t> woken;
    std::vector<std::thread> ts;
    for (uint32_t i = 0; i < SLEEPERS; i++) {
        ts.emplace_back([&, i] {
            ASSERT_EQ(mutex_lock(MEM, SYNC2_MUTEX_NO_LIMIT), 0u);
            asleep++;
            EXPECT_EQ(cond_wait(MEM + 0x100, 0), 0u);
            woken.push_back(i);
            EXPECT_EQ(mutex_unlock(MEM), 0u);
        });
        // The next sleeper starts only once this one sleeps.
        ASSERT_TRUE(eventually([&] {
            EXPECT_EQ(mutex_lock(MEM, SYNC2_MUTEX_NO_LIMIT), 0u);
            // The count is raised before the wait but under the mutex. Seeing i + 1 with the lock
            // in hand therefore means that sleeper i has already gone into its wait and given the
            // lock up.
            bool in = asleep == i + 1;
            EXPECT_EQ(mutex_unlock(MEM), 0u);
            return in;
        }));
    }
    // The next signal goes out only after the last woken thread has recorded itself. With two
    // awake at once, they would race for the mutex and the recorded order could differ from the
    // order of waking.
    for (uint32_t i = 0; i < SLEEPERS; i++) {
        EXPECT_EQ(cond_signal(MEM + 0x100), 0u);
        ASSERT_TRUE(eventually([&] {
            EXPECT_EQ(mutex_lock(MEM, SYNC2_MUTEX_NO_LIMIT), 0u);
            bool done = woken.size() == i + 1;
            EXPECT_EQ(mutex_unlock(MEM), 0u);
            return done;
        }));
    }
    for (auto &t : ts) t.join();
    EXPECT_EQ(woken, (std::vector<uint32_t>{0, 1, 2}));
}

// ---- Semaphore ----------------------------------------------------------------------------------------

TEST_F(Sync2Test, TimedOutMultiUnitAcquireTakesNothing) {
    ASSERT_EQ(sem_init(MEM, 2), 0u);
    uint64_t t0 = now_ms();
    // Two units are there and three are wanted. A version that collected units one at a time would
    // hold two when the 1 ms runs out, and the value read next would be 0 instead of 2.
    EXPECT_EQ(sem_acquire(MEM, 3, 1000), CELL_SYNC2_ERROR_TIMEDOUT);
    EXPECT_GE(now_ms() - t0, 1u);
    EXPECT_EQ(sem_value(MEM), 2) << "the two units are still there";
    // The same shortage is BUSY for a try and TIMEDOUT for a timed call, even when that call's
    // timeout is too short to sleep.
    EXPECT_EQ(sem_try(MEM, 3), CELL_SYNC2_ERROR_BUSY);
    EXPECT_EQ(sem_value(MEM), 2);
    EXPECT_EQ(sem_acquire(MEM, 3, 999), CELL_SYNC2_ERROR_TIMEDOUT) << "under a millisecond: no sleep";
    EXPECT_EQ(sem_acquire(MEM, 2, 1000), 0u);
    EXPECT_EQ(sem_value(MEM), 0);
    EXPECT_EQ(sem_try(MEM, 1), CELL_SYNC2_ERROR_BUSY);
    EXPECT_EQ(sem_acquire(MEM, 0, 1000), 0u) << "no units asked, none needed";
}

TEST_F(Sync2Test, GetValueFollowsTheCountAndReleaseStopsAtTheMaximum) {
    ASSERT_EQ(rc32(cellSync2SemaphoreAttributeInitialize_hle(MEM + 64, 0, 0, 0, 0, 0, 0, 0)), 0u);
    // The maximum is the attribute's second word, at 64 + 4 = 68. The poke stores big-endian, so
    // 0x05000000 lays down the bytes 05 00 00 00, which the host order reads as 5.
    vm_poke32(MEM + 68, 0x05000000u);  // maximum 5, host order
    ASSERT_EQ(sem_init(MEM, 1, MEM + 64), 0u);
    EXPECT_EQ(sem_value(MEM), 1);
    EXPECT_EQ(sem_release(MEM, 2), 0u);
    EXPECT_EQ(sem_value(MEM), 3);
    // 3 + 10 would make 13; the count stops at 5, the surplus is dropped and the call still
    // answers 0.
    EXPECT_EQ(sem_release(MEM, 10), 0u);
    EXPECT_EQ(sem_value(MEM), 5);
    EXPECT_EQ(sem_try(MEM, 4), 0u);
    EXPECT_EQ(sem_value(MEM), 1);
    EXPECT_EQ(sem_release(MEM, 0x80000000u), 0u) << "a negative count releases nothing";
    EXPECT_EQ(sem_value(MEM), 1);
    // Without an attribute the maximum is 0x7FFFFFFF.
    ASSERT_EQ(sem_init(MEM + 0x80, 0x7FFFFFFE), 0u);
    // In signed 32-bit arithmetic 0x7FFFFFFE + 0x7FFFFFFF wraps to -3, so the limit has to be
    // applied without letting the sum overflow.
    EXPECT_EQ(sem_release(MEM + 0x80, 0x7FFFFFFF), 0u);
    EXPECT_EQ(sem_value(MEM + 0x80), 0x7FFFFFFF);
}

TEST_F(Sync2Test, AcquiringMoreUnitsThanTheMaximumAnswersAtOnce) {
    ASSERT_EQ(rc32(cellSync2SemaphoreAttributeInitialize_hle(MEM + 64, 0, 0, 0, 0, 0, 0, 0)), 0u);
    vm_poke32(MEM + 68, 0x03000000u);  // maximum 3, host order
    ASSERT_EQ(sem_init(MEM, 3, MEM + 64), 0u);
    // Without a limit this would wait for ever: the count can never reach 4.
    EXPECT_EQ(sem_acquire(MEM, 4, 0), CELL_SYNC2_ERROR_INVAL);
    // INVAL rather than BUSY, because waiting could never help: 4 exceeds the maximum of 3, not
    // merely the present count.
    EXPECT_EQ(sem_try(MEM, 4), CELL_SYNC2_ERROR_INVAL);
    EXPECT_EQ(sem_value(MEM), 3) << "nothing taken";
    EXPECT_EQ(sem_acquire(MEM, 3, 0), 0u);
}

TEST_F(Sync2Test, CountsNoSemaphoreCanHoldLeaveOneThatFails) {
    struct Case {
        int32_t initial;
        int32_t max;
    };
    // In turn: a negative initial count, an initial count above the maximum, a maximum of zero and
    // a negative maximum.
    const Case cases[] = {{-1, 5}, {3, 2}, {0, 0}, {0, -7}};
    uint32_t at = MEM;
    for (const Case &c : cases) {
        vm_poke32(MEM + 0x1000, 0);
        // Swapping first and then storing big-endian leaves the value in host order, as the
        // attribute expects.
        vm_poke32(MEM + 0x1004, __builtin_bswap32(static_cast<uint32_t>(c.max)));
        EXPECT_EQ(sem_init(at, c.initial, MEM + 0x1000), CELL_SYNC2_ERROR_FAIL) << c.initial << " " << c.max;
        EXPECT_EQ(vm_peek32(at), SYNC2_INITIALISED_WORD) << "still marked initialised";
        EXPECT_EQ(sem_acquire(at, 1, 1000), CELL_SYNC2_ERROR_FAIL);
        EXPECT_EQ(sem_try(at, 1), CELL_SYNC2_ERROR_FAIL);
        // Release answers 0 but adds nothing, as the value of 0 after it shows, so the failed
        // semaphore cannot be brought to life by releasing units into it.
        EXPECT_EQ(sem_release(at, 1), 0u);
        EXPECT_EQ(sem_value(at), 0);
        // Each case gets a fresh block 0x80 further on, well below the attribute at MEM + 0x1000.
        at += 0x80;
    }
}

TEST_F(Sync2Test, SemaphoreUnitsAreNeitherLostNorMadeUnderLoad) {
    // Releases add up to 4 x 1000 x 3 = 12000 units, while the acquirers ask for 1999, 2000, 2001
    // and 1999, or 7999 in all. Supply exceeds demand, so every unlimited acquire can finish, and
    // 4001 units must be left over. Keep that surplus when changing the numbers, or the joins may
    // hang.
    ASSERT_EQ(sem_init(MEM, 0), 0u);
    constexpr int PAIRS = 4, ROUNDS = 1000;
    std::atomic<uint32_t> taken{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < PAIRS; t++) {
        ts.emplace_back([] {
            for (int i = 0; i < ROUNDS; i++) ASSERT_EQ(sem_release(MEM, 3), 0u);
        });
        ts.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; i++) {
                uint32_t n = 1 + (i + t) % 3;
                ASSERT_EQ(sem_acquire(MEM, n, 0), 0u);
                taken += n;
            }
        });
    }
    for (auto &t : ts) t.join();
    EXPECT_EQ(static_cast<uint32_t>(sem_value(MEM)) + taken.load(), static_cast<uint32_t>(PAIRS * ROUNDS * 3));
}

// ---- Queue --------------------------------------------------------------------------------------------

TEST_F(Sync2Test, QueueInitChecksItsShapeInSixtyFourBits) {
    struct Case {
        uint32_t buf;
        uint64_t size, depth;
        uint32_t rc;
    };
    // The large values are chosen to look harmless once cut to 32 bits: 0x100000001 would become a
    // depth of 1, and 0x10000 x 0x10000 a total of 0. At the top of memory, 0x100 x 0x101 =
    // 0x10100 bytes from 0xFFFF0000 end 0x100 past 2^32, while 0x100 x 0x100 ends right on it and
    // is allowed.
    const Case cases[] = {
        {BUF, 0, 4, CELL_SYNC2_ERROR_INVAL},
        {BUF, 4, 0, CELL_SYNC2_ERROR_INVAL},
        {BUF, 0x100000000ull, 1, CELL_SYNC2_ERROR_INVAL},
        {BUF, 1, 0x100000001ull, CELL_SYNC2_ERROR_INVAL},
        {BUF, 0x10000, 0x10000, CELL_SYNC2_ERROR_INVAL},         // 4 GiB: past the window
        {0xFFFF0000u, 0x100, 0x101, CELL_SYNC2_ERROR_INVAL},     // one element too many at the top
        {0xFFFF0000u, 0x100, 0x100, 0},                          // ends exactly at 2^32
        {BUF, 16, 8, 0},
    };
    for (const Case &c : cases) {
        // Clearing the word before each case stops the mark of an earlier success from showing up
        // in a case that should fail.
        std::memset(vm_base + MEM, 0, 4);
        EXPECT_EQ(queue_init(MEM, c.buf, c.size, c.depth), c.rc)
            << std::hex << c.buf << " " << c.size << " " << c.depth;
        EXPECT_EQ(vm_peek32(MEM), c.rc == 0 ? SYNC2_INITIALISED_WORD : 0u);
    }
}

TEST_F(Sync2Test, QueueIsFifoAndWrapsAround) {
    std::memset(vm_base + BUF, 0xEE, 64);
    ASSERT_EQ(queue_init(MEM, BUF, 8, 3), 0u);
    for (uint32_t off = 0; off < 24; off++) EXPECT_EQ(vm_peek8(BUF + off), 0u) << "ring cleared";
    EXPECT_EQ(vm_peek8(BUF + 24), 0xEEu) << "only size x depth bytes";
    EXPECT_EQ(queue_trypop(MEM, ELEM), CELL_SYNC2_ERROR_EMPTY);
    uint64_t next_in = 1, next_out = 1;
    // Ten elements pass through three slots, two at a time, so the positions must wrap several
    // times and not always at the same point of a round.
    for (int round = 0; round < 5; round++) {
        for (int i = 0; i < 2; i++) {
            vm_poke64(ELEM, next_in++);
            // Mixing the waiting call with the try call shows that both work on the same
            // positions; the pops below do the same.
            ASSERT_EQ(i == 0 ? queue_push(MEM, ELEM, 0) : queue_trypush(MEM, ELEM), 0u);
        }
        EXPECT_EQ(queue_size(MEM), 2u);
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(i == 0 ? queue_pop(MEM, ELEM + 8, 0) : queue_trypop(MEM, ELEM + 8), 0u);
            EXPECT_EQ(vm_peek64(ELEM + 8), next_out++);
        }
    }
    for (int i = 0; i < 3; i++) ASSERT_EQ(queue_trypush(MEM, ELEM), 0u);
    EXPECT_EQ(queue_trypush(MEM, ELEM), CELL_SYNC2_ERROR_FULL);
    uint64_t t0 = now_ms();
    // With the ring full and nobody popping, the push has to wait its whole 2 ms, and the size
    // read afterwards shows that it added nothing.
    EXPECT_EQ(queue_push(MEM, ELEM, 2000), CELL_SYNC2_ERROR_TIMEDOUT);
    EXPECT_GE(now_ms() - t0, 2u);
    EXPECT_EQ(queue_size(MEM), 3u);
    // A re-init empties it.
    ASSERT_EQ(queue_init(MEM, BUF, 8, 3), 0u);
    EXPECT_EQ(queue_size(MEM), 0u);
    EXPECT_EQ(queue_pop(MEM, ELEM, 1000), CELL_SYNC2_ERROR_TIMEDOUT);
}

TEST_F(Sync2Test, BlockedPopIsWokenByATryPush) {
    // With a depth of one, a single element is both full and next to leave, so each push and pop
    // flips the queue between full and empty.
    ASSERT_EQ(queue_init(MEM, BUF, 4, 1), 0u);
    vm_poke32(ELEM, 0x11223344u);
    ASSERT_EQ(queue_trypush(MEM, ELEM), 0u);
    EXPECT_EQ(queue_trypush(MEM, ELEM), CELL_SYNC2_ERROR_FULL);
    ASSERT_EQ(queue_trypop(MEM, ELEM + 4), 0u);
    EXPECT_EQ(vm_peek32(ELEM + 4), 0x11223344u);
    std::thread popper([] {
        EXPECT_EQ(queue_pop(MEM, ELEM + 8, 0), 0u);
        EXPECT_EQ(vm_peek32(ELEM + 8), 0x55667788u);
    });
    // Lets the popper fall asleep on the empty queue first, so that the push has somebody to wake.
    // If it is late, it finds the element waiting and the test still passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The source word is set before the push, since the element is read from it then. The loop
    // below tries again only on BUSY, which may come up while the popper is using the queue; any
    // other answer ends it.
    vm_poke32(ELEM, 0x55667788u);
    while (queue_trypush(MEM, ELEM) == CELL_SYNC2_ERROR_BUSY) std::this_thread::yield();
    popper.join();
    EXPECT_EQ(queue_size(MEM), 0u);
}

TEST_F(Sync2Test, QueueKeepsEachProducersOrderUnderLoad) {
    constexpr uint32_t PRODUCERS = 4, CONSUMERS = 4, ITEMS = 1000;
    // Five slots for eight threads make producers meet a full ring and consumers an empty one.
    // Both sides move 4 x 1000 elements, and that balance lets every unlimited push and pop
    // finish; changing one count alone would leave threads waiting for ever.
    ASSERT_EQ(queue_init(MEM, BUF, 8, 5), 0u);
    std::atomic<uint32_t> received{0}, disorder{0};
    std::vector<std::thread> ts;
    for (uint32_t p = 0; p < PRODUCERS; p++) {
        ts.emplace_back([p] {
            // Each producer has its own 16 bytes and refills them as soon as a push returns, so
            // the push must have copied the element by then. Consumers write from ELEM + 0x1000
            // on, clear of these sources.
            uint32_t src = ELEM + p * 16;
            for (uint32_t i = 0; i < ITEMS; i++) {
                vm_poke32(src, p);
                vm_poke32(src + 4, i);
                ASSERT_EQ(queue_push(MEM, src, 0), 0u);
            }
        });
    }
    for (uint32_t c = 0; c < CONSUMERS; c++) {
        ts.emplace_back([&, c] {
            uint32_t dst = ELEM + 0x1000 + c * 16;
            // Kept per consumer, because order can be judged only within one thread: two consumers
            // may record their pops in a different order from the one the queue served them in.
            uint32_t last[PRODUCERS];
            // 0xFFFFFFFF marks "nothing seen yet". Without that exception the first sequence
            // number, 0, would count as out of order.
            for (uint32_t &l : last) l = 0xFFFFFFFFu;
            for (uint32_t i = 0; i < ITEMS; i++) {
                ASSERT_EQ(queue_pop(MEM, dst, 0), 0u);
                uint32_t p = vm_peek32(dst), seq = vm_peek32(dst + 4);
                ASSERT_LT(p, PRODUCERS);
                // One consumer sees each producer's items in increasing order.
                if (last[p] != 0xFFFFFFFFu && seq <= last[p]) disorder++;
                last[p] = seq;
                received++;
            }
        });
    }
    for (auto &t : ts) t.join();
    EXPECT_EQ(received.load(), PRODUCERS * ITEMS);
    EXPECT_EQ(disorder.load(), 0u);
    EXPECT_EQ(queue_size(MEM), 0u);
}

}  // namespace
