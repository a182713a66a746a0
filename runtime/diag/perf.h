// Per-frame performance accounting (PERF, RSX_STALL_TRACE) and the busy span. Host threads add the
// time they spend in a few kinds of work to their own thread-local record; guest flips snapshot the
// global wait counters; the frame clock turns the differences into one record per presented frame,
// reports stalled frames and prints averages every 20 frames.
//
// Callers test perf_enabled() before any other accounting call, so when the accounting is off each
// site costs one load and the counter is never read.
#pragma once

#include <atomic>
#include <cstdint>

// One presented frame's accounting, in milliseconds unless marked.
struct PerfFrameStats {
    double t_ms;
    double dt_ms;
    double busy_ms;
    double ppu_ms;
    double fifo_other_ms;
    double tex_ms;
    double blit_ms;
    double spu_wait_ms;
    double spu_main_ms;
    double sleep_ms;
    double total_ppu_ms;
    double total_fifo_other_ms;
    double total_tex_ms;
    double total_blit_ms;
    double total_spu_wait_ms;
    double total_spu_main_ms;
    double total_sleep_ms;
    uint32_t flip_id;
    uint32_t top_method;
    uint32_t top_method_count;
};

// Timed phase kinds (perf_phase_begin / perf_phase_end).
constexpr int PERF_KIND_FIFO = 0;      // walking the command FIFO
constexpr int PERF_KIND_DRAW = 1;      // draw submission inside the walk
constexpr int PERF_KIND_BLIT = 2;      // NV3089 blits
constexpr int PERF_KIND_TEXTURE = 3;   // texture uploads
constexpr int PERF_KIND_PRESENT = 4;   // presentation waits

// Wait classes (perf_phase_enter / perf_phase_leave).
constexpr int PERF_WAIT_SPU = 0;         // a guest thread waiting for SPU work or an event flag
constexpr int PERF_WAIT_MAIN_SLEEP = 1;  // the main guest thread sleeping (main thread only)

// Method ids of FIFO work that is not one method, and the answer "no single method".
constexpr uint32_t PERF_METHOD_FIFO_A = 0x10000;
constexpr uint32_t PERF_METHOD_FIFO_B = 0x10001;
constexpr uint32_t PERF_METHOD_NONE = 0x10002;

// A span of FIFO work charged to one RSX method: its start and the calling thread's nested phase
// time (draws, blits, presentation inside the walk) at that start.
struct PerfSpan {
    uint64_t start;
    uint64_t nested;
};

extern std::atomic<bool> g_perf_enabled;

// Main thread, at start-up: reads the switches and marks the calling thread as the main one.
void perf_init();
void perf_shutdown();
// Whether the accounting is on; the other calls are made only when it is.
inline bool perf_enabled() {
    return g_perf_enabled.load(std::memory_order_relaxed);
}
// Any thread: kinds 0 and 4 also mark the thread as inside that phase. Returns the counter.
uint64_t perf_phase_begin(int kind);
// Adds the time since start to the kind's total on the calling thread; kinds above 4 are ignored.
void perf_phase_end(int kind, uint64_t start);
// Presentation waits measured outside a kind-4 phase (which already counts them).
void perf_add_present_wait(double seconds);
// 1 when the calling thread entered the wait class, 0 when it was already inside (or, for the main
// sleep class, when this is not the main thread). Leave only what was entered.
int perf_phase_enter(int cls);
void perf_phase_leave(int cls);
// Steps the global wait counters of a class by delta threads.
void perf_phase_counter_step(int cls, int delta);
// Frame-clock thread, around FIFO work charged to a method.
PerfSpan *perf_span_begin(PerfSpan *span);
void perf_account_rsx_method(const PerfSpan *span, uint32_t method, uint64_t count);
// At each guest flip (command front end).
void perf_flip_snapshot(uint64_t flip_id);
// Frame-clock thread: the record of the flip about to be presented.
void perf_flip_stats(uint32_t flip_id, PerfFrameStats *stats);
// After each presentation (frame clock or present worker): stall and average reports.
void perf_frame_report(const PerfFrameStats *stats, double end_ms);

// Holds one wait class for a scope when the accounting is on.
struct PerfWaitScope {
    int cls;
    int entered;
    explicit PerfWaitScope(int c) : cls(c), entered(perf_enabled() ? perf_phase_enter(c) : 0) {}
    ~PerfWaitScope() {
        if (entered != 0) perf_phase_leave(cls);
    }
    PerfWaitScope(const PerfWaitScope &) = delete;
    PerfWaitScope &operator=(const PerfWaitScope &) = delete;
};

// The clock behind the accounting: the counter in nanoseconds and the main thread's CPU time in
// 100 ns units (0 when unknown). Tests replace it before perf_init; null entries mean the host's.
struct PerfClockOps {
    uint64_t (*now)();
    uint64_t (*main_cpu_100ns)();
};
void perf_set_clock_ops(const PerfClockOps *ops);

// ---- Busy span: one process-wide marker of a running blocking host operation ----
// Nested spans count once: the outermost enter stores the start counter.
void busy_span_enter();
// The outermost leave returns the stored start and clears it; an inner one the remaining depth.
int64_t busy_span_leave();
int32_t busy_span_depth();
// The counter at the outermost enter, 0 when no span is open.
int64_t busy_span_start();
