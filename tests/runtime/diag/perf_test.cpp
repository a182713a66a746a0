#include "runtime/diag/perf.h"

#include "platform/platform_thread.h"
#include "runtime/lv2/lv2.h"
#include "runtime/lv2/lv2_event.h"
#include "runtime/lv2/lv2_time.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A clock the test moves by hand, in milliseconds, and the main thread's CPU time.
double g_now_ms = 0;
uint64_t g_cpu_100ns = 0;
// When set, every read of the clock moves it on by 1 ms (for code that reads it internally).
bool g_auto_step = false;

uint64_t fake_now() {
    uint64_t v = static_cast<uint64_t>(g_now_ms * 1e6 + 0.5);
    if (g_auto_step) g_now_ms += 1.0;
    return v;
}

uint64_t fake_cpu() {
    return g_cpu_100ns;
}

void at(double ms) {
    g_now_ms = ms;
}

void start_perf(bool averages, bool stall) {
    if (averages) {
        setenv("PERF", "1", 1);
    } else {
        unsetenv("PERF");
    }
    if (stall) {
        setenv("RSX_STALL_TRACE", "1", 1);
    } else {
        unsetenv("RSX_STALL_TRACE");
    }
    PerfClockOps ops{fake_now, fake_cpu};
    perf_set_clock_ops(&ops);
    perf_init();
}

// From another host thread: one class-0 waiter more or less (a thread that is not the main one).
void other_thread_step(int delta) {
    std::thread t([delta] { perf_phase_counter_step(PERF_WAIT_SPU, delta); });
    t.join();
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

std::vector<std::string> lines_with(const std::string &text, const char *tag) {
    std::vector<std::string> out;
    for (const std::string &l : lines_of(text)) {
        if (l.rfind(tag, 0) == 0) out.push_back(l);
    }
    return out;
}

}  // namespace

TEST(Perf, OffWithoutEitherSwitch) {
    unsetenv("PERF");
    unsetenv("RSX_STALL_TRACE");
    setenv("PERF", "0", 1);  // present but zero is off too
    testing::internal::CaptureStderr();
    perf_init();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(perf_enabled());
    EXPECT_EQ(err, "");
    // A wait scope with the accounting off enters nothing.
    PerfWaitScope w(PERF_WAIT_SPU);
    EXPECT_EQ(w.entered, 0);
}

TEST(Perf, EitherSwitchTurnsItOn) {
    start_perf(false, true);
    EXPECT_TRUE(perf_enabled());
    perf_shutdown();
}

// One frame of every kind of work, with the expected per-frame record worked out by hand.
TEST(Perf, FrameRecordFromPhasesWaitsAndSnapshots) {
    start_perf(true, true);
    g_cpu_100ns = 100000;
    at(1000);
    perf_flip_snapshot(1);
    at(1001);
    PerfFrameStats s1;
    perf_flip_stats(1, &s1);
    EXPECT_NEAR(s1.t_ms, 1001.0, 1e-9);
    EXPECT_EQ(s1.flip_id, 1u);
    EXPECT_EQ(s1.dt_ms, 0.0);  // no earlier snapshot
    EXPECT_EQ(s1.busy_ms, 0.0);
    EXPECT_EQ(s1.fifo_other_ms, 0.0);

    // Waits: the main thread 1002..1012 (10 ms), another thread 1004..1009 (5 ms), the main sleep
    // 1012..1015 (3 ms).
    at(1002);
    ASSERT_EQ(perf_phase_enter(PERF_WAIT_SPU), 1);
    EXPECT_EQ(perf_phase_enter(PERF_WAIT_SPU), 0);  // already inside
    at(1004);
    other_thread_step(+1);
    at(1009);
    other_thread_step(-1);
    at(1012);
    perf_phase_leave(PERF_WAIT_SPU);
    perf_phase_leave(PERF_WAIT_SPU);  // not inside any more: no second step
    int other_sleep = -1;
    std::thread([&] { other_sleep = perf_phase_enter(PERF_WAIT_MAIN_SLEEP); }).join();
    EXPECT_EQ(other_sleep, 0);  // only the main thread sleeps in class 1
    ASSERT_EQ(perf_phase_enter(PERF_WAIT_MAIN_SLEEP), 1);
    at(1015);
    perf_phase_leave(PERF_WAIT_MAIN_SLEEP);

    // The walk 1015..1030 (15 ms) with a 4 ms draw, a 2 ms blit and 1 ms of presentation inside.
    at(1015);
    uint64_t walk = perf_phase_begin(PERF_KIND_FIFO);
    at(1016);
    uint64_t draw = perf_phase_begin(PERF_KIND_DRAW);
    at(1020);
    perf_phase_end(PERF_KIND_DRAW, draw);
    uint64_t blit = perf_phase_begin(PERF_KIND_BLIT);
    at(1022);
    perf_phase_end(PERF_KIND_BLIT, blit);
    uint64_t inner = perf_phase_begin(PERF_KIND_PRESENT);
    perf_add_present_wait(0.5);  // inside kind 4: already counted
    at(1023);
    perf_phase_end(PERF_KIND_PRESENT, inner);
    at(1030);
    perf_phase_end(PERF_KIND_FIFO, walk);
    // A 3 ms texture upload, 2 ms of presentation outside the walk, a 4 ms present wait, and a draw
    // outside any walk (not counted).
    uint64_t tex = perf_phase_begin(PERF_KIND_TEXTURE);
    at(1033);
    perf_phase_end(PERF_KIND_TEXTURE, tex);
    uint64_t present = perf_phase_begin(PERF_KIND_PRESENT);
    at(1035);
    perf_phase_end(PERF_KIND_PRESENT, present);
    perf_add_present_wait(0.004);
    uint64_t stray = perf_phase_begin(PERF_KIND_DRAW);
    at(1036);
    perf_phase_end(PERF_KIND_DRAW, stray);
    perf_phase_end(7, stray);  // no such kind

    g_cpu_100ns = 100000 + 70000;  // 7 ms
    at(1040);
    perf_flip_snapshot(2);
    at(1041);
    PerfFrameStats s2;
    perf_flip_stats(2, &s2);
    EXPECT_NEAR(s2.t_ms, 1041.0, 1e-9);
    EXPECT_NEAR(s2.dt_ms, 40.0, 1e-9);
    EXPECT_NEAR(s2.ppu_ms, 7.0, 1e-9);
    EXPECT_NEAR(s2.spu_wait_ms, 15.0, 1e-9);
    EXPECT_NEAR(s2.spu_main_ms, 10.0, 1e-9);
    EXPECT_NEAR(s2.sleep_ms, 3.0, 1e-9);
    EXPECT_NEAR(s2.fifo_other_ms, 10.0, 1e-9);  // 15 - 4 - 1
    EXPECT_NEAR(s2.tex_ms, 3.0, 1e-9);
    EXPECT_NEAR(s2.blit_ms, 2.0, 1e-9);
    EXPECT_NEAR(s2.busy_ms, 40.0 - 3.0 - 4.0, 1e-9);
    // No method was charged this frame: no single method to blame.
    EXPECT_EQ(s2.top_method, PERF_METHOD_NONE);
    EXPECT_EQ(s2.top_method_count, 0u);
    EXPECT_NEAR(s2.total_fifo_other_ms, 10.0, 1e-9);
    EXPECT_NEAR(s2.total_spu_wait_ms, 15.0, 1e-9);

    // Flip 3 is skipped: flip 4's record has no dt but still the deltas since flip 2, and the
    // totals keep growing.
    g_cpu_100ns += 20000;
    at(1060);
    other_thread_step(+1);
    at(1062);
    other_thread_step(-1);
    at(1080);
    perf_flip_snapshot(4);
    at(1081);
    PerfFrameStats s4;
    perf_flip_stats(4, &s4);
    EXPECT_EQ(s4.dt_ms, 0.0);
    EXPECT_NEAR(s4.ppu_ms, 2.0, 1e-9);
    EXPECT_NEAR(s4.spu_wait_ms, 2.0, 1e-9);
    EXPECT_EQ(s4.spu_main_ms, 0.0);
    EXPECT_NEAR(s4.busy_ms, 40.0, 1e-9);
    EXPECT_EQ(s4.fifo_other_ms, 0.0);
    EXPECT_EQ(s4.top_method, 0u);  // fifo_other at most 5 ms: nobody is named
    EXPECT_NEAR(s4.total_ppu_ms, 9.0, 1e-9);
    EXPECT_NEAR(s4.total_spu_wait_ms, 17.0, 1e-9);

    // A stale ring entry (flip 4 read again as flip 12, same slot) gives no snapshot deltas.
    at(1090);
    PerfFrameStats s12;
    perf_flip_stats(12, &s12);
    EXPECT_EQ(s12.ppu_ms, 0.0);
    EXPECT_EQ(s12.spu_wait_ms, 0.0);
    perf_shutdown();
}

// Method buckets: the busiest method of the frame is named unless most FIFO time is in no bucket.
TEST(Perf, TopMethodOfAStalledWalk) {
    start_perf(false, true);
    at(100);
    PerfFrameStats s;
    perf_flip_stats(1, &s);  // the first record only sets the base

    // Frame 2: a 9 ms walk. Method 0x1814 runs 8 ms of which 2 ms is a nested draw; FIFO work of
    // id 0x10000 runs 1 ms. Charged: 6 + 1 = 7 ms, unaccounted 9 - 2 (draw) - 7 = 0.
    at(110);
    uint64_t walk = perf_phase_begin(PERF_KIND_FIFO);
    PerfSpan span;
    ASSERT_EQ(perf_span_begin(&span), &span);
    at(111);
    uint64_t draw = perf_phase_begin(PERF_KIND_DRAW);
    at(113);
    perf_phase_end(PERF_KIND_DRAW, draw);
    at(118);
    perf_account_rsx_method(&span, 0x1814, 12);
    perf_span_begin(&span);
    at(119);
    perf_account_rsx_method(&span, PERF_METHOD_FIFO_A, 1);
    perf_span_begin(&span);
    perf_account_rsx_method(&span, 0x20000, 1);  // no bucket for it: ignored
    perf_phase_end(PERF_KIND_FIFO, walk);
    at(120);
    perf_flip_stats(2, &s);
    EXPECT_NEAR(s.fifo_other_ms, 7.0, 1e-9);  // 9 - 2
    EXPECT_EQ(s.top_method, 0x1814u);
    EXPECT_EQ(s.top_method_count, 12u);

    // Frame 3: the id-0x10001 bucket is busiest (3 ms) but 8 ms of the walk lies in no bucket.
    at(130);
    walk = perf_phase_begin(PERF_KIND_FIFO);
    perf_span_begin(&span);
    at(133);
    perf_account_rsx_method(&span, PERF_METHOD_FIFO_B, 5);
    at(141);
    perf_phase_end(PERF_KIND_FIFO, walk);
    at(142);
    perf_flip_stats(3, &s);
    EXPECT_NEAR(s.fifo_other_ms, 11.0, 1e-9);
    EXPECT_EQ(s.top_method, PERF_METHOD_NONE);

    // Frame 4: a span that waited as long as it ran (all nested) charges nothing; a later method
    // below 0x4000 * 4 is named by its offset.
    at(150);
    walk = perf_phase_begin(PERF_KIND_FIFO);
    perf_span_begin(&span);
    draw = perf_phase_begin(PERF_KIND_DRAW);
    at(152);
    perf_phase_end(PERF_KIND_DRAW, draw);
    perf_account_rsx_method(&span, 0x1824, 99);
    perf_span_begin(&span);
    at(160);
    perf_account_rsx_method(&span, 0x3FFC, 2);
    perf_phase_end(PERF_KIND_FIFO, walk);
    at(161);
    perf_flip_stats(4, &s);
    EXPECT_NEAR(s.fifo_other_ms, 8.0, 1e-9);
    EXPECT_EQ(s.top_method, 0x3FFCu);
    EXPECT_EQ(s.top_method_count, 2u);
}

TEST(Perf, StallLineOnlyForAFrameThatReallyStalled) {
    start_perf(false, true);
    struct Row {
        double dt, busy, gap, lag_growth;
        bool printed;
    };
    const Row rows[] = {
        {40.0, 36.0, 40.0, 0.0, true},    // 40 ms frame, 36 ms busy, no extra presentation lag
        {34.5, 34.5, 34.5, 0.0, false},   // exactly the limit
        {40.0, 36.0, 40.0, 10.0, false},  // 10 ms of the gap is presentation lag, not the frame
        {40.0, 30.0, 40.0, 0.0, false},   // the frame clock was not busy
        {30.0, 36.0, 40.0, 0.0, false},   // the flips were close together
        {40.0, 36.0, 40.0, -5.0, true},   // a shrinking lag does not count against the frame
    };
    double end = 1000;
    for (const Row &r : rows) {
        // Prime: a report without a spike, presented 20 ms after its record was taken.
        PerfFrameStats prime{};
        prime.t_ms = end - 20.0;
        PerfFrameStats st{};
        st.t_ms = end + r.gap - (20.0 + r.lag_growth);
        st.dt_ms = r.dt;
        st.busy_ms = r.busy;
        st.flip_id = 7;
        testing::internal::CaptureStderr();
        perf_frame_report(&prime, end);
        perf_frame_report(&st, end + r.gap);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(lines_with(err, "[RSX stall]").size(), r.printed ? 1u : 0u)
            << "dt " << r.dt << " busy " << r.busy << " lag growth " << r.lag_growth;
        end += r.gap + 100;
    }
    // Nothing is reported for a missing record or one never filled.
    testing::internal::CaptureStderr();
    perf_frame_report(nullptr, end);
    PerfFrameStats empty{};
    perf_frame_report(&empty, end);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Perf, StallLineFormatWithTopMethod) {
    start_perf(false, true);
    PerfFrameStats prime{};
    prime.t_ms = 1000;
    perf_frame_report(&prime, 1000);
    PerfFrameStats st{};
    st.t_ms = 1040;
    st.dt_ms = 40;
    st.busy_ms = 36;
    st.ppu_ms = 1.5;
    st.fifo_other_ms = 6;
    st.tex_ms = 0.25;
    st.blit_ms = 2;
    st.spu_wait_ms = 3;
    st.spu_main_ms = 4;
    st.sleep_ms = 5;
    st.flip_id = 9;
    st.top_method = 0x1814;
    st.top_method_count = 12;
    testing::internal::CaptureStderr();
    perf_frame_report(&st, 1040);
    // The same stall with little FIFO time names no method.
    PerfFrameStats st2 = st;
    st2.t_ms = 1080;
    st2.fifo_other_ms = 5;
    perf_frame_report(&st2, 1080);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[RSX stall] qpc_end_ms=1040.000 flip=9 phase=guest-spike dt_ms=40.000 ppu_ms=1.500 fifo_other_ms=6.000 "
              "tex_ms=0.250 blit_ms=2.000 spu_wait_ms=3.000 spu_main_ms=4.000 sleep_ms=5.000 fifo_top_method=0x1814 "
              "fifo_words=12\n"
              "[RSX stall] qpc_end_ms=1080.000 flip=9 phase=guest-spike dt_ms=40.000 ppu_ms=1.500 fifo_other_ms=5.000 "
              "tex_ms=0.250 blit_ms=2.000 spu_wait_ms=3.000 spu_main_ms=4.000 sleep_ms=5.000\n");
}

TEST(Perf, AveragesEveryTwentyFrames) {
    start_perf(true, false);
    testing::internal::CaptureStderr();
    for (int i = 1; i <= 41; i++) {
        PerfFrameStats st{};
        double end = 100.0 + i * 10.0;
        st.t_ms = end - 1.0;
        // Spiky frames: with the stall trace off they print no stall line.
        st.dt_ms = 50;
        st.busy_ms = 50;
        st.total_ppu_ms = i * 2.0;
        st.total_fifo_other_ms = i * 3.0;
        st.total_tex_ms = i * 0.5;
        st.total_blit_ms = i * 0.25;
        st.total_spu_wait_ms = i * 4.0;
        st.total_spu_main_ms = i * 1.0;
        st.total_sleep_ms = i * 5.0;
        perf_frame_report(&st, end);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[PERF guest] n=20 qpc_start_ms=110.000 qpc_end_ms=300.000 ppu_exec=0.040000 fifo_other=0.060000 "
              "tex_upload=0.010000 nv3089_blit=0.005000 spu_wait=0.080000 spu_wait_main=0.020000 guest_sleep=0.100000\n"
              "[PERF guest] n=20 qpc_start_ms=300.000 qpc_end_ms=500.000 ppu_exec=0.040000 fifo_other=0.060000 "
              "tex_upload=0.010000 nv3089_blit=0.005000 spu_wait=0.080000 spu_wait_main=0.020000 guest_sleep=0.100000\n");
}

// The kernel's waits feed the wait classes: a sleep of the main guest thread and an event-flag wait.
TEST(Perf, KernelSleepAndFlagWaitEnterTheirClasses) {
    ASSERT_TRUE(vm_reserve());
    constexpr uint32_t MEM = 0x10020000u;
    std::memset(vm_base + MEM, 0, 16);
    static Lv2SyscallHandler table[LV2_SYSCALL_COUNT];
    lv2_event_register(table);
    start_perf(true, false);
    at(500);
    perf_flip_snapshot(1);
    PerfFrameStats s;
    perf_flip_stats(1, &s);

    g_auto_step = true;  // the enter and the leave read the clock once each: 1 ms apart
    PpuContext c{};
    c.gpr[3] = 50;  // µs
    EXPECT_EQ(sys_timer_usleep(&c), 0u);
    g_auto_step = false;
    perf_flip_snapshot(2);
    perf_flip_stats(2, &s);
    EXPECT_NEAR(s.sleep_ms, 1.0, 1e-9);
    EXPECT_EQ(s.spu_wait_ms, 0.0);

    PpuContext cf{};
    cf.gpr[3] = MEM;
    cf.gpr[4] = 0;
    cf.gpr[5] = 0x3;  // pattern: already satisfied, so the wait ends at once
    ASSERT_EQ(sys_event_flag_create(&cf), 0u);
    uint32_t flag = vm_peek32(MEM);
    PpuContext cw{};
    cw.gpr[3] = flag;
    cw.gpr[4] = 0x1;
    cw.gpr[5] = 0x2;  // OR, no clear
    cw.gpr[6] = MEM + 8;
    g_auto_step = true;
    EXPECT_EQ(sys_event_flag_wait(&cw), 0u);
    g_auto_step = false;
    perf_flip_snapshot(3);
    perf_flip_stats(3, &s);
    EXPECT_NEAR(s.spu_wait_ms, 1.0, 1e-9);
    EXPECT_NEAR(s.spu_main_ms, 1.0, 1e-9);
    EXPECT_EQ(s.sleep_ms, 0.0);
}

TEST(BusySpan, NestedSpansCountOnce) {
    EXPECT_EQ(busy_span_depth(), 0);
    EXPECT_EQ(busy_span_start(), 0);
    busy_span_enter();
    int64_t start = busy_span_start();
    EXPECT_NE(start, 0);
    busy_span_enter();
    EXPECT_EQ(busy_span_start(), start);  // the inner enter keeps the outer start
    EXPECT_EQ(busy_span_depth(), 2);
    EXPECT_EQ(busy_span_leave(), 1);  // inner leave: the depth left
    EXPECT_EQ(busy_span_start(), start);
    EXPECT_EQ(busy_span_leave(), start);  // outer leave: the start, then cleared
    EXPECT_EQ(busy_span_start(), 0);
    EXPECT_EQ(busy_span_depth(), 0);
    // An unmatched leave does not push later spans below depth 0.
    busy_span_leave();
    EXPECT_EQ(busy_span_depth(), 0);
    busy_span_enter();
    EXPECT_EQ(busy_span_depth(), 1);
    EXPECT_NE(busy_span_start(), 0);
    busy_span_leave();
}

TEST(BusySpan, ManyThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([] {
            for (int i = 0; i < 2000; i++) {
                busy_span_enter();
                EXPECT_GE(busy_span_depth(), 1);
                busy_span_leave();
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(busy_span_depth(), 0);
    EXPECT_EQ(busy_span_start(), 0);
}

// The main thread's CPU clock, as the accounting opens it, read from another thread.
TEST(Perf, MainThreadCpuClockReadsFromAnotherThread) {
    PlatformThreadCpuClock clock;
    ASSERT_TRUE(platform_thread_cpu_clock_open_self(&clock));
    volatile uint64_t sink = 0;
    for (uint64_t i = 0; i < 20000000; i++) sink = sink + i;
    uint64_t mine = platform_thread_self_cpu_time_us();
    uint64_t seen = 0;
    std::thread([&] { seen = platform_thread_cpu_clock_us(&clock); }).join();
    EXPECT_GT(seen, 0u);
    EXPECT_GE(seen, mine);  // read later, so no less
    platform_thread_cpu_clock_close(&clock);
    EXPECT_EQ(platform_thread_cpu_clock_us(&clock), 0u);
}
