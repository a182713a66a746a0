#include "runtime/lv2/lv2_sync.h"

#include "runtime/lv2/lv2.h"
#include "runtime/lv2/lv2_deadline.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t ID_AT = 0x10000100;    // where creates write their ids
constexpr uint32_t ATTR_AT = 0x10000200;  // attribute records
constexpr uint32_t OUT_AT = 0x10000300;
constexpr uint32_t BAD_PTR = 0xFFFFFFFE;  // a u32 there would leave the guest window

// One guest thread's view: its own context and id.
struct Guest {
    PpuContext ctx{};
    explicit Guest(uint64_t tid) { ctx.tid = tid; }
    uint32_t call(Lv2SyscallHandler h, uint64_t r3 = 0, uint64_t r4 = 0, uint64_t r5 = 0, uint64_t r6 = 0) {
        ctx.gpr[3] = r3;
        ctx.gpr[4] = r4;
        ctx.gpr[5] = r5;
        ctx.gpr[6] = r6;
        return static_cast<uint32_t>(h(&ctx));
    }
};

class Lv2Sync : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        lv2_mutex_register(Lv2SyscallTable);
        lv2_cond_register(Lv2SyscallTable);
        lv2_semaphore_register(Lv2SyscallTable);
        lv2_rwlock_register(Lv2SyscallTable);
        std::memset(vm_base + ATTR_AT, 0, 64);
    }

    uint32_t make_mutex(Guest &g, bool recursive = false) {
        std::memset(vm_base + ATTR_AT, 0, 64);
        if (recursive) vm_poke32(ATTR_AT + 4, 0x10);
        EXPECT_EQ(g.call(sys_mutex_create, ID_AT, ATTR_AT), CELL_OK);
        return vm_peek32(ID_AT);
    }
    uint32_t make_cond(Guest &g, uint32_t mutex) {
        EXPECT_EQ(g.call(sys_cond_create, ID_AT, mutex, 0), CELL_OK);
        return vm_peek32(ID_AT);
    }
    uint32_t make_sem(Guest &g, int32_t initial, int32_t maximum) {
        EXPECT_EQ(g.call(sys_semaphore_create, ID_AT, 0, static_cast<uint32_t>(initial), static_cast<uint32_t>(maximum)),
                  CELL_OK);
        return vm_peek32(ID_AT);
    }
    uint32_t make_rwlock(Guest &g) {
        EXPECT_EQ(g.call(sys_rwlock_create, ID_AT, 0), CELL_OK);
        return vm_peek32(ID_AT);
    }
    int32_t sem_value(Guest &g, uint32_t id) {
        EXPECT_EQ(g.call(sys_semaphore_get_value, id, OUT_AT), CELL_OK);
        return static_cast<int32_t>(vm_peek32(OUT_AT));
    }
};

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// ---- deadlines ----

TEST(Lv2Deadline, ZeroMeansNoLimitAndHugeTimeoutsSaturate) {
    Lv2Deadline none = lv2_deadline_from_us(0);
    EXPECT_EQ(lv2_deadline_passed(none), 0);
    EXPECT_EQ(lv2_deadline_remaining_ms(none), 0xFFFFFFFFu);
    // Each of these would wrap into the past if the product overflowed.
    for (uint64_t us : std::initializer_list<uint64_t>{UINT64_MAX, UINT64_MAX / 1000 + 1, 1ull << 62, 18446744073709552ull}) {
        Lv2Deadline d = lv2_deadline_from_us(us);
        EXPECT_EQ(lv2_deadline_passed(d), 0) << us;
        EXPECT_EQ(lv2_deadline_remaining_ms(d), 0xFFFFFFFEu) << us;
    }
}

TEST(Lv2Deadline, ShortTimeoutPassesAfterItsTime) {
    auto t0 = std::chrono::steady_clock::now();
    Lv2Deadline d = lv2_deadline_from_us(2000);
    EXPECT_EQ(lv2_deadline_passed(d), 0);
    EXPECT_LE(lv2_deadline_remaining_ms(d), 2u);
    EXPECT_GE(lv2_deadline_remaining_ms(d), 1u);
    while (!lv2_deadline_passed(d)) std::this_thread::yield();
    EXPECT_GE(ms_since(t0), 2.0);
    EXPECT_EQ(lv2_deadline_remaining_ns(d), 0u);
    EXPECT_EQ(lv2_deadline_remaining_ms(d), 0u);
}

// ---- registration ----

TEST_F(Lv2Sync, RegistrarsInstallTheirCallsOnly) {
    const uint32_t numbers[] = {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 90, 91, 92,
                                93,  94,  114, 120, 121, 122, 123, 124, 125, 148, 127};
    Lv2SyscallHandler table[LV2_SYSCALL_COUNT] = {};
    lv2_mutex_register(table);
    lv2_cond_register(table);
    lv2_semaphore_register(table);
    lv2_rwlock_register(table);
    int installed = 0;
    for (uint32_t i = 0; i < LV2_SYSCALL_COUNT; ++i) installed += table[i] != nullptr ? 1 : 0;
    EXPECT_EQ(installed, 25);
    for (uint32_t n : numbers) EXPECT_NE(table[n], nullptr) << n;
    EXPECT_EQ(table[126], nullptr);
    EXPECT_EQ(table[110], table[109]);
}

// ---- hostile arguments ----

TEST_F(Lv2Sync, BadIdsAndPointersAnswerTheirCodes) {
    Guest g(1);
    uint32_t m = make_mutex(g);
    uint32_t s = make_sem(g, 0, 1);
    struct Case {
        const char *what;
        Lv2SyscallHandler h;
        uint64_t r3, r4, r5, r6;
        uint32_t code;
    };
    const Case cases[] = {
        {"mutex create bad id ptr", sys_mutex_create, BAD_PTR, 0, 0, 0, CELL_EFAULT},
        {"mutex create bad attr", sys_mutex_create, ID_AT, BAD_PTR, 0, 0, CELL_EFAULT},
        {"mutex destroy 0", sys_mutex_destroy, 0, 0, 0, 0, CELL_ESRCH},
        {"mutex destroy 8193", sys_mutex_destroy, 8193, 0, 0, 0, CELL_ESRCH},
        {"mutex lock free", sys_mutex_lock, 8000, 0, 0, 0, CELL_ESRCH},
        {"mutex lock high bits", sys_mutex_lock, 0xFFFFFFFFull, 0, 0, 0, CELL_ESRCH},
        {"mutex trylock free", sys_mutex_trylock, 77, 0, 0, 0, CELL_ESRCH},
        {"mutex unlock unowned", sys_mutex_unlock, m, 0, 0, 0, CELL_EPERM},
        {"cond create free mutex", sys_cond_create, ID_AT, 4000, 0, 0, CELL_ESRCH},
        {"cond create mutex 0", sys_cond_create, ID_AT, 0, 0, 0, CELL_ESRCH},
        {"cond create bad id ptr", sys_cond_create, BAD_PTR, m, 0, 0, CELL_EFAULT},
        {"cond wait 0", sys_cond_wait, 0, 0, 0, 0, CELL_ESRCH},
        {"cond wait free", sys_cond_wait, 9, 0, 0, 0, CELL_ESRCH},
        {"cond signal 8193", sys_cond_signal, 8193, 0, 0, 0, CELL_ESRCH},
        {"cond signal all free", sys_cond_signal_all, 1, 0, 0, 0, CELL_ESRCH},
        {"cond destroy free", sys_cond_destroy, 1, 0, 0, 0, CELL_ESRCH},
        {"sem create max 0", sys_semaphore_create, ID_AT, 0, 0, 0, CELL_EINVAL},
        {"sem create max negative", sys_semaphore_create, ID_AT, 0, 0, 0xFFFFFFFF, CELL_EINVAL},
        {"sem create initial negative", sys_semaphore_create, ID_AT, 0, 0xFFFFFFFF, 2, CELL_EINVAL},
        {"sem create initial above max", sys_semaphore_create, ID_AT, 0, 3, 2, CELL_EINVAL},
        {"sem create bad id ptr", sys_semaphore_create, BAD_PTR, 0, 0, 1, CELL_EFAULT},
        {"sem wait 257", sys_semaphore_wait, 257, 0, 0, 0, CELL_ESRCH},
        {"sem wait free", sys_semaphore_wait, 200, 0, 0, 0, CELL_ESRCH},
        {"sem trywait empty", sys_semaphore_trywait, s, 0, 0, 0, CELL_EBUSY},
        {"sem trywait 0", sys_semaphore_trywait, 0, 0, 0, 0, CELL_ESRCH},
        {"sem post count 0", sys_semaphore_post, s, 0, 0, 0, CELL_EINVAL},
        {"sem post count negative", sys_semaphore_post, s, 0xFFFFFFFF, 0, 0, CELL_EINVAL},
        {"sem post free", sys_semaphore_post, 100, 1, 0, 0, CELL_ESRCH},
        {"sem post overflowing int", sys_semaphore_post, s, 0x7FFFFFFF, 0, 0, CELL_EBUSY},
        {"sem get value bad ptr", sys_semaphore_get_value, s, BAD_PTR, 0, 0, CELL_EFAULT},
        {"sem get value free", sys_semaphore_get_value, 9, OUT_AT, 0, 0, CELL_ESRCH},
        {"sem destroy 0", sys_semaphore_destroy, 0, 0, 0, 0, CELL_ESRCH},
        {"rwlock create bad id ptr", sys_rwlock_create, BAD_PTR, 0, 0, 0, CELL_EFAULT},
        {"rwlock rlock 257", sys_rwlock_rlock, 257, 0, 0, 0, CELL_ESRCH},
        {"rwlock rlock free", sys_rwlock_rlock, 3, 0, 0, 0, CELL_ESRCH},
        {"rwlock wlock 0", sys_rwlock_wlock, 0, 0, 0, 0, CELL_ESRCH},
        {"rwlock wunlock free", sys_rwlock_wunlock, 3, 0, 0, 0, CELL_ESRCH},
        {"rwlock destroy free", sys_rwlock_destroy, 3, 0, 0, 0, CELL_ESRCH},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(g.call(c.h, c.r3, c.r4, c.r5, c.r6), c.code) << c.what;
    }
    // Handlers answer sign-extended codes.
    g.ctx.gpr[3] = 0;
    EXPECT_EQ(sys_mutex_lock(&g.ctx), 0xFFFFFFFF80010005ull);
    EXPECT_EQ(sem_value(g, s), 0);
}

// ---- mutexes ----

TEST_F(Lv2Sync, MutexTableFillsInOrderAndReusesTheFirstFreeSlot) {
    Guest g(1);
    for (uint32_t i = 1; i <= LV2_MUTEX_SLOTS; ++i) {
        ASSERT_EQ(g.call(sys_mutex_create, ID_AT, 0), CELL_OK);
        ASSERT_EQ(vm_peek32(ID_AT), i);
    }
    vm_poke32(ID_AT, 0xAAAAAAAA);
    EXPECT_EQ(g.call(sys_mutex_create, ID_AT, 0), CELL_EAGAIN);
    EXPECT_EQ(vm_peek32(ID_AT), 0xAAAAAAAAu);
    EXPECT_EQ(g.call(sys_mutex_destroy, 5), CELL_OK);
    EXPECT_EQ(g.call(sys_mutex_create, ID_AT, 0), CELL_OK);
    EXPECT_EQ(vm_peek32(ID_AT), 5u);
    // A zero id address is allowed: nothing is written.
    EXPECT_EQ(g.call(sys_mutex_destroy, 7), CELL_OK);
    EXPECT_EQ(g.call(sys_mutex_create, 0, 0), CELL_OK);
    EXPECT_EQ(g.call(sys_mutex_lock, 7, 0), CELL_OK);
}

TEST_F(Lv2Sync, ConcurrentCreatesNeverShareASlot) {
    constexpr int THREADS = 8;
    constexpr int PER = 200;
    std::vector<std::vector<uint32_t>> ids(THREADS);
    std::vector<std::vector<uint32_t>> rw_ids(THREADS);
    std::vector<std::thread> ts;
    for (int t = 0; t < THREADS; ++t) {
        ts.emplace_back([&ids, &rw_ids, t] {
            Guest g(10 + t);
            uint32_t at = ID_AT + 0x1000 + 16 * t;
            for (int i = 0; i < PER; ++i) {
                ASSERT_EQ(g.call(sys_mutex_create, at, 0), CELL_OK);
                ids[t].push_back(vm_peek32(at));
                uint32_t r = g.call(sys_rwlock_create, at, 0);
                if (r == CELL_OK) {
                    rw_ids[t].push_back(vm_peek32(at));
                } else {
                    ASSERT_EQ(r, CELL_EAGAIN);
                }
            }
        });
    }
    for (auto &t : ts) t.join();
    std::vector<int> seen(LV2_MUTEX_SLOTS + 1, 0);
    for (auto &v : ids) {
        for (uint32_t id : v) {
            ASSERT_GE(id, 1u);
            ASSERT_LE(id, static_cast<uint32_t>(THREADS * PER));
            EXPECT_EQ(++seen[id], 1) << id;
        }
    }
    // The 256 read/write locks went to exactly one creator each.
    std::vector<int> rw_seen(LV2_RWLOCK_SLOTS + 1, 0);
    size_t rw_total = 0;
    for (auto &v : rw_ids) {
        for (uint32_t id : v) {
            ASSERT_GE(id, 1u);
            ASSERT_LE(id, LV2_RWLOCK_SLOTS);
            EXPECT_EQ(++rw_seen[id], 1) << id;
            ++rw_total;
        }
    }
    EXPECT_EQ(rw_total, static_cast<size_t>(LV2_RWLOCK_SLOTS));
    Guest g(1);
    EXPECT_EQ(g.call(sys_rwlock_create, ID_AT, 0), CELL_EAGAIN);
}

TEST_F(Lv2Sync, RecursiveMutexNeedsAsManyUnlocksAsLocks) {
    Guest a(1);
    uint32_t m = make_mutex(a, true);
    EXPECT_EQ(a.call(sys_mutex_lock, m, 0), CELL_OK);
    EXPECT_EQ(a.call(sys_mutex_lock, m, 0), CELL_OK);
    EXPECT_EQ(a.call(sys_mutex_trylock, m), CELL_OK);
    auto other_try = [m] {
        uint32_t r = 0;
        std::thread([&r, m] { r = Guest(2).call(sys_mutex_trylock, m); }).join();
        return r;
    };
    EXPECT_EQ(a.call(sys_mutex_unlock, m), CELL_OK);
    EXPECT_EQ(a.call(sys_mutex_unlock, m), CELL_OK);
    EXPECT_EQ(other_try(), CELL_EBUSY);
    EXPECT_EQ(a.call(sys_mutex_unlock, m), CELL_OK);
    EXPECT_EQ(a.call(sys_mutex_unlock, m), CELL_EPERM);
    std::thread([m] {
        Guest b(2);
        EXPECT_EQ(b.call(sys_mutex_trylock, m), CELL_OK);
        EXPECT_EQ(b.call(sys_mutex_unlock, m), CELL_OK);
    }).join();
}

// Thread ids are given again once a thread has ended: a new host thread with the id of one that ended
// holding a mutex is its owner for the guest, and whatever it does as the owner (an unlock that
// wakes a sleeper, a further level of a recursive mutex by lock or by try, a condition wait) must
// work on the host lock the ended thread took. A call of the new owner that never returns (the host
// lock it waits for has no holder left to give it back) ends the test program after 20 s.
TEST_F(Lv2Sync, AThreadGivenTheIdOfAnEndedOwnerActsAsTheOwner) {
    enum Act { UNLOCK, RELOCK_THEN_UNLOCK, TRYLOCK_THEN_UNLOCK, COND_WAIT };
    for (Act act : {UNLOCK, RELOCK_THEN_UNLOCK, TRYLOCK_THEN_UNLOCK, COND_WAIT}) {
        SCOPED_TRACE(act);
        const bool recursive = act == RELOCK_THEN_UNLOCK || act == TRYLOCK_THEN_UNLOCK;
        Guest a(1);
        uint32_t m = make_mutex(a, recursive);
        uint32_t c = make_cond(a, m);
        std::thread([m] { ASSERT_EQ(Guest(5).call(sys_mutex_lock, m, 0), CELL_OK); }).join();
        std::atomic<uint32_t> sleeper{0xFFFFFFFF};
        std::thread b([&] {
            Guest g(6);
            uint32_t rc = g.call(sys_mutex_lock, m, 10000000);  // bounded, so that a lost mutex fails
            if (rc == CELL_OK && act == COND_WAIT) {
                EXPECT_EQ(g.call(sys_cond_signal, c), CELL_OK);
            }
            sleeper = rc;
            if (rc == CELL_OK) {
                EXPECT_EQ(g.call(sys_mutex_unlock, m), CELL_OK);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(sleeper.load(), 0xFFFFFFFFu);  // asleep on the ended thread's hold
        std::atomic<bool> owner_done{false};
        std::thread watchdog([&] {
            for (int i = 0; i < 2000 && !owner_done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (owner_done.load()) return;
            std::fprintf(stderr, "case %d: a call of the thread given the ended owner's id never returned\n", act);
            std::abort();
        });
        std::thread([&] {
            Guest g(5);
            if (act == RELOCK_THEN_UNLOCK) {
                EXPECT_EQ(g.call(sys_mutex_lock, m, 0), CELL_OK);
                EXPECT_EQ(g.call(sys_mutex_trylock, m), CELL_OK);
                EXPECT_EQ(g.call(sys_mutex_unlock, m), CELL_OK);
                EXPECT_EQ(g.call(sys_mutex_unlock, m), CELL_OK);
            }
            if (act == TRYLOCK_THEN_UNLOCK) {
                EXPECT_EQ(g.call(sys_mutex_trylock, m), CELL_OK);
                EXPECT_EQ(g.call(sys_mutex_unlock, m), CELL_OK);
            }
            if (act == COND_WAIT) {
                EXPECT_EQ(g.call(sys_cond_wait, c, 5000000), CELL_OK);  // the sleeper takes it and signals
            }
            EXPECT_EQ(g.call(sys_mutex_unlock, m), CELL_OK);
        }).join();
        owner_done = true;
        watchdog.join();
        b.join();
        EXPECT_EQ(sleeper.load(), CELL_OK);
        EXPECT_EQ(a.call(sys_mutex_trylock, m), CELL_OK);
        EXPECT_EQ(a.call(sys_mutex_unlock, m), CELL_OK);
        EXPECT_EQ(a.call(sys_cond_destroy, c), CELL_OK);
        EXPECT_EQ(a.call(sys_mutex_destroy, m), CELL_OK);
        if (HasFailure()) return;  // the next case would wait for ever on the lost mutex
    }
}

TEST_F(Lv2Sync, NonRecursiveMutexRefusesTheOwnersSecondLock) {
    Guest a(1);
    uint32_t m = make_mutex(a, false);
    EXPECT_EQ(a.call(sys_mutex_lock, m, 0), CELL_OK);
    EXPECT_EQ(a.call(sys_mutex_lock, m, 0), CELL_EDEADLK);
    EXPECT_EQ(a.call(sys_mutex_lock, m, 100), CELL_EDEADLK);
    EXPECT_EQ(a.call(sys_mutex_trylock, m), CELL_EDEADLK);
    std::thread([m] { EXPECT_EQ(Guest(2).call(sys_mutex_unlock, m), CELL_EPERM); }).join();
    EXPECT_EQ(a.call(sys_mutex_unlock, m), CELL_OK);
    EXPECT_EQ(a.call(sys_mutex_unlock, m), CELL_EPERM);
}

TEST_F(Lv2Sync, DestroyOfAnOwnedMutexIsRefusedAndChangesNothing) {
    Guest a(1);
    uint32_t m = make_mutex(a, true);
    ASSERT_EQ(a.call(sys_mutex_lock, m, 0), CELL_OK);
    EXPECT_EQ(a.call(sys_mutex_destroy, m), CELL_EBUSY);  // by the owner itself
    std::thread([m] { EXPECT_EQ(Guest(2).call(sys_mutex_destroy, m), CELL_EBUSY); }).join();
    std::thread([m] { EXPECT_EQ(Guest(2).call(sys_mutex_trylock, m), CELL_EBUSY); }).join();
    EXPECT_EQ(a.call(sys_mutex_unlock, m), CELL_OK);
    EXPECT_EQ(a.call(sys_mutex_destroy, m), CELL_OK);
    EXPECT_EQ(a.call(sys_mutex_lock, m, 0), CELL_ESRCH);
    EXPECT_EQ(a.call(sys_mutex_destroy, m), CELL_ESRCH);
}

TEST_F(Lv2Sync, BlockedLockerOfADestroyedAndReusedMutexAnswersEsrch) {
    Guest a(1);
    uint32_t m = make_mutex(a);
    ASSERT_EQ(a.call(sys_mutex_lock, m, 0), CELL_OK);
    std::atomic<uint32_t> got{0xFFFFFFFF};
    std::thread t([&got, m] { got = Guest(2).call(sys_mutex_lock, m, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Unlock and destroy race with the waiter's wake-up: either it gets the old object first (and
    // destroy is refused) or it finds a different object in the slot.
    ASSERT_EQ(a.call(sys_mutex_unlock, m), CELL_OK);
    uint32_t d = a.call(sys_mutex_destroy, m);
    if (d == CELL_OK) {
        EXPECT_EQ(make_mutex(a), m);
        t.join();
        EXPECT_EQ(got.load(), CELL_ESRCH);
        EXPECT_EQ(a.call(sys_mutex_trylock, m), CELL_OK);  // the new mutex was not left taken
    } else {
        EXPECT_EQ(d, CELL_EBUSY);
        t.join();
        EXPECT_EQ(got.load(), CELL_OK);
    }
}

// The slot's host lock outlives the object: after a recursive mutex was held on two levels, given
// back and destroyed, the mutex created in the same slot is free for every thread and follows its
// own attribute.
TEST_F(Lv2Sync, AMutexCreatedInADestroyedSlotStartsFreeForEveryThread) {
    Guest a(1);
    uint32_t m = make_mutex(a, true);
    ASSERT_EQ(a.call(sys_mutex_lock, m, 0), CELL_OK);
    ASSERT_EQ(a.call(sys_mutex_trylock, m), CELL_OK);
    ASSERT_EQ(a.call(sys_mutex_unlock, m), CELL_OK);
    ASSERT_EQ(a.call(sys_mutex_unlock, m), CELL_OK);
    ASSERT_EQ(a.call(sys_mutex_destroy, m), CELL_OK);
    ASSERT_EQ(make_mutex(a), m);  // the same id, not recursive now
    std::thread([m] {
        Guest b(2);
        EXPECT_EQ(b.call(sys_mutex_trylock, m), CELL_OK);
        EXPECT_EQ(b.call(sys_mutex_unlock, m), CELL_OK);
    }).join();
    ASSERT_EQ(a.call(sys_mutex_lock, m, 0), CELL_OK);
    EXPECT_EQ(a.call(sys_mutex_lock, m, 0), CELL_EDEADLK);
    std::thread([m] { EXPECT_EQ(Guest(2).call(sys_mutex_trylock, m), CELL_EBUSY); }).join();
    EXPECT_EQ(a.call(sys_mutex_unlock, m), CELL_OK);
    EXPECT_EQ(a.call(sys_mutex_unlock, m), CELL_EPERM);
    std::thread([m] { EXPECT_EQ(Guest(2).call(sys_mutex_trylock, m), CELL_OK); }).join();
}

TEST_F(Lv2Sync, TimedMutexLockGivesUpAfterItsTimeout) {
    Guest a(1);
    uint32_t m = make_mutex(a);
    ASSERT_EQ(a.call(sys_mutex_lock, m, 0), CELL_OK);
    for (uint64_t us : {500ull, 5000ull}) {
        std::thread([m, us] {
            auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(Guest(2).call(sys_mutex_lock, m, us), CELL_ETIMEDOUT);
            double ms = ms_since(t0);
            EXPECT_GE(ms, us / 1000.0);
            EXPECT_LT(ms, us / 1000.0 + 500);
        }).join();
    }
    // A huge timeout must not wrap into "already passed".
    std::atomic<uint32_t> r{0xFFFFFFFF};
    std::thread t([&r, m] { r = Guest(3).call(sys_mutex_lock, m, UINT64_MAX); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(r.load(), 0xFFFFFFFFu);
    ASSERT_EQ(a.call(sys_mutex_unlock, m), CELL_OK);
    t.join();
    EXPECT_EQ(r.load(), CELL_OK);
}

TEST_F(Lv2Sync, ContendedMutexKeepsASharedCounterExact) {
    Guest a(1);
    uint32_t m = make_mutex(a);
    constexpr int THREADS = 8;
    constexpr int ITER = 3000;
    uint64_t counter = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < THREADS; ++t) {
        ts.emplace_back([&counter, m, t] {
            Guest g(100 + t);
            for (int i = 0; i < ITER; ++i) {
                uint32_t r = (i % 3 == 0) ? g.call(sys_mutex_lock, m, 1000000) : g.call(sys_mutex_lock, m, 0);
                ASSERT_EQ(r, CELL_OK);
                ++counter;
                ASSERT_EQ(g.call(sys_mutex_unlock, m), CELL_OK);
            }
        });
    }
    for (auto &t : ts) t.join();
    EXPECT_EQ(counter, static_cast<uint64_t>(THREADS * ITER));
}

// ---- condition variables ----

TEST_F(Lv2Sync, CondWaitReleasesEveryRecursionLevelAndRestoresThem) {
    Guest a(1);
    uint32_t m = make_mutex(a, true);
    uint32_t c = make_cond(a, m);
    std::atomic<int> stage{0};
    std::thread t([&stage, m, c] {
        Guest b(2);
        ASSERT_EQ(b.call(sys_mutex_lock, m, 0), CELL_OK);
        ASSERT_EQ(b.call(sys_mutex_lock, m, 0), CELL_OK);
        stage = 1;
        EXPECT_EQ(b.call(sys_cond_wait, c, 0), CELL_OK);
        // Depth 2 again: two unlocks succeed, the third is refused.
        EXPECT_EQ(b.call(sys_mutex_unlock, m), CELL_OK);
        EXPECT_EQ(b.call(sys_mutex_unlock, m), CELL_OK);
        EXPECT_EQ(b.call(sys_mutex_unlock, m), CELL_EPERM);
    });
    while (stage.load() == 0) std::this_thread::yield();
    // The waiter released both levels, so this lock succeeds while it waits.
    ASSERT_EQ(a.call(sys_mutex_lock, m, 0), CELL_OK);
    EXPECT_EQ(a.call(sys_cond_signal, c), CELL_OK);
    ASSERT_EQ(a.call(sys_mutex_unlock, m), CELL_OK);
    t.join();
}

TEST_F(Lv2Sync, CondWaitNeedsTheMutexHeldByTheCaller) {
    Guest a(1);
    uint32_t m = make_mutex(a);
    uint32_t c = make_cond(a, m);
    EXPECT_EQ(a.call(sys_cond_wait, c, 0), CELL_EPERM);
    ASSERT_EQ(a.call(sys_mutex_lock, m, 0), CELL_OK);
    std::thread([c] { EXPECT_EQ(Guest(2).call(sys_cond_wait, c, 1000), CELL_EPERM); }).join();
    ASSERT_EQ(a.call(sys_mutex_unlock, m), CELL_OK);
}

TEST_F(Lv2Sync, SignalWithoutWaitersIsLostAndTimedWaitTimesOut) {
    Guest a(1);
    uint32_t m = make_mutex(a);
    uint32_t c = make_cond(a, m);
    EXPECT_EQ(a.call(sys_cond_signal, c), CELL_OK);
    EXPECT_EQ(a.call(sys_cond_signal_all, c), CELL_OK);
    ASSERT_EQ(a.call(sys_mutex_lock, m, 0), CELL_OK);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(a.call(sys_cond_wait, c, 20000), CELL_ETIMEDOUT);
    EXPECT_GE(ms_since(t0), 19.0);
    // The mutex is held again after the timed-out wait.
    EXPECT_EQ(a.call(sys_mutex_lock, m, 0), CELL_EDEADLK);
    EXPECT_EQ(a.call(sys_mutex_unlock, m), CELL_OK);
}

TEST_F(Lv2Sync, OneSignalWakesTheOldestWaiterOnly) {
    Guest a(1);
    uint32_t m = make_mutex(a);
    uint32_t c = make_cond(a, m);
    std::atomic<int> order{0};
    std::atomic<int> first_done{0}, second_done{0};
    std::atomic<int> waiting{0};
    auto waiter = [&](uint64_t tid, std::atomic<int> *done) {
        Guest g(tid);
        ASSERT_EQ(g.call(sys_mutex_lock, m, 0), CELL_OK);
        waiting.fetch_add(1);
        EXPECT_EQ(g.call(sys_cond_wait, c, 0), CELL_OK);
        *done = ++order;
        EXPECT_EQ(g.call(sys_mutex_unlock, m), CELL_OK);
    };
    std::thread t1(waiter, 2, &first_done);
    while (waiting.load() < 1) std::this_thread::yield();
    // t1 is inside the wait once the mutex can be taken.
    ASSERT_EQ(a.call(sys_mutex_lock, m, 0), CELL_OK);
    ASSERT_EQ(a.call(sys_mutex_unlock, m), CELL_OK);
    std::thread t2(waiter, 3, &second_done);
    while (waiting.load() < 2) std::this_thread::yield();
    ASSERT_EQ(a.call(sys_mutex_lock, m, 0), CELL_OK);
    EXPECT_EQ(a.call(sys_cond_destroy, c), CELL_EBUSY);
    EXPECT_EQ(a.call(sys_cond_signal, c), CELL_OK);
    ASSERT_EQ(a.call(sys_mutex_unlock, m), CELL_OK);
    t1.join();
    EXPECT_EQ(first_done.load(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(second_done.load(), 0);
    EXPECT_EQ(a.call(sys_cond_destroy, c), CELL_EBUSY);
    EXPECT_EQ(a.call(sys_cond_signal, c), CELL_OK);
    t2.join();
    EXPECT_EQ(second_done.load(), 2);
    EXPECT_EQ(a.call(sys_cond_destroy, c), CELL_OK);
    EXPECT_EQ(a.call(sys_cond_signal, c), CELL_ESRCH);
}

TEST_F(Lv2Sync, ProducerConsumerPassesEveryItem) {
    Guest a(1);
    uint32_t m = make_mutex(a);
    uint32_t not_empty = make_cond(a, m);
    uint32_t not_full = make_cond(a, m);
    constexpr int ITEMS = 2000;
    constexpr int CAP = 4;
    int buf[CAP];
    int head = 0, size = 0;
    long long sum = 0;
    std::thread consumer([&] {
        Guest g(3);
        for (int i = 0; i < ITEMS; ++i) {
            ASSERT_EQ(g.call(sys_mutex_lock, m, 0), CELL_OK);
            while (size == 0) ASSERT_EQ(g.call(sys_cond_wait, not_empty, 0), CELL_OK);
            sum += buf[head];
            head = (head + 1) % CAP;
            --size;
            EXPECT_EQ(g.call(sys_cond_signal, not_full), CELL_OK);
            ASSERT_EQ(g.call(sys_mutex_unlock, m), CELL_OK);
        }
    });
    std::thread producer([&] {
        Guest g(2);
        for (int i = 1; i <= ITEMS; ++i) {
            ASSERT_EQ(g.call(sys_mutex_lock, m, 0), CELL_OK);
            while (size == CAP) ASSERT_EQ(g.call(sys_cond_wait, not_full, 0), CELL_OK);
            buf[(head + size) % CAP] = i;
            ++size;
            EXPECT_EQ(g.call(sys_cond_signal_all, not_empty), CELL_OK);
            ASSERT_EQ(g.call(sys_mutex_unlock, m), CELL_OK);
        }
    });
    producer.join();
    consumer.join();
    EXPECT_EQ(sum, static_cast<long long>(ITEMS) * (ITEMS + 1) / 2);
}

// ---- semaphores ----

TEST_F(Lv2Sync, SemaphorePostBeyondTheMaximumChangesNothing) {
    Guest a(1);
    uint32_t s = make_sem(a, 1, 2);
    EXPECT_EQ(a.call(sys_semaphore_post, s, 2), CELL_EBUSY);
    EXPECT_EQ(sem_value(a, s), 1);
    EXPECT_EQ(a.call(sys_semaphore_post, s, 1), CELL_OK);
    EXPECT_EQ(sem_value(a, s), 2);
    EXPECT_EQ(a.call(sys_semaphore_trywait, s), CELL_OK);
    EXPECT_EQ(a.call(sys_semaphore_trywait, s), CELL_OK);
    EXPECT_EQ(a.call(sys_semaphore_trywait, s), CELL_EBUSY);
    EXPECT_EQ(a.call(sys_semaphore_get_value, s, 0), CELL_OK);  // no address: nothing written
}

TEST_F(Lv2Sync, SemaphoreTableHas256SlotsAndCreateIsLogged) {
    Guest a(1);
    testing::internal::CaptureStderr();
    std::memcpy(vm_base + ATTR_AT + 8, "SEMNAME1", 8);
    EXPECT_EQ(a.call(sys_semaphore_create, ID_AT, ATTR_AT, 0, 5), CELL_OK);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[sem] create id=1 name='SEMNAME1' init=0 max=5 id_out=0x10000100"), std::string::npos)
        << err;
    for (uint32_t i = 2; i <= LV2_SEMAPHORE_SLOTS; ++i) {
        ASSERT_EQ(a.call(sys_semaphore_create, ID_AT, 0, 0, 1), CELL_OK);
        ASSERT_EQ(vm_peek32(ID_AT), i);
    }
    EXPECT_EQ(a.call(sys_semaphore_create, ID_AT, 0, 0, 1), CELL_EAGAIN);
    EXPECT_EQ(a.call(sys_semaphore_destroy, 17), CELL_OK);
    EXPECT_EQ(make_sem(a, 0, 1), 17u);
}

TEST_F(Lv2Sync, SemaphoreWaitTimesOutInMillisecondSteps) {
    Guest a(1);
    uint32_t s = make_sem(a, 0, 1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(a.call(sys_semaphore_wait, s, 3000), CELL_ETIMEDOUT);
    double ms = ms_since(t0);
    EXPECT_GE(ms, 3.0);
    EXPECT_LT(ms, 500.0);
    // A huge timeout waits instead of wrapping into "already passed".
    std::atomic<uint32_t> r{0xFFFFFFFF};
    std::thread t([&r, s] { r = Guest(2).call(sys_semaphore_wait, s, UINT64_MAX / 2); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(r.load(), 0xFFFFFFFFu);
    EXPECT_EQ(a.call(sys_semaphore_post, s, 1), CELL_OK);
    t.join();
    EXPECT_EQ(r.load(), CELL_OK);
}

TEST_F(Lv2Sync, SemaphoreHandsOutExactlyThePostedUnits) {
    Guest a(1);
    uint32_t s = make_sem(a, 0, 1000);
    constexpr int CONSUMERS = 6;
    constexpr int PER = 500;
    std::atomic<int> taken{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < CONSUMERS; ++t) {
        ts.emplace_back([&taken, s, t] {
            Guest g(10 + t);
            for (int i = 0; i < PER; ++i) {
                ASSERT_EQ(g.call(sys_semaphore_wait, s, (i % 2) ? 0 : 10000000), CELL_OK);
                taken.fetch_add(1);
            }
        });
    }
    std::thread producer([s] {
        Guest g(2);
        int posted = 0;
        while (posted < CONSUMERS * PER) {
            int n = std::min(3, CONSUMERS * PER - posted);
            if (g.call(sys_semaphore_post, s, static_cast<uint32_t>(n)) == CELL_OK) {
                posted += n;
            } else {
                std::this_thread::yield();
            }
        }
    });
    producer.join();
    for (auto &t : ts) t.join();
    EXPECT_EQ(taken.load(), CONSUMERS * PER);
    EXPECT_EQ(sem_value(a, s), 0);
}

TEST_F(Lv2Sync, SemaphoreDestroyWakesSleepersWithEsrchAndNeverFeedsThemTheNextObject) {
    Guest a(1);
    uint32_t s = make_sem(a, 0, 5);
    constexpr int SLEEPERS = 4;
    std::atomic<uint32_t> results[SLEEPERS];
    std::vector<std::thread> ts;
    for (int t = 0; t < SLEEPERS; ++t) {
        results[t] = 0xFFFFFFFF;
        ts.emplace_back([&results, s, t] { results[t] = Guest(10 + t).call(sys_semaphore_wait, s, t % 2 ? 0 : 60000000); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(a.call(sys_semaphore_destroy, s), CELL_OK);
    // The same slot at once holds a new semaphore with units to take.
    EXPECT_EQ(make_sem(a, 5, 5), s);
    for (auto &t : ts) t.join();
    for (int t = 0; t < SLEEPERS; ++t) EXPECT_EQ(results[t].load(), CELL_ESRCH) << t;
    EXPECT_EQ(sem_value(a, s), 5);
}

TEST_F(Lv2Sync, SemaphoreBadIdReportListsGuestLookingRegisters) {
    setenv("SEM_BADID", "1", 1);
    Guest a(7);
    a.ctx.lr = 0x00012340;
    for (int r = 5; r < 32; ++r) a.ctx.gpr[r] = 0;
    a.ctx.gpr[9] = 0x10001234;
    a.ctx.gpr[10] = 0x30000000;
    testing::internal::CaptureStderr();
    EXPECT_EQ(a.call(sys_semaphore_post, 300, 1), CELL_ESRCH);
    EXPECT_EQ(a.call(sys_semaphore_post, 300, 1), CELL_ESRCH);  // same pair: not printed again
    std::string err = testing::internal::GetCapturedStderr();
    const std::string want = "[sem-badid] post id=300 lr=0x00012340 tid=7 regs: r9=0x10001234\n";
    size_t at = err.find(want);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(want, at + 1), std::string::npos) << err;
}

// ---- read/write locks ----

TEST_F(Lv2Sync, RwLockOwnerChecks) {
    Guest a(1);
    uint32_t l = make_rwlock(a);
    ASSERT_EQ(a.call(sys_rwlock_wlock, l, 0), CELL_OK);
    EXPECT_EQ(a.call(sys_rwlock_wlock, l, 0), CELL_EDEADLK);
    EXPECT_EQ(a.call(sys_rwlock_trywlock, l), CELL_EDEADLK);
    EXPECT_EQ(a.call(sys_rwlock_rlock, l, 0), CELL_EDEADLK);  // instead of waiting on itself
    EXPECT_EQ(a.call(sys_rwlock_tryrlock, l), CELL_EBUSY);
    EXPECT_EQ(a.call(sys_rwlock_destroy, l), CELL_EBUSY);
    std::thread([l] {
        Guest b(2);
        EXPECT_EQ(b.call(sys_rwlock_wunlock, l), CELL_EPERM);
        EXPECT_EQ(b.call(sys_rwlock_trywlock, l), CELL_EBUSY);
        EXPECT_EQ(b.call(sys_rwlock_tryrlock, l), CELL_EBUSY);
    }).join();
    EXPECT_EQ(a.call(sys_rwlock_wunlock, l), CELL_OK);
    EXPECT_EQ(a.call(sys_rwlock_wunlock, l), CELL_EPERM);
    EXPECT_EQ(a.call(sys_rwlock_runlock, l), CELL_EPERM);
    EXPECT_EQ(a.call(sys_rwlock_rlock, l, 0), CELL_OK);
    EXPECT_EQ(a.call(sys_rwlock_tryrlock, l), CELL_OK);
    EXPECT_EQ(a.call(sys_rwlock_trywlock, l), CELL_EBUSY);
    EXPECT_EQ(a.call(sys_rwlock_runlock, l), CELL_OK);
    EXPECT_EQ(a.call(sys_rwlock_runlock, l), CELL_OK);
    EXPECT_EQ(a.call(sys_rwlock_destroy, l), CELL_OK);
    EXPECT_EQ(a.call(sys_rwlock_rlock, l, 0), CELL_ESRCH);
    EXPECT_EQ(make_rwlock(a), l);
}

// A read hold given back by another thread leaves its taker with no hold: once a writer holds the
// lock, the taker's read request is a first one and must wait (its try answers EBUSY).
TEST_F(Lv2Sync, RwLockReadUnlockMayComeFromAnotherThread) {
    Guest a(1);
    uint32_t l = make_rwlock(a);
    ASSERT_EQ(a.call(sys_rwlock_rlock, l, 0), CELL_OK);
    std::thread([l] { EXPECT_EQ(Guest(2).call(sys_rwlock_runlock, l), CELL_OK); }).join();
    EXPECT_EQ(a.call(sys_rwlock_trywlock, l), CELL_OK);
    EXPECT_EQ(a.call(sys_rwlock_wunlock, l), CELL_OK);
    ASSERT_EQ(a.call(sys_rwlock_rlock, l, 0), CELL_OK);
    std::thread([l] { EXPECT_EQ(Guest(2).call(sys_rwlock_runlock, l), CELL_OK); }).join();
    std::thread([l] { EXPECT_EQ(Guest(3).call(sys_rwlock_wlock, l, 0), CELL_OK); }).join();
    EXPECT_EQ(a.call(sys_rwlock_tryrlock, l), CELL_EBUSY) << "a read beside the writer's hold";
    std::thread([l] { EXPECT_EQ(Guest(3).call(sys_rwlock_wunlock, l), CELL_OK); }).join();
}

TEST_F(Lv2Sync, RwLockWritersExcludeEveryoneAndReadersShare) {
    Guest a(1);
    uint32_t l = make_rwlock(a);
    constexpr int THREADS = 6;
    constexpr int ITER = 1500;
    std::atomic<int> readers_in{0}, writers_in{0};
    std::atomic<bool> violation{false};
    uint64_t counter = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < THREADS; ++t) {
        ts.emplace_back([&, t] {
            Guest g(10 + t);
            for (int i = 0; i < ITER; ++i) {
                if ((i + t) % 4 == 0) {
                    ASSERT_EQ(g.call(sys_rwlock_wlock, l, 123), CELL_OK);
                    if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) violation = true;
                    ++counter;
                    writers_in.fetch_sub(1);
                    ASSERT_EQ(g.call(sys_rwlock_wunlock, l), CELL_OK);
                } else {
                    ASSERT_EQ(g.call(sys_rwlock_rlock, l, 456), CELL_OK);
                    readers_in.fetch_add(1);
                    if (writers_in.load() != 0) violation = true;
                    readers_in.fetch_sub(1);
                    ASSERT_EQ(g.call(sys_rwlock_runlock, l), CELL_OK);
                }
            }
        });
    }
    for (auto &t : ts) t.join();
    EXPECT_FALSE(violation.load());
    uint64_t writes = 0;
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < ITER; ++i) writes += ((i + t) % 4 == 0) ? 1 : 0;
    EXPECT_EQ(counter, writes);
}

// Readers that never pause between their holds, and whose holds overlap (each stays until another
// reader has come in, or a millisecond has passed), would keep a writer out for ever if new read
// requests did not wait behind a waiting writer: every writer must get through while they keep reading.
TEST_F(Lv2Sync, RwLockWritersGetThroughReadersThatNeverPause) {
    Guest a(1);
    uint32_t l = make_rwlock(a);
    constexpr int READERS = 4;
    constexpr int WRITERS = 2;
    constexpr int ROUNDS = 100;
    std::atomic<int> writers_left{WRITERS};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> ts;
    for (int r = 0; r < READERS; ++r) {
        ts.emplace_back([&, r] {
            Guest g(10 + r);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (writers_left.load() != 0 && std::chrono::steady_clock::now() < give_up) {
                ASSERT_EQ(g.call(sys_rwlock_rlock, l, 0), CELL_OK);
                const uint64_t mine = reads.fetch_add(1) + 1;
                const auto in = std::chrono::steady_clock::now();
                while (reads.load() == mine && ms_since(in) < 1.0) std::this_thread::yield();
                ASSERT_EQ(g.call(sys_rwlock_runlock, l), CELL_OK);
            }
        });
    }
    // The writers start once the readers hold the lock between them.
    while (reads.load() < 1000) std::this_thread::yield();
    std::atomic<int> written{0};
    for (int w = 0; w < WRITERS; ++w) {
        ts.emplace_back([&, w] {
            Guest g(20 + w);
            for (int i = 0; i < ROUNDS && !HasFatalFailure(); ++i) {
                ASSERT_EQ(g.call(sys_rwlock_wlock, l, 0), CELL_OK);
                written.fetch_add(1);
                ASSERT_EQ(g.call(sys_rwlock_wunlock, l), CELL_OK);
            }
            writers_left.fetch_sub(1);
        });
    }
    const auto t0 = std::chrono::steady_clock::now();
    while (writers_left.load() != 0 && ms_since(t0) < 20000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(writers_left.load(), 0) << "writes done: " << written.load() << " of " << WRITERS * ROUNDS;
    // Readers that gave up let a starved writer finish before the threads are joined.
    for (auto &t : ts) t.join();
    EXPECT_EQ(written.load(), WRITERS * ROUNDS);
    EXPECT_EQ(a.call(sys_rwlock_destroy, l), CELL_OK);
}

// A writer (id 2) on a thread of its own that asks for l while id 1 holds a read hold of it: the
// writer waits, and sets `written` once it had the lock. Returns once it waits: until then a try
// from a third thread still gets in, and once it waits the try is refused (EBUSY, else the test's
// failure names the last answer).
std::thread writer_behind_a_read_hold(uint32_t l, std::atomic<int> &written) {
    std::thread writer([l, &written] {
        Guest w(2);
        EXPECT_EQ(w.call(sys_rwlock_wlock, l, 0), CELL_OK);
        written = 1;
        EXPECT_EQ(w.call(sys_rwlock_wunlock, l), CELL_OK);
    });
    Guest c(3);
    const auto t0 = std::chrono::steady_clock::now();
    uint32_t rc = CELL_OK;
    while (ms_since(t0) < 10000) {
        rc = c.call(sys_rwlock_tryrlock, l);
        if (rc != CELL_OK) break;
        EXPECT_EQ(c.call(sys_rwlock_runlock, l), CELL_OK);
        std::this_thread::yield();
    }
    EXPECT_EQ(rc, CELL_EBUSY);
    return writer;
}

// A read request while a writer waits waits too (the try answers EBUSY), and goes in after the writer.
TEST_F(Lv2Sync, RwLockWaitingWriterHoldsNewReadersBack) {
    Guest a(1);
    uint32_t l = make_rwlock(a);
    ASSERT_EQ(a.call(sys_rwlock_rlock, l, 0), CELL_OK);
    std::atomic<int> stage{0};
    std::thread writer = writer_behind_a_read_hold(l, stage);
    std::thread reader([&] {
        Guest c(3);
        EXPECT_EQ(c.call(sys_rwlock_rlock, l, 0), CELL_OK);
        EXPECT_EQ(stage.load(), 1);  // the writer went first
        EXPECT_EQ(c.call(sys_rwlock_runlock, l), CELL_OK);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(a.call(sys_rwlock_runlock, l), CELL_OK);
    writer.join();
    reader.join();
    EXPECT_EQ(a.call(sys_rwlock_destroy, l), CELL_OK);
}

// Two writers that hand the lock to each other without a pause must not keep readers out: a write
// release lets in the readers waiting then before the next writer, so a read request waits for at
// most the write hold in progress and one more. Counted in write holds, not time: each reader notes
// the holds made between its request and its entry, and the median of those (a reader's thread that
// loses the processor between its note and its request sees more, now and then) stays within the
// two. With the writers preferred, a reader waited through hundreds or thousands of holds.
TEST_F(Lv2Sync, RwLockReadersGetThroughWritersThatHandTheLockOn) {
    Guest a(1);
    uint32_t l = make_rwlock(a);
    constexpr int READERS = 4;
    constexpr int WRITERS = 2;
    constexpr int READS_EACH = 51;
    constexpr int WRITE_CAP = 400000;  // ends a run in which readers hardly get in
    std::atomic<int> readers_left{READERS};
    std::atomic<int> writes{0};
    std::vector<int> waited[READERS];
    std::vector<std::thread> ts;
    for (int w = 0; w < WRITERS; ++w) {
        ts.emplace_back([&, w] {
            Guest g(20 + w);
            while (readers_left.load() != 0 && writes.load() < WRITE_CAP && !HasFatalFailure()) {
                ASSERT_EQ(g.call(sys_rwlock_wlock, l, 0), CELL_OK);
                writes.fetch_add(1);
                ASSERT_EQ(g.call(sys_rwlock_wunlock, l), CELL_OK);
            }
        });
    }
    while (writes.load() < 100) std::this_thread::yield();
    for (int r = 0; r < READERS; ++r) {
        ts.emplace_back([&, r] {
            Guest g(10 + r);
            for (int i = 0; i < READS_EACH; ++i) {
                const int before = writes.load();
                ASSERT_EQ(g.call(sys_rwlock_rlock, l, 0), CELL_OK);
                waited[r].push_back(writes.load() - before);
                ASSERT_EQ(g.call(sys_rwlock_runlock, l), CELL_OK);
            }
            readers_left.fetch_sub(1);
        });
    }
    for (auto &t : ts) t.join();
    for (int r = 0; r < READERS; ++r) {
        ASSERT_EQ(waited[r].size(), static_cast<size_t>(READS_EACH));
        std::vector<int> sorted = waited[r];
        std::sort(sorted.begin(), sorted.end());
        EXPECT_LE(sorted[READS_EACH / 2], 2) << "reader " << r << ": median write holds waited through; the most "
                                             << sorted.back() << ", " << writes.load() << " writes in all";
    }
    EXPECT_EQ(a.call(sys_rwlock_destroy, l), CELL_OK);
}

// A thread that holds a read hold gets another at once while a writer waits for the first (it would
// wait for ever behind the writer), by a wait or a try; a thread without a hold still waits.
TEST_F(Lv2Sync, RwLockNestedReadWhileAWriterWaitsGoesIn) {
    Guest a(1);
    uint32_t l = make_rwlock(a);
    ASSERT_EQ(a.call(sys_rwlock_rlock, l, 0), CELL_OK);
    std::atomic<int> written{0};
    std::thread writer = writer_behind_a_read_hold(l, written);
    std::atomic<int> nested{0};
    std::thread second([&] {
        Guest again(1);  // the holder's own id, from a thread of its own so that a wait can be ended
        if (again.call(sys_rwlock_rlock, l, 0) == CELL_OK) nested = 1;
        if (again.call(sys_rwlock_tryrlock, l) == CELL_OK) nested = 2;
    });
    const auto t0 = std::chrono::steady_clock::now();
    while (nested.load() != 2 && ms_since(t0) < 20000) std::this_thread::yield();
    EXPECT_EQ(nested.load(), 2) << "a second read hold waited behind the writer";
    EXPECT_EQ(written.load(), 0);
    // Every hold of the holder's, then the writer goes in; a wait that never ended ends here too.
    while (a.call(sys_rwlock_runlock, l) == CELL_OK) {
    }
    writer.join();
    second.join();
    EXPECT_EQ(written.load(), 1);
    EXPECT_EQ(a.call(sys_rwlock_destroy, l), CELL_OK);
}

}  // namespace
