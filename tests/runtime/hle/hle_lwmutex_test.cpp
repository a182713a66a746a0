// Lightweight mutexes and conditions on host semaphores, and spinlocks on the guest word, driven
// through their override handlers. The host table is process-wide; ctest runs every TEST in its own
// process.
#include "runtime/hle/hle_overrides_internal.h"

#include "runtime/memory/vm.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kStack = 0x00100000;
constexpr uint32_t kMutex = 0x00200000;
constexpr uint32_t kCond = 0x00200100;
constexpr uint32_t kCounter = 0x00200200;
constexpr uint32_t kSpin = 0x00200300;
constexpr uint64_t kBusy = 0xFFFFFFFF8001000Bull;
constexpr uint64_t kFull = 0xFFFFFFFF80010004ull;

PpuContext make_context(uint64_t tid, uint64_t r3 = 0, uint64_t r4 = 0) {
    PpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.gpr[1] = kStack;
    ctx.gpr[3] = r3;
    ctx.gpr[4] = r4;
    ctx.tid = tid;
    ctx.reservation = PPU_NO_RESERVATION;
    return ctx;
}

uint64_t call(void (*handler)(PpuContext *), uint64_t tid, uint64_t r3, uint64_t r4 = 0) {
    PpuContext ctx = make_context(tid, r3, r4);
    handler(&ctx);
    return ctx.gpr[3];
}

uint32_t owner_of(uint32_t l) {
    return vm_peek32(l);
}
uint32_t recursion_of(uint32_t l) {
    return vm_peek32(l + 12);
}

class HleLwMutex : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        std::memset(vm_base + kMutex, 0xCC, 0x400);
        // An attribute block whose first word is the attribute.
        vm_poke32(kMutex + 0x80, 0x00000022);
        testing::internal::CaptureStdout();
    }
    void TearDown() override { testing::internal::GetCapturedStdout(); }
};

TEST_F(HleLwMutex, CreateWritesTheWords) {
    ASSERT_EQ(call(hle_sys_lwmutex_create, 1, kMutex, kMutex + 0x80), 0u);
    const uint32_t want[6] = {0, 0, 0x22, 0, 0, 0};
    for (int i = 0; i < 6; i++) EXPECT_EQ(vm_peek32(kMutex + 4 * i), want[i]) << i;
    ASSERT_EQ(call(hle_sys_lwmutex_create, 1, kMutex, 0), 0u);
    EXPECT_EQ(vm_peek32(kMutex + 8), 0u);
}

TEST_F(HleLwMutex, RecursionAndReleasingAFreeMutex) {
    ASSERT_EQ(call(hle_sys_lwmutex_create, 7, kMutex, 0), 0u);
    EXPECT_EQ(call(hle_sys_lwmutex_lock, 7, kMutex), 0u);
    EXPECT_EQ(owner_of(kMutex), 7u);
    EXPECT_EQ(recursion_of(kMutex), 1u);
    EXPECT_EQ(call(hle_sys_lwmutex_lock, 7, kMutex), 0u);
    EXPECT_EQ(recursion_of(kMutex), 2u);
    EXPECT_EQ(call(hle_sys_lwmutex_trylock, 8, kMutex), kBusy);  // another thread is kept out

    EXPECT_EQ(call(hle_sys_lwmutex_unlock, 7, kMutex), 0u);
    EXPECT_EQ(owner_of(kMutex), 7u);
    EXPECT_EQ(recursion_of(kMutex), 1u);
    EXPECT_EQ(call(hle_sys_lwmutex_trylock, 8, kMutex), kBusy);
    EXPECT_EQ(call(hle_sys_lwmutex_unlock, 7, kMutex), 0u);
    EXPECT_EQ(owner_of(kMutex), 0u);
    EXPECT_EQ(recursion_of(kMutex), 0u);

    // A third unlock leaves it free, and the semaphore still admits exactly one holder.
    EXPECT_EQ(call(hle_sys_lwmutex_unlock, 7, kMutex), 0u);
    EXPECT_EQ(owner_of(kMutex), 0u);
    EXPECT_EQ(call(hle_sys_lwmutex_trylock, 8, kMutex), 0u);
    EXPECT_EQ(owner_of(kMutex), 8u);
    EXPECT_EQ(call(hle_sys_lwmutex_trylock, 9, kMutex), kBusy);
    EXPECT_EQ(owner_of(kMutex), 8u);
    EXPECT_EQ(recursion_of(kMutex), 1u);
}

TEST_F(HleLwMutex, AContextWithoutThreadIdUsesTheAnonymousId) {
    ASSERT_EQ(call(hle_sys_lwmutex_create, 0, kMutex, 0), 0u);
    EXPECT_EQ(call(hle_sys_lwmutex_lock, 0, kMutex), 0u);
    EXPECT_EQ(owner_of(kMutex), 0x7FFFFFFEu);
}

TEST_F(HleLwMutex, OneMicrosecondTimeoutOnAHeldMutex) {
    ASSERT_EQ(call(hle_sys_lwmutex_create, 1, kMutex, 0), 0u);
    ASSERT_EQ(call(hle_sys_lwmutex_lock, 1, kMutex), 0u);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(hle_sys_lwmutex_lock, 2, kMutex, 1), kBusy);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1));
    EXPECT_EQ(owner_of(kMutex), 1u);
    EXPECT_EQ(recursion_of(kMutex), 1u);
}

TEST_F(HleLwMutex, HugeTimeoutDoesNotWrapToAnImmediateTimeout) {
    ASSERT_EQ(call(hle_sys_lwmutex_create, 1, kMutex, 0), 0u);
    ASSERT_EQ(call(hle_sys_lwmutex_lock, 1, kMutex), 0u);
    std::atomic<uint64_t> got{1};
    std::thread waiter([&got] { got = call(hle_sys_lwmutex_lock, 2, kMutex, ~0ull); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(call(hle_sys_lwmutex_unlock, 1, kMutex), 0u);
    waiter.join();
    EXPECT_EQ(got.load(), 0u);
    EXPECT_EQ(owner_of(kMutex), 2u);
}

// Threads that found the mutex taken sleep until a release wakes one of them. Each case ends with
// every sleeper through and the mutex free; a wake-up lost between a sleeper's check and its sleep,
// or given to a sleeper that has gone, would leave a thread asleep beside a free mutex.
TEST_F(HleLwMutex, SleepersAreWokenByEveryKindOfRelease) {
    struct Case {
        const char *what;
        int sleepers;
        bool timed_out_first;  // a sleeper with a short timeout gives up before the release
        bool by_create;        // the release is a create over the held mutex
    };
    const Case cases[] = {
        {"one unlock, four sleepers in turn", 4, false, false},
        {"a sleeper timed out before the unlock", 2, true, false},
        {"a create over the held mutex", 1, false, true},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(call(hle_sys_lwmutex_create, 1, kMutex, 0), 0u) << c.what;
        ASSERT_EQ(call(hle_sys_lwmutex_lock, 1, kMutex), 0u) << c.what;
        if (c.timed_out_first) {
            std::thread([] { EXPECT_EQ(call(hle_sys_lwmutex_lock, 9, kMutex, 20000), kBusy); }).join();
        }
        vm_poke32(kCounter, 0);
        std::atomic<int> through{0};
        std::vector<std::thread> sleepers;
        for (int i = 0; i < c.sleepers; i++) {
            sleepers.emplace_back([&through, i] {
                uint64_t tid = 10 + static_cast<uint64_t>(i);
                EXPECT_EQ(call(hle_sys_lwmutex_lock, tid, kMutex), 0u);
                EXPECT_EQ(owner_of(kMutex), tid);
                vm_poke32(kCounter, vm_peek32(kCounter) + 1);
                through.fetch_add(1);
                EXPECT_EQ(call(hle_sys_lwmutex_unlock, tid, kMutex), 0u);
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(through.load(), 0) << c.what << ": a sleeper got in while the mutex was held";
        if (c.by_create)
            ASSERT_EQ(call(hle_sys_lwmutex_create, 1, kMutex, 0), 0u) << c.what;
        else
            ASSERT_EQ(call(hle_sys_lwmutex_unlock, 1, kMutex), 0u) << c.what;
        for (std::thread &t : sleepers) t.join();
        EXPECT_EQ(vm_peek32(kCounter), static_cast<uint32_t>(c.sleepers)) << c.what;
        EXPECT_EQ(call(hle_sys_lwmutex_trylock, 2, kMutex), 0u) << c.what << ": left held";
        EXPECT_EQ(call(hle_sys_lwmutex_unlock, 2, kMutex), 0u) << c.what;
    }
}

TEST_F(HleLwMutex, LwcondWaitReturnsWithoutASignalWithTheMutexAsBefore) {
    ASSERT_EQ(call(hle_sys_lwmutex_create, 5, kMutex, 0), 0u);
    ASSERT_EQ(call(hle_sys_lwcond_create, 5, kCond, kMutex), 0u);
    ASSERT_EQ(call(hle_sys_lwmutex_lock, 5, kMutex), 0u);
    ASSERT_EQ(call(hle_sys_lwmutex_lock, 5, kMutex), 0u);
    EXPECT_EQ(call(hle_sys_lwcond_wait, 5, kCond, 1000000), 0u);
    EXPECT_EQ(owner_of(kMutex), 5u);
    EXPECT_EQ(recursion_of(kMutex), 2u);
    // Still held for real: another thread is kept out.
    EXPECT_EQ(call(hle_sys_lwmutex_trylock, 6, kMutex), kBusy);
    // A condition without a mutex answers at once.
    vm_poke32(kCond + 0x40, 0);
    EXPECT_EQ(call(hle_sys_lwcond_wait, 5, kCond + 0x40), 0u);
}

TEST_F(HleLwMutex, LwcondWaitHandsTheMutexToABlockedThread) {
    ASSERT_EQ(call(hle_sys_lwmutex_create, 1, kMutex, 0), 0u);
    ASSERT_EQ(call(hle_sys_lwcond_create, 1, kCond, kMutex), 0u);
    ASSERT_EQ(call(hle_sys_lwmutex_lock, 1, kMutex), 0u);
    std::atomic<int> stage{0};
    std::thread other([&stage] {
        stage = 1;
        EXPECT_EQ(call(hle_sys_lwmutex_lock, 2, kMutex), 0u);
        stage = 2;
        EXPECT_EQ(call(hle_sys_lwmutex_unlock, 2, kMutex), 0u);
    });
    while (stage.load() == 0) std::this_thread::yield();
    // Loop on the predicate, as the game does: the other thread gets through during a wait.
    while (stage.load() != 2) EXPECT_EQ(call(hle_sys_lwcond_wait, 1, kCond), 0u);
    other.join();
    EXPECT_EQ(owner_of(kMutex), 1u);
    EXPECT_EQ(recursion_of(kMutex), 1u);
}

TEST_F(HleLwMutex, ExclusionBetweenHostThreads) {
    ASSERT_EQ(call(hle_sys_lwmutex_create, 1, kMutex, 0), 0u);
    vm_poke32(kCounter, 0);
    constexpr int kThreads = 8, kEach = 3000;
    std::vector<std::thread> threads;
    std::atomic<int> errors{0};
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &errors] {
            uint64_t tid = static_cast<uint64_t>(t) + 1;
            for (int i = 0; i < kEach; i++) {
                bool tried = (i % 3) == 0;
                uint64_t rc = call(tried ? hle_sys_lwmutex_trylock : hle_sys_lwmutex_lock, tid, kMutex);
                if (rc == kBusy && tried) {
                    rc = call(hle_sys_lwmutex_lock, tid, kMutex);
                }
                if (rc != 0) {
                    errors++;
                    continue;
                }
                if (owner_of(kMutex) != tid) errors++;
                // A read-modify-write that loses counts unless the lock excludes.
                uint32_t v = vm_peek32(kCounter);
                if ((i & 15) == 0) std::this_thread::yield();
                vm_poke32(kCounter, v + 1);
                call(hle_sys_lwmutex_unlock, tid, kMutex);
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(vm_peek32(kCounter), static_cast<uint32_t>(kThreads * kEach));
}

// The owner re-locks while another thread unlocks on its behalf (the game unlocks from other
// threads), and a third thread then tries to enter. Whichever of the re-lock and the unlock comes
// first, the owner ends up holding one level with the semaphore taken, so the third thread is kept
// out; an unlock that slipped between the re-lock's read of the words and its write would leave the
// semaphore free while the owner believes it holds the mutex, and the third thread would enter
// beside it. The two racers start together and one of them waits a little longer each round, so
// the rounds sweep their offset across the few nanoseconds where that can happen.
//
// Each wait for the other thread spins a little, then blocks until the other moves on: on a busy
// machine the other may not run for a while, and a wait that yielded instead would give up a
// scheduler slice to every busy thread, round after round.
TEST_F(HleLwMutex, RelockRacingAnUnlockFromAnotherThreadNeverAdmitsTwoHolders) {
    ASSERT_EQ(call(hle_sys_lwmutex_create, 1, kMutex, 0), 0u);
    constexpr int kRounds = 40000;
    std::atomic<int> errors{0};
    std::atomic<int> round{0};     // the round the unlocking thread is asked to unlock in
    std::atomic<int> unlocked{0};  // the last round it unlocked in
    std::atomic<int> arrived{0};   // both racers wait here so that they start together
    auto wait_for = [](std::atomic<int> &a, int want, int spins) {
        for (int k = 0; k < spins && a.load() < want; k++) {
        }
        for (int now = a.load(); now < want; now = a.load()) a.wait(now);
    };
    auto publish = [](std::atomic<int> &a, int value) {
        a.store(value);
        a.notify_all();
    };
    auto rendezvous = [&](int r) {
        arrived.fetch_add(1);
        arrived.notify_all();
        wait_for(arrived, 2 * r, 100000);  // long enough that a running partner is met spinning
    };
    auto delay = [](int n) {
        for (int k = 0; k < n; k++) std::atomic_signal_fence(std::memory_order_seq_cst);
    };
    auto offset = [](int r, bool owner) { return ((r & 1) != 0) == owner ? (r >> 1) % 256 : 0; };
    std::thread unlocker([&] {
        for (int r = 1; r <= kRounds; r++) {
            wait_for(round, r, 1000);
            rendezvous(r);
            delay(offset(r, false));
            if (call(hle_sys_lwmutex_unlock, 2, kMutex) != 0) errors++;
            publish(unlocked, r);
        }
    });
    int two_holders = 0, left_held = 0;
    for (int r = 1; r <= kRounds; r++) {
        if (call(hle_sys_lwmutex_lock, 1, kMutex) != 0) errors++;
        publish(round, r);
        rendezvous(r);
        delay(offset(r, true));
        if (call(hle_sys_lwmutex_lock, 1, kMutex) != 0) errors++;
        wait_for(unlocked, r, 1000);
        // The owner holds the mutex now: a third thread must be kept out.
        if (call(hle_sys_lwmutex_trylock, 3, kMutex) == 0) {
            two_holders++;
            call(hle_sys_lwmutex_unlock, 3, kMutex);
            // The owner's own level is gone with that unlock; take the mutex back to end the round.
            call(hle_sys_lwmutex_lock, 1, kMutex);
        }
        if (call(hle_sys_lwmutex_unlock, 1, kMutex) != 0) errors++;
        // Counted, not asserted: leaving now would leave the unlocker waiting for the next round.
        if (call(hle_sys_lwmutex_trylock, 1, kMutex) != 0) {
            if (left_held++ == 0) ADD_FAILURE() << "round " << r << ": the owner's unlock left it held";
        } else {
            call(hle_sys_lwmutex_unlock, 1, kMutex);
        }
    }
    unlocker.join();
    EXPECT_EQ(left_held, 0);
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(two_holders, 0) << "a third thread entered while the owner held the mutex";
}

TEST_F(HleLwMutex, FullTableRefusesInsteadOfLockingWithoutExclusion) {
    // 65,536 distinct mutexes. Their words overlap, which does not matter to the table: 4-byte
    // aligned addresses hash to multiples of 4, so four rounds of 16,384 fill it with short probes.
    constexpr uint32_t kBase = 0x30000000u;
    uint32_t made = 0;
    for (uint32_t i = 0; i < HLE_LWMUTEX_ENTRIES; i++) {
        uint32_t l = kBase + (i / 16384) * 0x10000u + (i % 16384) * 4u;
        ASSERT_EQ(call(hle_sys_lwmutex_create, 1, l, 0), 0u) << std::hex << l;
        made++;
    }
    ASSERT_EQ(made, HLE_LWMUTEX_ENTRIES);
    std::memset(vm_base + kMutex, 0, 0x40);
    EXPECT_EQ(call(hle_sys_lwmutex_create, 1, kMutex, 0), kFull);
    EXPECT_EQ(call(hle_sys_lwmutex_lock, 1, kMutex), kFull);
    EXPECT_EQ(call(hle_sys_lwmutex_trylock, 1, kMutex), kFull);
    EXPECT_EQ(owner_of(kMutex), 0u);  // nothing was granted
    EXPECT_EQ(call(hle_sys_lwmutex_unlock, 1, kMutex), kFull);
    ASSERT_EQ(call(hle_sys_lwcond_create, 1, kCond, kMutex), 0u);
    EXPECT_EQ(call(hle_sys_lwcond_wait, 1, kCond), kFull);
    // The mutexes that have their semaphore still work.
    EXPECT_EQ(call(hle_sys_lwmutex_lock, 1, kBase), 0u);
    EXPECT_EQ(call(hle_sys_lwmutex_trylock, 2, kBase), kBusy);
}

// ---- Spinlocks ----

TEST_F(HleLwMutex, SpinlockWordIsBigEndianAndTrylockSeesItHeld) {
    vm_poke32(kSpin, 0xFFFFFFFFu);
    PpuContext ctx = make_context(1, kSpin);
    hle_sys_spinlock_initialize(&ctx);
    EXPECT_EQ(ctx.gpr[3], kSpin);  // r3 left unchanged
    EXPECT_EQ(vm_peek32(kSpin), 0u);
    EXPECT_EQ(call(hle_sys_spinlock_trylock, 1, kSpin), 0u);
    const uint8_t held[4] = {0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(vm_base + kSpin, held, 4), 0);
    EXPECT_EQ(call(hle_sys_spinlock_trylock, 2, kSpin), 0xFFFFFFFF8001000Aull);
    EXPECT_EQ(vm_peek32(kSpin), 1u);  // still held
    ctx = make_context(1, kSpin);
    hle_sys_spinlock_unlock(&ctx);
    EXPECT_EQ(ctx.gpr[3], kSpin);
    EXPECT_EQ(vm_peek32(kSpin), 0u);
    ctx = make_context(2, kSpin);
    hle_sys_spinlock_lock(&ctx);
    EXPECT_EQ(ctx.gpr[3], kSpin);
    EXPECT_EQ(vm_peek32(kSpin), 1u);
}

TEST_F(HleLwMutex, SpinlockExclusionBetweenHostThreads) {
    vm_poke32(kSpin, 0);
    vm_poke32(kCounter, 0);
    constexpr int kThreads = 8, kEach = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; i++) {
                PpuContext ctx = make_context(static_cast<uint64_t>(t) + 1, kSpin);
                hle_sys_spinlock_lock(&ctx);
                uint32_t v = vm_peek32(kCounter);
                vm_poke32(kCounter, v + 1);
                hle_sys_spinlock_unlock(&ctx);
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(vm_peek32(kCounter), static_cast<uint32_t>(kThreads * kEach));
    EXPECT_EQ(vm_peek32(kSpin), 0u);
}

// Runs a spinlock_lock on another thread against a word held as `hold` arranges, until its stuck
// report appears on standard error (redirected to a file), then frees the word; answers the report.
std::string stuck_report(bool held_through_trylock) {
    vm_poke32(kSpin, 0);
    if (held_through_trylock) {
        EXPECT_EQ(call(hle_sys_spinlock_trylock, 1, kSpin), 0u);
    } else {
        vm_poke32(kSpin, 1);  // taken behind the handlers' back: no holder recorded
    }
    char path[] = "/tmp/spinlock_stuck_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::fflush(stderr);
    int saved = dup(2);
    dup2(fd, 2);
    std::thread locker([] {
        PpuContext ctx = make_context(2, kSpin);
        ctx.lr = 0x00012340;
        hle_sys_spinlock_lock(&ctx);
        hle_sys_spinlock_unlock(&ctx);
    });
    std::string text;
    // No time limit of its own: the report comes after a fixed number of spins.
    while (text.find('\n') == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        char buf[512];
        ssize_t n = pread(fd, buf, sizeof buf, 0);
        text.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    // The holder's release, as an unlock stores it: the locker takes the word by atomic exchange.
    vm_store32_release(kSpin, 0);
    locker.join();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    unlink(path);
    return text;
}

TEST_F(HleLwMutex, SpinlockStuckReportNamesTheHolder) {
    std::string other = stuck_report(true);
    EXPECT_EQ(other.rfind("[spinlock] STUCK on 0x00200300 after 200k spins: guest lr=0x00012340, held by tid ", 0), 0u)
        << other;
    EXPECT_EQ(other.find("SELF-DEADLOCK"), std::string::npos) << other;
    EXPECT_EQ(other.find("holder unknown"), std::string::npos) << other;
    std::string unknown = stuck_report(false);
    EXPECT_NE(unknown.find(", held by tid 0, this is tid "), std::string::npos) << unknown;
    const std::string suffix = "  (holder unknown -- released without us seeing it?)\n";
    ASSERT_GE(unknown.size(), suffix.size());
    EXPECT_EQ(unknown.substr(unknown.size() - suffix.size()), suffix) << unknown;
}

}  // namespace
