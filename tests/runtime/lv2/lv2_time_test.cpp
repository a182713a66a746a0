/*
 * Exercises the lv2 timer, time and interrupt syscalls by calling the handlers directly, with no
 * guest program running. Timer and time handlers get their arguments through a hand-built
 * PpuContext, while the interrupt ones take eight plain integers. Results come back as a return
 * code, as words in a small scratch area of guest memory, or in the context's registers. The
 * fixture registers the handlers before each test and registers the timers again afterwards, so a
 * test can count on an empty timer table. Several tests rely on real elapsed time, so their limits
 * leave room for a busy host.
 */
#include "runtime/lv2/lv2_time.h"

#include "platform/platform_thread.h"
#include "runtime/lv2/lv2.h"
#include "runtime/lv2/lv2_event.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/ppu/ppu_ops_int.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t MEM = 0x10020000u;  // scratch guest memory for ids and results
constexpr uint32_t BAD = 0xFFFFFFFEu;  // every range from here leaves the guest window

// Syscalls return 64 bits but the CELL_ codes are compared as 32, so error checks go through this
// and ignore the upper half. Success is compared unmasked, so stray high bits on a zero result
// would show.
uint32_t r32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

// Arguments land in consecutive registers from r3 on, so {t, 0, 500} sets r3=t, r4=0, r5=500. The
// rest of the context is zero, including lr.
PpuContext args(std::initializer_list<uint64_t> a, uint64_t tid = 1) {
    PpuContext c{};
    int r = 3;
    for (uint64_t v : a) c.gpr[r++] = v;
    c.tid = tid;
    return c;
}

// The context is discarded on return. A test that needs output registers, such as the event words
// in r4 to r7, has to build its own with args().
uint64_t call(uint64_t (*fn)(PpuContext *), std::initializer_list<uint64_t> a) {
    PpuContext c = args(a);
    return fn(&c);
}

uint64_t elapsed_us(std::chrono::steady_clock::time_point t0) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
}

class TimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        static Lv2SyscallHandler table[LV2_SYSCALL_COUNT];
        lv2_event_register(table);
        lv2_timer_register(table);
        // Clears the scratch page so that a word left by an earlier test cannot pass for a result.
        std::memset(vm_base + MEM, 0, 0x1000);
    }
    void TearDown() override {
        static Lv2SyscallHandler table[LV2_SYSCALL_COUNT];
        lv2_timer_register(table);  // stops and frees every timer a failed test left running
    }

    // The id goes through MEM, so each call overwrites the previous one there; callers keep the
    // returned copy.
    static uint32_t make_timer() {
        EXPECT_EQ(call(sys_timer_create, {MEM}), 0u);
        return vm_peek32(MEM);
    }
    // Uses MEM + 4, so creating a queue leaves the timer id at MEM alone.
    static uint32_t make_queue(uint64_t size = 127) {
        EXPECT_EQ(call(sys_event_queue_create, {MEM + 4, 0, 0, size}), 0u);
        return vm_peek32(MEM + 4);
    }
    // Counts by taking the events out, so a second call sees only what arrived in between. The
    // 0xDEAD marker makes a call that returns 0 without storing a count show up as a wrong number.
    static uint32_t pending(uint32_t q) {
        vm_poke32(MEM + 8, 0xDEAD);
        EXPECT_EQ(call(sys_event_queue_tryreceive, {q, MEM + 0x400, 127, MEM + 8}), 0u);
        return vm_peek32(MEM + 8);
    }
};

TEST_F(TimeTest, SleepsLastAtLeastTheirTime) {
    struct Case {
        uint64_t us;
        uint64_t at_most_us;  // generous ceiling: catches a sleep in the wrong unit
    };
    // The lengths fall on both sides of 1 ms. Read as milliseconds, 999 or 1500 would run past the
    // 300 ms ceiling, and read as nanoseconds 20000 would normally end far too soon.
    for (Case c : {Case{1, 300000}, Case{150, 300000}, Case{999, 300000}, Case{1500, 300000}, Case{20000, 500000}}) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(call(sys_timer_usleep, {c.us}), 0u);
        uint64_t took = elapsed_us(t0);
        EXPECT_GE(took, c.us) << c.us;
        EXPECT_LE(took, c.at_most_us) << c.us;
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(call(sys_timer_usleep, {0}), 0u);
    EXPECT_LT(elapsed_us(t0), 20000u);

    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(call(sys_timer_sleep, {0}), 0u);
    EXPECT_LT(elapsed_us(t0), 20000u);
    t0 = std::chrono::steady_clock::now();
    // sys_timer_sleep counts in seconds, unlike usleep, so 1 has to take at least 1000000 us.
    EXPECT_EQ(call(sys_timer_sleep, {1}), 0u);
    EXPECT_GE(elapsed_us(t0), 1000000u);
}

TEST_F(TimeTest, TimeBaseIsMonotonicAcrossThreadsAndRunsAt79_8MHz) {
    // Atomic because all four readers may set it. Each reader compares only with its own previous
    // value, so no order between threads is assumed.
    std::atomic<bool> back{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            uint64_t last = ppu_get_timebase();
            for (int n = 0; n < 200000; ++n) {
                uint64_t now = ppu_get_timebase();
                if (now < last) back = true;
                last = now;
            }
        });
    }
    for (auto &t : readers) t.join();
    EXPECT_FALSE(back.load());

    // Host clock readings bracket each time-base read, so preemption widens the window, never skews it.
    auto t0 = std::chrono::steady_clock::now();
    uint64_t a = ppu_get_timebase();
    auto t1 = std::chrono::steady_clock::now();
    // 200 ms is about 15.96 million ticks at 79.8 per microsecond, long enough for the 1 us slack
    // below to be negligible.
    call(sys_timer_usleep, {200000});
    auto t2 = std::chrono::steady_clock::now();
    uint64_t b = ppu_get_timebase();
    auto t3 = std::chrono::steady_clock::now();
    auto us = [](auto from, auto to) {
        return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1000.0;
    };
    double tb_us = static_cast<double>(b - a) / 79.8;
    // t1 to t2 lies inside the span from a to b, so it is the lower bound; t0 to t3 encloses it
    // and is the upper. The 0.1 % and 1 us allow for rounding and clock rate.
    EXPECT_GE(tb_us, us(t1, t2) * 0.999 - 1.0);
    EXPECT_LE(tb_us, us(t0, t3) * 1.001 + 1.0);
    EXPECT_EQ(call(sys_time_get_timebase_frequency, {}), 79800000u);
}

TEST_F(TimeTest, CurrentTimeSplitsTheHostCounter) {
    uint64_t before = platform_monotonic_ns();
    ASSERT_EQ(call(sys_time_get_current_time, {MEM, MEM + 8}), 0u);
    uint64_t after = platform_monotonic_ns();
    uint64_t sec = vm_peek64(MEM);
    uint64_t nsec = vm_peek64(MEM + 8);
    EXPECT_LT(nsec, 1000000000u);
    // Joining the two words must give a value between the host readings to the nanosecond, so the
    // syscall has to use the same clock and may not round.
    uint64_t t = sec * 1000000000u + nsec;
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);

    // Zero addresses are skipped; the other word is still written.
    vm_poke64(MEM, 0);
    ASSERT_EQ(call(sys_time_get_current_time, {0, MEM}), 0u);
    EXPECT_LT(vm_peek64(MEM), 1000000000u);
    ASSERT_EQ(call(sys_time_get_current_time, {0, 0}), 0u);
}

TEST_F(TimeTest, TimezoneWordsFollowTheHostZone) {
    struct Case {
        const char *tz;
        int32_t zone;
    };
    // POSIX TZ offsets count westward, opposite to the minutes east returned here: "JST-9" is 9 h
    // east, so 540, and "<-03>3" is 3 h west, so -180. The 5:30 case catches code that handles
    // whole hours only.
    for (Case c : {Case{"UTC0", 0}, Case{"JST-9", 540}, Case{"<-03>3", -180}, Case{"<+0530>-5:30", 330}}) {
        setenv("TZ", c.tz, 1);
        // Filled with a pattern because zero is a valid answer for both words and would otherwise
        // hide a missing write.
        vm_poke32(MEM, 0xAAAAAAAAu);
        vm_poke32(MEM + 4, 0xAAAAAAAAu);
        ASSERT_EQ(call(sys_time_get_timezone, {MEM, MEM + 4}), 0u) << c.tz;
        EXPECT_EQ(static_cast<int32_t>(vm_peek32(MEM)), c.zone) << c.tz;
        EXPECT_EQ(vm_peek32(MEM + 4), 0u) << c.tz;
    }
    // A zone that is in summer time all year: standard +1 h, summer +2 h.
    setenv("TZ", "<+01>-1<+02>,0/0,J365/25", 1);
    // Summer time runs from day 0 at 00:00 to 25:00 on day 365, so the date of the run does not
    // matter. The zone word stays at the standard 60, and the extra hour is reported separately in
    // the second word.
    ASSERT_EQ(call(sys_time_get_timezone, {MEM, MEM + 4}), 0u);
    EXPECT_EQ(static_cast<int32_t>(vm_peek32(MEM)), 60);
    EXPECT_EQ(vm_peek32(MEM + 4), 60u);
}

TEST_F(TimeTest, PeriodicTimerPostsItsWordsAndStopsCleanly) {
    uint32_t q = make_queue();
    uint32_t t = make_timer();
    ASSERT_EQ(call(sys_timer_connect_event_queue, {t, q, 0xAA00000000000001ull, 0xBB, 0xCC}), 0u);
    constexpr uint64_t PERIOD = 16667;
    ASSERT_EQ(call(sys_timer_start, {t, 0x123456, PERIOD}), 0u);
    // A running timer refuses a second start, even with the same period.
    EXPECT_EQ(r32(call(sys_timer_start, {t, 0, PERIOD})), CELL_EBUSY);

    uint64_t last = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        // Receive hands the event back in r4 to r7: the three words given at connect, then the
        // tick's time. The last argument is a 2 s timeout, so a dead timer fails the test instead
        // of hanging it.
        PpuContext c = args({q, MEM + 0x40, 2000000});
        ASSERT_EQ(sys_event_queue_receive(&c), 0u);
        EXPECT_EQ(c.gpr[4], 0xAA00000000000001ull);
        EXPECT_EQ(c.gpr[5], 0xBBu);
        EXPECT_EQ(c.gpr[6], 0xCCu);
        if (i > 0) {
            // Tick times are exactly one period apart however late the thread wakes, so they come
            // from adding the period, not from reading the clock.
            EXPECT_EQ(c.gpr[7], last + PERIOD);
        }
        last = c.gpr[7];
    }
    // Five ticks of about 16 ms each (relative waits drift late, never early).
    EXPECT_GE(elapsed_us(t0), 4 * 16000u);
    ASSERT_EQ(call(sys_timer_stop, {t}), 0u);
    // Stopping a timer that is already stopped succeeds.
    EXPECT_EQ(call(sys_timer_stop, {t}), 0u);
    // Ticks posted before the stop may still be queued. Draining them first means anything found
    // after 60 ms, over three periods, was posted by a timer that should be quiet.
    call(sys_event_queue_drain, {q});
    call(sys_timer_usleep, {60000});
    EXPECT_EQ(pending(q), 0u);

    // Restart after a stop; disconnected, it posts nothing.
    ASSERT_EQ(call(sys_timer_start, {t, 0, 500}), 0u);
    PpuContext c = args({q, 0, 500000});
    // Waits for one event, proving that the restarted timer really posts before it is
    // disconnected.
    ASSERT_EQ(sys_event_queue_receive(&c), 0u);
    ASSERT_EQ(call(sys_timer_disconnect_event_queue, {t}), 0u);
    // Gives a post already under way 5 ms to land, so that the drain removes it. The 20 ms that
    // follow cover 40 periods of 500 us.
    call(sys_timer_usleep, {5000});
    call(sys_event_queue_drain, {q});
    call(sys_timer_usleep, {20000});
    EXPECT_EQ(pending(q), 0u);
    // The timer is still running here: destroy stops it as well, and afterwards its id is unknown.
    EXPECT_EQ(call(sys_timer_destroy, {t}), 0u);
    EXPECT_EQ(r32(call(sys_timer_stop, {t})), CELL_ESRCH);
}

TEST_F(TimeTest, FullQueueDropsTicks) {
    uint32_t q = make_queue(2);
    uint32_t t = make_timer();
    ASSERT_EQ(call(sys_timer_connect_event_queue, {t, q, 1, 2, 3}), 0u);
    ASSERT_EQ(call(sys_timer_start, {t, 0, 1000}), 0u);
    // About 60 ticks against room for 2. The surplus is dropped without stopping the timer or
    // making its stop fail.
    call(sys_timer_usleep, {60000});
    ASSERT_EQ(call(sys_timer_stop, {t}), 0u);
    EXPECT_EQ(pending(q), 2u);
}

TEST_F(TimeTest, TimerNeverPostsIntoALaterQueueInTheSameSlot) {
    uint32_t q = make_queue();
    uint32_t t = make_timer();
    ASSERT_EQ(call(sys_timer_connect_event_queue, {t, q, 7, 8, 9}), 0u);
    ASSERT_EQ(call(sys_event_queue_destroy, {q, 0}), 0u);
    uint32_t again = make_queue();
    ASSERT_EQ(again, q);  // the slot was reused
    // The timer was connected to the destroyed queue, whose id now belongs to a new one. Start
    // still succeeds, but the ticks must go nowhere, so the id alone cannot be what identifies the
    // target.
    ASSERT_EQ(call(sys_timer_start, {t, 0, 1000}), 0u);
    call(sys_timer_usleep, {30000});
    ASSERT_EQ(call(sys_timer_stop, {t}), 0u);
    EXPECT_EQ(pending(again), 0u);

    // Connecting to the new queue makes it the timer's queue.
    ASSERT_EQ(call(sys_timer_connect_event_queue, {t, again, 7, 8, 9}), 0u);
    ASSERT_EQ(call(sys_timer_start, {t, 0, 1000}), 0u);
    PpuContext c = args({again, 0, 500000});
    EXPECT_EQ(sys_event_queue_receive(&c), 0u);
    EXPECT_EQ(c.gpr[4], 7u);
    EXPECT_EQ(call(sys_timer_destroy, {t}), 0u);
}

TEST_F(TimeTest, ConcurrentStartStopDestroyNeverLeaksAThread) {
    uint32_t q = make_queue();
    uint32_t t = make_timer();
    ASSERT_EQ(call(sys_timer_connect_event_queue, {t, q, 1, 0, 0}), 0u);
    std::atomic<int> starts{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < 100; ++i) {
                // Each worker gets its own tid, 2 to 5, so the calls look like different guest
                // threads.
                PpuContext c = args({t, 0, 500}, w + 2);
                uint64_t r = sys_timer_start(&c);
                if (r == 0) {
                    ++starts;
                } else {
                    EXPECT_EQ(r32(r), CELL_EBUSY);
                }
                PpuContext s = args({t}, w + 2);
                EXPECT_EQ(sys_timer_stop(&s), 0u);
            }
        });
    }
    for (auto &w : workers) w.join();
    // Take any one worker: before each of its starts the timer was idle at first or after its own
    // stop. So that start succeeds, or another worker's did in between. Its 100 rounds thus
    // account for at least 100 separate successes.
    EXPECT_GE(starts.load(), 100);
    std::atomic<int> destroyed{0};
    // Two destroys race for one timer. The comparison binds tighter than +=, so each thread adds 1
    // on success and 0 otherwise, and exactly one may win.
    std::thread d1([&] { destroyed += call(sys_timer_destroy, {t}) == 0; });
    std::thread d2([&] { destroyed += call(sys_timer_destroy, {t}) == 0; });
    d1.join();
    d2.join();
    EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(TimeTest, HostileArguments) {
    uint32_t t = make_timer();
    uint32_t freed = make_timer();
    ASSERT_EQ(call(sys_timer_destroy, {freed}), 0u);
    struct Case {
        uint64_t (*fn)(PpuContext *);
        uint64_t a[5];
        uint32_t code;
    };
    // Valid timer ids are 1 to 64 and queue ids 1 to 128, so 0, 65 and 129 sit just outside.
    // Values above 32 bits, such as 0x100000000 + t, would hit a live timer if the handler cut
    // them down first. The rows share t, so none may destroy it. Addresses near 0xFFFFFFFF test
    // words that would run past the end of the 32-bit space.
    const Case cases[] = {
        {sys_timer_create, {BAD}, CELL_EFAULT},
        {sys_timer_destroy, {0}, CELL_ESRCH},
        {sys_timer_destroy, {65}, CELL_ESRCH},
        {sys_timer_destroy, {0x100000000ull + t}, CELL_ESRCH},
        {sys_timer_destroy, {freed}, CELL_ESRCH},
        {sys_timer_start, {0, 0, 1000}, CELL_ESRCH},
        {sys_timer_start, {freed, 0, 1000}, CELL_ESRCH},
        {sys_timer_start, {t, 0, 0}, CELL_EINVAL},
        {sys_timer_stop, {65}, CELL_ESRCH},
        {sys_timer_stop, {t}, CELL_OK},
        {sys_timer_connect_event_queue, {t, 0, 0, 0, 0}, CELL_ESRCH},
        {sys_timer_connect_event_queue, {t, 129, 0, 0, 0}, CELL_ESRCH},
        {sys_timer_connect_event_queue, {t, 0x100000001ull, 0, 0, 0}, CELL_ESRCH},
        {sys_timer_connect_event_queue, {freed, 1, 0, 0, 0}, CELL_ESRCH},
        {sys_timer_connect_event_queue, {t, 128, 0, 0, 0}, CELL_OK},  // liveness is not checked
        {sys_timer_disconnect_event_queue, {0}, CELL_ESRCH},
        {sys_timer_disconnect_event_queue, {t}, CELL_OK},
        {sys_time_get_timezone, {MEM, 0}, CELL_EFAULT},
        {sys_time_get_timezone, {0, MEM}, CELL_EFAULT},
        {sys_time_get_timezone, {0xFFFFFFFDu, MEM}, CELL_EFAULT},
        {sys_time_get_timezone, {MEM, 0xFFFFFFFFu}, CELL_EFAULT},
        {sys_time_get_timezone, {MEM, 0x1FFFFFFFFull}, CELL_EFAULT},
        {sys_time_get_current_time, {BAD, 0}, CELL_EFAULT},
        {sys_time_get_current_time, {0, 0xFFFFFFFCu}, CELL_EFAULT},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        vm_poke32(MEM + 0x200, 0x5A5A5A5Au);
        PpuContext c = args({});
        for (int r = 0; r < 5; ++r) c.gpr[3 + r] = cases[i].a[r];
        // The good address is moved onto the 0x5A5A5A5A marker, so a handler that stores one word
        // before checking the other address changes it. Successful calls are left out, since they
        // would rightly overwrite it.
        if (cases[i].fn == sys_time_get_timezone && cases[i].code != CELL_OK) {
            // Refused calls write nothing, not even the word whose address was good.
            c.gpr[3] = c.gpr[3] == MEM ? MEM + 0x200 : c.gpr[3];
            c.gpr[4] = c.gpr[4] == MEM ? MEM + 0x200 : c.gpr[4];
        }
        EXPECT_EQ(r32(cases[i].fn(&c)), cases[i].code) << "case " << i;
        EXPECT_EQ(vm_peek32(MEM + 0x200), 0x5A5A5A5Au) << "case " << i;
    }

    // A huge period saturates: the timer waits (for ever, in effect) and still stops at once.
    ASSERT_EQ(call(sys_timer_start, {t, 0, UINT64_MAX}), 0u);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(call(sys_timer_stop, {t}), 0u);
    EXPECT_LT(elapsed_us(t0), 1000000u);
}

TEST_F(TimeTest, AllSixtyFourTimersThenEagain) {
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < LV2_TIMER_COUNT; ++i) {
        ASSERT_EQ(call(sys_timer_create, {MEM}), 0u);
        ids.push_back(vm_peek32(MEM));
        EXPECT_EQ(ids.back(), i + 1);
    }
    EXPECT_EQ(r32(call(sys_timer_create, {MEM})), CELL_EAGAIN);
    // With the table full, the missing id address makes no difference: EAGAIN is still the answer.
    EXPECT_EQ(r32(call(sys_timer_create, {0})), CELL_EAGAIN);
    ASSERT_EQ(call(sys_timer_destroy, {17}), 0u);
    ASSERT_EQ(call(sys_timer_create, {0}), 0u);  // id address 0: created, nothing written
    // The create with address 0 reported no id, so a full table is the proof that it took the slot
    // freed by 17.
    EXPECT_EQ(r32(call(sys_timer_create, {MEM})), CELL_EAGAIN);
}


// Sets the link register, which the diagnostics below use to tell one calling site from another.
uint64_t sleep_from(uint32_t lr, uint64_t us, uint64_t tid = 1) {
    PpuContext c = args({us}, tid);
    c.lr = lr;
    return sys_timer_usleep(&c);
}

size_t count_of(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

TEST_F(TimeTest, PollTopReportsBusiestSitesFirst) {
    setenv("PS3_POLLTOP", "1", 1);
    testing::internal::CaptureStderr();
    sleep_from(0x1000, 1);  // first call: only notes the time
    for (int i = 0; i < 2; ++i) sleep_from(0x1000, 1000);
    for (int i = 0; i < 5; ++i) sleep_from(0x2000, 2000, 7);
    call(sys_timer_usleep, {0});  // lr 0: one more site
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    // More than a second has passed, so this call prints the report and is itself part of it. Site
    // 0x1000 has 4 calls: the first, two of 1000 us and this one, 2002 us in total and shown as
    // 2ms. Site 0x2000 has 5 of 2000 us, shown as 10ms.
    sleep_from(0x1000, 1);
    sleep_from(0x1000, 1);  // after the report: counted afresh, no second report
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(count_of(err, "--- usleep poll sites (last 1s) ---\n"), 1u) << err;
    std::string report = err.substr(err.find("--- usleep"));
    size_t b = report.find("         5 calls      10ms slept  tid=7   lr=0x00002000\n");
    size_t a = report.find("         4 calls       2ms slept  tid=1   lr=0x00001000\n");
    size_t z = report.find("         1 calls       0ms slept  tid=1   lr=0x00000000\n");
    ASSERT_NE(b, std::string::npos) << report;
    ASSERT_NE(a, std::string::npos) << report;
    ASSERT_NE(z, std::string::npos) << report;
    // Positions in the text give the order of the lines. Ranking by calls (5, 4, 1) or by time
    // slept (10, 2, 0 ms) gives the same result here.
    EXPECT_LT(b, a);
    EXPECT_LT(a, z);
}

TEST_F(TimeTest, WaitObjShowsRegistersAndTheirWords) {
    // The value is read as hex without a prefix and picks out the calls whose lr is 0x08001234.
    setenv("PS3_WAIT_OBJ", "8001234", 1);
    for (uint32_t i = 0; i < 4; ++i) vm_poke32(MEM + 0x300 + 4 * i, 0x11111111u * (i + 1));
    testing::internal::CaptureStderr();
    for (int i = 0; i < 10; ++i) {
        PpuContext c = args({5});
        c.lr = 0x08001234;
        c.gpr[28] = 0x10;
        c.gpr[29] = MEM + 0x300;
        c.gpr[30] = BAD;  // above 0xFFFF but unreadable: no words
        // 0xFFFF is the largest value still treated as a plain number, so it is printed without
        // words, like 0x10 in r28.
        c.gpr[31] = 0xFFFF;
        sys_timer_usleep(&c);
    }
    sleep_from(0x1000, 5);
    std::string err = testing::internal::GetCapturedStderr();
    // Ten matching calls give eight lines, so output stops after eight. The sleep from 0x1000 does
    // not match and adds none.
    EXPECT_EQ(count_of(err, "[wait-obj]"), 8u);
    EXPECT_NE(err.find("[wait-obj] lr=0x08001234 sleep=5us  r28=0x00000010  r29=0x10020300[11111111 22222222 "
                       "33333333 44444444]  r30=0xFFFFFFFE  r31=0x0000FFFF  r3=0x00000005\n"),
              std::string::npos)
        << err;
}

TEST_F(TimeTest, InterruptTagsAndThreadsAreBookkeepingOnly) {
    testing::internal::CaptureStdout();
    for (uint32_t i = 0; i < LV2_INTERRUPT_TAG_COUNT; ++i) {
        // Tag ids start at 0, unlike timer ids, and are handed out in order, so the slots must all
        // be free when the test begins.
        ASSERT_EQ(sys_interrupt_tag_create(MEM, 0, 2, 0, 0, 0, 0, 0), 0u);
        EXPECT_EQ(vm_peek32(MEM), i);
    }
    EXPECT_EQ(sys_interrupt_tag_create(MEM, 0, 2, 0, 0, 0, 0, 0), 0x80010804u);
    // The table is still full, yet a zero or unreadable address gets its own code: here the
    // address is checked before the space, the reverse of sys_timer_create.
    EXPECT_EQ(sys_interrupt_tag_create(0, 0, 2, 0, 0, 0, 0, 0), 0x80010803u);
    EXPECT_EQ(r32(sys_interrupt_tag_create(BAD, 0, 2, 0, 0, 0, 0, 0)), CELL_EFAULT);
    ASSERT_EQ(sys_interrupt_tag_destroy(5, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(sys_interrupt_tag_destroy(5, 0, 0, 0, 0, 0, 0, 0), 0x80010805u);
    EXPECT_EQ(sys_interrupt_tag_destroy(32, 0, 0, 0, 0, 0, 0, 0), 0x80010805u);
    // Cut to 32 bits this would be tag 0, which is live, so the whole value has to be checked.
    EXPECT_EQ(sys_interrupt_tag_destroy(0x100000000ull, 0, 0, 0, 0, 0, 0, 0), 0x80010805u);
    ASSERT_EQ(sys_interrupt_tag_create(MEM, 0, 9, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(vm_peek32(MEM), 5u);  // the freed slot comes back first

    for (uint32_t i = 0; i < LV2_INTERRUPT_THREAD_COUNT; ++i) {
        // All threads attach to tag 3; one tag may carry many.
        ASSERT_EQ(sys_interrupt_thread_establish(MEM + 4, 3, 0x1234, 0x99, 0, 0, 0, 0), 0u);
        EXPECT_EQ(vm_peek32(MEM + 4), i);
    }
    EXPECT_EQ(sys_interrupt_thread_establish(MEM + 4, 3, 0, 0, 0, 0, 0, 0), 0x80010804u);
    EXPECT_EQ(sys_interrupt_thread_establish(0, 3, 0, 0, 0, 0, 0, 0), 0x80010803u);
    // No thread slot is free either, so getting 0x80010805 shows that the tag is checked first.
    EXPECT_EQ(sys_interrupt_thread_establish(MEM + 4, 40, 0, 0, 0, 0, 0, 0), 0x80010805u);
    ASSERT_EQ(sys_interrupt_thread_disestablish(15, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(sys_interrupt_thread_disestablish(15, 0, 0, 0, 0, 0, 0, 0), 0x80010805u);
    EXPECT_EQ(sys_interrupt_thread_disestablish(16, 0, 0, 0, 0, 0, 0, 0), 0x80010805u);
    ASSERT_EQ(sys_interrupt_tag_destroy(3, 0, 0, 0, 0, 0, 0, 0), 0u);
    // Slot 15 was freed above, so the refusal comes from the destroyed tag and not from a full
    // table. Destroying tag 3 succeeded although threads were still attached to it.
    EXPECT_EQ(sys_interrupt_thread_establish(MEM + 4, 3, 0, 0, 0, 0, 0, 0), 0x80010805u);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[sys_interrupt] tag_create(class=2)\n"), std::string::npos);
    EXPECT_NE(out.find("[sys_interrupt] tag_destroy(5)\n"), std::string::npos);
    EXPECT_NE(out.find("[sys_interrupt] thread_establish(tag=3)\n"), std::string::npos);
    EXPECT_NE(out.find("[sys_interrupt] thread_disestablish(15)\n"), std::string::npos);
}

}  // namespace
