// SPU channels on real threads: a blocked read woken by a producer, event acknowledges racing
// reservation breaks, the decrementer against the monotonic clock, the mailbox and count rules, and
// the lockstep gate at a quantum of 2.
#include "tests/runtime/spu/spu_kernel_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace spu_kernel;
using spu_test::CtxPtr;
using spu_test::new_ctx;

SpuReg word(uint32_t v) {
    SpuReg r{};
    r._u32[0] = v;
    return r;
}
void wr(SpuContext *c, uint32_t ch, uint32_t v) {
    const SpuReg r = word(v);
    spu_wrch(c, ch, &r);
}
uint32_t rd(SpuContext *c, uint32_t ch) {
    SpuReg r;
    return spu_rdch(&r, c, ch)->_u32[0];
}

TEST(SpuChannels, BlockedReadsAreWokenByTheirProducers) {
    CtxPtr c = new_ctx();
    c->group_id = 0x1000;  // a thread of a group blocks in its channel reads
    constexpr uint32_t N = 300;
    std::atomic<uint32_t> got{0};
    std::vector<uint32_t> seen;
    std::thread reader([&] {
        for (uint32_t i = 0; i < N; ++i) {
            seen.push_back(rd(c.get(), i % 2 == 0 ? 29 : 3));
            got.store(i + 1, std::memory_order_release);
        }
    });
    for (uint32_t i = 0; i < N; ++i) {
        // The reader is (or soon will be) waiting: the producer changes the queue, then wakes it.
        if (i % 3 == 0) {
            EXPECT_TRUE(eventually([&] { return status_of(c.get()) == SPU_STATUS_WAITING || got.load() == i; }));
        }
        spu_mbox_push(i % 2 == 0 ? &c->in_mbox : &c->signal1, 1000 + i);
        spu_wake(c.get());
        ASSERT_TRUE(eventually([&] { return got.load(std::memory_order_acquire) == i + 1; })) << "read " << i;
    }
    reader.join();
    for (uint32_t i = 0; i < N; ++i) EXPECT_EQ(seen[i], 1000 + i);
    EXPECT_EQ(c->status, SPU_STATUS_RUNNING) << "a read that blocked puts the status back to running";
}

// The breaker waits for each acknowledge by a short spin, then a block until the context moves
// on: on a busy machine the context's thread may not run for a while, and a wait that yielded
// instead would give up a scheduler slice to every busy thread, round after round. The race itself
// is the context's: it raises and acknowledges its own bit until the breaker's lands.
TEST(SpuChannels, EventAcknowledgesRacingReservationBreaksLoseNoBit) {
    CtxPtr c = new_ctx();
    c->group_id = 0x1000;
    wr(c.get(), 1, SPU_EVENT_LOST_RESERVATION | SPU_EVENT_TAG_UPDATE);
    constexpr uint32_t N = 20000;
    std::atomic<uint32_t> acked{0};
    std::thread breaker([&] {
        for (uint32_t i = 0; i < N; ++i) {
            // As a reservation break raises the bit: under the spin lock, then a wake.
            spu_resv_lock();
            spu_event_status_or(c.get(), SPU_EVENT_LOST_RESERVATION);
            spu_resv_unlock();
            spu_wake(c.get());
            for (int spins = 0; spins < 1000 && acked.load(std::memory_order_acquire) <= i; ++spins) {
            }
            for (uint32_t now = acked.load(std::memory_order_acquire); now <= i; now = acked.load(std::memory_order_acquire))
                acked.wait(now, std::memory_order_acquire);
        }
    });
    uint32_t lost_tag_bits = 0;
    for (uint32_t i = 0; i < N; ++i) {
        // The context's own tag-update event goes up while the other thread raises 0x400.
        wr(c.get(), 22, 1);
        wr(c.get(), 23, 1);
        for (;;) {
            const uint32_t st = rd(c.get(), 0);
            if ((st & SPU_EVENT_TAG_UPDATE) == 0) ++lost_tag_bits;
            if ((st & SPU_EVENT_LOST_RESERVATION) != 0) break;
            wr(c.get(), 2, SPU_EVENT_TAG_UPDATE);
            wr(c.get(), 23, 1);
        }
        wr(c.get(), 2, SPU_EVENT_LOST_RESERVATION | SPU_EVENT_TAG_UPDATE);
        acked.store(i + 1, std::memory_order_release);
        acked.notify_one();
    }
    breaker.join();
    EXPECT_EQ(lost_tag_bits, 0u);
    EXPECT_EQ(spu_event_status_load(c.get()), 0u);
}

// The long-wait line of a blocked read reads the reservation word as the breakers on other threads
// write it: the line (its first comes after 2 s) and then a guest store that breaks the reservation
// must be no data race. Standard error goes to a file of the test's own, watched by its size alone,
// so that nothing but the two accesses orders them for the thread sanitizer.
TEST(SpuChannels, TheLongWaitLineReadsTheReservationAsItsBreakersWriteIt) {
    ASSERT_TRUE(vm_reserve());
    const uint32_t line = DATA + 0x70000;
    std::memset(vm_base + line, 0, 128);
    MfcSpu spu;
    spu->group_id = 0x1000;  // a thread of a group blocks in its channel reads
    ASSERT_EQ(spu.atom(0xD0, line), 4u);  // GETLLAR: the line is held
    char path[] = "/tmp/vextor_chwait_XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    std::fflush(stderr);
    const int saved = dup(2);
    ASSERT_GE(saved, 0);
    dup2(file, 2);
    auto size_now = [&] {
        struct stat st{};
        return stat(path, &st) == 0 ? st.st_size : 0;
    };
    std::atomic<uint32_t> got{0};
    std::thread reader([&] { got.store(spu.rd(29), std::memory_order_relaxed); });
    while (status_of(spu.get()) != SPU_STATUS_WAITING) std::this_thread::yield();
    const off_t blocked = size_now();  // the block line is out before the status changes
    // The long-wait line (bounded by the wait, not by this machine: a guard only).
    const auto t0 = std::chrono::steady_clock::now();
    while (size_now() == blocked && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    vm_write32(line + 8, 0x12345678);  // breaks the reservation, on this thread
    spu_mbox_push(&spu->in_mbox, 0x77);
    spu_wake(spu.get());
    reader.join();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string log;
    char buf[4096];
    lseek(file, 0, SEEK_SET);
    for (ssize_t n; (n = read(file, buf, sizeof buf)) > 0;) log.append(buf, static_cast<size_t>(n));
    close(file);
    unlink(path);
    EXPECT_EQ(got.load(), 0x77u);
    char want[64];
    std::snprintf(want, sizeof want, "resv[valid=1 ea=0x%08X]", line);
    EXPECT_NE(log.find("[ch-wait] "), std::string::npos) << log;
    EXPECT_NE(log.find(want), std::string::npos) << log;
    EXPECT_EQ(spu_resv_active_load(spu.get()), 0u) << "the store broke the reservation";
}

TEST(SpuChannels, TheDecrementerCountsAt79_8MHzOfTheMonotonicClock) {
    CtxPtr c = new_ctx();
    // Before any write it starts counting down from 0 at the first read.
    const uint64_t t0 = spu_now_ns();
    const uint32_t first = rd(c.get(), 8);
    EXPECT_EQ(first, 0u);
    wr(c.get(), 7, 100000000);
    const uint64_t w0 = spu_now_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const uint64_t r0 = spu_now_ns();
    const uint32_t v = rd(c.get(), 8);
    const uint64_t r1 = spu_now_ns();
    auto ticks = [](uint64_t ns) { return ns / 1000000000ull * 79800000ull + ns % 1000000000ull * 79800000ull / 1000000000ull; };
    // The write's time lies in [t0, w0], the read's in [r0, r1]: the value is bounded by both.
    const uint32_t least = 100000000u - static_cast<uint32_t>(ticks(r1 - t0));
    const uint32_t most = 100000000u - static_cast<uint32_t>(ticks(r0 - w0));
    EXPECT_GE(v, least);
    EXPECT_LE(v, most);
    EXPECT_GE(100000000u - v, 30 * 79800u) << "at least 30 ms of ticks";
}

TEST(SpuChannels, MailboxSignalAndCountRules) {
    CtxPtr c = new_ctx();
    // Outbound: 64 values at most, the count is 0 while any is queued.
    EXPECT_EQ(spu_rchcnt(c.get(), 28), 1u);
    for (uint32_t i = 0; i < 65; ++i) wr(c.get(), 28, i);
    EXPECT_EQ(spu_mbox_count(&c->out_mbox), 64u);
    EXPECT_EQ(spu_rchcnt(c.get(), 28), 0u);
    // Reply words come before the inbound mailbox, and both count.
    spu_mbox_push(&c->in_mbox, 0x77);
    c->in_reply = SpuInReply{{1, 2, 3, 4}, 4, 0};
    EXPECT_EQ(spu_rchcnt(c.get(), 29), 5u);
    for (uint32_t k = 1; k <= 4; ++k) EXPECT_EQ(rd(c.get(), 29), k);
    EXPECT_EQ(rd(c.get(), 29), 0x77u);
    // A context outside groups does not block: an empty mailbox reads its last word again.
    EXPECT_EQ(rd(c.get(), 29), 0x77u);
    // The tag-update event goes up only while its mask bit is set, whatever the update mode.
    for (uint32_t mode : {0u, 1u, 2u}) {
        wr(c.get(), 1, 0);
        wr(c.get(), 23, mode + 1);
        EXPECT_EQ(spu_event_status_load(c.get()) & 1u, 0u);
        wr(c.get(), 1, 1);
        wr(c.get(), 23, mode + 1);
        EXPECT_EQ(spu_event_status_load(c.get()) & 1u, 1u);
        wr(c.get(), 2, 1);
    }
    // The event status read with a zero mask does not block and shows every pending bit.
    wr(c.get(), 1, 0);
    spu_event_status_or(c.get(), 0x402);
    EXPECT_EQ(rd(c.get(), 0), 0x402u);
    // Channels without a meaning: ignored, read 0, count 1; MFC_Cmd counts 16 free slots.
    wr(c.get(), 0, 5);
    wr(c.get(), 31, 5);
    wr(c.get(), 200, 5);
    for (uint32_t ch : {5u, 6u, 10u, 31u, 127u}) {
        EXPECT_EQ(rd(c.get(), ch), 0u);
        EXPECT_EQ(spu_rchcnt(c.get(), ch), 1u);
    }
    EXPECT_EQ(spu_rchcnt(c.get(), 21), 16u);
    // SRR0, the machine status, the event mask.
    wr(c.get(), 14, 0x1234);
    EXPECT_EQ(rd(c.get(), 15), 0x1234u);
    c->int_enabled = 3;
    EXPECT_EQ(rd(c.get(), 13), 1u);
    wr(c.get(), 1, 0x403);
    EXPECT_EQ(rd(c.get(), 11), 0x403u);
}

TEST(SpuChannels, TheInterruptMailboxHookConsumesBeforeAnythingIsQueued) {
    CtxPtr c = new_ctx();
    static std::atomic<uint32_t> hooked{0}, notified{0};
    SpuIntrMboxHook old_hook = spu_event_hooks.intr_mbox.exchange([](SpuContext *, uint32_t v) -> int {
        hooked.store(v);
        return v == 0x11 ? 1 : 0;
    });
    SpuMboxNotifyHook old_notify = spu_event_hooks.mbox_notify.exchange(
        [](uint32_t, uint32_t, uint32_t flag, uint32_t v) { notified.store(v | flag << 24); });
    wr(c.get(), 30, 0x11);
    EXPECT_EQ(hooked.load(), 0x11u);
    EXPECT_EQ(spu_mbox_count(&c->out_intr_mbox), 0u);
    EXPECT_EQ(notified.load(), 0u);
    wr(c.get(), 30, 0x22);
    EXPECT_EQ(spu_mbox_count(&c->out_intr_mbox), 1u);
    EXPECT_EQ(notified.load(), 0x01000022u);
    spu_event_hooks.intr_mbox.store(old_hook);
    spu_event_hooks.mbox_notify.store(old_notify);
}

// Two contexts under the gate at a quantum of 2: the token passes at every second hop, so the two
// take strict turns; a blocked holder gives the token away and takes it back when it unblocks.
TEST(SpuLockstep, TwoContextsTakeTurnsAtAQuantumOfTwo) {
    setenv("SPU_LOCKSTEP", "1", 1);
    setenv("SPU_LOCKSTEP_QUANTUM", "2", 1);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(spu_lockstep_enabled());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[lockstep] ARMED quantum=2 (SPU_LOCKSTEP=1; unset to disable)\n");
    CtxPtr a = new_ctx(), b = new_ctx();
    a->thread_id = 1;
    b->thread_id = 2;
    std::string turns;
    std::mutex turns_lock;
    auto turn = [&](char who) {
        std::lock_guard<std::mutex> hold(turns_lock);
        turns += who;
    };
    constexpr int ROUNDS = 50;
    spu_lockstep_enter(a.get());  // a holds the token
    std::atomic<int> b_entering{0};
    std::thread tb([&] {
        b_entering.store(1);
        spu_lockstep_enter(b.get());  // waits for the token
        for (int i = 0; i < ROUNDS; ++i) {
            turn('b');
            spu_lockstep_hop(b.get());
            spu_lockstep_hop(b.get());
        }
        spu_lockstep_leave(b.get());
    });
    while (b_entering.load() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // b is registered and waiting
    for (int i = 0; i < ROUNDS; ++i) {
        turn('a');
        spu_lockstep_hop(a.get());
        spu_lockstep_hop(a.get());
    }
    // a blocks: b runs on without it until a takes its turn again.
    spu_lockstep_block(a.get());
    spu_lockstep_unblock(a.get());
    spu_lockstep_leave(a.get());
    tb.join();
    std::string want;
    for (int i = 0; i < ROUNDS; ++i) want += "ab";
    EXPECT_EQ(turns, want);
    EXPECT_GE(spu_lockstep_passes(), static_cast<uint64_t>(2 * ROUNDS - 1));
}

// SPU code under the gate: two contexts increment one counter by lock-line atomics (each GETLLAR a
// hop) and nothing is lost or left waiting.
TEST(SpuLockstep, LockLineLoopsUnderTheGateAddUp) {
    setenv("SPU_LOCKSTEP", "1", 1);
    setenv("SPU_LOCKSTEP_QUANTUM", "2", 1);
    ASSERT_TRUE(vm_reserve());
    constexpr uint32_t LINE = DATA + 0x8000;
    constexpr uint32_t N = 2000;
    vm_poke32(LINE, 0);
    std::vector<std::thread> threads;
    for (int k = 0; k < 2; ++k) {
        threads.emplace_back([&] {
            CtxPtr c = spu_test::image_ctx(spu_test_atomic_elf, spu_test_atomic_elf_size, SPU_TEST_ATOMIC);
            c->regs[3]._u32[0] = LINE;
            c->regs[4]._u32[0] = 0;
            c->regs[5]._u32[0] = N;
            spu_test::run_lifted(c.get(), spu_test_atomic_entry);
            EXPECT_EQ(c->stop_code, 0x102u);
            spu_resv_release_holder(c.get());
            spu_mfc_engine_release(c.get());
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(vm_peek32(LINE), 2 * N);
}

TEST(SpuLockstep, OffUnlessTheSwitchArmsIt) {
    setenv("SPU_LOCKSTEP", "0", 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(spu_lockstep_enabled());
    CtxPtr c = new_ctx();
    spu_lockstep_enter(c.get());
    spu_lockstep_hop(c.get());
    spu_lockstep_block(c.get());
    spu_lockstep_unblock(c.get());
    spu_lockstep_leave(c.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
