// The frame clock: the host thread that stands in for the console's display and the graphics
// processor's command processing. It owns the game window, ticks vblank and flips at a fixed rate,
// drains the command FIFO on this same thread, hands each guest flip to the renderer and paces
// presentation to the frame-rate cap. It also owns the library tear-down at exit.
//
// Threads: frame_clock_thread, flip_step and the loop run on the frame-clock thread only;
// frame_pacing runs there or on the renderer's present worker, never on both in one configuration;
// frame_clock_stop and shutdown_once may be used from any thread.
#pragma once

#include "gpu/flip_record.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

struct PerfFrameStats;

// 0 while the game runs; start-up exchanges in 1 after the entry function returned.
extern std::atomic<int32_t> frame_clock_stop;

// Everything the frame clock calls of the clock, the renderer and the command front end. The
// defaults are the real services; tests install fakes before they start the clock.
struct FrameClockOps {
    double (*now_ms)();  // monotonic milliseconds
    void (*sleep_ms)(uint32_t ms);
    void (*yield)();
    int (*present_poll)(const FlipRecord *record);
    void (*present_gate)();
    int (*guest_flip)(const PerfFrameStats *stats, const FlipRecord *record);
    int (*pump_messages)();
    uint32_t (*flip_request_count)();
    uint32_t (*take_flip_pending)();
    bool (*fifo_has_work)();
    void (*fifo_kick_wait)(uint32_t ms);
    void (*process_fifo)();
    void (*process_fifo_to_flip)();
    void (*tick_vblank)();
    void (*tick_flip)();
    void (*checkpoint_poll)();
};
extern FrameClockOps frame_clock_ops;

// ---- Schedule ----------------------------------------------------------------------------------

constexpr int FRAME_CLOCK_MAX_CATCH_UP = 4;

struct FrameSchedule {
    double interval_ms;
    double next_due_ms;
};

// The ticks due at now_ms (0 to FRAME_CLOCK_MAX_CATCH_UP) with next_due moved on. A stall of five
// intervals or more is not replayed: the schedule restarts one interval after now.
int frame_schedule_due(FrameSchedule *schedule, double now_ms);

// PS3_TICK_HZ as the tick interval: a rate of 30 to 240 gives 1000 / rate, anything else (unset,
// unreadable, out of range) 1000 / 60.
double frame_clock_tick_interval_ms(const char *tick_hz);

// PS3_INTERNAL as the guest display size: a height of 480 to 2160 (default 720; odd heights raised
// by one) and the 16:9 width rounded down to an even number. An out-of-range value prints
// "[output] PS3_INTERNAL=%s is not a height; using %dp\n" and gives 720.
void frame_clock_display_size(const char *internal, uint32_t *width, uint32_t *height);

// ---- Flips -------------------------------------------------------------------------------------

struct FlipStepState {
    uint8_t in_flip;       // a guest flip has been taken and not yet presented
    uint8_t pending_seen;  // the flip-pending word was raised while no flip was taken
    uint32_t last_presented;
    FlipRecord record;
    double wait_start_ms;  // when the current presentation wait began; 0: not waiting
};

// Takes a guest flip when one was requested, merges flips while presentation lags, and presents a
// taken flip when presentation is free. Before a drain: true lets the walker run the whole FIFO,
// false stops it at the next flip. After a drain: true allows the pre-first-flip gate.
bool flip_step(FlipStepState *state, bool after_drain);

// ---- The loop ----------------------------------------------------------------------------------

struct FrameClockLoop {
    bool backend;           // the renderer came up; without it only the ticks and the kick wait run
    uint32_t kick_wait_ms;  // PS3_KICKWAIT
    FrameSchedule schedule;
    FlipStepState flip;
    double last_gate_ms;
};

// Statistics of the current "[FRAME]" window. The wait, presentation and pump figures are added by
// flip_step and the kick wait too.
struct FrameClockStats {
    double window_start_ms;
    uint64_t iterations;
    uint64_t due;
    uint64_t pumps;
    uint64_t drains;
    double drain_s;
    double wait_s;
    double present_s;
    uint32_t present_count;
    double pump_s;
};
extern FrameClockStats frame_clock_stats;

// Sets up the loop state at now (the schedule due at once, the gate allowed at once).
void frame_clock_loop_init(FrameClockLoop *loop, bool backend, double interval_ms, uint32_t kick_wait_ms);
// One loop iteration. False when the window was closed (or the device lost): the caller ends the
// process.
bool frame_clock_iteration(FrameClockLoop *loop);

// The thread's start routine (argument ignored). Returns after frame_clock_stop was set and the
// tear-down ran; a closed window ends the process with 0 from here, a termination request
// (platform_stop_signal_pending) after the same tear-down with 128 + its signal number.
void frame_clock_thread(void *arg);

// Tears the libraries down once per process (the save-data calls in progress are let finish first,
// up to 10 s, an open save picker answered as cancelled; then movie, input, audio, renderer; then
// flushes every output stream). Later calls return at once.
void shutdown_once();

// ---- Pacing ------------------------------------------------------------------------------------

struct FramePacingState {
    int32_t cap_setting = -1;  // PS3_FPS_CAP; -1 until read
    int32_t vsync_on = -1;     // -1 until read
    uint8_t prev_fg = 0;
    int32_t prev_cap = -1;     // -1 until a frame-generation change was seen
    double next_deadline = 0;  // seconds; 0: not anchored
    // A/V-sync statistics (QUORLIN_AV_SYNC_DEBUG).
    int32_t avsync = -1;  // -1 until read
    bool avsync_logged = false;
    double avsync_first_s = 0;
    double debug_wait_ms = 0;
    uint64_t waited_total = 0;
    uint64_t coalesced_total = 0;
    uint64_t late_total = 0;
    bool window_open = false;
    double window_start_ms = 0;
    uint64_t window_dispatch_start = 0;
    double window_wait_start_ms = 0;
    double present_total_ms = 0;
    bool have_prev_end = false;
    double prev_end_ms = 0;
    double interval_sum_ms = 0;
    double interval_max_ms = 0;
    uint32_t window_frames = 0;
    // Frame metrics (FRAME_METRICS, FRAME_TIMES).
    int32_t metrics = -1;  // -1 until read
    std::FILE *times_file = nullptr;
    double ring[120] = {};
    double records[120][2] = {};
    uint32_t ring_count = 0;
    bool metrics_have_prev = false;
    double metrics_prev_end_ms = 0;
};

// The cap setting PS3_FPS_CAP stands for: unset 0 (no cap); "monitor" or "auto" the display's
// refresh rate (refresh_hz); otherwise a decimal number; outside 0 to 240 it is 0.
int32_t frame_pacing_cap_from(const char *text, int refresh_hz);

// After each presented flip. end_ms: clock at the end of presentation; present_ms: its duration.
void frame_pacing(double end_ms, double present_ms, const FlipRecord *record);
// The same on explicit state with the frame-generation state given (frame_pacing passes
// fsr3_active()).
void frame_pacing_step(FramePacingState *state, double end_ms, double present_ms,
                       const FlipRecord *record, bool fg_active);
