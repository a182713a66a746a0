// The frame clock against a fake clock and fake renderer and command front end: the tick schedule
// and its catch-up limit, the pre-first-flip gate, flip coalescing, and the frame cap with its
// re-anchoring. Time only moves when the clock sleeps, waits or yields, so every run is exact.
#include "runner/frame_clock/frame_clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

namespace {

struct FakeWorld {
    double now = 1000.0;
    std::deque<int> poll_answers;  // answered first, then present_answer
    int present_answer = 0;
    int pump_answer = 0;
    uint32_t flips = 0;
    uint32_t flip_pending = 0;
    int vblanks = 0;
    int flip_ticks = 0;
    int whole_drains = 0;
    int flip_drains = 0;
    int checkpoints = 0;
    int pending_takes = 0;
    int worker = 1;  // what the renderer answers to a guest flip
    std::vector<double> gate_times;
    std::vector<FlipRecord> presented;
    std::vector<uint32_t> sleeps;
};

FakeWorld w;

double fake_now() { return w.now; }
void fake_sleep(uint32_t ms) {
    w.sleeps.push_back(ms);
    w.now += ms;
}
void fake_yield() { w.now += 0.05; }
int fake_poll(const FlipRecord *) {
    if (!w.poll_answers.empty()) {
        int a = w.poll_answers.front();
        w.poll_answers.pop_front();
        return a;
    }
    return w.present_answer;
}
void fake_gate() { w.gate_times.push_back(w.now); }
int fake_guest_flip(const PerfFrameStats *, const FlipRecord *r) {
    w.presented.push_back(*r);
    w.now += 0.5;
    return w.worker;
}
int fake_pump() { return w.pump_answer; }
uint32_t fake_flip_count() { return w.flips; }
uint32_t fake_take_pending() {
    w.pending_takes++;
    uint32_t v = w.flip_pending;
    w.flip_pending = 0;
    return v;
}
bool fake_has_work() { return false; }
void fake_kick_wait(uint32_t ms) { w.now += ms; }
void fake_fifo() { w.whole_drains++; }
void fake_fifo_to_flip() { w.flip_drains++; }
void fake_vblank() { w.vblanks++; }
void fake_tick_flip() { w.flip_ticks++; }
void fake_checkpoint() { w.checkpoints++; }

constexpr double INTERVAL = 1000.0 / 60.0;

class FrameClock : public ::testing::Test {
protected:
    void SetUp() override {
        w = FakeWorld{};
        frame_clock_ops = FrameClockOps{fake_now,          fake_sleep,      fake_yield,     fake_poll,
                                        fake_gate,         fake_guest_flip, fake_pump,      fake_flip_count,
                                        fake_take_pending, fake_has_work,   fake_kick_wait, fake_fifo,
                                        fake_fifo_to_flip, fake_vblank,     fake_tick_flip, fake_checkpoint};
        frame_clock_stats = FrameClockStats{};
        frame_clock_stats.window_start_ms = w.now;
    }

    // Iterations until the fake clock reached the end time.
    static void run_until(FrameClockLoop *loop, double end_ms) {
        while (w.now < end_ms) ASSERT_TRUE(frame_clock_iteration(loop));
    }
};

// ---- Schedule ----------------------------------------------------------------------------------

TEST(FrameSchedule, TicksOnTimeAndCatchesUpAtMostFour) {
    FrameSchedule s{INTERVAL, 1000.0};
    EXPECT_EQ(frame_schedule_due(&s, 999.9), 0);
    EXPECT_EQ(frame_schedule_due(&s, 1000.0), 1);
    EXPECT_DOUBLE_EQ(s.next_due_ms, 1000.0 + INTERVAL);
    EXPECT_EQ(frame_schedule_due(&s, 1010.0), 0);

    // Late by two and a bit intervals: three ticks, and the schedule keeps its phase.
    double due = s.next_due_ms;
    EXPECT_EQ(frame_schedule_due(&s, due + 2 * INTERVAL + 1.0), 3);
    EXPECT_DOUBLE_EQ(s.next_due_ms, due + 3 * INTERVAL);

    // Four due: all four run.
    due = s.next_due_ms;
    EXPECT_EQ(frame_schedule_due(&s, due + 3 * INTERVAL + 0.5), 4);
    EXPECT_DOUBLE_EQ(s.next_due_ms, due + 4 * INTERVAL);

    // A stall of ten intervals: exactly four ticks, the next one interval after now.
    due = s.next_due_ms;
    double now = due + 10 * INTERVAL;
    EXPECT_EQ(frame_schedule_due(&s, now), 4);
    EXPECT_DOUBLE_EQ(s.next_due_ms, now + INTERVAL);
    EXPECT_EQ(frame_schedule_due(&s, now + INTERVAL * 0.5), 0);
}

TEST(FrameSchedule, TickRateFromTheEnvironmentText) {
    const struct {
        const char *text;
        double interval;
    } cases[] = {
        {nullptr, 1000.0 / 60.0}, {"", 1000.0 / 60.0},   {"29", 1000.0 / 60.0}, {"241", 1000.0 / 60.0},
        {"abc", 1000.0 / 60.0},   {"120", 1000.0 / 120}, {"30", 1000.0 / 30},   {"240", 1000.0 / 240},
        {"59.94", 1000.0 / 59.94}, {"-60", 1000.0 / 60.0}, {"nan", 1000.0 / 60.0},
    };
    for (const auto &c : cases) EXPECT_DOUBLE_EQ(frame_clock_tick_interval_ms(c.text), c.interval) << c.text;
    EXPECT_DOUBLE_EQ(frame_clock_tick_interval_ms(nullptr), 16.666666666666668);
    EXPECT_NEAR(frame_clock_tick_interval_ms("120"), 8.333, 0.001);
}

TEST(FrameSchedule, DisplaySizeFromTheInternalHeight) {
    const struct {
        const char *text;
        uint32_t w, h;
        bool message;
    } cases[] = {
        {nullptr, 1280, 720, false}, {"720", 1280, 720, false},  {"1080", 1920, 1080, false},
        {"2160", 3840, 2160, false}, {"480", 854, 480, false},   {"1081", 1924, 1082, false},
        {"479", 1280, 720, true},    {"2161", 1280, 720, true},  {"tall", 1280, 720, true},
    };
    for (const auto &c : cases) {
        uint32_t width = 0, height = 0;
        testing::internal::CaptureStderr();
        frame_clock_display_size(c.text, &width, &height);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(width, c.w) << (c.text ? c.text : "unset");
        EXPECT_EQ(height, c.h);
        if (c.message) {
            EXPECT_EQ(err, std::string("[output] PS3_INTERNAL=") + c.text + " is not a height; using 720p\n");
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

// ---- The loop ------------------------------------------------------------------------------------

TEST_F(FrameClock, TicksSixtyTimesASecondAndGatesAtMostTenTimesBeforeTheFirstFlip) {
    FrameClockLoop loop;
    frame_clock_loop_init(&loop, true, INTERVAL, 1);
    testing::internal::CaptureStderr();
    run_until(&loop, 1000.0 + 1000.0);
    testing::internal::GetCapturedStderr();
    EXPECT_GE(w.vblanks, 60);
    EXPECT_LE(w.vblanks, 61);
    EXPECT_EQ(w.flip_ticks, w.vblanks);
    ASSERT_GE(w.gate_times.size(), 10u);
    EXPECT_LE(w.gate_times.size(), 11u);
    EXPECT_LE(w.gate_times[0], 1002.0);  // the first drain may gate at once
    for (size_t i = 1; i < w.gate_times.size(); ++i) EXPECT_GE(w.gate_times[i] - w.gate_times[i - 1], 100.0);
    // Without a flip the walker may run the whole FIFO; every iteration polls the checkpoints.
    EXPECT_GT(w.whole_drains, 0);
    EXPECT_EQ(w.flip_drains, 0);
    EXPECT_GT(w.checkpoints, 900);
}

TEST_F(FrameClock, AfterTheFirstFlipTheGateNeverRunsFromTheClock) {
    FrameClockLoop loop;
    frame_clock_loop_init(&loop, true, INTERVAL, 1);
    run_until(&loop, 1250.0);
    size_t gates_before = w.gate_times.size();
    w.flips = 1;
    run_until(&loop, 2000.0);
    ASSERT_EQ(w.presented.size(), 1u);
    EXPECT_EQ(w.presented[0].flip, 1u);
    EXPECT_EQ(w.presented[0].coalesced, 0u);
    EXPECT_EQ(loop.flip.last_presented, 1u);
    EXPECT_EQ(w.gate_times.size(), gates_before);
}

TEST_F(FrameClock, AStallRunsFourTicksAndNoBurst) {
    FrameClockLoop loop;
    frame_clock_loop_init(&loop, true, INTERVAL, 1);
    run_until(&loop, 1100.0);
    int before = w.vblanks;
    w.now += 10 * INTERVAL;  // the clock thread was held up
    ASSERT_TRUE(frame_clock_iteration(&loop));
    EXPECT_EQ(w.vblanks - before, 4);
    before = w.vblanks;
    run_until(&loop, w.now + INTERVAL * 0.95);
    EXPECT_EQ(w.vblanks - before, 0);
    run_until(&loop, w.now + INTERVAL * 0.1);
    EXPECT_EQ(w.vblanks - before, 1);  // the next tick came one interval after the stall
}

TEST_F(FrameClock, WithoutABackendOnlyTicksAndWaitsRun) {
    FrameClockLoop loop;
    frame_clock_loop_init(&loop, false, INTERVAL, 1);
    w.flips = 3;
    run_until(&loop, 1500.0);
    EXPECT_GE(w.vblanks, 30);
    EXPECT_EQ(w.whole_drains + w.flip_drains, 0);
    EXPECT_TRUE(w.presented.empty());
    EXPECT_TRUE(w.gate_times.empty());
}

TEST_F(FrameClock, ClosedWindowEndsTheLoop) {
    FrameClockLoop loop;
    frame_clock_loop_init(&loop, true, INTERVAL, 1);
    ASSERT_TRUE(frame_clock_iteration(&loop));
    w.pump_answer = -1;
    bool running = true;
    for (int i = 0; i < 100 && running; ++i) running = frame_clock_iteration(&loop);
    EXPECT_FALSE(running);
}

TEST_F(FrameClock, StatisticsLineEveryTwoSeconds) {
    FrameClockLoop loop;
    frame_clock_loop_init(&loop, true, INTERVAL, 1);
    testing::internal::CaptureStderr();
    run_until(&loop, 1000.0 + 2000.0 + 5.0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[FRAME] outer/s=", 0), 0u) << err;
    EXPECT_NE(err.find(" | pres 0.000s (0) | pump "), std::string::npos) << err;
    EXPECT_EQ(err.find("[FRAME]", 1), std::string::npos);  // one window so far
}

// ---- Flips ---------------------------------------------------------------------------------------

TEST_F(FrameClock, FlipsWhilePresentationLagsAreMergedIntoOneRecord) {
    FlipStepState s{};
    w.flips = 1;
    w.present_answer = 2;  // more than two presentations in flight
    EXPECT_FALSE(flip_step(&s, false));
    EXPECT_EQ(s.in_flip, 1);
    EXPECT_EQ(s.record.waited, 1u);
    w.flips = 4;  // three more guest flips meanwhile
    w.now += 5;
    EXPECT_FALSE(flip_step(&s, false));
    EXPECT_EQ(s.record.flip, 4u);
    EXPECT_EQ(s.record.coalesced, 3u);
    w.now += 20;  // the wait, restarted at the merge, lasts longer than a frame
    w.present_answer = 0;
    EXPECT_TRUE(flip_step(&s, false));  // presented, and nothing else waits
    ASSERT_EQ(w.presented.size(), 1u);
    EXPECT_EQ(w.presented[0].flip, 4u);
    EXPECT_EQ(w.presented[0].coalesced, 3u);
    EXPECT_EQ(w.presented[0].waited, 1u);
    EXPECT_EQ(w.presented[0].late, 1u);
    EXPECT_EQ(s.last_presented, 4u);
    EXPECT_EQ(s.in_flip, 0);
}

TEST_F(FrameClock, FlipStepLetsTheWalkerRunWholeOnlyWhenNothingWaits) {
    FlipStepState s{};
    EXPECT_TRUE(flip_step(&s, false));  // free and nothing requested
    w.flip_pending = 1;                 // requested, not yet counted
    EXPECT_FALSE(flip_step(&s, false));
    EXPECT_EQ(s.pending_seen, 1);
    EXPECT_FALSE(flip_step(&s, false));  // still seen until a flip is taken
    w.flips = 1;
    EXPECT_TRUE(flip_step(&s, true));  // taken and presented; after a drain that allows the gate
    EXPECT_EQ(s.pending_seen, 0);
    w.present_answer = 1;  // the previous frame is still on the GPU
    EXPECT_FALSE(flip_step(&s, false));
}

TEST_F(FrameClock, PresentedHereIsPacedHere) {
    FlipStepState s{};
    w.worker = 0;
    w.flips = 1;
    flip_step(&s, true);
    ASSERT_EQ(w.presented.size(), 1u);
    EXPECT_EQ(frame_clock_stats.present_count, 1u);
    EXPECT_NEAR(frame_clock_stats.present_s, 0.0005, 1e-9);
}

// ---- Pacing --------------------------------------------------------------------------------------

TEST(FramePacingCap, FromTheEnvironmentText) {
    const struct {
        const char *text;
        int refresh;
        int32_t cap;
    } cases[] = {
        {nullptr, 60, 0}, {"0", 60, 0},        {"-5", 60, 0},       {"241", 60, 0},     {"240", 60, 240},
        {"30", 60, 30},   {"monitor", 144, 144}, {"auto", 1, 60},   {"monitor", 300, 0}, {"abc", 60, 0},
        {"Monitor", 144, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(frame_pacing_cap_from(c.text, c.refresh), c.cap) << (c.text ? c.text : "unset");
}

TEST_F(FrameClock, CapSleepsCoarselyThenYieldsAndReanchorsWhenLate) {
    setenv("PS3_FPS_CAP", "60", 1);
    unsetenv("PS3_NOVSYNC");
    FramePacingState p;
    FlipRecord r{1, 0, 0, 0};
    const double period = 1.0 / 60.0;

    frame_pacing_step(&p, w.now, 0.1, &r, false);
    EXPECT_DOUBLE_EQ(p.next_deadline, 1.0);  // anchored, no wait
    EXPECT_TRUE(w.sleeps.empty());

    w.now = 1005.0;
    frame_pacing_step(&p, w.now, 0.1, &r, false);
    double target = 1.0 + period - 0.0015;  // 1.5 ms early: vsync holds the frame anyway
    ASSERT_EQ(w.sleeps.size(), 1u);
    EXPECT_EQ(w.sleeps[0], 9u);  // (target - now - 1 ms), whole milliseconds
    EXPECT_GE(w.now / 1000.0, target);
    EXPECT_LT(w.now / 1000.0, target + 0.0001);

    // 40 ms late: the schedule restarts at now instead of running frames back to back.
    w.now = 1000.0 + 2000.0 * period + 40.0;
    double late = w.now;
    frame_pacing_step(&p, w.now, 0.1, &r, false);
    EXPECT_DOUBLE_EQ(p.next_deadline, late / 1000.0);
    EXPECT_EQ(w.sleeps.size(), 1u);
    EXPECT_DOUBLE_EQ(w.now, late);

    w.now = late + 1.0;
    frame_pacing_step(&p, w.now, 0.1, &r, false);
    ASSERT_EQ(w.sleeps.size(), 2u);
    EXPECT_GE(w.now / 1000.0, late / 1000.0 + period - 0.0015);
}

TEST_F(FrameClock, SlightlyLateFramesKeepTheSchedule) {
    setenv("PS3_FPS_CAP", "60", 1);
    setenv("PS3_NOVSYNC", "1", 1);  // no slack without vsync
    FramePacingState p;
    FlipRecord r{1, 0, 0, 0};
    const double period = 1.0 / 60.0;
    frame_pacing_step(&p, w.now, 0, &r, false);
    w.now = 1000.0 + 1000.0 * period + 5.0;  // late by less than a period
    frame_pacing_step(&p, w.now, 0, &r, false);
    EXPECT_DOUBLE_EQ(p.next_deadline, 1.0 + period);
    EXPECT_TRUE(w.sleeps.empty());
    frame_pacing_step(&p, w.now, 0, &r, false);  // the next deadline is still ahead: wait for it
    EXPECT_GE(w.now / 1000.0, 1.0 + 2 * period);
    EXPECT_LT(w.now / 1000.0, 1.0 + 2 * period + 0.0001);
}

TEST_F(FrameClock, NoCapMeansNoWaiting) {
    for (const char *cap : {"0", "-1", "500"}) {
        setenv("PS3_FPS_CAP", cap, 1);
        FramePacingState p;
        FlipRecord r{1, 0, 0, 0};
        for (int i = 0; i < 5; ++i) {
            frame_pacing_step(&p, w.now, 0, &r, false);
            w.now += 1.0;
        }
        EXPECT_EQ(p.next_deadline, 0.0) << cap;
        EXPECT_TRUE(w.sleeps.empty()) << cap;
    }
}

TEST_F(FrameClock, FrameGenerationForcesThirtyAndReanchorsOnChange) {
    setenv("PS3_FPS_CAP", "0", 1);
    FramePacingState p;
    FlipRecord r{1, 0, 0, 0};
    // Frame generation on from the first frame: the cap is 30 although the setting is none.
    frame_pacing_step(&p, w.now, 0, &r, true);
    EXPECT_DOUBLE_EQ(p.next_deadline, 1.0);
    w.now += 1.0;
    frame_pacing_step(&p, w.now, 0, &r, true);
    EXPECT_NEAR(w.now / 1000.0, 1.0 + 1.0 / 30.0, 0.0001);  // no slack with frame generation
    // Off again: no cap, the schedule is dropped.
    frame_pacing_step(&p, w.now, 0, &r, false);
    EXPECT_EQ(p.next_deadline, 0.0);

    setenv("PS3_FPS_CAP", "60", 1);
    FramePacingState q;
    frame_pacing_step(&q, w.now, 0, &r, false);
    w.now += 2.0;
    size_t sleeps = w.sleeps.size();
    frame_pacing_step(&q, w.now, 0, &r, true);  // 60 -> 30: re-anchored, not paced this time
    EXPECT_DOUBLE_EQ(q.next_deadline, w.now / 1000.0);
    EXPECT_EQ(w.sleeps.size(), sleeps);
    EXPECT_EQ(q.prev_cap, 30);
}

TEST_F(FrameClock, FrameMetricsEveryHundredTwentyFrames) {
    setenv("FRAME_METRICS", "1", 1);
    unsetenv("PS3_FPS_CAP");
    FramePacingState p;
    FlipRecord r{1, 0, 0, 0};
    testing::internal::CaptureStderr();
    // 121 frames: 120 intervals of 1..120 ms.
    double end = 0;
    for (int i = 0; i <= 120; ++i) {
        end += i;
        frame_pacing_step(&p, end, 0, &r, false);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[FRAME metrics] n=120 mean_ms=60.500 p50_ms=60.000 p95_ms=114.000 p99_ms=119.000 min_ms=1.000 "
              "max_ms=120.000\n");
}

}  // namespace
